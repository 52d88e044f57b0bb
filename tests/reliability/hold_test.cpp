// SPDX-License-Identifier: GPL-2.0-or-later
// The host daemon holds the cache lock from get_rule_provider() until its provider call
// returns, which may take the bus time-out. Meanwhile the library's main loop keeps
// running: registrations, withdrawals and a peer's departure are taken in, wait their turn
// for the tables, and are answered and applied once the hold ends, in the order they came.
#include "reliability_fixture.h"
#include "service/table_work.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace wsa::test {
namespace {

// A host daemon's request thread that holds rule_cache_mutex until told to let go. It
// lets go by itself after a minute, which the test then counts as a failure: had the main
// loop needed the lock, the test would otherwise hang rather than fail.
class HostHold {
  public:
    HostHold() : thread_([this] { hold(); }) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
    }
    ~HostHold() {
        release();
        thread_.join();
    }
    HostHold(const HostHold &) = delete;
    HostHold &operator=(const HostHold &) = delete;

    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    /// Whether the hold ended at its own deadline instead of at release().
    bool ended_by_itself() {
        std::lock_guard<std::mutex> lock(mutex_);
        return timed_out_;
    }

  private:
    void hold() {
        g_mutex_lock(&rule_cache_mutex);
        std::unique_lock<std::mutex> lock(mutex_);
        held_ = true;
        changed_.notify_all();
        timed_out_ =
            !changed_.wait_for(lock, std::chrono::minutes(1), [this] { return released_; });
        g_mutex_unlock(&rule_cache_mutex);
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    bool timed_out_ = false;
    std::thread thread_;
};

// The replies of calls sent without waiting, in the order they arrive: "METHOD NAME: "
// and the D-Bus error name, empty for success.
struct Replies {
    std::vector<std::string> got;
    std::string order(GDBusConnection *peer, const char *method, const std::string &name,
                      GVariant *args) {
        auto *context =
            new std::pair<Replies *, std::string>(this, std::string(method) + " " + name);
        g_dbus_connection_call(
            peer, kAnalytics, kAnalyticsPath, kAnalytics, method, args, nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            [](GObject *source, GAsyncResult *result, gpointer data) {
                std::unique_ptr<std::pair<Replies *, std::string>> c(
                    static_cast<std::pair<Replies *, std::string> *>(data));
                g::Error error;
                g::Ptr<GVariant> reply(
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
                g::Ptr<char> remote(reply ? nullptr : g_dbus_error_get_remote_error(error.get()));
                c->first->got.push_back(c->second + ": " + g::str_or_empty(remote.get()));
            },
            context);
        return name;
    }
};

using Hold = Camera;

TEST_F(Hold, CloseAndInitWhileCallsWaitLeaveTheNewObjectExported) {
    g::Ptr<GDBusConnection> a = connect_peer();
    ASSERT_EQ(register_type(a.get(), "a:Old", "/com/example/Rules"), "");
    ASSERT_TRUE(wait_idle());
    const size_t queued = service::table_work_counts().queued;
    Replies replies;
    {
        HostHold hold;
        replies.order(a.get(), "RegisterRule", "a:Queued",
                      g_variant_new("(ssos)", description("a:Queued").c_str(), kOptions,
                                    "/com/example/Rules", kRulesIface));
        replies.order(a.get(), "DeregisterRule", "a:Old", g_variant_new("(s)", "a:Old"));
        ASSERT_TRUE(spin_until([&] { return service::table_work_counts().queued == queued + 2; }));
        // The jobs in line hold the old object; the host stops and starts the service.
        Analytics *old_object = analytics_interface;
        analytics_close_dbus();
        analytics_init_dbus();
        ASSERT_TRUE(spin_until([&] {
            return analytics_interface && analytics_interface != old_object &&
                   g_dbus_interface_skeleton_get_connection(
                       G_DBUS_INTERFACE_SKELETON(analytics_interface));
        }));
        EXPECT_EQ(replies.got, std::vector<std::string>{}) << "answered during the hold";
        hold.release();
        // The calls queued before the close are answered all the same.
        EXPECT_TRUE(spin_until([&] { return replies.got.size() == 2; }));
        EXPECT_TRUE(wait_idle());
        EXPECT_FALSE(hold.ended_by_itself()) << "the main loop waited for the lock";
    }
    EXPECT_EQ(replies.got,
              (std::vector<std::string>{"RegisterRule a:Queued: ", "DeregisterRule a:Old: "}));
    // The new object serves.
    EXPECT_EQ(register_type(a.get(), "a:New", "/com/example/Rules"), "");
    EXPECT_TRUE(wait_idle());
    EXPECT_EQ(registrations().count("a:New"), 1u);
    EXPECT_EQ(registrations().count("a:Queued"), 1u);
    EXPECT_EQ(registrations().count("a:Old"), 0u);
    for (const auto &[level, text] : logged())
        EXPECT_EQ(text.find("Failed to export"), std::string::npos) << text;
}

// The host daemon calls a provider under the lock while the service restarts: the
// provider registers again with the new service, whose answer waits for the lock, and
// meanwhile goes on answering, so the host's call ends when the provider says so.
TEST_F(Hold, AServiceRestartDuringAHostCallUnderTheLockDoesNotStallIt) {
    const std::string a = provider_name("a");
    start_provider("a");
    ASSERT_TRUE(wait_cache(seeded("a", 2)));
    g::Ptr<GVariant>(control(a, "SetDelay", g_variant_new("(su)", "CreateRules", G_MAXUINT)));
    auto creates = [&] {
        size_t n = 0;
        for (const auto &c : provider_calls(a))
            n += c.method == "CreateRules";
        return n;
    };

    std::atomic<int> created{-1};
    std::thread host([&] {
        g_mutex_lock(&rule_cache_mutex);
        created = wsanalytics_dbus_create_rules(get_rule_provider("a:LineDetector"), 0,
                                                "<tt:Rule Name=\"Gate\" Type=\"a:LineDetector\"/>");
        g_mutex_unlock(&rule_cache_mutex);
    });
    ASSERT_TRUE(spin_until([&] { return creates() == 1; })); // held by the provider
    const size_t queued = service::table_work_counts().queued;
    analytics_close_dbus();
    analytics_init_dbus();
    // The provider saw the service come back and asked to register; that waits for the lock.
    EXPECT_TRUE(spin_until([&] { return service::table_work_counts().queued > queued; }));

    g::Error error;
    g::Ptr<GVariant> released(call(client(), a.c_str(), kProviderPath, kControl, "ReleaseHeld",
                                   nullptr, error.out(), 5000 * deadline_scale()));
    EXPECT_TRUE(released) << "the provider does not answer: " << error.message();
    EXPECT_TRUE(spin_until([&] { return created.load() != -1; }));
    host.join();
    EXPECT_EQ(created.load(), 1);
    EXPECT_TRUE(wait_idle());
    EXPECT_EQ(registrations()["a:LineDetector"], owner_of(a.c_str()));
}

TEST_F(Hold, CallsAndDeparturesWaitForTheHoldInTheOrderTheyCame) {
    g::Ptr<GDBusConnection> a = connect_peer();
    g::Ptr<GDBusConnection> b = connect_peer();
    ASSERT_EQ(register_type(a.get(), "a:Old", "/com/example/Rules"), "");
    ASSERT_EQ(register_type(b.get(), "b:Gate", "/com/example/Rules"), "");
    ASSERT_TRUE(wait_idle());
    LogCapture::clear();
    const size_t queued = service::table_work_counts().queued;

    Replies replies;
    {
        HostHold hold;
        // Registered, then withdrawn: only in this order does a:New end unregistered
        // without "no such provider".
        replies.order(a.get(), "RegisterRule", "a:New",
                      g_variant_new("(ssos)", description("a:New").c_str(), kOptions,
                                    "/com/example/Rules", kRulesIface));
        replies.order(a.get(), "DeregisterRule", "a:New", g_variant_new("(s)", "a:New"));
        replies.order(a.get(), "DeregisterRule", "a:Old", g_variant_new("(s)", "a:Old"));
        // The main loop took all three in while the lock is held.
        ASSERT_TRUE(spin_until([&] { return service::table_work_counts().queued == queued + 3; }));
        // Then b leaves; its departure is taken in too, after them.
        b.reset();
        ASSERT_TRUE(spin_until([&] { return service::table_work_counts().queued == queued + 4; }));

        // The main loop keeps running: a timeout source fires while the lock is still held.
        int ticks = 0;
        const guint tick = g_timeout_add(
            1,
            [](gpointer n) -> gboolean {
                ++*static_cast<int *>(n);
                return G_SOURCE_CONTINUE;
            },
            &ticks);
        EXPECT_TRUE(spin_until([&] { return ticks >= 3; }));
        g_source_remove(tick);
        EXPECT_EQ(replies.got, std::vector<std::string>{}) << "answered during the hold";
        EXPECT_EQ(service::table_work_counts().done, queued) << "work done during the hold";
        hold.release();
        EXPECT_TRUE(spin_until([&] { return replies.got.size() == 3; }));
        EXPECT_TRUE(wait_idle());
        EXPECT_FALSE(hold.ended_by_itself()) << "the main loop waited for the lock";
    }
    EXPECT_EQ(replies.got,
              (std::vector<std::string>{
                  "RegisterRule a:New: ", "DeregisterRule a:New: ", "DeregisterRule a:Old: "}));
    EXPECT_EQ(registrations(), (std::map<std::string, std::string>{}));
    // Withdrawn after it was registered, never before (the peers serve no rules: their
    // GetRules calls fail, and say so).
    EXPECT_FALSE(LogCapture::contains(kUser, "no such provider a:New")) << LogCapture::dump();
    EXPECT_FALSE(LogCapture::contains(kUser, "no such provider a:Old")) << LogCapture::dump();
}

// A DeregisterRule of a Name the caller holds no type of needs nothing of the tables: it
// is answered during the hold, from what the library knows of its peers, and takes no
// place in line. One of a Name the caller holds waits for the tables.
TEST_F(Hold, AWithdrawalOfANameTheCallerDoesNotHoldIsAnsweredDuringTheHold) {
    g::Ptr<GDBusConnection> a = connect_peer();
    g::Ptr<GDBusConnection> b = connect_peer();
    ASSERT_EQ(register_type(a.get(), "a:Gate", "/com/example/Rules"), "");
    ASSERT_TRUE(wait_idle());
    LogCapture::clear();
    const size_t queued = service::table_work_counts().queued;
    Replies replies;
    {
        HostHold hold;
        replies.order(b.get(), "DeregisterRule", "x:Unknown", g_variant_new("(s)", "x:Unknown"));
        replies.order(b.get(), "DeregisterRule", "a:Gate", g_variant_new("(s)", "a:Gate"));
        EXPECT_TRUE(spin_until([&] { return replies.got.size() == 2; }));
        EXPECT_EQ(service::table_work_counts().queued, queued);
        replies.order(a.get(), "DeregisterRule", "a:Gate", g_variant_new("(s)", "a:Gate"));
        ASSERT_TRUE(spin_until([&] { return service::table_work_counts().queued == queued + 1; }));
        EXPECT_EQ(replies.got.size(), 2u) << "answered during the hold";
        hold.release();
        EXPECT_TRUE(spin_until([&] { return replies.got.size() == 3; }));
        EXPECT_FALSE(hold.ended_by_itself()) << "the main loop waited for the lock";
    }
    EXPECT_EQ(replies.got, (std::vector<std::string>{
                               "DeregisterRule x:Unknown: ",
                               "DeregisterRule a:Gate: org.freedesktop.DBus.Error.AccessDenied",
                               "DeregisterRule a:Gate: "}));
    EXPECT_EQ(logged_unordered(), (LogSet{{kUser, "no such provider x:Unknown"}}));
    EXPECT_EQ(registrations(), (std::map<std::string, std::string>{}));
}

// ---- The table workers' turns ---------------------------------------------------------

// What the jobs of one test wait for, each with a deadline that counts as a failure.
struct Gates {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t holding = 0; // jobs that hold a worker until `open`
    bool open = false;
    bool other_user_ran = false;
    int timed_out = 0;

    template <typename Done> void wait_for(Done done) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(10), done))
            ++timed_out;
    }
    void set(bool &flag) {
        std::lock_guard<std::mutex> lock(mutex);
        flag = true;
        changed.notify_all();
    }
};

// A call of `peer`, whose user the bus vouched to be `user`, in its line.
void queue_call(const std::string &peer, guint32 user, std::function<void()> job) {
    const std::optional<service::TableTurn> turn = service::take_table_turn(peer);
    ASSERT_TRUE(turn) << peer;
    service::set_table_line_user(peer, user);
    service::fill_table_turn(*turn, std::move(job));
}

// One user's calls from many connections fill every worker, each waiting for another
// user's call: that call is taken in its user's turn, next to theirs, and runs. In one
// line for everyone it would wait behind them, and they would wait for it in vain.
TEST(TableWork, AnotherUsersCallRunsWhileOneUsersCallsFillEveryWorker) {
    Gates gates;
    // Every worker is held first, so that all the calls below are in line before any runs.
    for (std::size_t i = 0; i < service::kTableWorkers; ++i)
        service::queue_table_work(":9." + std::to_string(i), [&gates] {
            {
                std::lock_guard<std::mutex> lock(gates.mutex);
                ++gates.holding;
                gates.changed.notify_all();
            }
            gates.wait_for([&gates] { return gates.open; });
        });
    gates.wait_for([&gates] { return gates.holding == service::kTableWorkers; });
    for (std::size_t i = 0; i < 2 * service::kTableWorkers; ++i)
        queue_call(":1." + std::to_string(i), 1000,
                   [&gates] { gates.wait_for([&gates] { return gates.other_user_ran; }); });
    queue_call(":2.0", 1001, [&gates] { gates.set(gates.other_user_ran); });
    gates.set(gates.open);
    EXPECT_TRUE(service::wait_table_work_idle(g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND));
    EXPECT_TRUE(gates.other_user_ran);
    EXPECT_EQ(gates.timed_out, 0);
    EXPECT_EQ(service::table_work_counts().most_running, service::kTableWorkers);
}

// Calls kept waiting are bounded by peer, by user and for all users but root together;
// root's, and those of a connection whose user the bus has not told yet, by peer only,
// so that the camera's own apps are never kept out. A call beyond is refused with why.
TEST(TableWork, WaitingCallsAreBoundedByPeerByUserAndForAllOtherUsers) {
    std::vector<service::TableTurn> kept; // places kept and never filled wait: nothing runs
    auto take = [&kept](const std::string &peer) -> std::string {
        const char *why = nullptr;
        const std::optional<service::TableTurn> turn = service::take_table_turn(peer, &why);
        if (!turn)
            return why;
        kept.push_back(*turn);
        return "";
    };
    auto take_many = [&](const std::string &peer, guint32 user, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(take(peer), "") << peer << " " << i;
            service::set_table_line_user(peer, user);
        }
    };
    take_many(":1.1", 1000, service::kMaxWaitingCallsPerPeer);
    EXPECT_EQ(take(":1.1"), "This peer has 256 calls waiting already");
    take_many(":1.2", 1000, 1); // counted for the user once the bus has told
    EXPECT_EQ(take(":1.2"), "The peer's user has 256 calls waiting already");
    EXPECT_EQ(service::user_table_calls_waiting(1000), service::kMaxWaitingCallsPerPeer + 1);
    take_many(":2.1", 1001, service::kMaxWaitingCallsPerUser);
    const std::size_t room =
        service::kMaxWaitingCallsOfOtherUsers - service::other_users_table_calls_waiting();
    take_many(":3.1", 1002, room);
    EXPECT_EQ(take(":3.1"), "The camera's other users have 768 calls waiting already");
    take_many(":4.1", 1003, 1);
    EXPECT_EQ(take(":4.1"), "The camera's other users have 768 calls waiting already");
    take_many(":0.1", 0, service::kMaxWaitingCallsPerPeer);
    EXPECT_EQ(take(":0.1"), "This peer has 256 calls waiting already");
    EXPECT_EQ(service::table_work_counts().refused, 5u);

    for (service::TableTurn turn : kept)
        service::fill_table_turn(turn, {});
    EXPECT_TRUE(service::wait_table_work_idle(g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND));
    EXPECT_EQ(service::other_users_table_calls_waiting(), 0u);
    EXPECT_EQ(take(":4.1"), "") << "the bounds count what waits now";
    service::fill_table_turn(kept.back(), {});
    EXPECT_TRUE(service::wait_table_work_idle(g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND));
}

} // namespace
} // namespace wsa::test
