// SPDX-License-Identifier: GPL-2.0-or-later
#include "cache_snapshot.h"

#include "common/glib_ptr.h"
#include "rule_cache.h"
#include "wsanalytics.h"

namespace wsa::test {

// Copies the library's rule and provider tables into ordinary maps under rule_cache_mutex, so
// tests can compare them at leisure. The foreach callbacks capture nothing and reach the map being
// filled through the user-data pointer. PrintTo shows a cached rule in failure output, with NULL
// for absent parameters and quotes around empty ones.
void PrintTo(const Cached &c, std::ostream *os) {
    *os << "{" << c.channel << ", '" << c.name << "', '" << c.type << "', "
        << (c.parameters ? "'" + *c.parameters + "'" : std::string("NULL")) << "}";
}

Cache snapshot() {
    Cache cache;
    host::CacheHold hold(&rule_cache_mutex);
    get_foreach_rule(
        [](gpointer key, gpointer value, gpointer out) {
            // A key stored with a null value still gets an entry, with channel -1, so it differs
            // from a missing key.
            auto *r = static_cast<RuleConfig *>(value);
            (*static_cast<Cache *>(out))[static_cast<char *>(key)] =
                r ? Cached{r->channel, g::str_or_empty(r->name), g::str_or_empty(r->type),
                           r->parameters ? std::optional<std::string>(r->parameters) : std::nullopt}
                  : Cached{-1, "", "", std::nullopt};
        },
        &cache);
    return cache;
}

std::map<std::string, std::string> registrations() {
    std::map<std::string, std::string> out;
    host::CacheHold hold(&rule_cache_mutex);
    get_foreach_rule_provider(
        [](gpointer key, gpointer value, gpointer out) {
            (*static_cast<std::map<std::string, std::string> *>(out))[static_cast<char *>(key)] =
                g::str_or_empty(static_cast<RuleProvider *>(value)->service);
        },
        &out);
    return out;
}

} // namespace wsa::test
