// SPDX-License-Identifier: GPL-2.0-or-later
// From RegisterRule's reply to every channel's rules cached, on 1, 4 and 16 video
// sources, beside the bare exchanges the library must make for it, in the same run.
//
// A private bus, the simulated device with N sources, and a provider served from a
// thread of this program (its own connection and main context), so that the moment its
// RegisterRule reply arrives can be taken there while the library runs in the main
// thread as in the host daemon.
#include "bus_fixture.h"
#include "common/glib_ptr.h"
#include "fetch_queue_state.h"
#include "wsanalytics.h"

#include <array>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <fstream>
#include <glib/gstdio.h>
#include <string>
#include <thread>
#include <vector>

namespace g = wsa::g;
using wsa::test::PrivateBus;
using wsa::test::Process;

namespace {

// Times how long rules take to reach the cache after a registration, and times the underlying bus
// calls alone for comparison. One Camera, built on first use, holds the bus, the simulated device
// and the Provider, and each benchmark first calls use_device to get the source count it needs.
// Control starts in the main thread: Provider::send posts a call to the provider's thread,
// GetRules requests are answered there, and the main thread polls until the cache is full. The two
// threads share atomics for readiness, reply time and arrival times, while the cache is read and
// cleared under rule_cache_mutex.
constexpr const char *kPath = "/com/example/BenchProvider";
// The same name is spelled out in the introspection XML in Provider::run. Change both together, or
// calls made with kIface no longer match the interface that is served.
constexpr const char *kIface = "com.vorn.Analytics.ReferenceProvider1.Rules";
// The rule name in here is also the argument of DeregisterRule in send, the RuleType in kOptions
// and the Type of the rule that rule_list returns, so all four have to change together.
constexpr const char *kDescription =
    "<tt:RuleDescription Name=\"tt:LineDetector\" xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
    "<tt:Parameters><tt:SimpleItemDescription Name=\"Direction\" Type=\"tt:Direction\"/>"
    "<tt:ElementItemDescription Name=\"Segments\" Type=\"tt:Polyline\"/></tt:Parameters>"
    "</tt:RuleDescription>";
constexpr const char *kOptions = "<tt:RuleOptions Name=\"Segments\" RuleType=\"tt:LineDetector\"/>";

// Monotonic microseconds, one clock for both threads, so a time taken in the provider's thread can
// be subtracted from one taken in the main thread, and a change of the wall clock does not disturb
// it.
gint64 now_us() {
    return g_get_monotonic_time();
}

// When each channel's GetRules reached the provider. The library starts a channel's
// request as soon as it has the channel's geometry, so the last channel's arrival marks
// the end of the geometry queries, within one message's way.
constexpr int kMaxChannels = 64;
// Written in the provider's thread and read in the main thread, hence atomic. Entries are not
// reset between iterations; a reader must first know that this round's request for the channel has
// been answered, as the full cache shows.
std::atomic<gint64> arrivals[kMaxChannels];

// One rule per channel, which is what lets cached_rules be compared with the number of sources.
// The channel number goes into the first point's y, so the texts differ: channel 3 gives 0.3 and
// channel 15 gives 0.15.
std::string rule_list(int channel) {
    char *text = g_strdup_printf(
        "<tt:RuleList xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
        "<tt:Rule Name=\"Entrance line\" Type=\"tt:LineDetector\"><tt:Parameters>"
        "<tt:SimpleItem Name=\"Armed\" Value=\"true\"/><tt:SimpleItem Name=\"Direction\" "
        "Value=\"Any\"/><tt:ElementItem Name=\"Segments\"><tt:Polyline><tt:Point x=\"-0.5\" "
        "y=\"0.%d\"/><tt:Point x=\"0.5\" y=\"0.0\"/></tt:Polyline></tt:ElementItem>"
        "</tt:Parameters></tt:Rule></tt:RuleList>",
        channel);
    std::string out = text;
    g_free(text);
    return out;
}

// The provider: serves GetRules from its own thread and registers when told to.
class Provider {
  public:
    // The thread is started in the body, after every member has its initial value, because thread_
    // is declared first and run writes the others. Waiting for ready_ means that context_, loop_,
    // connection_ and unique_ are set before the constructor returns.
    explicit Provider(const std::string &address) {
        thread_ = std::thread([this, address] { run(address); });
        while (!ready_)
            std::this_thread::yield();
    }
    ~Provider() {
        // The quit is posted as a source to the provider's context, so it runs inside the loop. A
        // direct g_main_loop_quit could come between ready_ being set and g_main_loop_run
        // starting, and would then be lost, leaving join waiting forever.
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop *>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }
    std::string unique_name() const { return unique_; }
    GDBusConnection *connection() const { return connection_; }

    // Sends RegisterRule (or DeregisterRule) from the provider's thread; the reply's
    // arrival time is kept.
    void send(bool register_it) {
        // Cleared before the call is posted, so a nonzero replied() can only belong to this
        // request. One request at a time: wait for replied() before the next send, since register_
        // and replied_ are shared by all of them.
        replied_ = 0;
        register_ = register_it;
        g_main_context_invoke(
            context_,
            [](gpointer self) -> gboolean {
                auto *p = static_cast<Provider *>(self);
                GVariant *args =
                    p->register_ ? g_variant_new("(ssos)", kDescription, kOptions, kPath, kIface)
                                 : g_variant_new("(s)", "tt:LineDetector");
                // Started in the provider's thread, where context_ is the thread default, so the
                // reply callback also runs there and its time does not depend on how busy the main
                // thread is.
                g_dbus_connection_call(
                    p->connection_, "com.vorn.Onvif.Analytics1", "/com/vorn/Onvif/Analytics1",
                    "com.vorn.Onvif.Analytics1", p->register_ ? "RegisterRule" : "DeregisterRule",
                    args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                    [](GObject *source, GAsyncResult *result, gpointer self) {
                        auto *p = static_cast<Provider *>(self);
                        GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source),
                                                                        result, nullptr);
                        if (reply)
                            g_variant_unref(reply);
                        // ok_ is stored before replied_, so whoever sees a nonzero time also sees
                        // the matching result. A failed call sets replied_ too; it ends the wait
                        // for the reply but leaves ok_ false.
                        p->ok_ = reply != nullptr;
                        p->replied_ = now_us();
                    },
                    p);
                return G_SOURCE_REMOVE;
            },
            this);
    }
    gint64 replied() const { return replied_; }
    bool ok() const { return ok_; }

  private:
    void run(const std::string &address) {
        context_ = g_main_context_new();
        // Has to come before the connection is used: GDBus delivers method calls for a registered
        // object, and replies to asynchronous calls, in the context that was the thread default
        // when they were set up.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        // A connection of its own rather than the shared one from g_bus_get_sync, so the provider
        // is a separate peer with its own unique name. The message bus flag makes GDBus say Hello,
        // which is what assigns that name.
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        // The reference provider's policy admits calls to this name's rule interface.
        g::Ptr<GVariant>(g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "com.vorn.Analytics.ReferenceProvider1.Bench", 4u),
            nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
        g::Ptr<GDBusNodeInfo> info(g_dbus_node_info_new_for_xml(
            "<node><interface name='com.vorn.Analytics.ReferenceProvider1.Rules'>"
            "<method name='GetRules'><arg type='i'/><arg type='i'/><arg type='i'/><arg type='i'/>"
            "<arg type='s' direction='out'/></method></interface></node>",
            nullptr));
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
               GVariant *parameters, GDBusMethodInvocation *invocation, gpointer) {
                gint32 channel, first, second, rotation;
                g_variant_get(parameters, "(iiii)", &channel, &first, &second, &rotation);
                // The channel comes from the message and is used as an index, so it is checked
                // against the array first. The time is taken before the answer is built, which
                // leaves the cost of rule_list out of the arrival.
                if (channel >= 0 && channel < kMaxChannels)
                    arrivals[channel] = now_us();
                g_dbus_method_invocation_return_value(
                    invocation, g_variant_new("(s)", rule_list(channel).c_str()));
            },
            nullptr,
            nullptr,
            {}};
        guint id = g_dbus_connection_register_object(connection_, kPath, info->interfaces[0],
                                                     &vtable, nullptr, nullptr, nullptr);
        unique_ = g_dbus_connection_get_unique_name(connection_);
        // Set last: the constructor's wait ends here, and the plain fields written above become
        // visible to the main thread through this atomic store. Anything the main thread is to
        // read must be assigned before it.
        ready_ = true;
        g_main_loop_run(loop_);
        // Teardown stays in the thread that did the setup and runs in reverse: the object goes
        // while the connection is still open, and the context is popped before its last reference
        // is dropped.
        g_dbus_connection_unregister_object(connection_, id);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::thread thread_;
    std::atomic<bool> ready_{false};
    std::atomic<gint64> replied_{0};
    std::atomic<bool> ok_{false};
    bool register_ = true;
    GMainContext *context_ = nullptr;
    GMainLoop *loop_ = nullptr;
    GDBusConnection *connection_ = nullptr;
    std::string unique_;
};

// The bus, the library and the provider, for the whole run; the device is started anew
// with the number of video sources each benchmark asks for.
struct Camera {
    PrivateBus bus;
    std::unique_ptr<Process> device;
    std::unique_ptr<Provider> provider;
    std::string dir;
    // Source count of the device now running; -1 matches no request, so the first use_device
    // always starts one.
    int sources = -1;

    Camera() {
        dir = g::Ptr<char>(g_dir_make_tmp("wsa-bench-XXXXXX", nullptr)).get();
        g_setenv("WSA_SIM_DEVICE", (dir + "/device.ini").c_str(), TRUE);
        g_setenv("WSA_SIM_MEDIA_CONF", (dir + "/media.conf").c_str(), TRUE);
        // Without a bus the provider stays null, which use_device reports as false and the
        // benchmarks turn into a skip.
        if (!bus.start(WSA_BUS_CONFIG))
            return;
        g::Ptr<GDBusConnection> shared(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
        // Connections from g_bus_get_sync end the process by default when the bus goes away, and
        // the destructor stops the bus before the program is done.
        g_dbus_connection_set_exit_on_close(shared.get(), FALSE);
        analytics_init_dbus();
        wsa::test::spin_until([] { return analytics_interface != nullptr; }, 10000);
        // The provider is created only after this wait because its RegisterRule is addressed to
        // this name; sent before the name has an owner, the call would have no receiver.
        wsa::test::spin_until(
            [&] {
                g::Ptr<GVariant> owner(g_dbus_connection_call_sync(
                    shared.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus", "NameHasOwner",
                    g_variant_new("(s)", "com.vorn.Onvif.Analytics1"), G_VARIANT_TYPE("(b)"),
                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
                gboolean owned = FALSE;
                if (owner)
                    g_variant_get(owner.get(), "(b)", &owned);
                return owned == TRUE;
            },
            10000); // the name granted
        provider = std::make_unique<Provider>(bus.address());
    }
    ~Camera() {
        // The provider goes first, while the bus still runs, since its thread closes its
        // connection on the way out. The bus stops after everything that talks over it, and the
        // files are removed before g_rmdir, which only removes an empty directory.
        provider.reset();
        analytics_close_dbus();
        device.reset();
        bus.stop();
        g_remove((dir + "/device.ini").c_str());
        // These counts mirror the Arg values of the benchmarks below. A new source count needs an
        // entry here, or its file stays and g_rmdir fails.
        for (int n : {1, 4, 16})
            g_remove((dir + "/media-" + std::to_string(n) + ".conf").c_str());
        g_rmdir(dir.c_str());
    }

    // Keeps the running device when the count is unchanged, as Google Benchmark may call a
    // benchmark function several times while it settles on an iteration count.
    bool use_device(int count) {
        if (!provider)
            return false;
        if (count == sources)
            return true;
        device.reset();
        std::ofstream description(dir + "/device.ini");
        description << "[device]\nName=Benchmark camera\n";
        // Sources differ so that channels do not all share one geometry. Source 3, for example,
        // gets CurrentMode 1, CurrentRotation 270 and Rotation auto, while source 0 gets 0, 0 and
        // 0.
        for (int s = 0; s < count; ++s)
            description << "[source " << s << "]\nResolutionSets=1920x1080;1280x720\n"
                        << "CaptureModes=0@30;1@60\nCurrentMode=" << (s % 2)
                        << "\nCurrentRotation=" << (s % 4) * 90 << "\nToken=" << s
                        << "\nRotation=" << (s % 2 ? "auto" : "0") << "\n";
        // Closed before the device starts, so the whole description is on disk when the new
        // process reads it.
        description.close();
        // The host daemon keeps a configuration once read: each device gets a file of its own.
        const std::string media = dir + "/media-" + std::to_string(count) + ".conf";
        g_setenv("WSA_SIM_MEDIA_CONF", media.c_str(), TRUE);
        device = std::make_unique<Process>(
            std::vector<std::string>{std::string(WSA_SIM_DIR) + "/wsa-sim-device", "--description",
                                     dir + "/device.ini", "--media-conf", media});
        sources = count;
        // get_number_of_video_sources gives the highest source index, not a count: with 4 sources
        // the wait ends at 3. BM_BareExchanges relies on the same reading when it sizes its vector
        // with last + 1.
        return wsa::test::spin_until([count] { return get_number_of_video_sources() == count - 1; },
                                     10000);
    }
};

Camera &camera() {
    static Camera instance;
    return instance;
}

// Takes the mutex itself, so it must not be called with rule_cache_mutex held. A cache not yet
// created counts as empty.
guint cached_rules() {
    g_mutex_lock(&rule_cache_mutex);
    guint n = rule_hash ? g_hash_table_size(rule_hash) : 0;
    g_mutex_unlock(&rule_cache_mutex);
    return n;
}

// Runs the main context flat out until `done` holds (a deadline guards a stuck run).
template <typename F> bool spin_hot(F done, gint64 timeout_us = 10000000) {
    const gint64 deadline = now_us() + timeout_us;
    while (!done()) {
        if (now_us() > deadline)
            return false;
        // Does not block when nothing is pending, so done is tested again at once and the measured
        // end is not delayed by a sleep. The price is a fully busy thread.
        g_main_context_iteration(nullptr, FALSE);
    }
    return true;
}

void BM_RegistrationToCached(benchmark::State &state) {
    const int sources = static_cast<int>(state.range(0));
    Camera &camera = ::camera();
    if (!camera.use_device(sources)) {
        state.SkipWithError("no private bus or device");
        return;
    }
    double after_geometry_us = 0;
    for (auto _ : state) {
        // Emptied before the registration is sent; otherwise entries left from an earlier round
        // could already add up to the expected count and end the wait too soon.
        g_mutex_lock(&rule_cache_mutex);
        g_hash_table_remove_all(rule_hash);
        g_mutex_unlock(&rule_cache_mutex);
        camera.provider->send(true);
        if (!spin_hot(
                [&] { return camera.provider->replied() && cached_rules() == guint(sources); })) {
            state.SkipWithError("rules not cached");
            break;
        }
        const gint64 cached = now_us();
        // Measured from the reply's arrival at the provider, not from send, and given in seconds
        // as SetIterationTime expects: 2500 microseconds become 0.0025.
        state.SetIterationTime(double(cached - camera.provider->replied()) / 1e6);
        after_geometry_us += double(cached - arrivals[sources - 1]);
        camera.provider->send(false);
        // Deregistering and waiting for the fetches to finish happen after the time is set, so
        // they are not counted, and no late answer can fill the cache during the next round.
        spin_hot([&] { return camera.provider->replied() != 0; });
        spin_hot([] { return wsa::test::fetches_idle(); });
    }
    state.counters["after_last_geometry_us"] =
        benchmark::Counter(after_geometry_us / double(state.iterations()));
}

// The same exchanges without the library around them: the count, each channel's
// geometry one after another, then the GetRules calls side by side.
void BM_BareExchanges(benchmark::State &state) {
    const int sources = static_cast<int>(state.range(0));
    Camera &camera = ::camera();
    if (!camera.use_device(sources)) {
        state.SkipWithError("no private bus or device");
        return;
    }
    g::Ptr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
    const std::string provider = camera.provider->unique_name();
    gint64 serial_total = 0;
    for (auto _ : state) {
        const gint64 start = now_us();
        int last = get_number_of_video_sources();
        std::vector<std::array<gint32, 3>> geometry(last + 1);
        // Two geometry calls per channel, one after another: with 16 sources, 32 calls plus the
        // count come before the first GetRules. This stretch is what serial_part_us reports.
        for (int ch = 0; ch <= last; ++ch) {
            get_resolution(&geometry[ch][0], &geometry[ch][1], ch);
            geometry[ch][2] = get_rotation_value(ch);
        }
        serial_total += now_us() - start;
        std::vector<std::thread> calls;
        // Each thread gets its own copy of ch but shares geometry by reference, which works
        // because nothing changes the vector until all threads are joined. Starting and joining
        // the threads is part of the measured time.
        for (int ch = 0; ch <= last; ++ch)
            calls.emplace_back([&, ch] {
                g::Ptr<GVariant>(g_dbus_connection_call_sync(
                    bus.get(), provider.c_str(), kPath, kIface, "GetRules",
                    g_variant_new("(iiii)", ch, geometry[ch][0], geometry[ch][1], geometry[ch][2]),
                    nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
            });
        for (auto &t : calls)
            t.join();
        state.SetIterationTime(double(now_us() - start) / 1e6);
    }
    state.counters["serial_part_us"] =
        benchmark::Counter(double(serial_total) / double(state.iterations()));
}

// One GetRules round trip, the unit of the "after the geometry" goal.
void BM_GetRulesRoundTrip(benchmark::State &state) {
    Camera &camera = ::camera();
    if (!camera.use_device(1)) {
        state.SkipWithError("no private bus or device");
        return;
    }
    g::Ptr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
    const std::string provider = camera.provider->unique_name();
    // Blocking the main thread here cannot hold up the answer, because the provider serves it from
    // its own thread. Its handler uses only the channel, so the size and rotation merely have to
    // fit the signature.
    for (auto _ : state)
        g::Ptr<GVariant>(
            g_dbus_connection_call_sync(bus.get(), provider.c_str(), kPath, kIface, "GetRules",
                                        g_variant_new("(iiii)", 0, 1920, 1080, 0), nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
}

} // namespace

// The library's messages (a device still starting, say) would only blur the table.
int quiet = (g_log_set_default_handler(
                 [](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr),
             0);

// UseManualTime makes the reported time the one given to SetIterationTime, so the clearing and
// deregistering around each round stay out of it.
BENCHMARK(BM_RegistrationToCached)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareExchanges)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetRulesRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
