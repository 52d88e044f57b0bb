// SPDX-License-Identifier: GPL-2.0-or-later
#include "provider_calls.h"

#include "common/glib_ptr.h"

namespace wsa::test {

// Unpacks a reply into records of its own, after a type check that g_variant_get depends on; a
// reply of another type gives an empty list.
std::vector<ProviderCall> provider_calls_from(GVariant *reply) {
    std::vector<ProviderCall> calls;
    if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(a(siiii))")))
        return calls;
    GVariantIter *raw = nullptr;
    g_variant_get(reply, "(a(siiii))", &raw);
    g::Ptr<GVariantIter> iter(raw);
    const char *method;
    ProviderCall c;
    // The name is only lent by the reply, so the record takes a copy.
    while (g_variant_iter_next(iter.get(), "(&siiii)", &method, &c.channel, &c.first, &c.second,
                               &c.rotation)) {
        c.method = method;
        calls.push_back(c);
    }
    return calls;
}

} // namespace wsa::test
