// SPDX-License-Identifier: MIT
// Copyright 2025 libwsanalytics maintainers
//
// Permission is hereby granted, free of charge, to any person obtaining a copy of this
// software and associated documentation files (the "Software"), to deal in the Software
// without restriction, including without limitation the rights to use, copy, modify,
// merge, publish, distribute, sublicense, and/or sell copies of the Software, and to
// permit persons to whom the Software is furnished to do so, subject to the following
// conditions: The above copyright notice and this permission notice shall be included in
// all copies or substantial portions of the Software. THE SOFTWARE IS PROVIDED "AS IS",
// WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE
// WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN
// NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR
// OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT
// OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.
//
// The kit as a gSOAP module of its own (WSANALYTICS_KIT_MODULE): its dispatcher, in the C++
// namespace wsanalytics_kit_gsoap, serves on the daemon's context under a namespace table
// that is the daemon's with the kit's entries merged in, one table for each table of the
// daemon's, made once. The envelope was read under the daemon's table; gSOAP's
// soap_set_namespaces binds what was read again under the merged one, and back.
#include "wsanalytics-kit-gsoap.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace wsanalytics_kit {

namespace {

// What the module's serialisers match and write: soapcpp2's SOAP 1.2 entries, then the
// service's.
const Namespace kKitNamespaces[] = {
    {"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope",
     "http://schemas.xmlsoap.org/soap/envelope/", nullptr},
    {"SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding",
     "http://schemas.xmlsoap.org/soap/encoding/", nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance",
     nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"ter", kTerNs, nullptr, nullptr},
    {"xs", "http://www.w3.org/2001/XMLSchema", nullptr, nullptr},
    {"tt", kTtNs, nullptr, nullptr},
    {"tan", kTanNs, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};

bool has_id(const std::vector<Namespace> &table, const char *id) {
    for (const Namespace &n : table)
        if (strcmp(n.id, id) == 0)
            return true;
    return false;
}

// The daemon's first four entries (SOAP-ENV, SOAP-ENC, xsi, xsd: the runtime reads the
// SOAP version from them), the kit's (before any entry of the daemon's that names the
// same namespace with another prefix: gSOAP binds a namespace to the first entry naming
// it, and the module matches tt:, tan:), then the rest of the daemon's, whose prefixes
// the kit does not use.
std::vector<Namespace> merged(const Namespace *daemon) {
    std::vector<Namespace> table;
    const Namespace *d = daemon;
    for (int i = 0; d && d->id && i < 4; ++i, ++d)
        table.push_back(*d);
    for (const Namespace *k = kKitNamespaces; k->id; ++k)
        if (!has_id(table, k->id))
            table.push_back(*k);
    for (; d && d->id; ++d)
        if (!has_id(table, d->id))
            table.push_back(*d);
    table.push_back(Namespace{nullptr, nullptr, nullptr, nullptr});
    return table;
}

struct Tables {
    std::mutex lock;
    std::map<const Namespace *, std::vector<Namespace>> merged_for; // the daemon's table's
    std::map<const Namespace *, const Namespace *> daemon_of;       // a merged table's
};
Tables &tables() {
    static Tables t;
    return t;
}

// The daemon's table behind `table` (itself when it is the daemon's), and the merged one.
struct Pair {
    const Namespace *daemon, *kit;
};
Pair tables_of(const Namespace *table) {
    Tables &t = tables();
    std::lock_guard<std::mutex> hold(t.lock);
    const auto of = t.daemon_of.find(table);
    if (of != t.daemon_of.end())
        return Pair{of->second, table};
    auto found = t.merged_for.find(table);
    if (found == t.merged_for.end()) {
        found = t.merged_for.emplace(table, merged(table)).first;
        t.daemon_of[found->second.data()] = table;
    }
    return Pair{table, found->second.data()};
}

} // namespace

const Namespace *kit_namespaces() {
    return kKitNamespaces;
}

int serve_analytics_request(struct soap *soap) {
    const Pair t = tables_of(soap->namespaces);
    if (soap->namespaces != t.kit && soap_set_namespaces(soap, t.kit))
        return soap->error;
    soap->error = SOAP_OK;
    const int e = wsanalytics_kit_gsoap::soap_serve_request(soap);
    // A fault is sent after this returns, under the kit's table (its ter: subcodes); the
    // daemon's is put back when the next request's header has been read.
    if (e == SOAP_OK || e == SOAP_NO_METHOD) {
        soap_set_namespaces(soap, t.daemon);
        if (e == SOAP_NO_METHOD)
            soap->error = SOAP_OK;
    }
    return e;
}

void restore_daemon_namespaces(struct soap *soap) {
    const Pair t = tables_of(soap->namespaces);
    if (soap->namespaces != t.daemon)
        soap_set_namespaces(soap, t.daemon);
}

} // namespace wsanalytics_kit
