// SPDX-License-Identifier: GPL-2.0-or-later
// Registrations of 1, 16 and 64 providers at once on 1, 8 and 32 video sources: from the
// first RegisterRule sent to every provider's rules of every channel cached, beside a
// bare service making the same exchanges concurrently, in the same run.
//
// Then a good provider's registration under a flood of calls from another user's app.
//
// A private bus, the simulated device with N sources, and the providers served from a
// thread of this program (one connection each, one main context for all), while the
// library runs in the main thread as in the host daemon. The bare service runs in the
// main thread too and makes the exchanges the library makes for a registration: it asks
// the bus for the caller's Unix user, watches the caller's name and subscribes to its
// RulesChanged, answers, and has the number of video sources, then each channel's
// geometry and GetRules asked by a pool of threads: 8 per provider and at most 64, the
// most calls the library lets out at once for one provider and for all.
#include "bus_fixture.h"
#include "common/glib_ptr.h"
#include "fetch_queue_state.h"
#include "flooder_run.h"
#include "other_user.h"
#include "wsanalytics.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <glib/gstdio.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace g = wsa::g;
using wsa::test::PrivateBus;
using wsa::test::Process;

namespace {

constexpr const char *kPath = "/com/example/BenchProvider";
constexpr const char *kIface = "com.vorn.Analytics.ReferenceProvider1.Rules";
// The bare service's name and object; the reference provider's policy admits calls on
// its rule interface to names of its prefix.
constexpr const char *kBareName = "com.vorn.Analytics.ReferenceProvider1.BareService";
constexpr const char *kBarePath = "/com/example/BareService";
constexpr int kMaxProviders = 64;
constexpr int kMaxCallsOut = 64;
constexpr int kMaxCallsPerProvider = 8;

// Monotonic microseconds, one clock for both threads, so a time taken in the provider's thread can
// be subtracted from one taken in the main thread, and a change of the wall clock does not disturb
// it.
gint64 now_us() {
    return g_get_monotonic_time();
}

std::string type_name(int provider) {
    return "p" + std::to_string(provider) + ":LineDetector";
}

std::string description(int provider) {
    return "<tt:RuleDescription Name=\"" + type_name(provider) +
           "\" xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tt:Parameters>"
           "<tt:SimpleItemDescription Name=\"Direction\" Type=\"tt:Direction\"/>"
           "<tt:ElementItemDescription Name=\"Segments\" Type=\"tt:Polyline\"/></tt:Parameters>"
           "</tt:RuleDescription>";
}

constexpr const char *kOptions = "<tt:RuleOptions Name=\"Segments\" RuleType=\"tt:LineDetector\"/>";

std::string rule_list(int provider, int channel) {
    g::Ptr<char> text(g_strdup_printf(
        "<tt:RuleList xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
        "<tt:Rule Name=\"p%d Entrance line\" Type=\"p%d:LineDetector\"><tt:Parameters>"
        "<tt:SimpleItem Name=\"Armed\" Value=\"true\"/><tt:SimpleItem Name=\"Direction\" "
        "Value=\"Any\"/><tt:ElementItem Name=\"Segments\"><tt:Polyline><tt:Point x=\"-0.5\" "
        "y=\"0.%d\"/><tt:Point x=\"0.5\" y=\"0.0\"/></tt:Polyline></tt:ElementItem>"
        "</tt:Parameters></tt:Rule></tt:RuleList>",
        provider, provider, channel));
    return text.get();
}

// The providers: each serves GetRules on its own connection, all from one thread, and
// they send their RegisterRule (or DeregisterRule) calls at once when told to.
class Providers {
  public:
    explicit Providers(const std::string &address) {
        thread_ = std::thread([this, address] { run(address); });
        while (!ready_)
            std::this_thread::yield();
    }
    ~Providers() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop *>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }
    std::string unique_name(int provider) const { return unique_[provider]; }

    enum class Call { register_rule, deregister_rule, bare_register };
    // The first `count` providers send `call` from the providers' thread, all at once.
    void send(int count, Call call) {
        replies_ = 0;
        failures_ = 0;
        sent_at_ = 0;
        count_ = count;
        call_ = call;
        g_main_context_invoke(
            context_,
            [](gpointer self) -> gboolean {
                static_cast<Providers *>(self)->send_all();
                return G_SOURCE_REMOVE;
            },
            this);
    }
    int replies() const { return replies_; }
    int failures() const { return failures_; }
    gint64 sent_at() const { return sent_at_; }
    gint64 replied_at() const { return replied_at_; }

  private:
    void send_all() {
        sent_at_ = now_us();
        for (int i = 0; i < count_; ++i) {
            const bool bare = call_ == Call::bare_register;
            GVariant *args =
                call_ == Call::deregister_rule
                    ? g_variant_new("(s)", type_name(i).c_str())
                    : g_variant_new("(ssos)", description(i).c_str(), kOptions, kPath, kIface);
            g_dbus_connection_call(
                connections_[i], bare ? kBareName : "com.vorn.Onvif.Analytics1",
                bare ? kBarePath : "/com/vorn/Onvif/Analytics1",
                bare ? kIface : "com.vorn.Onvif.Analytics1",
                call_ == Call::deregister_rule ? "DeregisterRule" : "RegisterRule", args, nullptr,
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                [](GObject *source, GAsyncResult *result, gpointer self) {
                    auto *p = static_cast<Providers *>(self);
                    g::Ptr<GVariant> reply(
                        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
                    if (!reply)
                        ++p->failures_;
                    p->replied_at_ = now_us();
                    ++p->replies_;
                },
                this);
        }
    }

    void run(const std::string &address) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        g::Ptr<GDBusNodeInfo> info(g_dbus_node_info_new_for_xml(
            "<node><interface name='com.vorn.Analytics.ReferenceProvider1.Rules'>"
            "<method name='GetRules'><arg type='i'/><arg type='i'/><arg type='i'/><arg type='i'/>"
            "<arg type='s' direction='out'/></method></interface></node>",
            nullptr));
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
               GVariant *parameters, GDBusMethodInvocation *invocation, gpointer data) {
                gint32 channel, first, second, rotation;
                g_variant_get(parameters, "(iiii)", &channel, &first, &second, &rotation);
                g_dbus_method_invocation_return_value(
                    invocation,
                    g_variant_new("(s)", rule_list(GPOINTER_TO_INT(data), channel).c_str()));
            },
            nullptr,
            nullptr,
            {}};
        for (int i = 0; i < kMaxProviders; ++i) {
            GDBusConnection *c = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            const std::string name =
                "com.vorn.Analytics.ReferenceProvider1.Bench" + std::to_string(i);
            g::Ptr<GVariant>(g_dbus_connection_call_sync(
                c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", name.c_str(), 4u), nullptr,
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
            ids_.push_back(g_dbus_connection_register_object(c, kPath, info->interfaces[0], &vtable,
                                                             GINT_TO_POINTER(i), nullptr, nullptr));
            unique_.emplace_back(g_dbus_connection_get_unique_name(c));
            connections_.push_back(c);
        }
        ready_ = true;
        g_main_loop_run(loop_);
        for (int i = 0; i < kMaxProviders; ++i) {
            g_dbus_connection_unregister_object(connections_[i], ids_[i]);
            g_dbus_connection_close_sync(connections_[i], nullptr, nullptr);
            g_object_unref(connections_[i]);
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::thread thread_;
    std::atomic<bool> ready_{false};
    std::atomic<int> replies_{0}, failures_{0};
    std::atomic<gint64> sent_at_{0}, replied_at_{0};
    int count_ = 0;
    Call call_ = Call::register_rule;
    GMainContext *context_ = nullptr;
    GMainLoop *loop_ = nullptr;
    std::vector<GDBusConnection *> connections_;
    std::vector<guint> ids_;
    std::vector<std::string> unique_;
};

// The bus, the library and the providers, for the whole run; the device is started anew
// with the number of video sources each benchmark asks for.
struct Camera {
    wsa::test::OtherUser nobody;
    wsa::test::PolicyConfig config;
    PrivateBus bus;
    std::unique_ptr<Process> device;
    std::unique_ptr<Providers> providers;
    std::string dir;
    // Source count of the device now running; -1 matches no request, so the first use_device
    // always starts one.
    int sources = -1;

    Camera() {
        dir = g::Ptr<char>(g_dir_make_tmp("wsa-bench-XXXXXX", nullptr)).get();
        g_setenv("WSA_SIM_DEVICE", (dir + "/device.ini").c_str(), TRUE);
        g_setenv("WSA_SIM_MEDIA_CONF", (dir + "/media.conf").c_str(), TRUE);
        // Another user's app (the flooder) may call both methods, as its own policy may let it.
        const std::string file = config.write(
            WSA_BUS_CONFIG, "  <policy user=\"nobody\">\n"
                            "    <allow send_destination=\"com.vorn.Onvif.Analytics1\"\n"
                            "           send_interface=\"com.vorn.Onvif.Analytics1\"/>\n"
                            "  </policy>\n");
        if (!bus.start(file))
            return;
        g::Ptr<GDBusConnection> shared(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
        g_dbus_connection_set_exit_on_close(shared.get(), FALSE);
        analytics_init_dbus();
        wsa::test::spin_until([] { return analytics_interface != nullptr; }, 10000);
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
        providers = std::make_unique<Providers>(bus.address());
    }
    ~Camera() {
        providers.reset();
        analytics_close_dbus();
        device.reset();
        bus.stop();
        g_remove((dir + "/device.ini").c_str());
        for (int n : {1, 8, 32})
            g_remove((dir + "/media-" + std::to_string(n) + ".conf").c_str());
        g_rmdir(dir.c_str());
    }

    bool use_device(int count) {
        if (!providers)
            return false;
        if (count == sources)
            return true;
        device.reset();
        std::ofstream description(dir + "/device.ini");
        description << "[device]\nName=Benchmark camera\n";
        for (int s = 0; s < count; ++s)
            description << "[source " << s << "]\nResolutionSets=1920x1080;1280x720\n"
                        << "CaptureModes=0@30;1@60\nCurrentMode=" << (s % 2)
                        << "\nCurrentRotation=" << (s % 4) * 90 << "\nToken=" << s
                        << "\nRotation=" << (s % 2 ? "auto" : "0") << "\n";
        description.close();
        // The host daemon keeps a configuration once read: each device gets a file of its own.
        const std::string media = dir + "/media-" + std::to_string(count) + ".conf";
        g_setenv("WSA_SIM_MEDIA_CONF", media.c_str(), TRUE);
        device = std::make_unique<Process>(
            std::vector<std::string>{std::string(WSA_SIM_DIR) + "/wsa-sim-device", "--description",
                                     dir + "/device.ini", "--media-conf", media});
        sources = count;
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
template <typename F> bool spin_hot(F done, gint64 timeout_us = 30000000) {
    const gint64 deadline = now_us() + timeout_us;
    while (!done()) {
        if (now_us() > deadline)
            return false;
        g_main_context_iteration(nullptr, FALSE);
    }
    return true;
}

void BM_RegistrationsToCached(benchmark::State &state) {
    const int providers = static_cast<int>(state.range(0));
    const int sources = static_cast<int>(state.range(1));
    Camera &camera = ::camera();
    if (!camera.use_device(sources)) {
        state.SkipWithError("no private bus or device");
        return;
    }
    const guint expected = guint(providers * sources);
    for (auto _ : state) {
        camera.providers->send(providers, Providers::Call::register_rule);
        if (!spin_hot([&] {
                return camera.providers->replies() == providers && cached_rules() == expected;
            }) ||
            camera.providers->failures()) {
            state.SkipWithError("rules not cached");
            break;
        }
        state.SetIterationTime(double(now_us() - camera.providers->sent_at()) / 1e6);
        camera.providers->send(providers, Providers::Call::deregister_rule);
        spin_hot([&] { return camera.providers->replies() == providers; });
        spin_hot([] { return wsa::test::fetches_idle(); });
        if (cached_rules() != 0) {
            state.SkipWithError("rules left after the withdrawals");
            break;
        }
    }
}

// The bare service: a pool of kMaxCallsOut threads that ask a channel's geometry and its
// GetRules, as the library's fetches do, and count the answers.
class Fetchers {
  public:
    explicit Fetchers(int threads) {
        bus_.reset(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] { work(); });
    }
    ~Fetchers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto &t : threads_)
            t.join();
    }
    // The provider's channels: the count, then each channel's fetch.
    void fetch_all(const std::string &provider) { push({provider, kCount}); }
    std::atomic<int> done{0};

  private:
    static constexpr int kCount = -1;
    struct Job {
        std::string provider;
        int channel;
    };
    void push(Job job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }
    void work() {
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
                if (stop_)
                    return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            if (job.channel == kCount) {
                const int last = get_number_of_video_sources();
                for (int channel = 0; channel <= last; ++channel)
                    push({job.provider, channel});
                continue;
            }
            gint32 first = 0, second = 0;
            get_resolution(&first, &second, job.channel);
            const gint32 rotation = get_rotation_value(job.channel);
            g::Ptr<GVariant>(g_dbus_connection_call_sync(
                bus_.get(), job.provider.c_str(), kPath, kIface, "GetRules",
                g_variant_new("(iiii)", job.channel, first, second, rotation), nullptr,
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
            ++done;
        }
    }
    g::Ptr<GDBusConnection> bus_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

struct Bare {
    GDBusConnection *connection = nullptr;
    Fetchers *fetchers = nullptr;
    std::vector<guint> watches, subscriptions;
};

// A RegisterRule to the bare service: the caller's Unix user is asked, then its name is
// watched and its signals subscribed to, the call is answered and its channels are
// fetched.
void bare_register(GDBusConnection *, const gchar *sender, const gchar *, const gchar *,
                   const gchar *, GVariant *, GDBusMethodInvocation *invocation, gpointer data) {
    auto *bare = static_cast<Bare *>(data);
    struct Asked {
        Bare *bare;
        GDBusMethodInvocation *invocation;
        std::string sender;
    };
    g_dbus_connection_call(
        bare->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            std::unique_ptr<Asked> asked(static_cast<Asked *>(data));
            g::Ptr<GVariant>(
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
            Bare *bare = asked->bare;
            bare->watches.push_back(g_bus_watch_name_on_connection(
                bare->connection, asked->sender.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                nullptr, nullptr, nullptr));
            bare->subscriptions.push_back(g_dbus_connection_signal_subscribe(
                bare->connection, asked->sender.c_str(), kIface, "RulesChanged", kPath, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                   GVariant *, gpointer) {},
                nullptr, nullptr));
            g_dbus_method_invocation_return_value(asked->invocation, nullptr);
            bare->fetchers->fetch_all(asked->sender);
        },
        new Asked{bare, invocation, sender});
}

void BM_BareExchanges(benchmark::State &state) {
    const int providers = static_cast<int>(state.range(0));
    const int sources = static_cast<int>(state.range(1));
    Camera &camera = ::camera();
    if (!camera.use_device(sources)) {
        state.SkipWithError("no private bus or device");
        return;
    }
    Fetchers fetchers(std::min(kMaxCallsOut, kMaxCallsPerProvider * providers));
    Bare bare;
    bare.fetchers = &fetchers;
    bare.connection = g_dbus_connection_new_for_address_sync(
        camera.bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g::Ptr<GVariant>(g_dbus_connection_call_sync(
        bare.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kBareName, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr));
    g::Ptr<GDBusNodeInfo> info(g_dbus_node_info_new_for_xml(
        "<node><interface name='com.vorn.Analytics.ReferenceProvider1.Rules'>"
        "<method name='RegisterRule'><arg type='s'/><arg type='s'/><arg type='o'/>"
        "<arg type='s'/></method></interface></node>",
        nullptr));
    static const GDBusInterfaceVTable vtable = {bare_register, nullptr, nullptr, {}};
    const guint id = g_dbus_connection_register_object(
        bare.connection, kBarePath, info->interfaces[0], &vtable, &bare, nullptr, nullptr);
    const int expected = providers * sources;
    for (auto _ : state) {
        fetchers.done = 0;
        camera.providers->send(providers, Providers::Call::bare_register);
        if (!spin_hot([&] {
                return camera.providers->replies() == providers && fetchers.done == expected;
            }) ||
            camera.providers->failures()) {
            state.SkipWithError("bare exchanges failed");
            break;
        }
        state.SetIterationTime(double(now_us() - camera.providers->sent_at()) / 1e6);
        for (guint id : bare.watches)
            g_bus_unwatch_name(id);
        for (guint id : bare.subscriptions)
            g_dbus_connection_signal_unsubscribe(bare.connection, id);
        bare.watches.clear();
        bare.subscriptions.clear();
    }
    g_dbus_connection_unregister_object(bare.connection, id);
    g_dbus_connection_close_sync(bare.connection, nullptr, nullptr);
    g_object_unref(bare.connection);
}

// What an app of another user floods the service with (wsa-sim-flooder --calls).
enum class FloodKind { none, deregister_unknown, register_without_name };

// A good provider's RegisterRule, from the call sent to its reply, while an app of
// another user (nobody) floods the service from 8 connections with 64 calls each on their
// way (or 32 with 128, the most a system bus lets a connection wait for), beside the same
// registration with no flood, in the same run; and sent right after the host daemon has
// held the cache for a second under the flood. The figure is the
// reply; the rules are cached before the next.
void BM_RegistrationReplyUnderFlood(benchmark::State &state) {
    const auto kind = static_cast<FloodKind>(state.range(0));
    Camera &camera = ::camera();
    if (!camera.use_device(1)) {
        state.SkipWithError("no private bus or device");
        return;
    }
    wsa::test::FlooderRun flooder;
    if (kind != FloodKind::none) {
        if (const std::string why = camera.nobody.unavailable(WSA_SIM_DIR "/wsa-sim-flooder");
            !why.empty()) {
            state.SkipWithError(why.c_str());
            return;
        }
        const std::string failed = flooder.start(
            camera.nobody, WSA_SIM_DIR "/wsa-sim-flooder",
            {"--calls", kind == FloodKind::deregister_unknown ? "deregister" : "nameless",
             "--depth", std::to_string(state.range(3)), std::to_string(state.range(2)), "0"});
        if (!failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
    }
    const bool after_hold = state.range(1) != 0;
    std::vector<double> replies_ms;
    for (auto _ : state) {
        if (after_hold) {
            // The host daemon holds the cache for a second, as a slow provider call of its
            // own would, while the library's main loop takes the flood in.
            state.PauseTiming();
            g_mutex_lock(&rule_cache_mutex);
            const gint64 until = now_us() + G_USEC_PER_SEC;
            spin_hot([&] { return now_us() >= until; });
            g_mutex_unlock(&rule_cache_mutex);
            state.ResumeTiming();
        }
        camera.providers->send(1, Providers::Call::register_rule);
        if (!spin_hot([&] { return camera.providers->replies() == 1; }) ||
            camera.providers->failures()) {
            state.SkipWithError("not registered");
            break;
        }
        const gint64 took = camera.providers->replied_at() - camera.providers->sent_at();
        state.SetIterationTime(double(took) / 1e6);
        replies_ms.push_back(double(took) / 1e3);
        spin_hot([] { return cached_rules() == 1; });
        camera.providers->send(1, Providers::Call::deregister_rule);
        spin_hot([&] { return camera.providers->replies() == 1; });
        spin_hot([] { return cached_rules() == 0; });
    }
    std::sort(replies_ms.begin(), replies_ms.end());
    if (!replies_ms.empty())
        state.counters["worst_ms"] = replies_ms.back();
    if (kind != FloodKind::none)
        flooder.leave();
}

void Shapes(benchmark::internal::Benchmark *b) {
    for (int sources : {1, 8, 32})
        for (int providers : {1, 16, 64})
            b->Args({providers, sources});
}

} // namespace

// The library's messages (a device still starting, say) would only blur the table.
int quiet = (g_log_set_default_handler(
                 [](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr),
             0);

BENCHMARK(BM_RegistrationsToCached)
    ->ArgNames({"providers", "sources"})
    ->Apply(Shapes)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareExchanges)
    ->ArgNames({"providers", "sources"})
    ->Apply(Shapes)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegistrationReplyUnderFlood)
    ->ArgNames({"flood", "after_hold", "connections", "depth"})
    ->Args({int(FloodKind::none), 0, 0, 0})
    ->Args({int(FloodKind::deregister_unknown), 0, 8, 64})
    ->Args({int(FloodKind::register_without_name), 0, 8, 64})
    ->Args({int(FloodKind::deregister_unknown), 0, 32, 128})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// A second's hold per registration: a few are enough.
BENCHMARK(BM_RegistrationReplyUnderFlood)
    ->ArgNames({"flood", "after_hold", "connections", "depth"})
    ->Args({int(FloodKind::none), 1, 0, 0})
    ->Args({int(FloodKind::deregister_unknown), 1, 8, 64})
    ->Args({int(FloodKind::deregister_unknown), 1, 32, 128})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
