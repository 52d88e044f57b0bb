// SPDX-License-Identifier: GPL-2.0-or-later
#include "reliability_fixture.h"

#include "rule_cache.h"

#include <unistd.h>

namespace wsa::test {

// Sets up a simulated camera, the library in this process and provider processes on a test bus,
// then lets tests compare what the library caches with what it should hold. Setting up starts the
// device before the library, and tearing down stops the providers, drains the fetch queue and only
// then closes the library. Expected caches come either from fixed texts or from asking a provider
// directly, and the waits poll until the library's snapshot equals them. Failures in the helpers
// are mostly recorded without ending the test, so their callers go on with a null or empty result.
std::string get_rules_failed(const std::string &why) {
    return "Failed to call GetRules: " + why + "\n";
}

std::string no_such_service(const std::string &unique_name) {
    return get_rules_failed("GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name " +
                            unique_name + " was not provided by any .service files");
}

// The percentage is clamped to 1..100, so text that is no number parses as 0 and counts as 1, and
// 250 counts as 100. The division rounds down: at 10 percent a flood of 64 becomes 6, and one of 5
// becomes 0, which the outer max lifts to 1.
int flood_size(int full) {
    const char *percent = g_getenv("WSA_FLOOD_PERCENT");
    const long p = percent ? g_ascii_strtoll(percent, nullptr, 10) : 100;
    return std::max(1, int(full * std::clamp(p, 1L, 100L) / 100));
}

std::string camera_description(int sources) {
    std::string d = "[device]\nName=Test camera with " + std::to_string(sources) + " sources\n";
    for (int i = 0; i < sources; ++i) {
        const std::string n = std::to_string(i);
        // The values differ between neighbouring sources, so that a mix-up of channels shows.
        // Source 3, for example, gets mode 1, a current rotation of 270 and "auto"; source 4
        // starts again at mode 0 and rotation 0.
        d += "\n[source " + n + "]\nResolutionSets=1920x1080;1280x720\nCaptureModes=0@25;1@30\n" +
             "CurrentMode=" + std::to_string(i % 2) +
             "\nCurrentRotation=" + std::to_string(i % 4 * 90) + "\nToken=" + n +
             "\nRotation=" + (i % 2 ? "auto" : "180") + "\n";
    }
    return d;
}

void Camera::SetUp() {
    DeviceTest::SetUp();
    // A skip or fatal failure in the base's SetUp returns only from that function, so it has to be
    // checked here before anything is started on top of it.
    if (IsSkipped() || HasFatalFailure())
        return;
    // The description has to be in place before the device process starts.
    describe(camera_description(sources()));
    start_device(device_options());
    if (start_library())
        start_analytics();
}

void Camera::start_analytics() {
    analytics_init_dbus();
    // A failed assertion leaves only this function; a test that calls it directly goes on unless
    // it checks HasFatalFailure().
    ASSERT_TRUE(wait_for_owner(kAnalytics));
}

void Camera::TearDown() {
    // The peers go first, so that every call still on its way fails at once; the test ends
    // once the fetch queue has no job left, none of which may outlive the process's state.
    processes_.clear();
    // An expectation rather than an assertion, so that the library and the base are still closed
    // when the queue does not drain in time.
    EXPECT_TRUE(wait_idle(30000)) << "GetRules fetches still under way at the end";
    analytics_close_dbus();
    DeviceTest::TearDown();
}

std::string Camera::provider_name(const std::string &ns) {
    return std::string(kProvider) + "." + ns;
}

Process &Camera::start_provider(const std::string &ns, std::vector<std::string> args, bool wait) {
    const std::string name = provider_name(ns);
    std::vector<std::string> argv{sim_program("wsa-sim-provider"), "--bus-name", name,
                                  "--name-prefix", ns};
    // The caller's arguments follow the fixed ones, so the name and prefix are always passed,
    // whatever `args` holds.
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, wait ? name.c_str() : nullptr);
}

g::Ptr<GVariant> Camera::control(const std::string &bus_name, const char *method, GVariant *args) {
    g::Error error;
    // A generous time-out: some calls carry lists of tens of megabytes, and the memory
    // checker runs this process many times slower than the provider.
    g::Ptr<GVariant> reply(call(client(), bus_name.c_str(), kProviderPath, kControl, method, args,
                                error.out(), 60000 * deadline_scale()));
    EXPECT_TRUE(reply) << bus_name << " " << method << ": " << error.message();
    return reply;
}

std::vector<ProviderCall> Camera::provider_calls(const std::string &bus_name) {
    g::Ptr<GVariant> reply = control(bus_name, "GetCalls");
    return provider_calls_from(reply.get());
}

size_t Camera::get_rules_calls(const std::string &bus_name) {
    size_t n = 0;
    for (const auto &c : provider_calls(bus_name))
        n += c.method == "GetRules";
    return n;
}

// Asks for one channel after the other and keys each rule as the library does, so the result can
// be compared with a snapshot directly. A channel whose call fails marks the test failed and adds
// no rules.
Cache Camera::own_rules(const std::string &bus_name, int channels) {
    // The provider writes each rule in the one literal form the library reads.
    g::Ptr<GRegex> rule(
        g_regex_new("<tt:Rule Name=\"([^\"]*)\" "
                    "Type=\"([^\"]*)\"><tt:Parameters>(.*?)</tt:Parameters></tt:Rule>",
                    G_REGEX_OPTIMIZE, GRegexMatchFlags(0), nullptr));
    Cache cache;
    for (int channel = 0; channel < channels; ++channel) {
        g::Error error;
        g::Ptr<GVariant> reply(call(client(), bus_name.c_str(), kProviderPath, kRulesIface,
                                    "GetRules", g_variant_new("(iiii)", channel, 0, 0, 0),
                                    error.out()));
        EXPECT_TRUE(reply) << bus_name << " GetRules: " << error.message();
        if (!reply)
            continue;
        // Borrowed from the reply, and the match info points into it too, so the reply must
        // outlive the loop below.
        const char *list = nullptr;
        g_variant_get(reply.get(), "(&s)", &list);
        // GLib allocates the match info even when nothing matches, so it is owned by the loop's
        // pointer in either case.
        GMatchInfo *raw = nullptr;
        g_regex_match(rule.get(), list, GRegexMatchFlags(0), &raw);
        for (g::Ptr<GMatchInfo> match(raw); g_match_info_matches(match.get());
             g_match_info_next(match.get(), nullptr)) {
            auto group = [&](int n) { return g::Ptr<char>(g_match_info_fetch(match.get(), n)); };
            const std::string name = group(1).get();
            cache[host::rule_key(name, channel)] = {channel, name, group(2).get(), group(3).get()};
        }
    }
    return cache;
}

// The literals must equal the provider's seeded rules byte for byte, since caches are compared as
// whole texts. With both types, two channels give four entries, keyed like "good Lobby_1".
Cache Camera::seeded(const std::string &ns, int channels, bool line, bool field) {
    static const char *kLine =
        "<tt:SimpleItem Name=\"Direction\" Value=\"Any\"/>"
        "<tt:ElementItem Name=\"Segments\"><tt:Polyline><tt:Point x=\"-0.5\" "
        "y=\"0.0\"/><tt:Point x=\"0.5\" y=\"0.0\"/></tt:Polyline>"
        "</tt:ElementItem>";
    static const char *kField = "<tt:ElementItem Name=\"Field\"><tt:Polygon><tt:Point x=\"-0.8\" "
                                "y=\"-0.8\"/><tt:Point x=\"0.8\" y=\"-0.8\"/><tt:Point x=\"0.0\" "
                                "y=\"0.8\"/></tt:Polygon></tt:ElementItem>";
    Cache cache;
    for (int channel = 0; channel < channels; ++channel) {
        if (line)
            cache[host::rule_key(ns + " Entrance line", channel)] = {channel, ns + " Entrance line",
                                                                     ns + ":LineDetector", kLine};
        if (field)
            cache[host::rule_key(ns + " Lobby", channel)] = {channel, ns + " Lobby",
                                                             ns + ":FieldDetector", kField};
    }
    return cache;
}

bool Camera::wait_cache(const Cache &expected, int timeout_ms) {
    // Both conditions must hold in the same pass: a cache that matches while a fetch is under way
    // could still change.
    return spin_until([&] { return fetches_idle() && snapshot() == expected; }, timeout_ms);
}

bool Camera::wait_cache_of(const std::string &ns, const Cache &expected, int timeout_ms) {
    return spin_until(
        [&] {
            // The colon belongs to the prefix, so provider "good" does not pick up the types of a
            // "good2". With `expected` empty, this waits until the provider's last rule is gone.
            Cache of;
            for (const auto &[key, rule] : snapshot())
                if (g_str_has_prefix(rule.type.c_str(), (ns + ":").c_str()))
                    of.emplace(key, rule);
            return of == expected;
        },
        timeout_ms);
}

bool Camera::wait_idle(int timeout_ms) {
    return spin_until([] { return fetches_idle(); }, timeout_ms);
}

bool Camera::wait_gone_elsewhere(const std::string &name, int timeout_ms) {
    // A connection of its own whose watch delivers to a context of its own.
    g::Ptr<GMainContext> context(g_main_context_new());
    // GDBus delivers a watch's callbacks to the context that is the thread's default when the
    // watch is made, so this comes before the connection and the watch.
    g_main_context_push_thread_default(context.get());
    bool gone = false;
    {
        g::Error error;
        g::Ptr<GDBusConnection> watcher(g_dbus_connection_new_for_address_sync(
            bus_.address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, error.out()));
        EXPECT_TRUE(watcher) << error.message();
        if (watcher) {
            // The vanished handler also runs when the name has no owner to begin with, so a
            // provider that left earlier is noticed without a change of owner.
            const guint watch = g_bus_watch_name_on_connection(
                watcher.get(), name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                [](GDBusConnection *, const gchar *, gpointer gone) {
                    *static_cast<bool *>(gone) = true;
                },
                &gone, nullptr);
            GSource *deadline = g_timeout_source_new(guint(timeout_ms));
            // The callback does nothing itself: by returning G_SOURCE_REMOVE it destroys the
            // source, which ends the loop below, and its dispatch wakes the blocking iteration.
            g_source_set_callback(
                deadline, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(deadline, context.get());
            while (!gone && !g_source_is_destroyed(deadline))
                g_main_context_iteration(context.get(), TRUE);
            g_source_destroy(deadline);
            g_source_unref(deadline);
            // The watch holds the address of `gone`, so it is removed before this function
            // returns.
            g_bus_unwatch_name(watch);
            g_dbus_connection_close_sync(watcher.get(), nullptr, nullptr);
        }
    }
    // Dispatches what the closed connection left queued, before the context is popped and
    // released.
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context.get());
    return gone;
}

Cache Camera::change_to_gate(const std::string &ns) {
    const std::string gate = "<tt:Rule Name=\"" + ns + " Gate\" Type=\"" + ns +
                             ":LineDetector\"><tt:Parameters><tt:SimpleItem Name=\"Direction\" "
                             "Value=\"Left\"/></tt:Parameters></tt:Rule>";
    const std::string name = provider_name(ns);
    // The rules are replaced before the signal goes out, so that a fetch prompted by it finds the
    // new list.
    control(name, "SetRules", g_variant_new("(is)", 1, gate.c_str()));
    control(name, "EmitRulesChanged", g_variant_new("(iu)", 1, 1u));
    // Channel 0 keeps both seeded rules and channel 1 has only the gate, so three entries remain
    // of four. The gate's parameters repeat the text inside the rule sent above and must change
    // along with it.
    Cache after = seeded(ns, 2);
    after.erase(ns + " Entrance line_1");
    after.erase(ns + " Lobby_1");
    after[ns + " Gate_1"] = {1, ns + " Gate", ns + ":LineDetector",
                             "<tt:SimpleItem Name=\"Direction\" Value=\"Left\"/>"};
    return after;
}

std::string Camera::description(const std::string &type) {
    return "<tt:RuleDescription Name=\"" + type +
           "\"><tt:Parameters><tt:SimpleItemDescription Name=\"Direction\" "
           "Type=\"tt:Direction\"/></tt:Parameters></tt:RuleDescription>";
}

std::string Camera::register_type(GDBusConnection *peer, const std::string &type,
                                  const std::string &path) {
    g::Error error;
    g::Ptr<GVariant> reply(call(
        peer, kAnalytics, kAnalyticsPath, kAnalytics, "RegisterRule",
        g_variant_new("(ssos)", description(type).c_str(), kOptions, path.c_str(), kRulesIface),
        error.out()));
    if (reply)
        return "";
    // Only an error sent by the other side carries a D-Bus name; for a local one the message is
    // returned instead, so a failure is still told from success.
    g::Ptr<char> name(g_dbus_error_get_remote_error(error.get()));
    return name ? name.get() : error.message();
}

// Types are collected from all registrations, including those whose service has gone. A rule of
// such a type is therefore not listed a second time: it counts as an orphan only once its
// registration has been dropped and the rule has stayed.
std::vector<std::string> Camera::orphans() {
    std::vector<std::string> out;
    std::set<std::string> types;
    for (const auto &[name, service] : registrations()) {
        types.insert(name);
        if (owner_of(service.c_str()).empty())
            out.push_back("registration " + name + " of " + service);
    }
    for (const auto &[key, rule] : snapshot())
        if (!types.count(rule.type))
            out.push_back("rule " + key + " of " + rule.type);
    return out;
}

} // namespace wsa::test
