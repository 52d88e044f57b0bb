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

    // Providers a (both types) and b (LineDetector) on two sources; b then answers for
    // channel 0 with its own "b Gate" and a rule named like a's "a Lobby", which is not
    // stored. Only the answer's messages stay in the log capture.
    void refuse_a_rule_of_b() {
        const std::string b = provider_name("b");
        start_provider("a");
        start_provider("b", {"--seed", "--types", "line"});
        Cache both = seeded("a", 2);
        both.merge(seeded("b", 2, true, false));
        ASSERT_TRUE(wait_cache(both));
        const std::string rules =
            "<tt:Rule Name=\"a Lobby\" Type=\"b:LineDetector\"><tt:Parameters>"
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
    const Cache after = change_to_gate("late");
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
    refuse_a_rule_of_b();
    EXPECT_EQ(logged(), users({"Rule a Lobby on channel 0 not stored: the name is taken by a "
                               "rule of type a:FieldDetector"}));

    control(provider_name("b"), "Leave");
    EXPECT_TRUE(wait_cache(seeded("a", 2)));
    EXPECT_EQ(indexed_rules(), snapshot().size());
}

// When the provider whose rule held the name goes, the refused provider's channel is
// fetched again at once, and its rule of that name is stored.
TEST_F(Peers, ARefusedRuleIsFetchedAgainWhenTheNamesHolderLeaves) {
    const std::string b = provider_name("b");
    refuse_a_rule_of_b();
    const size_t calls = get_rules_calls(b);
    LogCapture::clear();

    control(provider_name("a"), "Leave");
    Cache after = seeded("b", 2, true, false);
    after.erase("b Entrance line_0");
    after["b Gate_0"] = {0, "b Gate", "b:LineDetector", ""};
    after["a Lobby_0"] = {0, "a Lobby", "b:LineDetector",
                          "<tt:SimpleItem Name=\"Direction\" Value=\"Left\"/>"};
    EXPECT_TRUE(wait_cache(after)) << LogCapture::dump();
    const auto got = provider_calls(b);
    ASSERT_EQ(got.size(), calls + 1);
    EXPECT_EQ(got.back().method, "GetRules");
    EXPECT_EQ(got.back().channel, 0);
    EXPECT_EQ(logged_unordered(), LogSet{}) << LogCapture::dump();
}

// The host daemon stores records of a provider's type into rule_hash itself, under the
// lock: the provider's answer replaces them on their channel like the provider's own,
// without taking their names for another's, and they go when the provider leaves.
TEST_F(Peers, RulesTheHostStoresFollowTheirProvider) {
    const std::string p = provider_name("p");
    start_provider("p", {"--seed", "--types", "line"});
    ASSERT_TRUE(wait_cache(seeded("p", 2, true, false)));
    auto host_store = [](int channel, const char *name, const char *parameters) {
        auto *config = g_new0(RuleConfig, 1);
        config->channel = channel;
        config->name = g_strdup(name);
        config->type = g_strdup("p:LineDetector");
        config->parameters = g_strdup(parameters);
        g_hash_table_insert(rule_hash, g_strdup_printf("%s_%d", name, channel), config);
    };
    {
        CacheLock lock;
        host_store(0, "p Gate", "<tt:SimpleItem Name=\"Direction\" Value=\"Any\"/>");
        host_store(0, "p Exit", "");
        host_store(1, "p Side", "");
    }
    const std::string gate = "<tt:Rule Name=\"p Gate\" Type=\"p:LineDetector\"><tt:Parameters>"
                             "<tt:SimpleItem Name=\"Direction\" Value=\"Left\"/></tt:Parameters>"
                             "</tt:Rule>";
    control(p, "SetRules", g_variant_new("(is)", 0, gate.c_str()));
    LogCapture::clear();
    control(p, "EmitRulesChanged", g_variant_new("(iu)", 0, 1u));
    Cache expected = seeded("p", 2, true, false);
    expected.erase("p Entrance line_0");
    expected["p Gate_0"] = {0, "p Gate", "p:LineDetector",
                            "<tt:SimpleItem Name=\"Direction\" Value=\"Left\"/>"};
    expected["p Side_1"] = {1, "p Side", "p:LineDetector", ""};
    EXPECT_TRUE(wait_cache(expected)) << LogCapture::dump();
    EXPECT_EQ(logged_unordered(), LogSet{}) << LogCapture::dump();

    control(p, "Leave");
    EXPECT_TRUE(wait_cache({}));
    EXPECT_EQ(indexed_rules(), 0u);
}

// A provider that answers only the connection owning the service's name, a natural check,
// is served every call: the registration's fetches, a refresh, the host daemon's create,
// modify, delete and fetch. A caller of another connection is refused by it.
TEST_F(Peers, AProviderThatTrustsOnlyTheServiceIsServedEveryCall) {
    const std::string t = provider_name("t");
    start_provider("t", {"--seed", "--types", "line", "--callers-of", kAnalytics});
    ASSERT_TRUE(wait_cache(seeded("t", 2, true, false))) << LogCapture::dump();
    g::Error error;
    EXPECT_EQ(g::Ptr<GVariant>(call(client(), t.c_str(), kProviderPath, kRulesIface, "GetRules",
                                    g_variant_new("(iiii)", 0, 0, 0, 0), error.out())),
              nullptr);
    EXPECT_TRUE(g_dbus_error_is_remote_error(error.get()));
    EXPECT_EQ(std::string(g::Ptr<char>(g_dbus_error_get_remote_error(error.get())).get()),
              "org.freedesktop.DBus.Error.AccessDenied");
    LogCapture::clear();

    const std::string gate = "<tt:Rule Name=\"t Gate\" Type=\"t:LineDetector\"><tt:Parameters>"
                             "<tt:SimpleItem Name=\"Direction\" Value=\"Left\"/></tt:Parameters>"
                             "</tt:Rule>";
    control(t, "SetRules", g_variant_new("(is)", 1, gate.c_str()));
    control(t, "EmitRulesChanged", g_variant_new("(iu)", 1, 1u));
    Cache expected = seeded("t", 2, true, false);
    expected.erase("t Entrance line_1");
    expected["t Gate_1"] = {1, "t Gate", "t:LineDetector",
                            "<tt:SimpleItem Name=\"Direction\" Value=\"Left\"/>"};
    ASSERT_TRUE(wait_cache(expected)) << LogCapture::dump();

    const std::string exit_rule = "<tt:Rule Name=\"t Exit\" Type=\"t:LineDetector\">"
                                  "<tt:Parameters><tt:SimpleItem Name=\"Direction\" "
                                  "Value=\"Any\"/></tt:Parameters></tt:Rule>";
    const std::string exit_left = "<tt:Rule Name=\"t Exit\" Type=\"t:LineDetector\">"
                                  "<tt:Parameters><tt:SimpleItem Name=\"Direction\" "
                                  "Value=\"Left\"/></tt:Parameters></tt:Rule>";
    const size_t fetches = rules::fetch_counts().started;
    {
        CacheLock lock;
        RuleProvider *provider = get_rule_provider("t:LineDetector");
        ASSERT_NE(provider, nullptr);
        EXPECT_EQ(wsanalytics_dbus_create_rules(provider, 0, exit_rule.c_str()), 1);
        EXPECT_EQ(wsanalytics_dbus_modify_rules(provider, 0, exit_left.c_str()), 1);
        gchar *names[] = {const_cast<gchar *>("t Entrance line"), nullptr};
        EXPECT_EQ(wsanalytics_dbus_delete_rules(provider, 0, names), 1);
        wsanalytics_dbus_get_rules(provider, 0);
    }
    EXPECT_TRUE(spin_until([&] { return rules::fetch_counts().started > fetches; }));
    expected.erase("t Entrance line_0");
    expected["t Exit_0"] = {0, "t Exit", "t:LineDetector",
                            "<tt:SimpleItem Name=\"Direction\" Value=\"Left\"/>"};
    EXPECT_TRUE(wait_cache(expected)) << LogCapture::dump();
    EXPECT_EQ(logged_unordered(), LogSet{}) << LogCapture::dump();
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
