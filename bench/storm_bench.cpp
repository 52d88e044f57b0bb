// SPDX-License-Identifier: GPL-2.0-or-later
// A storm of RulesChanged signals as the host daemon lives it: how long its main loop is
// kept from running, how long until the cache has followed, and how long a host thread
// waits for the cache lock meanwhile. The baseline is the same storm received in the same
// process by a bare subscriber that does nothing with it. And the main loop while a host
// thread holds the cache lock for 20 s and peers register, withdraw, leave and storm,
// beside the same load without the hold.
#include "bus_fixture.h"
#include "common/glib_ptr.h"
#include "fetch_queue_state.h"
#include "loop_gap.h"
#include "service/provider_peers.h"
#include "wsanalytics.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <fstream>
#include <glib/gstdio.h>
#include <string>
#include <thread>
#include <vector>

namespace g = wsa::g;
using wsa::host::LoopGap;
using wsa::test::PrivateBus;
using wsa::test::Process;

namespace {

constexpr const char *kProvider = "com.vorn.Analytics.ReferenceProvider1.s";
constexpr const char *kProviderPath = "/com/vorn/Analytics/ReferenceProvider1";
constexpr const char *kRulesIface = "com.vorn.Analytics.ReferenceProvider1.Rules";
constexpr const char *kControl = "com.vorn.Analytics.ReferenceProvider1.Control";

// A host daemon's request thread: takes the cache lock every millisecond and keeps the
// longest wait for it.
struct HostThread {
    std::atomic<bool> stop{false};
    std::atomic<gint64> longest_wait{0};
    std::thread thread{[this] {
        while (!stop) {
            const gint64 asked = g_get_monotonic_time();
            g_mutex_lock(&rule_cache_mutex);
            const gint64 waited = g_get_monotonic_time() - asked;
            g_mutex_unlock(&rule_cache_mutex);
            if (waited > longest_wait)
                longest_wait = waited;
            g_usleep(1000);
        }
    }};
    ~HostThread() {
        stop = true;
        thread.join();
    }
};

struct Camera {
    PrivateBus bus;
    std::unique_ptr<Process> device;
    std::unique_ptr<Process> provider;
    std::string dir;
    bool ready = false;

    Camera() {
        dir = g::Ptr<char>(g_dir_make_tmp("wsa-storm-XXXXXX", nullptr)).get();
        std::ofstream description(dir + "/device.ini");
        description << "[device]\nName=Storm camera\n";
        for (int s = 0; s < 2; ++s)
            description << "[source " << s << "]\nResolutionSets=1920x1080;1280x720\n"
                        << "CaptureModes=0@30;1@60\nCurrentMode=" << s << "\nCurrentRotation=90"
                        << "\nToken=" << s << "\nRotation=" << (s ? "auto" : "0") << "\n";
        description.close();
        g_setenv("WSA_SIM_DEVICE", (dir + "/device.ini").c_str(), TRUE);
        g_setenv("WSA_SIM_MEDIA_CONF", (dir + "/media.conf").c_str(), TRUE);
        if (!bus.start(WSA_BUS_CONFIG))
            return;
        g::Ptr<GDBusConnection> shared(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
        g_dbus_connection_set_exit_on_close(shared.get(), FALSE);
        device = std::make_unique<Process>(
            std::vector<std::string>{std::string(WSA_SIM_DIR) + "/wsa-sim-device", "--description",
                                     dir + "/device.ini", "--media-conf", dir + "/media.conf"});
        if (!wsa::test::spin_until([] { return get_number_of_video_sources() == 1; }, 10000))
            return;
        analytics_init_dbus();
        if (!wsa::test::spin_until([] { return analytics_interface != nullptr; }, 10000))
            return;
        provider = std::make_unique<Process>(std::vector<std::string>{
            std::string(WSA_SIM_DIR) + "/wsa-sim-provider", "--bus-name", kProvider,
            "--name-prefix", "s", "--seed", "--delay", "GetRules=50"});
        ready =
            wsa::test::spin_until([] { return rules() == 4 && wsa::test::fetches_idle(); }, 20000);
    }
    ~Camera() {
        provider.reset();
        analytics_close_dbus();
        device.reset();
        bus.stop();
        g_remove((dir + "/device.ini").c_str());
        g_remove((dir + "/media.conf").c_str());
        g_rmdir(dir.c_str());
    }

    static guint rules() {
        g_mutex_lock(&rule_cache_mutex);
        const guint n = rule_hash ? g_hash_table_size(rule_hash) : 0;
        g_mutex_unlock(&rule_cache_mutex);
        return n;
    }

    // The provider emits `count` RulesChanged for channel 0, then one for channel 1. Asked
    // without waiting, so that the main loop runs all the while; `answered` counts the
    // two replies.
    void storm(guint count, int *answered) {
        g::Ptr<GDBusConnection> bus_connection(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
        for (auto [channel, n] : {std::pair<int, guint>{0, count}, {1, 1u}})
            g_dbus_connection_call(
                bus_connection.get(), kProvider, kProviderPath, kControl, "EmitRulesChanged",
                g_variant_new("(iu)", channel, n), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                [](GObject *source, GAsyncResult *result, gpointer answered) {
                    g::Ptr<GVariant>(
                        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
                    ++*static_cast<int *>(answered);
                },
                answered);
    }
};

// A peer of its own on the bus.
g::Ptr<GDBusConnection> connect_peer(const std::string &address) {
    g::Ptr<GDBusConnection> peer(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    if (peer)
        g_dbus_connection_set_exit_on_close(peer.get(), FALSE);
    return peer;
}

// For the whole run; ended after it, with the bus and the stand-ins it started.
Camera *the_camera = nullptr;
Camera &camera() {
    if (!the_camera)
        the_camera = new Camera;
    return *the_camera;
}

// The signals of channel 1 come last: once the last one has been handled and its fetch
// stored, the storm is worked off.
void BM_StormThroughTheLibrary(benchmark::State &state) {
    Camera &cam = camera();
    if (!cam.ready) {
        state.SkipWithError("no camera");
        return;
    }
    const guint count = guint(state.range(0));
    double gap_ms = 0, wait_ms = 0;
    for (auto _ : state) {
        const gint64 start = g_get_monotonic_time();
        LoopGap gap;
        HostThread host;
        const std::size_t handled = wsa::service::rules_changed_handled();
        int answered = 0;
        cam.storm(count, &answered);
        // Every signal handled and every fetch it asked for stored.
        wsa::test::spin_until(
            [&] {
                return answered == 2 &&
                       wsa::service::rules_changed_handled() == handled + count + 1 &&
                       wsa::test::fetches_idle();
            },
            60000);
        state.SetIterationTime(double(g_get_monotonic_time() - start) / 1e6);
        gap_ms = std::max(gap_ms, double(gap.longest()) / 1000);
        wait_ms = std::max(wait_ms, double(host.longest_wait) / 1000);
    }
    state.counters["longest_loop_gap_ms"] = gap_ms;
    state.counters["longest_lock_wait_ms"] = wait_ms;
}

// The same storm received by a subscriber of the test's own, which only counts.
void BM_StormBareSubscriber(benchmark::State &state) {
    Camera &cam = camera();
    if (!cam.ready) {
        state.SkipWithError("no camera");
        return;
    }
    const guint count = guint(state.range(0));
    g::Ptr<GDBusConnection> bus_connection(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
    // The library lets go of the provider, so that nothing but this subscriber hears it.
    for (const char *type : {"s:LineDetector", "s:FieldDetector"})
        g::Ptr<GVariant>(g_dbus_connection_call_sync(
            bus_connection.get(), kProvider, kProviderPath, kControl, "Deregister",
            g_variant_new("(s)", type), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    wsa::test::spin_until([] { return Camera::rules() == 0; }, 10000);
    struct Seen {
        guint n = 0;
    } seen;
    const guint id = g_dbus_connection_signal_subscribe(
        bus_connection.get(), nullptr, kRulesIface, "RulesChanged", kProviderPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
           GVariant *, gpointer data) { ++static_cast<Seen *>(data)->n; },
        &seen, nullptr);
    double gap_ms = 0;
    for (auto _ : state) {
        seen.n = 0;
        const gint64 start = g_get_monotonic_time();
        LoopGap gap;
        int answered = 0;
        cam.storm(count, &answered);
        wsa::test::spin_until([&] { return answered == 2 && seen.n == count + 1; }, 60000);
        state.SetIterationTime(double(g_get_monotonic_time() - start) / 1e6);
        gap_ms = std::max(gap_ms, double(gap.longest()) / 1000);
    }
    g_dbus_connection_signal_unsubscribe(bus_connection.get(), id);
    state.counters["longest_loop_gap_ms"] = gap_ms;
}

// A peer that holds the most rule types the library accepts, each on an object of its
// own, signals RulesChanged four times from each of them.
void BM_FourSignalsFromEachObjectOfAFullPeer(benchmark::State &state) {
    Camera &cam = camera();
    if (!cam.ready) {
        state.SkipWithError("no camera");
        return;
    }
    g::Ptr<GDBusConnection> peer = connect_peer(cam.bus.address());
    constexpr int kTypes = 64;
    for (int t = 0; t < kTypes; ++t) {
        const std::string type = "f:T" + std::to_string(t);
        const std::string description =
            "<tt:RuleDescription Name=\"" + type +
            "\"><tt:Parameters><tt:SimpleItemDescription Name=\"Direction\" "
            "Type=\"tt:Direction\"/></tt:Parameters></tt:RuleDescription>";
        const std::string path = "/com/example/Rules" + std::to_string(t);
        bool done = false;
        g_dbus_connection_call(
            peer.get(), "com.vorn.Onvif.Analytics1", "/com/vorn/Onvif/Analytics1",
            "com.vorn.Onvif.Analytics1", "RegisterRule",
            g_variant_new("(ssos)", description.c_str(), "<tt:RuleOptions Name=\"x\" />",
                          path.c_str(), kRulesIface),
            nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            [](GObject *source, GAsyncResult *result, gpointer done) {
                g::Ptr<GVariant>(
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
                *static_cast<bool *>(done) = true;
            },
            &done);
        wsa::test::spin_until([&] { return done; }, 10000);
    }
    wsa::test::spin_until([] { return wsa::test::fetches_idle(); }, 20000);
    double gap_ms = 0;
    for (auto _ : state) {
        const gint64 start = g_get_monotonic_time();
        LoopGap gap;
        const std::size_t started = wsa::rules::fetch_counts().started;
        for (int t = 0; t < kTypes; ++t)
            for (int i = 0; i < 4; ++i)
                g_dbus_connection_emit_signal(
                    peer.get(), nullptr, ("/com/example/Rules" + std::to_string(t)).c_str(),
                    kRulesIface, "RulesChanged", g_variant_new("(i)", 0), nullptr);
        g_dbus_connection_flush_sync(peer.get(), nullptr, nullptr);
        wsa::test::spin_until(
            [&] {
                return wsa::rules::fetch_counts().started >= started + kTypes &&
                       wsa::test::fetches_idle() && g_main_context_pending(nullptr) == FALSE;
            },
            60000);
        state.SetIterationTime(double(g_get_monotonic_time() - start) / 1e6);
        gap_ms = std::max(gap_ms, double(gap.longest()) / 1000);
    }
    state.counters["longest_loop_gap_ms"] = gap_ms;
}

// A host daemon's request thread that holds the cache lock for `hold_ms`, as it does from
// get_rule_provider() across a provider call that takes that long; 0 holds nothing.
struct LongHold {
    std::atomic<bool> held{false}, done{false};
    std::thread thread;
    explicit LongHold(int hold_ms)
        : thread([this, hold_ms] {
              if (hold_ms > 0) {
                  g_mutex_lock(&rule_cache_mutex);
                  held = true;
                  g_usleep(gulong(hold_ms) * 1000); // the provider call it stands for
                  g_mutex_unlock(&rule_cache_mutex);
              }
              held = true;
              done = true;
          }) {}
    ~LongHold() { thread.join(); }
};

// A call on the Analytics object sent without waiting; `answered` counts its reply.
void analytics_call(GDBusConnection *peer, const char *method, GVariant *args, int *answered) {
    g_dbus_connection_call(
        peer, "com.vorn.Onvif.Analytics1", "/com/vorn/Onvif/Analytics1",
        "com.vorn.Onvif.Analytics1", method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer answered) {
            g::Ptr<GVariant>(
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
            ++*static_cast<int *>(answered);
        },
        answered);
}

GVariant *registration(const std::string &type) {
    const std::string description = "<tt:RuleDescription Name=\"" + type +
                                    "\"><tt:Parameters><tt:SimpleItemDescription "
                                    "Name=\"Direction\" Type=\"tt:Direction\"/></tt:Parameters>"
                                    "</tt:RuleDescription>";
    return g_variant_new("(ssos)", description.c_str(), "<tt:RuleOptions Name=\"x\" />",
                         "/com/example/Rules", kRulesIface);
}

// While a host thread holds the cache lock for range(0) ms (0: the baseline, no hold),
// peers register (8 peers, 4 types each), one peer registers and withdraws a type 16
// times, one registered peer leaves, and the provider storms 20 000 RulesChanged. Timed
// until everything is answered, applied and stored; the figure is the main loop's
// longest gap meanwhile.
void BM_PeersWhileTheHostHoldsTheLock(benchmark::State &state) {
    Camera &cam = camera();
    if (!cam.ready) {
        state.SkipWithError("no camera");
        return;
    }
    const int hold_ms = int(state.range(0));
    constexpr guint kStorm = 20000;
    double gap_ms = 0;
    for (auto _ : state) {
        std::vector<g::Ptr<GDBusConnection>> peers;
        for (int p = 0; p < 8; ++p)
            peers.push_back(connect_peer(cam.bus.address()));
        g::Ptr<GDBusConnection> churn = connect_peer(cam.bus.address());
        g::Ptr<GDBusConnection> leaver = connect_peer(cam.bus.address());
        int answered = 0, expected = 0;
        analytics_call(leaver.get(), "RegisterRule", registration("l:Gate"), &answered);
        wsa::test::spin_until([&] { return answered == 1 && wsa::test::fetches_idle(); }, 10000);
        answered = 0;

        const gint64 start = g_get_monotonic_time();
        LoopGap gap;
        LongHold hold(hold_ms);
        wsa::test::spin_until([&] { return bool(hold.held); }, 10000);
        const std::size_t handled = wsa::service::rules_changed_handled();
        int storm_answered = 0;
        cam.storm(kStorm, &storm_answered);
        for (int p = 0; p < 8; ++p)
            for (int t = 0; t < 4; ++t, ++expected)
                analytics_call(peers[p].get(), "RegisterRule",
                               registration("p" + std::to_string(p) + ":T" + std::to_string(t)),
                               &answered);
        for (int round = 0; round < 16; ++round, expected += 2) {
            analytics_call(churn.get(), "RegisterRule", registration("c:Gate"), &answered);
            analytics_call(churn.get(), "DeregisterRule", g_variant_new("(s)", "c:Gate"),
                           &answered);
        }
        leaver.reset();
        wsa::test::spin_until(
            [&] {
                return hold.done && answered == expected && storm_answered == 2 &&
                       wsa::service::rules_changed_handled() == handled + kStorm + 1 &&
                       wsa::test::fetches_idle();
            },
            120000);
        state.SetIterationTime(double(g_get_monotonic_time() - start) / 1e6);
        gap_ms = std::max(gap_ms, double(gap.longest()) / 1000);
        peers.clear(); // their types go with them
        churn.reset();
        wsa::test::spin_until([] { return wsa::test::fetches_idle(); }, 20000);
    }
    state.counters["longest_loop_gap_ms"] = gap_ms;
    state.counters["hold_ms"] = hold_ms;
}

} // namespace

int quiet = (g_log_set_default_handler(
                 [](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr),
             0);

BENCHMARK(BM_StormThroughTheLibrary)
    ->Arg(20000)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FourSignalsFromEachObjectOfAFullPeer)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeersWhileTheHostHoldsTheLock)
    ->Arg(0)
    ->Arg(20000)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StormBareSubscriber)
    ->Arg(20000)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete the_camera;
    return 0;
}
