// SPDX-License-Identifier: GPL-2.0-or-later
// GetRules workers storing answers from many threads at once, while a host daemon's
// thread reads the cache under the lock: each store replaces its channel in one step as
// the host sees it, and the cache's index follows the table.
#include "log_capture.h"
#include "rule_list_gen.h"
#include "rules/rule_cache_internal.h"
#include "rules/rule_list.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace wsa::test {
namespace {

constexpr const char *kType = "tt:LineDetector";
const rules::Answerer kFrom{":1.7", "/com/example/LineProvider", "com.vorn.Onvif.RuleProvider1"};

void register_provider() {
    auto *p = g_new0(RuleProvider, 1);
    p->name = g_strdup(kType);
    p->type = g_strdup("<tt:RuleDescription Name=\"tt:LineDetector\"/>");
    p->parameters_name = g_strdup(kType);
    p->options = g_strdup("<tt:RuleOptions/>");
    p->options_type = g_strdup("tt:LineDetectorOptions");
    p->service = g_strdup(kFrom.service);
    p->object = g_strdup(kFrom.object);
    p->interface = g_strdup(kFrom.interface);
    CacheLock lock;
    ASSERT_TRUE(register_rule_provider(p));
}

// Two answers a provider alternates between: 50 rules "A n", or 40 rules "B n".
constexpr int kRulesOfA = 50, kRulesOfB = 40;

struct Seen {
    int a = 0, b = 0;
};

TEST(RuleStore, ConcurrentStoresEachReplaceTheirChannelInOneStep) {
    LogCapture::install();
    init_rule_cache();
    register_provider();
    const std::string a = generated_rule_list(kRulesOfA, "A %zu");
    const std::string b = generated_rule_list(kRulesOfB, "B %zu");
    g::Ptr<GVariant> answer_a(g_variant_ref_sink(g_variant_new("(s)", a.c_str())));
    g::Ptr<GVariant> answer_b(g_variant_ref_sink(g_variant_new("(s)", b.c_str())));

    constexpr int kChannels = 16, kStores = 10;
    std::atomic<int> workers_left{kChannels};
    std::atomic<unsigned> mixed{0}, looks{0};
    std::thread host([&] {
        // Every look sees each channel whole: nothing yet, all of A, or all of B.
        while (workers_left.load() > 0) {
            std::vector<Seen> seen(kChannels);
            g_mutex_lock(&rule_cache_mutex);
            get_foreach_rule(
                [](gpointer, gpointer value, gpointer out) {
                    auto *config = static_cast<RuleConfig *>(value);
                    Seen &s = (*static_cast<std::vector<Seen> *>(out))[config->channel];
                    ++(config->name[0] == 'A' ? s.a : s.b);
                },
                &seen);
            g_mutex_unlock(&rule_cache_mutex);
            for (const Seen &s : seen)
                if (!((s.a == 0 && s.b == 0) || (s.a == kRulesOfA && s.b == 0) ||
                      (s.a == 0 && s.b == kRulesOfB)))
                    ++mixed;
            ++looks;
            std::this_thread::yield(); // a memory checker runs one thread at a time
        }
    });
    std::vector<std::thread> workers;
    for (int channel = 0; channel < kChannels; ++channel)
        workers.emplace_back([&, channel] {
            for (int i = 0; i < kStores; ++i)
                EXPECT_TRUE(rules::store_get_rules_reply((i % 2 ? answer_b : answer_a).get(),
                                                         channel, &kFrom));
            --workers_left;
        });
    for (auto &w : workers)
        w.join();
    host.join();
    EXPECT_EQ(mixed.load(), 0u);
    EXPECT_GT(looks.load(), 0u);

    // The last store of every channel was B's; the index holds exactly what the table does.
    CacheLock lock;
    EXPECT_EQ(g_hash_table_size(rule_hash), guint(kChannels * kRulesOfB));
    EXPECT_EQ(rules::rules_indexed(), std::size_t(kChannels * kRulesOfB));
    EXPECT_EQ(remove_rules_with_type(kType), guint(kChannels * kRulesOfB));
    EXPECT_EQ(rules::rules_indexed(), 0u);
    EXPECT_TRUE(logged().empty()) << LogCapture::dump();
}

} // namespace
} // namespace wsa::test
