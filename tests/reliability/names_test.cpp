// SPDX-License-Identifier: GPL-2.0-or-later
// A rule name the host daemon asks a provider for is given to that provider's rule even
// where an app of another Unix user (nobody, through setpriv, with the policy such an app
// ships) answered with the name first, and so is one that the camera's own (root)
// provider brings; otherwise the first holder keeps it. The same holds for rule types.
#include "common/cache_lock.h"
#include "log_capture.h"
#include "other_user.h"
#include "reliability_fixture.h"
#include "rules/asked_names.h"

namespace wsa::test {
namespace {

class Names : public Camera {
  protected:
    int sources() const override { return 4; }

    // What the app's own policy says: its user may own its name and register.
    std::string bus_config() override {
        return config_.write(Camera::bus_config(), nobody_provider_policy());
    }

    void SetUp() override {
        Camera::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (const std::string why = nobody_.unavailable(sim_program("wsa-sim-provider"));
            !why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(config_.written()) << "the bus runs without the app's policy";
        // The rightful provider of r:LineDetector, root like the camera's own apps.
        start_provider("r", {"--types", "line"});
        ASSERT_TRUE(spin_until([] { return registrations().count("r:LineDetector") == 1; }));
        ASSERT_TRUE(wait_idle());
    }

    void TearDown() override {
        for (auto &app : nobodies_) {
            g_subprocess_force_exit(app.get());
            g_subprocess_wait(app.get(), nullptr, nullptr);
        }
        nobodies_.clear();
        Camera::TearDown();
    }

    // Provider `ns` of `type` (line or field) run as nobody, its type registered.
    void start_as_nobody(const std::string &ns, const char *type) {
        const std::string name = provider_name(ns);
        g::Error error;
        nobodies_.push_back(
            nobody_.start(sim_program("wsa-sim-provider"),
                          {"--bus-name", name, "--name-prefix", ns, "--types", type},
                          G_SUBPROCESS_FLAGS_NONE, error));
        ASSERT_TRUE(nobodies_.back()) << error.message();
        ASSERT_TRUE(wait_for_owner(name.c_str()));
        const std::string registered =
            ns + (std::string(type) == "line" ? ":LineDetector" : ":FieldDetector");
        ASSERT_TRUE(spin_until([&] { return registrations().count(registered) == 1; }));
        ASSERT_TRUE(wait_idle());
    }
    // The app that answers with others' rule names: provider "s" of s:FieldDetector, run
    // as nobody, or "q" of q:FieldDetector, run as root.
    void start_squatter_as_nobody() { start_as_nobody("s", "field"); }
    void start_squatter_as_root() {
        start_provider("q", {"--types", "field"});
        ASSERT_TRUE(spin_until([] { return registrations().count("q:FieldDetector") == 1; }));
        ASSERT_TRUE(wait_idle());
    }

    static std::string gate(const std::string &type, const char *direction = "Left") {
        return "<tt:Rule Name=\"Gate\" Type=\"" + type + "\"><tt:Parameters>" +
               parameters(direction) + "</tt:Parameters></tt:Rule>";
    }
    static std::string parameters(const char *direction) {
        return std::string("<tt:SimpleItem Name=\"Direction\" Value=\"") + direction + "\"/>";
    }
    static Cached cached_gate(int channel, const std::string &type, const char *direction) {
        return {channel, "Gate", type, parameters(direction)};
    }

    // The squatter `ns` answers channel `channel` with a Gate of its own type.
    void squat(const std::string &ns, int channel) {
        const std::string name = provider_name(ns);
        control(name, "SetRules",
                g_variant_new("(is)", channel, gate(ns + ":FieldDetector").c_str()));
        control(name, "EmitRulesChanged", g_variant_new("(iu)", channel, 1u));
    }

    // The host daemon's CreateRules, ModifyRules or DeleteRules through the provider of
    // `ns`:LineDetector, with the lock held from the lookup until the call returns.
    enum class Host { create, modify, remove };
    int host_call(Host how, int channel, const char *direction = "Left",
                  const std::string &ns = "r") {
        const std::string type = ns + ":LineDetector";
        CacheLock lock;
        RuleProvider *provider = get_rule_provider(type.c_str());
        if (!provider)
            return -1;
        if (how == Host::remove) {
            const gchar *names[] = {"Gate", nullptr};
            return wsanalytics_dbus_delete_rules(provider, channel, const_cast<gchar **>(names));
        }
        const std::string text = gate(type, direction);
        return how == Host::create ? wsanalytics_dbus_create_rules(provider, channel, text.c_str())
                                   : wsanalytics_dbus_modify_rules(provider, channel, text.c_str());
    }

    // The provider of `ns`:LineDetector brings a Gate in by itself, not at the host's
    // request; the log is cleared first. Returns its GetRules calls before.
    size_t provider_brings_gate(int channel, const std::string &ns = "r") {
        const std::string r = provider_name(ns);
        control(r, "SetRules", g_variant_new("(is)", channel, gate(ns + ":LineDetector").c_str()));
        LogCapture::clear();
        const size_t calls = get_rules_calls(r);
        control(r, "EmitRulesChanged", g_variant_new("(iu)", channel, 1u));
        return calls;
    }

    // The host's notes for the provider of r:LineDetector on `channel`.
    size_t noted(int channel) {
        const std::string service = registrations()["r:LineDetector"];
        return rules::asked_names_noted({service.c_str(), kProviderPath, kRulesIface, channel});
    }

    OtherUser nobody_;
    PolicyConfig config_;
    std::vector<g::Ptr<GSubprocess>> nobodies_;
};

// The app holds Gate; the host's create of Gate through the provider of r:LineDetector
// gives the name to that provider's rule, the app's rule goes with one line, the app's
// next answer with Gate is refused, and when r:LineDetector goes the app is fetched again
// and its Gate comes back.
TEST_F(Names, TheHostsRequestTakesANameFromAnotherUsersApp) {
    start_squatter_as_nobody();
    const std::string r = provider_name("r"), s = provider_name("s");
    squat("s", 0);
    ASSERT_TRUE(wait_cache({{"Gate_0", cached_gate(0, "s:FieldDetector", "Left")}}));

    LogCapture::clear();
    ASSERT_EQ(host_call(Host::create, 0, "Any"), 1);
    EXPECT_TRUE(wait_cache({{"Gate_0", cached_gate(0, "r:LineDetector", "Any")}}))
        << LogCapture::dump();
    EXPECT_EQ(logged(), users({"Rule Gate on channel 0 of type s:FieldDetector displaced: the "
                               "host asked for a rule of type r:LineDetector by that name"}));
    EXPECT_EQ(noted(0), 0u) << "the answer that brought Gate in clears its note";

    // A modification of the name the provider holds now displaces nobody.
    LogCapture::clear();
    ASSERT_EQ(host_call(Host::modify, 0, "Right"), 1);
    EXPECT_TRUE(wait_cache({{"Gate_0", cached_gate(0, "r:LineDetector", "Right")}}));
    EXPECT_EQ(logged(), Logs{});

    LogCapture::clear();
    const size_t calls = get_rules_calls(s);
    control(s, "EmitRulesChanged", g_variant_new("(iu)", 0, 1u));
    ASSERT_TRUE(spin_until([&] { return get_rules_calls(s) > calls; }));
    EXPECT_TRUE(wait_cache({{"Gate_0", cached_gate(0, "r:LineDetector", "Right")}}));
    EXPECT_EQ(logged(), users({"Rule Gate on channel 0 not stored: the name is taken by a rule "
                               "of type r:LineDetector"}));

    control(r, "Leave");
    EXPECT_TRUE(wait_cache({{"Gate_0", cached_gate(0, "s:FieldDetector", "Left")}}))
        << LogCapture::dump();
}

// Without a request of the host still standing, or between apps of one user, the first
// holder of a name keeps it and the provider's rule of that name is refused as before:
// here the holder is an app of the camera's own (root), the provider of n:LineDetector
// one of nobody, and the provider of r:LineDetector root too.
TEST_F(Names, WithoutAStandingRequestTheFirstHolderKeepsTheName) {
    start_as_nobody("n", "line");
    start_squatter_as_root();
    enum class Way { same_user, expired, refused_call, fulfilled_before };
    struct Case {
        const char *what;
        Way way;
        int channel;
        const char *asked; // the provider the host asks
    } cases[] = {
        {"an app of the same user holds the name", Way::same_user, 0, "r"},
        {"the request expired before the answer", Way::expired, 1, "n"},
        {"the provider refused the request", Way::refused_call, 2, "n"},
        {"an earlier answer fulfilled the request", Way::fulfilled_before, 3, "n"},
    };
    const std::string type = "q:FieldDetector";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string asked = provider_name(c.asked);
        const std::string key = "Gate_" + std::to_string(c.channel);
        Cache before = snapshot();
        // The provider's answer is waited for by its GetRules call, which the trigger
        // makes it receive (or, held, has received already).
        size_t calls = 0;
        switch (c.way) {
        case Way::same_user:
            squat("q", c.channel);
            before[key] = cached_gate(c.channel, type, "Left");
            ASSERT_TRUE(wait_cache(before));
            LogCapture::clear();
            calls = get_rules_calls(asked);
            ASSERT_EQ(host_call(Host::create, c.channel, "Left", c.asked), 1);
            break;
        case Way::expired:
            // The provider's answer is held until the note has expired; the app answers
            // with the name meanwhile.
            control(asked, "SetDelay", g_variant_new("(su)", "GetRules", G_MAXUINT));
            ASSERT_EQ(host_call(Host::create, c.channel, "Left", c.asked), 1);
            ASSERT_TRUE(spin_until([&] {
                const auto calls = provider_calls(asked);
                return !calls.empty() && calls.back().method == "GetRules" &&
                       calls.back().channel == c.channel;
            }));
            squat("q", c.channel);
            ASSERT_TRUE(spin_until([&] { return snapshot().count(key) == 1; }));
            rules::age_asked_names(rules::kAskedNameLifetimeUs);
            LogCapture::clear();
            control(asked, "SetDelay", g_variant_new("(su)", "GetRules", 0u));
            control(asked, "ReleaseHeld");
            before[key] = cached_gate(c.channel, type, "Left");
            break;
        case Way::refused_call:
            squat("q", c.channel);
            before[key] = cached_gate(c.channel, type, "Left");
            ASSERT_TRUE(wait_cache(before));
            control(asked, "SetFailure",
                    g_variant_new("(ss)", "CreateRules", "org.freedesktop.DBus.Error.Failed"));
            ASSERT_EQ(host_call(Host::create, c.channel, "Left", c.asked), 0);
            control(asked, "SetFailure", g_variant_new("(ss)", "CreateRules", ""));
            calls = provider_brings_gate(c.channel, c.asked);
            break;
        case Way::fulfilled_before:
            ASSERT_EQ(host_call(Host::create, c.channel, "Left", c.asked), 1);
            ASSERT_TRUE(spin_until([&] { return snapshot().count(key) == 1; }));
            ASSERT_EQ(host_call(Host::remove, c.channel, "Left", c.asked), 1);
            ASSERT_TRUE(wait_cache(before));
            squat("q", c.channel);
            before[key] = cached_gate(c.channel, type, "Left");
            ASSERT_TRUE(wait_cache(before));
            calls = provider_brings_gate(c.channel, c.asked);
            break;
        }
        ASSERT_TRUE(spin_until([&] { return get_rules_calls(asked) > calls; }));
        EXPECT_TRUE(wait_cache(before)) << LogCapture::dump();
        EXPECT_EQ(logged(), users({"Rule Gate on channel " + std::to_string(c.channel) +
                                   " not stored: the name is taken by a rule of type " + type}))
            << LogCapture::dump();
    }
}

// An app of another user up before the camera's own provider answers with that
// provider's rule name: the provider's rule takes the name (one line), the app's next
// answer with it is refused, and when the provider's type goes the app's rule comes back.
TEST_F(Names, TheCamerasOwnProviderTakesItsRuleNameFromAnotherUsersApp) {
    start_squatter_as_nobody();
    const std::string r = provider_name("r"), s = provider_name("s");
    squat("s", 0);
    ASSERT_TRUE(wait_cache({{"Gate_0", cached_gate(0, "s:FieldDetector", "Left")}}));

    const size_t calls = provider_brings_gate(0);
    ASSERT_TRUE(spin_until([&] { return get_rules_calls(r) > calls; }));
    EXPECT_TRUE(wait_cache({{"Gate_0", cached_gate(0, "r:LineDetector", "Left")}}))
        << LogCapture::dump();
    EXPECT_EQ(logged(), users({"Rule Gate on channel 0 of type s:FieldDetector displaced: a rule "
                               "of type r:LineDetector by that name is the camera's own"}));

    LogCapture::clear();
    const size_t squatter_calls = get_rules_calls(s);
    control(s, "EmitRulesChanged", g_variant_new("(iu)", 0, 1u));
    ASSERT_TRUE(spin_until([&] { return get_rules_calls(s) > squatter_calls; }));
    EXPECT_TRUE(wait_cache({{"Gate_0", cached_gate(0, "r:LineDetector", "Left")}}));
    EXPECT_EQ(logged(), users({"Rule Gate on channel 0 not stored: the name is taken by a rule "
                               "of type r:LineDetector"}));

    control(r, "Leave");
    EXPECT_TRUE(wait_cache({{"Gate_0", cached_gate(0, "s:FieldDetector", "Left")}}))
        << LogCapture::dump();
}

// The host asks one provider for a name, then, before that provider has answered, another
// provider of another user: the later request wins, and the first provider's answer,
// arriving last, takes nothing from the second's rule.
TEST_F(Names, TheHostsNewestRequestForANameWins) {
    start_as_nobody("n", "line");
    const std::string n = provider_name("n"), r = provider_name("r");
    control(n, "SetDelay", g_variant_new("(su)", "GetRules", G_MAXUINT));
    ASSERT_EQ(host_call(Host::create, 1, "Left", "n"), 1);
    ASSERT_TRUE(spin_until([&] {
        const auto calls = provider_calls(n);
        return !calls.empty() && calls.back().method == "GetRules" && calls.back().channel == 1;
    }));
    ASSERT_EQ(host_call(Host::create, 1, "Right", "r"), 1);
    const Cache gate_of_r{{"Gate_1", cached_gate(1, "r:LineDetector", "Right")}};
    // n's fetch is still held, so the queue is not idle.
    ASSERT_TRUE(spin_until([&] { return snapshot() == gate_of_r; }, 20000));

    LogCapture::clear();
    control(n, "SetDelay", g_variant_new("(su)", "GetRules", 0u));
    const size_t released = get_rules_calls(n);
    control(n, "ReleaseHeld");
    EXPECT_TRUE(wait_idle());
    EXPECT_GE(get_rules_calls(n), released);
    EXPECT_TRUE(wait_cache(gate_of_r)) << LogCapture::dump();
    EXPECT_EQ(logged(), users({"Rule Gate on channel 1 not stored: the name is taken by a rule "
                               "of type r:LineDetector"}))
        << LogCapture::dump();
}

// An app of another user holds a rule type the camera's own provider registers: the type
// is taken from the app, with one line, and the app's rules of it go.
TEST_F(Names, TheCamerasOwnProviderTakesATypeAnotherUsersAppHolds) {
    start_squatter_as_nobody();
    const std::string s = provider_name("s");
    const std::string squatter = registrations()["s:FieldDetector"];
    squat("s", 0);
    ASSERT_TRUE(wait_cache({{"Gate_0", cached_gate(0, "s:FieldDetector", "Left")}}));
    g::Ptr<GDBusConnection> root = connect_peer();
    LogCapture::clear();
    EXPECT_EQ(register_type(root.get(), "s:FieldDetector", "/com/example/Rules"), "");
    EXPECT_EQ(registrations()["s:FieldDetector"], g_dbus_connection_get_unique_name(root.get()));
    EXPECT_TRUE(LogCapture::contains(kUser, "Rule type with Name=s:FieldDetector of " + squatter +
                                                " withdrawn: the camera's own provider "
                                                "registers it"))
        << LogCapture::dump();
    EXPECT_TRUE(wait_cache({})) << "the app's rules of the type went with it";
}

} // namespace
} // namespace wsa::test
