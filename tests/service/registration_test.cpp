// SPDX-License-Identifier: GPL-2.0-or-later
// Rule providers end to end: the reference provider and the simulated device as real
// processes, the library in this process, all on one private system bus.
#include "bus_fixture.h"
#include "cache_snapshot.h"
#include "common/glib_ptr.h"
#include "device_fixture.h"
#include "fetch_queue_state.h"
#include "provider_calls.h"
#include "service/call_refusals.h"
#include "wsanalytics.h"

#include <functional>
#include <map>
#include <tuple>

namespace wsa::test {
namespace {

// Runs whole conversations between the library and a provider process: the provider registers its
// rule types, the library asks it for each channel's rules with GetRules, stores them in the
// cache, and follows RulesChanged and the provider's departure. The tests steer the provider
// through its Control interface, and call the library either directly, as the host does, or over
// the bus through client(). They then compare the cache snapshot, the registrations, the
// provider's record of calls and the log. Fetches go on after a call has returned, so a test waits
// for a state before it checks what follows from it.
constexpr const char *kAnalytics = "com.vorn.Onvif.Analytics1";
constexpr const char *kProvider = "com.vorn.Analytics.ReferenceProvider1";
constexpr const char *kProviderPath = "/com/vorn/Analytics/ReferenceProvider1";
constexpr const char *kRulesIface = "com.vorn.Analytics.ReferenceProvider1.Rules";
constexpr const char *kControl = "com.vorn.Analytics.ReferenceProvider1.Control";

// The Name is what the registration is kept under: sending this text while the reference provider
// runs collides with its own tt:LineDetector.
constexpr const char *kLineDescription =
    "<tt:RuleDescription Name=\"tt:LineDetector\" xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
    "<tt:Parameters><tt:SimpleItemDescription Name=\"Direction\" Type=\"tt:Direction\"/>"
    "<tt:ElementItemDescription Name=\"Segments\" Type=\"tt:Polyline\"/></tt:Parameters>"
    "</tt:RuleDescription>";
constexpr const char *kLineOptions =
    "<tt:RuleOptions Name=\"Segments\" RuleType=\"tt:LineDetector\"><tt:PolylineOptions/>"
    "</tt:RuleOptions>";
// What the cache holds for a seeded line rule: the content of tt:Parameters without that element
// itself. It is compared as text, so it has to match the provider's seed to the character.
constexpr const char *kSeededLineParameters =
    "<tt:SimpleItem Name=\"Direction\" Value=\"Any\"/>"
    "<tt:ElementItem Name=\"Segments\"><tt:Polyline><tt:Point x=\"-0.5\" y=\"0.0\"/>"
    "<tt:Point x=\"0.5\" y=\"0.0\"/></tt:Polyline></tt:ElementItem>";

// The unique bus name that a type is registered for, or an empty string when the type has no
// registration. The table is read anew on each call, so this can be polled.
std::string registered_service(const char *name) {
    auto all = registrations();
    auto it = all.find(name);
    return it == all.end() ? "" : it->second;
}

// Gives an empty string both for a null error and for an error that carries no D-Bus name, so a
// comparison after an unexpected success fails instead of crashing.
std::string remote_name(const GError *error) {
    g::Ptr<char> name(error ? g_dbus_error_get_remote_error(error) : nullptr);
    return name ? name.get() : "";
}

// The example two-source camera: the library asks it for every GetRules request.
class Registration : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function, so it has
        // to be checked here before going on.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(describe_example_camera());
        // The device comes up before the service, so that the library's questions about sources,
        // resolution and rotation have someone to answer them.
        start_device(device_options());
        analytics_init_dbus();
        ASSERT_TRUE(wait_for_owner(kAnalytics));
    }
    void TearDown() override {
        // No fetch may outlive the test: the peers go, every call on its way fails at once.
        processes_.clear();
        // The service is closed only after this wait, so that no worker is still busy with a fetch
        // while it goes down.
        EXPECT_TRUE(spin_until(fetches_idle, 30000));
        analytics_close_dbus();
        DeviceTest::TearDown();
    }
    // Extra arguments for the simulated device. SetUp reads them through the virtual call, so a
    // derived fixture changes the device without repeating the start sequence.
    virtual std::vector<std::string> device_options() { return {}; }

    // Passing args replaces the default --seed instead of adding to it: a test that wants seeded
    // rules and another option has to name both.
    Process &start_provider(std::vector<std::string> args = {"--seed"},
                            const char *bus_name = kProvider) {
        std::vector<std::string> argv{sim_program("wsa-sim-provider"), "--bus-name", bus_name};
        argv.insert(argv.end(), args.begin(), args.end());
        return spawn(argv, bus_name);
    }

    // The caller owns the reply. The bare g::Ptr<GVariant>(control(...)) statements in the tests
    // release at once a reply that nobody reads. A failed call fails the test and returns null.
    GVariant *control(const char *method, GVariant *args, const char *bus_name = kProvider) {
        g::Error error;
        GVariant *reply =
            call(client(), bus_name, kProviderPath, kControl, method, args, error.out());
        EXPECT_TRUE(reply) << method << ": " << error.message();
        return reply;
    }

    std::vector<ProviderCall> provider_calls(const char *bus_name = kProvider) {
        g::Ptr<GVariant> reply(control("GetCalls", nullptr, bus_name));
        return provider_calls_from(reply.get());
    }

    // Every key cached. A provider answers GetRules with all of a channel's rules, so each
    // of its types' workers stores them all; wait_fetched() waits for them to end.
    bool wait_cached(const std::vector<std::string> &keys, int timeout_ms = 10000) {
        return spin_until(
            [&] {
                // One snapshot for each poll, so all keys have to be present at the same moment. A
                // key is the rule's name, an underscore and the channel: "Entrance line" on
                // channel 1 is "Entrance line_1".
                Cache cache = snapshot();
                for (const auto &k : keys)
                    if (!cache.count(k))
                        return false;
                return true;
            },
            timeout_ms);
    }

    // The provider has answered `count` GetRules calls and the library has stored every
    // answer: its fetch queue is idle.
    bool wait_fetched(size_t count, int timeout_ms = 10000) {
        return spin_until(
            [&] {
                // Both conditions are needed: a call in the provider's record may have an answer
                // that is not stored yet, and an idle queue alone is also what one sees before the
                // first fetch starts. The count is a total since the provider started, so after
                // two calls a test passes 3 to wait for one more.
                size_t fetched = 0;
                for (const auto &c : provider_calls())
                    fetched += c.method == "GetRules";
                return fetched >= count && fetches_idle();
            },
            timeout_ms);
    }

    // Registers as client(), a peer other than the provider. The path goes out as type "o" and has
    // to be well formed already in g_variant_new(), while the interface is a plain string, so a
    // test can send an invalid one.
    GVariant *register_rule(const char *type, const char *options, const char *iface,
                            GError **error) {
        return call(client(), kAnalytics, "/com/vorn/Onvif/Analytics1", kAnalytics, "RegisterRule",
                    g_variant_new("(ssos)", type, options, "/com/example/Rules", iface), error);
    }
};

TEST_F(Registration, CachesEveryChannelWithItsOwnGeometry) {
    start_provider();
    ASSERT_TRUE(wait_cached({"Entrance line_0", "Entrance line_1", "Lobby_0", "Lobby_1"}))
        << LogCapture::dump();
    Cache cache = snapshot();
    // Two rules on two channels make four keys; an extra entry would mean a rule stored under a
    // wrong name or channel.
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_EQ(cache["Entrance line_1"],
              (Cached{1, "Entrance line", "tt:LineDetector", kSeededLineParameters}));
    EXPECT_EQ(cache["Lobby_0"].type, "tt:FieldDetector");
    EXPECT_EQ(registered_service("tt:LineDetector"), owner_of(kProvider));

    // Each GetRules carried its own channel's geometry, as the library sees it.
    std::map<int, ProviderCall> get_rules;
    // Keyed by channel, so a later call for the same channel replaces the earlier one. A size of 2
    // therefore says that channels 0 and 1 were both asked and no others, not that there were two
    // calls.
    for (const auto &c : provider_calls())
        if (c.method == "GetRules")
            get_rules[c.channel] = c;
    ASSERT_EQ(get_rules.size(), 2u);
    for (int channel : {0, 1}) {
        gint32 first = 0, second = 0;
        get_resolution(&first, &second, channel);
        int rotation = get_rotation_value(channel);
        EXPECT_EQ(get_rules[channel].first, first) << channel;
        EXPECT_EQ(get_rules[channel].second, second) << channel;
        // The library's -1 is sent to the provider as 0; other rotations go out unchanged.
        EXPECT_EQ(get_rules[channel].rotation, rotation == -1 ? 0 : rotation) << channel;
    }
    // The two channels have to differ, or the checks above would also pass if one channel's
    // geometry were sent for both.
    EXPECT_NE(std::tie(get_rules[0].first, get_rules[0].second, get_rules[0].rotation),
              std::tie(get_rules[1].first, get_rules[1].second, get_rules[1].rotation));
}

// A registered Name is refused to the connection that holds it as already registered,
// and to another connection of the same user, while the holder is still on the bus, as
// one to ask for again: most often that is the same app restarting without a gap. Once
// the holder has left, the Name is the new connection's at once, before its watch fires.
TEST_F(Registration, ARegisteredNameIsRefusedAndFreedWhenItsHolderLeaves) {
    g::Ptr<GDBusConnection> old_connection = connect_peer();
    auto register_from = [this](GDBusConnection *peer, GError **error,
                                const char *iface = kRulesIface) {
        return call(
            peer, kAnalytics, "/com/vorn/Onvif/Analytics1", kAnalytics, "RegisterRule",
            g_variant_new("(ssos)", kLineDescription, kLineOptions, "/com/example/Rules", iface),
            error);
    };
    g::Error error;
    ASSERT_TRUE(g::Ptr<GVariant>(register_from(old_connection.get(), error.out())))
        << error.message();
    const std::string holder = g_dbus_connection_get_unique_name(old_connection.get());
    struct Case {
        const char *what;
        GDBusConnection *from;
        const char *iface, *error, *message;
    } cases[] = {
        {"the holder again", old_connection.get(), kRulesIface,
         "com.vorn.Onvif.Analytics1.Error.InvalidType", "Type is already registered"},
        // The Name is checked before the interface.
        {"the holder again, with an invalid interface", old_connection.get(), "not an interface",
         "com.vorn.Onvif.Analytics1.Error.InvalidType", "Type is already registered"},
        {"another connection of its user", client(), kRulesIface,
         "com.vorn.Onvif.Analytics1.Error.TryAgain",
         "Type is held by another connection of your user: ask again once it has left the bus"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture::clear();
        g::Ptr<GVariant> reply(register_from(c.from, error.out(), c.iface));
        EXPECT_FALSE(reply);
        EXPECT_EQ(remote_name(error.get()), c.error);
        if (error)
            g_dbus_error_strip_remote_error(error.get());
        EXPECT_STREQ(error.message(), c.message);
        EXPECT_TRUE(
            LogCapture::contains(kUser, "Rule type with Name=tt:LineDetector already exists"));
        EXPECT_EQ(registered_service("tt:LineDetector"), holder);
    }
    // Asked again at once after the old connection closed.
    g_dbus_connection_close_sync(old_connection.get(), nullptr, nullptr);
    EXPECT_TRUE(g::Ptr<GVariant>(register_from(client(), error.out()))) << error.message();
    EXPECT_EQ(registered_service("tt:LineDetector"), g_dbus_connection_get_unique_name(client()));
}

// A peer that repeats refused calls writes each kind's line once; the later refusals are
// answered alike (past the first few, at a pace) and only counted, and the count is
// logged when it reaches 10, 100, ...
TEST_F(Registration, APeersRepeatedRefusalsAreLoggedOnceThenCounted) {
    g::Ptr<GDBusConnection> peer = connect_peer();
    const std::string unique = g_dbus_connection_get_unique_name(peer.get());
    auto call_from = [&](const char *method, GVariant *args, GError **error) {
        return call(peer.get(), kAnalytics, "/com/vorn/Onvif/Analytics1", kAnalytics, method, args,
                    error);
    };
    auto register_args = [](const char *type, const char *options, const char *iface) {
        return [=] { return g_variant_new("(ssos)", type, options, "/com/example/Rules", iface); };
    };
    struct Kind {
        const char *what, *method;
        std::function<GVariant *()> args;
        const char *error; // "" for success
        unsigned level;
        std::string line;
    } kinds[] = {
        {"no Name", "RegisterRule",
         register_args("<tt:RuleDescription Name='tt:X'/>", kLineOptions, kRulesIface),
         "org.freedesktop.DBus.Error.UnknownMethod", kUser,
         "Unable to extract Name from rule type: <tt:RuleDescription Name='tt:X'/>"},
        {"no options type", "RegisterRule",
         register_args(kLineDescription, "<tt:RuleOptions/>", kRulesIface),
         "org.freedesktop.DBus.Error.UnknownMethod", kUser,
         "Unable to extract type from rule options: <tt:RuleOptions/>"},
        {"an invalid interface", "RegisterRule",
         register_args(kLineDescription, kLineOptions, "not an interface"),
         "org.freedesktop.DBus.Error.InvalidArgs", kWarning,
         "Error creating proxy: Invalid interface name: not an interface\n"},
        {"an unknown Name", "DeregisterRule", [] { return g_variant_new("(s)", "x:Nobody"); }, "",
         kUser, "no such provider x:Nobody"},
    };
    LogCapture::clear();
    // Past the first few, the refusals are answered in their turn, alike.
    auto send = [&](const Kind &k) {
        g::Error error;
        g::Ptr<GVariant> reply(call_from(k.method, k.args(), error.out()));
        EXPECT_EQ(reply ? "" : remote_name(error.get()), k.error) << k.what;
        if (error && remote_name(error.get()) == "org.freedesktop.DBus.Error.UnknownMethod") {
            g_dbus_error_strip_remote_error(error.get());
            EXPECT_STREQ(error.message(), "Method RegisterRule is not implemented on interface "
                                          "com.vorn.Onvif.Analytics1");
        }
    };
    for (int round = 0; round < 3; ++round)
        for (const auto &k : kinds)
            send(k);
    for (const auto &k : kinds)
        EXPECT_EQ(LogCapture::count(k.level, k.line), 1) << k.what << "\n" << LogCapture::dump();
    EXPECT_EQ(service::refusals_not_logged(unique.c_str()), 8u);
    const std::string summary = "10 refused calls of " + unique + " not logged";
    send(kinds[3]);
    EXPECT_EQ(LogCapture::count(kUser, summary), 0);
    send(kinds[3]);
    EXPECT_EQ(LogCapture::count(kUser, summary), 1) << LogCapture::dump();
    EXPECT_TRUE(registered_service("tt:LineDetector").empty());
}

TEST_F(Registration, DeregisterThenRegisterAgain) {
    start_provider();
    // Both types fetched on both channels and stored: nothing is left to store rules
    // after the deregistration.
    ASSERT_TRUE(wait_fetched(4));
    ASSERT_TRUE(wait_cached({"Entrance line_0", "Entrance line_1", "Lobby_0"}));
    g::Ptr<GVariant> result(control("Deregister", g_variant_new("(s)", "tt:LineDetector")));
    ASSERT_TRUE(result);
    const char *outcome = nullptr;
    // The provider hands back the outcome of its own DeregisterRule call as text; a successful one
    // is expected to be empty.
    g_variant_get(result.get(), "(&s)", &outcome);
    EXPECT_STREQ(outcome, "");
    // Read without a wait: once Deregister has answered, the type's rules have to be gone from
    // both channels, while those of the other type stay.
    Cache cache = snapshot();
    EXPECT_FALSE(cache.count("Entrance line_0") || cache.count("Entrance line_1"));
    EXPECT_TRUE(cache.count("Lobby_0"));
    EXPECT_EQ(registered_service("tt:LineDetector"), "");

    // Registering again fetches the type's rules anew; the existing FieldDetector
    // registration refuses its duplicate and stays.
    g::Ptr<GVariant>(control("Register", nullptr));
    EXPECT_TRUE(wait_cached({"Entrance line_0", "Entrance line_1"}));
    EXPECT_TRUE(LogCapture::contains(kUser, "Rule type with Name=tt:FieldDetector already exists"));
}

// The host daemon may keep a provider's proxy past the registration (it got it through the
// record): once the record is gone, a signal the proxy delivers reaches no handler.
TEST_F(Registration, AProxyKeptPastTheRecordDeliversToNobody) {
    start_provider({"--seed", "--types", "line"});
    // One type on two channels makes two GetRules calls.
    ASSERT_TRUE(wait_fetched(2));
    g_mutex_lock(&rule_cache_mutex);
    RuleProvider *record = get_rule_provider("tt:LineDetector");
    // The reference is taken under the mutex, so the record cannot go between the lookup and the
    // ref. It keeps the proxy alive after the record has released its own.
    g::Ptr<GDBusProxy> kept(record ? G_DBUS_PROXY(g_object_ref(record->proxy)) : nullptr);
    g_mutex_unlock(&rule_cache_mutex);
    ASSERT_TRUE(kept);
    g::Ptr<GVariant> reply(control("Deregister", g_variant_new("(s)", "tt:LineDetector")));
    ASSERT_TRUE(spin_until([] { return registrations().empty(); }));
    // Read only after the registration is gone, so that from here a new fetch could come only from
    // the signal emitted below.
    const auto started = rules::fetch_counts().started;
    // Emitted on the proxy itself, not sent over the bus. Emission is synchronous: a handler still
    // connected would have run before this returns, so the count can be compared at once.
    g_signal_emit_by_name(kept.get(), "g-signal", ":1.999", "RulesChanged",
                          g_variant_new("(i)", 0));
    EXPECT_EQ(rules::fetch_counts().started, started);
    // The return value is the number of handlers that were still connected. Zero also rules out
    // one that received the signal and ignored it.
    EXPECT_EQ(g_signal_handlers_disconnect_matched(kept.get(), G_SIGNAL_MATCH_ID,
                                                   g_signal_lookup("g-signal", G_TYPE_DBUS_PROXY),
                                                   0, nullptr, nullptr, nullptr),
              0u);
}

TEST_F(Registration, DeregisterOfUnknownNameSucceeds) {
    g::Error error;
    g::Ptr<GVariant> reply(call(client(), kAnalytics, "/com/vorn/Onvif/Analytics1", kAnalytics,
                                "DeregisterRule", g_variant_new("(s)", "tt:Nothing"), error.out()));
    // An unknown name is no error for the caller; only the log tells that there was nothing to
    // remove.
    EXPECT_TRUE(reply) << error.message();
    EXPECT_TRUE(LogCapture::contains(kUser, "no such provider tt:Nothing"));
}

TEST_F(Registration, OnlyTheRegisteringPeerMayDeregister) {
    start_provider();
    ASSERT_TRUE(wait_cached({"Entrance line_0"}));
    g::Error error;
    // client() has another unique name than the provider, and the registration belongs to the
    // provider's. The refusal has to leave both the registration and the cached rules in place.
    g::Ptr<GVariant> reply(call(client(), kAnalytics, "/com/vorn/Onvif/Analytics1", kAnalytics,
                                "DeregisterRule", g_variant_new("(s)", "tt:LineDetector"),
                                error.out()));
    EXPECT_FALSE(reply);
    EXPECT_EQ(remote_name(error.get()), "org.freedesktop.DBus.Error.AccessDenied");
    EXPECT_EQ(registered_service("tt:LineDetector"), owner_of(kProvider));
    EXPECT_TRUE(snapshot().count("Entrance line_0"));
}

TEST_F(Registration, ProviderThatLeavesGivesUpItsTypesAndRules) {
    Process &provider = start_provider();
    ASSERT_TRUE(wait_cached({"Entrance line_0", "Lobby_1"}));
    // No Deregister is sent for the provider: the library has to notice by itself that its peer
    // has left the bus.
    provider.kill_now();
    // Both types and the whole cache have to be gone in the same poll, since the provider was the
    // only source of rules.
    EXPECT_TRUE(spin_until([] {
        return registered_service("tt:LineDetector").empty() &&
               registered_service("tt:FieldDetector").empty() && snapshot().empty();
    })) << LogCapture::dump();

    // Back on the bus under a new unique name, it registers again.
    start_provider();
    EXPECT_TRUE(wait_cached({"Entrance line_0", "Lobby_1"}));
    EXPECT_EQ(registered_service("tt:LineDetector"), owner_of(kProvider));
}

TEST_F(Registration, RulesChangedRefreshesOnlyItsChannel) {
    start_provider({"--seed", "--types", "line"});
    ASSERT_TRUE(wait_cached({"Entrance line_0", "Entrance line_1"}));
    // SetRules changes the provider's list for channel 1 only. The library keeps its old copy
    // until the signal sent next makes it fetch again.
    g::Ptr<GVariant>(
        control("SetRules",
                g_variant_new("(is)", 1,
                              "<tt:Rule Name=\"Exit line\" Type=\"tt:LineDetector\"><tt:Parameters>"
                              "<tt:SimpleItem Name=\"Direction\" Value=\"Left\"/></tt:Parameters>"
                              "</tt:Rule>")));
    g::Ptr<GVariant>(control("EmitRulesChanged", g_variant_new("(iu)", 1, 1u)));
    ASSERT_TRUE(wait_cached({"Exit line_1"}));
    // The new rule can show up before the old one is gone. The result is not checked here because
    // the expectation on the cache below reports a rule that stayed.
    spin_until([] { return !snapshot().count("Entrance line_1"); });
    Cache cache = snapshot();
    EXPECT_FALSE(cache.count("Entrance line_1"));
    EXPECT_TRUE(cache.count("Entrance line_0")); // the other channel's rules stay
    EXPECT_EQ(cache["Exit line_1"].parameters,
              "<tt:SimpleItem Name=\"Direction\" Value=\"Left\"/>");
}

TEST_F(Registration, OneSignalRefreshesEveryTypeOfTheProviderAtOnce) {
    start_provider();
    ASSERT_TRUE(wait_fetched(2));
    // The record holds nothing but GetRules calls at this point, so its size can serve as the
    // GetRules total that wait_fetched() takes.
    const size_t before = provider_calls().size();
    g::Ptr<GVariant>(control("EmitRulesChanged", g_variant_new("(iu)", 0, 1u)));
    // One answer holds the channel's rules of both types: one call refreshes both.
    EXPECT_TRUE(wait_fetched(before + 1));
    // Exactly one more: a separate call for each of the two types would make it before + 2.
    EXPECT_EQ(provider_calls().size(), before + 1);
    EXPECT_TRUE(wait_cached({"Entrance line_0", "Lobby_0"}));
}

// A provider left running keeps only its latest calls, and still counts every call.
TEST_F(Registration, TheProvidersCallRecordKeepsItsLatestCalls) {
    start_provider({"--seed", "--kept-calls", "4"});
    ASSERT_TRUE(wait_fetched(2)); // each channel's
    // Asks for the provider's total, because the record is cut to four calls and its length no
    // longer tells how many have come in.
    const auto get_rules_count = [&] {
        g::Ptr<GVariant> reply(control("CountCalls", nullptr));
        // The reply is a tuple around the dictionary of counts. The child is a reference of its
        // own and is released separately; n stays 0 when the dictionary has no GetRules entry.
        g::Ptr<GVariant> counts(g_variant_get_child_value(reply.get(), 0));
        guint n = 0;
        g_variant_lookup(counts.get(), "GetRules", "u", &n);
        return n;
    };
    const guint first = get_rules_count();
    // One signal at a time, each waited for until its fetch is over, so that no two are answered
    // by one call. With first = 2 the loop waits for the totals 3, 4, 5, 6 and 7.
    for (guint n = first + 1; n <= first + 5; ++n) {
        g::Ptr<GVariant>(control("EmitRulesChanged", g_variant_new("(iu)", 1, 1u)));
        ASSERT_TRUE(spin_until([&] { return get_rules_count() == n && fetches_idle(); })) << n;
    }
    const auto calls = provider_calls();
    // The five latest calls are all for channel 1, so with at most four kept the calls for channel
    // 0 have to be gone. The lower bound leaves the provider free to keep fewer than its limit.
    EXPECT_GE(calls.size(), 2u);
    EXPECT_LE(calls.size(), 4u);
    for (const auto &c : calls)
        EXPECT_TRUE(c.method == "GetRules" && c.channel == 1) << c.method << " " << c.channel;
}

TEST_F(Registration, GetRulesErrorCachesNothing) {
    start_provider({"--seed", "--types", "line", "--fail", "GetRules=com.example.Error.Busy"});
    const std::string expected =
        "Failed to call GetRules: GDBus.Error:com.example.Error.Busy: failing on request\n";
    // One type on two channels: each channel's fetch fails once and logs its own warning, so the
    // line is expected twice.
    ASSERT_TRUE(spin_until([&] { return LogCapture::count(kWarning, expected) == 2; }))
        << LogCapture::dump();
    EXPECT_TRUE(snapshot().empty());
    // A failed fetch does not undo the registration; the type stays with its provider.
    EXPECT_EQ(registered_service("tt:LineDetector"), owner_of(kProvider));
}

TEST_F(Registration, CreateRulesReachesTheProviderAndTheCacheFollows) {
    start_provider({"--types", "line"});
    // The provider registers on its own time after it starts, and get_rule_provider() below needs
    // the record to exist.
    ASSERT_TRUE(spin_until([] { return !registered_service("tt:LineDetector").empty(); }));
    const char *rule =
        "<tt:Rule Name=\"Gate\" Type=\"tt:LineDetector\"><tt:Parameters>"
        "<tt:SimpleItem Name=\"Direction\" Value=\"Right\"/></tt:Parameters></tt:Rule>";
    // The lookup and the use of the record stay under one lock, as the record belongs to a table
    // that this mutex guards.
    g_mutex_lock(&rule_cache_mutex);
    int created = wsanalytics_dbus_create_rules(get_rule_provider("tt:LineDetector"), 1, rule);
    g_mutex_unlock(&rule_cache_mutex);
    EXPECT_EQ(created, 1);
    // The 1 above says that the provider accepted the rule. It gets into the cache through the
    // fetch that follows the provider's RulesChanged, hence the wait.
    EXPECT_TRUE(wait_cached({"Gate_1"}));

    // A duplicate is refused by the provider: 0, and its interface with the error name.
    g_mutex_lock(&rule_cache_mutex);
    created = wsanalytics_dbus_create_rules(get_rule_provider("tt:LineDetector"), 1, rule);
    g_mutex_unlock(&rule_cache_mutex);
    EXPECT_EQ(created, 0);
    EXPECT_TRUE(LogCapture::contains(
        kUser, std::string(kRulesIface) + ".CreateRules: org.freedesktop.DBus.Error.InvalidArgs"));

    bool found = false;
    for (const auto &c : provider_calls())
        if (c.method == "CreateRules" && c.channel == 1) {
            gint32 first = 0, second = 0;
            get_resolution(&first, &second, 1);
            EXPECT_EQ(std::make_pair(c.first, c.second), std::make_pair(first, second));
            found = true;
        }
    // Without this the test would also pass if no CreateRules call for channel 1 had been recorded
    // and the loop had compared nothing.
    EXPECT_TRUE(found);
}

// On the "auto" source a create asks the rotation service while it asks for the
// resolution; the fetch that follows the provider's RulesChanged asks one after the
// other, so that a worker holds one call at a time within the fetch queue's bound.
TEST_F(Registration, ACreateAsksTheRotationAlongsideAndItsFetchAfterwards) {
    start_provider({"--types", "line"});
    ASSERT_TRUE(spin_until([] { return !registered_service("tt:LineDetector").empty(); }));
    ASSERT_TRUE(spin_until(fetches_idle));
    // Drops the device calls made by the registration's fetches. They have to be over first, or a
    // late one would end up in the list compared below.
    take_device_calls();
    const char *rule =
        "<tt:Rule Name=\"Gate\" Type=\"tt:LineDetector\"><tt:Parameters>"
        "<tt:SimpleItem Name=\"Direction\" Value=\"Right\"/></tt:Parameters></tt:Rule>";
    g_mutex_lock(&rule_cache_mutex);
    const int created =
        wsanalytics_dbus_create_rules(get_rule_provider("tt:LineDetector"), 1, rule);
    g_mutex_unlock(&rule_cache_mutex);
    ASSERT_EQ(created, 1);
    ASSERT_TRUE(wait_cached({"Gate_1"}));
    ASSERT_TRUE(spin_until(fetches_idle));

    // The rotation service's path counts channels from one, so channel 1 is Channel/2.
    const std::string rotation = "Get /com/vorn/Rotation1/Channel/2";
    const std::string objects = "GetChannelObjects /com/vorn/CaptureMode1";
    const std::string modes = "GetCaptureModes /com/vorn/CaptureMode1/1";
    // The first three calls are the create's: the rotation request is already out when the
    // resolution is asked for in two steps. The last three are the fetch's, with the rotation only
    // after both resolution calls. The order is part of the check.
    EXPECT_EQ(take_device_calls(),
              (std::vector<std::string>{rotation, objects, modes, objects, modes, rotation}));
    for (const auto &c : provider_calls())
        if (c.channel == 1) {
            // Whichever way the rotation was asked for, the provider has to see the same value in
            // CreateRules and in GetRules.
            EXPECT_EQ(c.rotation, 90) << c.method;
        }
    EXPECT_EQ(logged(), Logs{});
}

TEST_F(Registration, ModifyAndDeleteReachTheProvider) {
    start_provider({"--seed", "--types", "line"});
    ASSERT_TRUE(wait_cached({"Entrance line_0"}));
    g_mutex_lock(&rule_cache_mutex);
    RuleProvider *p = get_rule_provider("tt:LineDetector");
    // The rule to change is found by the Name inside the text, so the name stays "Entrance line"
    // and only the Direction differs from the seed.
    int modified = wsanalytics_dbus_modify_rules(
        p, 0,
        "<tt:Rule Name=\"Entrance line\" Type=\"tt:LineDetector\"><tt:Parameters>"
        "<tt:SimpleItem Name=\"Direction\" Value=\"Left\"/></tt:Parameters></tt:Rule>");
    g_mutex_unlock(&rule_cache_mutex);
    EXPECT_EQ(modified, 1);
    EXPECT_TRUE(spin_until([] {
        // Indexing adds an empty entry when the key is missing, but only to the temporary
        // snapshot, never to the library's cache.
        return snapshot()["Entrance line_0"].parameters ==
               "<tt:SimpleItem Name=\"Direction\" Value=\"Left\"/>";
    }));

    // A null-terminated list of plain rule names: the channel is a separate argument, so the names
    // carry no "_0" suffix.
    const gchar *names[] = {"Entrance line", nullptr};
    g_mutex_lock(&rule_cache_mutex);
    int deleted = wsanalytics_dbus_delete_rules(get_rule_provider("tt:LineDetector"), 0,
                                                const_cast<gchar **>(names));
    g_mutex_unlock(&rule_cache_mutex);
    EXPECT_EQ(deleted, 1);
    EXPECT_TRUE(spin_until([] { return !snapshot().count("Entrance line_0"); }));
    // The same name on channel 1 has to survive, which shows that the delete was limited to
    // channel 0.
    EXPECT_TRUE(snapshot().count("Entrance line_1"));
}

TEST_F(Registration, HostInputThatCannotBeSentGivesZero) {
    // --no-register keeps the provider from registering by itself; the Control call does it
    // instead.
    start_provider({"--types", "line", "--no-register"});
    g::Ptr<GVariant>(control("Register", nullptr));
    ASSERT_TRUE(spin_until([] { return !registered_service("tt:LineDetector").empty(); }));
    g_mutex_lock(&rule_cache_mutex);
    RuleProvider *p = get_rule_provider("tt:LineDetector");
    // D-Bus strings have to be valid UTF-8, and the bytes ff and fe never occur in it. The valid
    // name in front shows that one bad name fails the whole call.
    const gchar *bad_names[] = {"Entrance line", "\xff\xfe", nullptr};
    // The byte c3 opens a two-byte sequence, but 28 is no continuation byte, so the text is not
    // valid UTF-8.
    EXPECT_EQ(wsanalytics_dbus_create_rules(p, 0, "<tt:Rule Name=\"\xc3\x28\"/>"), 0);
    EXPECT_EQ(wsanalytics_dbus_modify_rules(p, 0, nullptr), 0);
    EXPECT_EQ(wsanalytics_dbus_delete_rules(p, 0, const_cast<gchar **>(bad_names)), 0);
    EXPECT_EQ(wsanalytics_dbus_create_rules(nullptr, 0, "<tt:Rule/>"), 0);
    g_mutex_unlock(&rule_cache_mutex);
    EXPECT_TRUE(LogCapture::contains(kUser, std::string(kRulesIface) +
                                                ".CreateRules: the rules text is not valid UTF-8"));
    EXPECT_TRUE(
        LogCapture::contains(kUser, std::string(kRulesIface) + ".ModifyRules: no rules text"));
    EXPECT_TRUE(LogCapture::contains(kUser, std::string(kRulesIface) +
                                                ".DeleteRules: a rule name is not valid UTF-8"));
    // With a null provider there is no interface name to print, so the log line begins with
    // "(null)".
    EXPECT_TRUE(LogCapture::contains(kUser, "(null).CreateRules: no rule provider"));
    for (const auto &c : provider_calls())
        EXPECT_EQ(c.method, "GetRules") << "nothing that could not be sent reached the provider";
}

// Registrations the library cannot keep are refused to the caller, never answered with
// success; the same messages are logged.
TEST_F(Registration, RefusedRegistrationsAreReportedToTheCaller) {
    // Each row has the three strings to send, the error name and message the caller has to get,
    // and the lines the log has to contain. In the last two rows the library leaves the call
    // unhandled and the GDBus skeleton answers UnknownMethod, so only the log gives the reason.
    // The row with Name='tt:X' shows that a name in single quotes counts as none.
    struct Case {
        const char *what, *type, *options, *iface, *error, *error_message;
        std::vector<std::pair<unsigned, std::string>> logs;
    } cases[] = {
        {"no Parameters section",
         "<tt:RuleDescription Name=\"tt:TamperingDetection\"><tt:Messages/></tt:RuleDescription>",
         kLineOptions,
         kRulesIface,
         "org.freedesktop.DBus.Error.InvalidArgs",
         "No parameters name",
         {{kUser, "register_rule_provider: No parameters name"}, {kUser, "Failed to cache type"}}},
        {"invalid interface name",
         kLineDescription,
         kLineOptions,
         "not an interface",
         "org.freedesktop.DBus.Error.InvalidArgs",
         "Invalid interface name: not an interface",
         {{kWarning, "Error creating proxy: Invalid interface name: not an interface\n"}}},
        {"no Name",
         "<tt:RuleDescription Name='tt:X'/>",
         kLineOptions,
         kRulesIface,
         "org.freedesktop.DBus.Error.UnknownMethod",
         "Method RegisterRule is not implemented on interface com.vorn.Onvif.Analytics1",
         {{kUser, "Unable to extract Name from rule type: <tt:RuleDescription Name='tt:X'/>"}}},
        {"no options type",
         kLineDescription,
         "<tt:RuleOptions/>",
         kRulesIface,
         "org.freedesktop.DBus.Error.UnknownMethod",
         "Method RegisterRule is not implemented on interface com.vorn.Onvif.Analytics1",
         {{kUser, "Unable to extract type from rule options: <tt:RuleOptions/>"}}},
    };
    for (const auto &c : cases) {
        // Cleared for each row, so that a line logged by an earlier one cannot satisfy this one.
        LogCapture::clear();
        g::Error error;
        g::Ptr<GVariant> reply(register_rule(c.type, c.options, c.iface, error.out()));
        EXPECT_FALSE(reply) << c.what;
        EXPECT_EQ(remote_name(error.get()), c.error) << c.what;
        // Stripping needs an error to work on. If the call succeeded against expectation, the
        // checks report it and the loop goes on.
        if (error)
            g_dbus_error_strip_remote_error(error.get());
        EXPECT_STREQ(error.message(), c.error_message) << c.what;
        for (const auto &[level, text] : c.logs)
            EXPECT_TRUE(LogCapture::contains(level, text)) << c.what << ": " << text << "\n"
                                                           << LogCapture::dump();
        g_mutex_lock(&rule_cache_mutex);
        // No provider runs in this test, so the table has to be empty after every row: a refusal
        // must not leave a half-made record behind.
        EXPECT_EQ(g_hash_table_size(rule_provider_hash), 0u) << c.what;
        g_mutex_unlock(&rule_cache_mutex);
    }
}

// Without the capture-mode service the number of video sources is unknown: the
// registration stands, answered with success, and no rules are asked for.
class RegistrationWithoutCaptureMode : public Registration {
    std::vector<std::string> device_options() override {
        return {"--without", "com.vorn.CaptureMode1"};
    }
};

TEST_F(RegistrationWithoutCaptureMode, KeepsTheRegistrationAndFetchesNothing) {
    g::Error error;
    g::Ptr<GVariant> reply(register_rule(kLineDescription, kLineOptions, kRulesIface, error.out()));
    EXPECT_TRUE(reply) << error.message();
    // The count is asked after the reply; the registration's work is done once idle.
    ASSERT_TRUE(spin_until(fetches_idle));
    EXPECT_TRUE(LogCapture::contains(kUser, "Failed to retrive number of video sources"));
    EXPECT_FALSE(registered_service("tt:LineDetector").empty());
    // With the number of sources unknown there is no channel to ask about, so no fetch is started
    // at all, rather than started and failed.
    EXPECT_EQ(rules::fetch_counts().started, 0u);
    EXPECT_TRUE(snapshot().empty());
}

} // namespace
} // namespace wsa::test
