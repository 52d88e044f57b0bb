// The rule list entry points: add_rules_to_cache for callers that hold the cache lock,
// handle_get_rules_response for the GetRules workers.
#include "common/cache_lock.h"
#include "common/log.h"
#include "rules/rule_list.h"

#include <vector>

using wsa::log_user;
using wsa::rules::ParsedRule;

extern "C" {

WSA_EXPORT int add_rules_to_cache(gint32 channel, const gchar *text) noexcept {
    try {
        return wsa::rules::parse_rule_list(channel, text, wsa::rules::store_rules) ? 1 : 0;
    } catch (...) { // out of memory: the records made so far are released, none stored
        log_user("%sFailed to parse rules", "");
        return 0;
    }
}

WSA_EXPORT int handle_get_rules_response(GVariant *reply, gint32 channel) noexcept {
    // A reply of another shape carries no rule list; asking GLib for one would be a
    // precondition failure.
    if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
        log_user("%sFailed to parse rules", "");
        return 1;
    }
    const gchar *text = nullptr;
    g_variant_get(reply, "(&s)", &text); // borrowed from the reply, which outlives the call
    try {
        // Parsed without the lock: the host daemon and the main-loop handlers wait only
        // for the records to be stored, in the same order add_rules_to_cache stores them.
        wsa::rules::parse_rule_list(channel, text, [](std::vector<ParsedRule> &rules) {
            wsa::CacheLock lock;
            wsa::rules::store_rules(rules);
        });
    } catch (...) {
        log_user("%sFailed to parse rules", "");
    }
    return 1;
}

} // extern "C"
