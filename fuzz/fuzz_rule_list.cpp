// SPDX-License-Identifier: GPL-2.0-or-later
// Any text as a provider's rule list: through add_rules_to_cache, as the host daemon calls
// it, and through handle_get_rules_response when a D-Bus string could carry it. Whatever
// gets cached must be what the text wrote.
#include "wsanalytics.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void discard(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

struct Check {
    const std::string *text;
    gint32 channel;
};

// A cached record is a rule the text wrote literally, under its key.
void check_record(gpointer key, gpointer value, gpointer data) {
    const auto *check = static_cast<const Check *>(data);
    const auto *rule = static_cast<const RuleConfig *>(value);
    if (!rule || !rule->name || !rule->type || rule->channel != check->channel)
        abort();
    if (!g_utf8_validate(rule->name, -1, nullptr) || !g_utf8_validate(rule->type, -1, nullptr))
        abort();
    gchar *expected_key = g_strdup_printf("%s_%i", rule->name, check->channel);
    const bool key_ok = strcmp(expected_key, static_cast<const char *>(key)) == 0;
    g_free(expected_key);
    if (!key_ok)
        abort();
    gchar *tag = g_strdup_printf("<tt:Rule Name=\"%s\" Type=\"%s\"", rule->name, rule->type);
    const bool tag_ok = check->text->find(tag) != std::string::npos;
    g_free(tag);
    if (!tag_ok)
        abort();
    if (rule->parameters && check->text->find(std::string("<tt:Parameters>") + rule->parameters +
                                              "</tt:Parameters>") == std::string::npos)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool initialised = [] {
        g_log_set_default_handler(discard, nullptr);
        // A precondition failure inside the library is a bug: make it a crash.
        g_log_set_always_fatal(
            static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
        init_rule_cache();
        return true;
    }();
    (void)initialised;
    // A C caller's text ends at its first NUL.
    const std::string text(reinterpret_cast<const char *>(data),
                           strnlen(reinterpret_cast<const char *>(data), size));
    const Check check{&text, static_cast<gint32>(size % 4)};

    if (size % 2 && g_utf8_validate(text.c_str(), -1, nullptr)) {
        GVariant *reply = g_variant_ref_sink(g_variant_new("(s)", text.c_str()));
        if (handle_get_rules_response(reply, check.channel) != 1)
            abort();
        g_variant_unref(reply);
        g_mutex_lock(&rule_cache_mutex);
    } else {
        g_mutex_lock(&rule_cache_mutex);
        const int result = add_rules_to_cache(check.channel, text.c_str());
        if (result != 0 && result != 1)
            abort();
        if (result == 0 && g_hash_table_size(rule_hash) != 0)
            abort(); // a failed parse caches nothing
    }
    get_foreach_rule(check_record, const_cast<Check *>(&check));
    g_hash_table_remove_all(rule_hash); // memory stays bounded over the run
    g_mutex_unlock(&rule_cache_mutex);
    return 0;
}
