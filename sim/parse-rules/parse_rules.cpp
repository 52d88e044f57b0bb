// SPDX-License-Identifier: GPL-2.0-or-later
// Parses rule list files through the library, as a GetRules reply would be, and prints
// the library's messages and the rule cache. Usage: wsa-parse-rules CHANNEL FILE...
#include "rule_cache.h"
#include "wsanalytics.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void print_message(const gchar *, GLogLevelFlags level, const gchar *message, gpointer) {
    std::printf("  [level %u] %s\n", unsigned(level & G_LOG_LEVEL_MASK), message);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CHANNEL FILE...\n", argv[0]);
        return 2;
    }
    g_log_set_default_handler(print_message, nullptr);
    init_rule_cache();
    const int channel = std::atoi(argv[1]);
    for (int i = 2; i < argc; ++i) {
        gchar *text = nullptr;
        gsize length = 0;
        if (!g_file_get_contents(argv[i], &text, &length, nullptr)) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        std::printf("%s on channel %d:\n", argv[i], channel);
        if (g_utf8_validate(text, static_cast<gssize>(length), nullptr)) {
            // The GetRules worker's path: the reply's text, parsed, then stored under the lock.
            GVariant *reply = g_variant_ref_sink(g_variant_new("(s)", text));
            handle_get_rules_response(reply, channel);
            g_variant_unref(reply);
        } else {
            // No D-Bus reply can carry this text; the host daemon's own path.
            wsa::host::CacheHold hold(&rule_cache_mutex);
            add_rules_to_cache(channel, text);
        }
        g_free(text);
    }
    std::vector<std::string> keys;
    wsa::host::CacheHold hold(&rule_cache_mutex);
    get_foreach_rule(
        [](gpointer key, gpointer, gpointer out) {
            static_cast<std::vector<std::string> *>(out)->push_back(static_cast<const char *>(key));
        },
        &keys);
    std::sort(keys.begin(), keys.end());
    std::printf("rule cache, %zu entries:\n", keys.size());
    for (const auto &key : keys) {
        const RuleConfig *rule = get_rule_config(key.c_str());
        std::printf("  %s: channel %d, Type %s\n    Parameters %s\n", key.c_str(), rule->channel,
                    rule->type, rule->parameters ? rule->parameters : "(none)");
    }
    return 0;
}
