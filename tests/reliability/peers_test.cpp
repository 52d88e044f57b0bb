// SPDX-License-Identifier: GPL-2.0-or-later
// What one peer may cost the library: the subscriptions and watches it holds on the bus,
// the types it may register, how often its signals are handled, the rule names it may
// take, and the share of the fetch queue its unanswered calls use. Counted, never timed.
#include "reliability_fixture.h"
#include "rules/rule_cache_internal.h"
#include "service/provider_peers.h"

#include <memory>

namespace wsa::test {
namespace {

class Peers : public Camera {
  protected:
    // The match rules the library's connection holds on the bus.
    guint32 match_rules() {
        g::Error error;
        g::Ptr<GVariant> stats(
            call(client(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus.Debug.Stats", "GetConnectionStats",
                 g_variant_new("(s)", g_dbus_connection_get_unique_name(shared())), error.out()));
        EXPECT_TRUE(stats) << error.message();
        guint32 rules = 0;
        if (stats) {
            g::Ptr<GVariant> dict(g_variant_get_child_value(stats.get(), 0));
            g_variant_lookup(dict.get(), "MatchRules", "u", &rules);
        }
        return rules;
    }

    size_t indexed_rules() {
        CacheLock lock;
        return rules::rules_indexed();
    }
};

// 50 peers with 20 types each hold one name watch and one subscription each; one peer
// that registers the most types it may, each on an object of its own, holds one watch
// and one subscription per object, and is refused a type more. A provider that comes
// after it is followed in full: its rules, its RulesChanged and its leaving.
TEST_F(Peers, MatchRulesGrowWithProvidersNotTypes) {
    const guint32 before = match_rules();
    std::vector<g::Ptr<GDBusConnection>> peers;
    for (int p = 0; p < 50; ++p) {
        peers.push_back(connect_peer());
        for (int t = 0; t < 20; ++t)
            ASSERT_EQ(register_type(peers.back().get(),
                                    "p" + std::to_string(p) + ":T" + std::to_string(t),
                                    "/com/example/Rules"),
                      "");
    }
    EXPECT_EQ(registrations().size(), 1000u);
    EXPECT_EQ(match_rules(), before + 2 * 50);

    g::Ptr<GDBusConnection> flooder = connect_peer();
    for (size_t t = 0; t < service::kMaxTypesPerPeer; ++t)
        ASSERT_EQ(register_type(flooder.get(), "f:T" + std::to_string(t),
                                "/com/example/Rules" + std::to_string(t)),
                  "");
    EXPECT_EQ(register_type(flooder.get(), "f:More", "/com/example/More"),
              "org.freedesktop.DBus.Error.LimitsExceeded");
    EXPECT_TRUE(LogCapture::contains(kUser, "Rule type refused: This peer holds 64 rule types "
                                            "already"));
    EXPECT_EQ(match_rules(), before + 2 * 50 + 1 + service::kMaxTypesPerPeer);

    const std::string late = provider_name("late");
    start_provider("late");
    EXPECT_TRUE(wait_cache_of("late", seeded("late", 2)));
    const std::string gate = "<tt:Rule Name=\"late Gate\" Type=\"late:LineDetector\">"
                             "<tt:Parameters><tt:SimpleItem Name=\"Direction\" Value=\"Left\"/>"
                             "</tt:Parameters></tt:Rule>";
    control(late, "SetRules", g_variant_new("(is)", 1, gate.c_str()));
    control(late, "EmitRulesChanged", g_variant_new("(iu)", 1, 1u));
    Cache after = seeded("late", 2);
    after.erase("late Entrance line_1");
    after.erase("late Lobby_1");
    after["late Gate_1"] = {1, "late Gate", "late:LineDetector",
                            "<tt:SimpleItem Name=\"Direction\" Value=\"Left\"/>"};
    EXPECT_TRUE(wait_cache_of("late", after));
    control(late, "Leave");
    EXPECT_TRUE(spin_until([] { return registrations().count("late:LineDetector") == 0; }));
    EXPECT_TRUE(wait_cache_of("late", {}));

    // Every peer that leaves takes its types and their subscriptions along.
    peers.clear();
    flooder.reset();
    EXPECT_TRUE(spin_until([] { return registrations().empty(); }));
    EXPECT_TRUE(spin_until([&] { return match_rules() == before; })) << match_rules();
}

// A RulesChanged is handled once for the provider, whatever number of types it holds.
TEST_F(Peers, ASignalIsHandledOncePerProvider) {
    const std::string p = provider_name("p");
    start_provider("p");
    ASSERT_TRUE(wait_cache(seeded("p", 2)));
    const size_t handled = service::rules_changed_handled();
    const size_t started = rules::fetch_counts().started;
    control(p, "EmitRulesChanged", g_variant_new("(iu)", 0, 1u));
    ASSERT_TRUE(spin_until([&] { return rules::fetch_counts().started == started + 1; }));
    EXPECT_TRUE(wait_idle());
    EXPECT_EQ(service::rules_changed_handled(), handled + 1);
    EXPECT_EQ(rules::fetch_counts().started, started + 1);
    EXPECT_EQ(snapshot(), seeded("p", 2));
    EXPECT_EQ(indexed_rules(), snapshot().size());
}

// A second provider answers with a rule named like one of the first provider's: it is not
// stored, the refusal is logged, and both providers' rules survive, also once the second
// has left.
TEST_F(Peers, ARuleNameHeldByAnotherProviderIsNotTaken) {
    const std::string b = provider_name("b");
    start_provider("a");
    start_provider("b", {"--seed", "--types", "line"});
    Cache both = seeded("a", 2);
    both.merge(seeded("b", 2, true, false));
    ASSERT_TRUE(wait_cache(both));
    const std::string rules = "<tt:Rule Name=\"a Lobby\" Type=\"b:LineDetector\"><tt:Parameters>"
                              "<tt:SimpleItem Name=\"Direction\" Value=\"Left\"/></tt:Parameters>"
                              "</tt:Rule><tt:Rule Name=\"b Gate\" Type=\"b:LineDetector\">"
                              "<tt:Parameters/></tt:Rule>";
    control(b, "SetRules", g_variant_new("(is)", 0, rules.c_str()));
    LogCapture::clear();
    control(b, "EmitRulesChanged", g_variant_new("(iu)", 0, 1u));
    Cache expected = both;
    expected.erase("b Entrance line_0");
    expected["b Gate_0"] = {0, "b Gate", "b:LineDetector", ""};
    EXPECT_TRUE(wait_cache(expected)) << LogCapture::dump();
    EXPECT_EQ(logged(), users({"Rule a Lobby on channel 0 not stored: the name is taken by a "
                               "rule of type a:FieldDetector"}));

    control(b, "Leave");
    EXPECT_TRUE(wait_cache(seeded("a", 2)));
    EXPECT_EQ(indexed_rules(), snapshot().size());
}

// A provider that holds every GetRules and signals RulesChanged on every channel of a
// camera of 20 sources keeps at most its share of calls waiting on the bus; another
// provider is served in full, and the host daemon's own calls go through.
class PeersOnTwentySources : public Peers {
    int sources() const override { return 20; }
};

TEST_F(PeersOnTwentySources, AProviderThatNeverAnswersCostsOnlyItself) {
    const std::string h = provider_name("h");
    const std::string g = provider_name("g");
    start_provider("h", {"--seed", "--types", "line", "--delay", "GetRules=4294967295"});
    ASSERT_TRUE(spin_until([&] { return get_rules_calls(h) == rules::kMaxCallsPerGroup; }));
    for (int channel = 0; channel < 20; ++channel)
        control(h, "EmitRulesChanged", g_variant_new("(iu)", channel, 1u));

    start_provider("g", {"--seed", "--types", "line"});
    EXPECT_TRUE(wait_cache_of("g", seeded("g", 20, true, false)));
    {
        CacheLock lock;
        RuleProvider *provider = get_rule_provider("g:LineDetector");
        ASSERT_NE(provider, nullptr);
        EXPECT_EQ(
            wsanalytics_dbus_create_rules(
                provider, 0,
                "<tt:Rule Name=\"g Gate\" Type=\"g:LineDetector\"><tt:Parameters>"
                "<tt:SimpleItem Name=\"Direction\" Value=\"Any\"/></tt:Parameters></tt:Rule>"),
            1);
    }
    EXPECT_TRUE(spin_until([] { return snapshot().count("g Gate_0") == 1; }));
    EXPECT_EQ(get_rules_calls(h), rules::kMaxCallsPerGroup);
    EXPECT_EQ(rules::fetch_counts().running, rules::kMaxCallsPerGroup);
    control(h, "Leave");
}

} // namespace
} // namespace wsa::test
