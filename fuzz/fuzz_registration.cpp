// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes what RegisterRule takes from a provider's texts: the Name, the options type and
// the parameters name, and the record built from them going in and out of the cache.
// Input: the rule type's description, a NUL byte, then the options text.
#include "common/cache_lock.h"
#include "service/registration.h"
#include "wsanalytics.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {
// The library's messages are expected; a critical is a finding.
void discard(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        init_rule_cache();
        g_log_set_default_handler(discard, nullptr);
        g_log_set_always_fatal(
            static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
        return true;
    }();
    (void)ready;
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::size_t split = input.find('\0');
    const std::string type = input.substr(0, split);
    const std::string options = split == std::string::npos ? "" : input.substr(split + 1).c_str();

    auto texts = wsa::service::extract_rule_type(type.c_str(), options.c_str());
    auto *provider = g_new0(RuleProvider, 1);
    provider->type = g_strdup(type.c_str());
    provider->options = g_strdup(options.c_str());
    provider->service = g_strdup(":1.7");
    provider->object = g_strdup("/com/example/Rules");
    provider->interface = g_strdup("com.example.Rules1");
    provider->name = texts.name.release();
    provider->parameters_name = texts.parameters_name.release();
    provider->options_type = texts.options_type.release();

    wsa::CacheLock lock;
    if (register_rule_provider(provider)) {
        add_ruleconfig_to_cache(g_strdup_printf("%s_%i", provider->name, 0), nullptr);
        deregister_rule_provider(provider->name);
    } else {
        g_free(provider->name);
        provider->name = nullptr;
        free_ruleprovider(provider);
    }
    g_hash_table_remove_all(rule_hash);
    return 0;
}
