// SPDX-License-Identifier: GPL-2.0-or-later
// The fetch queue's folding, proven with a provider that holds every GetRules call until
// told to answer: nothing in these tests depends on how fast anything runs.
#include "common/cache_lock.h"
#include "reliability_fixture.h"
#include "rules/get_rules_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wsa::test {
namespace {

class OneSource : public Camera {
    int sources() const override { return 1; }

  protected:
    std::string h = provider_name("h");
    void start_holding() {
        start_provider("h", {"--seed", "--types", "line", "--delay", "GetRules=4294967295"});
        ASSERT_TRUE(spin_until([&] { return get_rules_calls(h) == 1; }));
    }
    guint release() {
        g::Ptr<GVariant> answered = control(h, "ReleaseHeld");
        return answered ? g_variant_get_uint32(
                              g::Ptr<GVariant>(g_variant_get_child_value(answered.get(), 0)).get())
                        : 0;
    }
};

// Ten RulesChanged while the registration's fetch is held: one more fetch is kept, the
// other nine are folded into it, and the provider is asked exactly twice in all.
TEST_F(OneSource, RefreshesWhileAFetchRunsFoldIntoOne) {
    start_holding();
    control(h, "EmitRulesChanged", g_variant_new("(iu)", 0, 10u));
    ASSERT_TRUE(spin_until([] { return rules::fetch_counts().folded == 9; }))
        << rules::fetch_counts().folded;
    rules::FetchCounts c = rules::fetch_counts();
    EXPECT_EQ(c.running, 1u);
    EXPECT_EQ(c.waiting, 1u);
    EXPECT_EQ(c.started, 1u);

    EXPECT_EQ(release(), 1u); // the registration's fetch: the kept one starts
    ASSERT_TRUE(spin_until([&] { return get_rules_calls(h) == 2; }));
    c = rules::fetch_counts();
    EXPECT_EQ(c.running, 1u);
    EXPECT_EQ(c.waiting, 0u);
    EXPECT_EQ(c.started, 2u);

    EXPECT_EQ(release(), 1u);
    EXPECT_TRUE(wait_cache(seeded("h", 1, true, false)));
    EXPECT_EQ(get_rules_calls(h), 2u);
    EXPECT_EQ(rules::fetch_counts().most_running, 1u);
    EXPECT_EQ(logged_unordered(), LogSet{}) << LogCapture::dump();
}

// While a refresh is held, the channel keeps the rules it had: the host daemon never sees
// the channel empty between the signal and the answer, which then replaces them at once.
TEST_F(OneSource, AHeldRefreshKeepsTheChannelUntilItsAnswerReplacesIt) {
    start_holding();
    EXPECT_EQ(release(), 1u);
    const Cache before = seeded("h", 1, true, false);
    ASSERT_TRUE(wait_cache(before));
    const std::string gate = "<tt:Rule Name=\"h Gate\" Type=\"h:LineDetector\"><tt:Parameters>"
                             "<tt:SimpleItem Name=\"Direction\" Value=\"Left\"/></tt:Parameters>"
                             "</tt:Rule>";
    control(h, "SetRules", g_variant_new("(is)", 0, gate.c_str()));
    control(h, "EmitRulesChanged", g_variant_new("(iu)", 0, 1u));
    ASSERT_TRUE(spin_until([&] { return get_rules_calls(h) == 2; }));
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(release(), 1u);
    EXPECT_TRUE(wait_cache(
        {{"h Gate_0",
          {0, "h Gate", "h:LineDetector", "<tt:SimpleItem Name=\"Direction\" Value=\"Left\"/>"}}}));
}

class TwoSources : public OneSource {
    int sources() const override { return 2; }
};

// The host daemon asks for a channel's rules twice while a fetch of it is held, the
// camera turning in between: the second request is folded into the first, which then
// sends the second's geometry. A RulesChanged folded in after that makes the fetch ask
// for the geometry as it starts, which is newer still.
TEST_F(TwoSources, AFoldedRequestSendsTheNewestGeometry) {
    start_provider("h", {"--seed", "--types", "line", "--delay", "GetRules=4294967295"});
    ASSERT_TRUE(spin_until([&] { return get_rules_calls(h) == 2; }));
    // Source 1 follows the rotation service (its channel object is 2), now at 90.
    auto host_asks = [] {
        CacheLock lock;
        RuleProvider *provider = get_rule_provider("h:LineDetector");
        ASSERT_NE(provider, nullptr);
        wsanalytics_dbus_get_rules(provider, 1);
    };
    host_asks();
    set_current_rotation(2, 270);
    host_asks();
    EXPECT_EQ(rules::fetch_counts().waiting, 1u);
    EXPECT_EQ(rules::fetch_counts().folded, 1u);

    EXPECT_EQ(release(), 2u);
    ASSERT_TRUE(spin_until([&] { return get_rules_calls(h) == 3; }));
    std::vector<ProviderCall> calls = provider_calls(h);
    EXPECT_EQ(calls.back().channel, 1);
    EXPECT_EQ(calls.back().rotation, 270);

    host_asks();
    set_current_rotation(2, 0);
    control(h, "EmitRulesChanged", g_variant_new("(iu)", 1, 1u));
    ASSERT_TRUE(spin_until([] { return rules::fetch_counts().folded == 2; }));
    EXPECT_EQ(release(), 1u);
    ASSERT_TRUE(spin_until([&] { return get_rules_calls(h) == 4; }));
    calls = provider_calls(h);
    EXPECT_EQ(calls.back().channel, 1);
    EXPECT_EQ(calls.back().rotation, 0);
    EXPECT_EQ(release(), 1u);
    EXPECT_TRUE(wait_cache(seeded("h", 2, true, false)));
    EXPECT_EQ(logged_unordered(), LogSet{}) << LogCapture::dump();
}

// A job that counts its runs.
class CountingJob : public rules::FetchJob {
  public:
    explicit CountingJob(std::atomic<int> &runs) : runs_(runs) {}
    void run() noexcept override { ++runs_; }

  private:
    std::atomic<int> &runs_;
};

// Calls left unanswered count against the queue's bound as well as their peer's: with 64
// of them outstanding, on eight peers, no other peer's job starts (not even one of the
// camera's own apps) until a peer that left some is forgiven, so GetRules never holds
// more than half of the replies the bus lets the library's connection wait for.
TEST(FetchQueue, CallsLeftUnansweredCountAgainstTheBound) {
    rules::set_group_user(":1.100", 0);
    for (int peer = 0; peer < 8; ++peer)
        for (size_t call = 0; call < rules::kMaxCallsPerGroup; ++call)
            rules::note_unanswered(":1." + std::to_string(peer));
    EXPECT_EQ(rules::fetch_counts().unanswered, rules::kMaxFetchesInFlight);
    std::atomic<int> runs{0};
    rules::submit_fetch("k", ":1.100", "GetRules", std::make_unique<CountingJob>(runs),
                        [](rules::FetchJob &) {});
    rules::FetchCounts counts = rules::fetch_counts();
    EXPECT_EQ(counts.running, 0u);
    EXPECT_EQ(counts.waiting, 1u);

    rules::forgive_group(":1.3");
    EXPECT_EQ(rules::fetch_counts().unanswered, rules::kMaxFetchesInFlight - 8);
    EXPECT_TRUE(rules::wait_fetches_idle(g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(rules::fetch_counts().started, 1u);
}

// A job that notes its start and ends only when the test lets it.
class GatedJob : public rules::FetchJob {
  public:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> started; // in the order the jobs started
        std::size_t let_go = 0;           // how many may end
    };
    GatedJob(Gate &gate, std::string name) : gate_(gate), name_(std::move(name)) {}
    void run() noexcept override {
        std::unique_lock<std::mutex> lock(gate_.mutex);
        gate_.started.push_back(name_);
        const std::size_t mine = gate_.started.size();
        gate_.changed.notify_all();
        gate_.changed.wait(lock, [&] { return gate_.let_go >= mine; });
    }

  private:
    Gate &gate_;
    std::string name_;
};

// With one slot free, the jobs start one user after the other, and within a user one
// group (connection) after the other, not in the order they were asked: user 1000's four
// jobs on two connections never keep user 1001's behind them.
TEST(FetchQueue, SlotsGoRoundTheUsersThenTheirConnections) {
    rules::set_group_user(":9.0", 0);
    for (size_t call = 0; call + 1 < rules::kMaxFetchesInFlight; ++call)
        rules::note_unanswered(":9.0");
    rules::set_group_user(":1.1", 1000);
    rules::set_group_user(":1.2", 1000);
    rules::set_group_user(":1.3", 1001);
    GatedJob::Gate gate;
    const std::pair<const char *, const char *> asked[] = {
        {":1.1", "a"}, {":1.1", "b"}, {":1.1", "c"}, {":1.2", "d"}, {":1.3", "e"}, {":1.3", "f"},
    };
    for (const auto &[group, name] : asked)
        rules::submit_fetch(name, group, "GetRules", std::make_unique<GatedJob>(gate, name),
                            [](rules::FetchJob &) {});
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        for (std::size_t n = 1; n <= std::size(asked); ++n) {
            if (!gate.changed.wait_for(lock, std::chrono::seconds(10),
                                       [&] { return gate.started.size() >= n; })) {
                ADD_FAILURE() << "job " << n << " did not start";
                break;
            }
            ++gate.let_go; // the one running ends; the next may start
            gate.changed.notify_all();
        }
        gate.let_go = std::size(asked); // none is left waiting, whatever happened
        gate.changed.notify_all();
    }
    EXPECT_EQ(gate.started, (std::vector<std::string>{"a", "b", "e", "d", "f", "c"}));
    EXPECT_TRUE(rules::wait_fetches_idle(g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND));
    rules::forgive_group(":9.0");
}

// A user whose jobs cannot start keeps at most 256 of them waiting, and all users but
// root together 768, beyond which a further user below its fair part of them (768 / 4
// users) still keeps jobs waiting: a job beyond is refused (the first refusal of each
// marked to be logged), while the camera's own apps' jobs are taken and run at once.
TEST(FetchQueue, WaitingJobsAreBoundedByUserAndForAllOtherUsers) {
    std::atomic<int> runs{0};
    auto submit = [&runs](const std::string &key, const std::string &group) {
        return rules::submit_fetch(key, group, "GetRules", std::make_unique<CountingJob>(runs),
                                   [](rules::FetchJob &) {});
    };
    const char *const groups[] = {":2.1", ":2.2", ":2.3", ":2.4"};
    // Three users hold all the slots that all other users may have, and the fourth its
    // fair part beyond them (48 / 4), so that no job of theirs starts.
    constexpr std::size_t kFairCalls = rules::kMaxCallsOfOtherUsers / 4;
    for (guint32 u = 0; u < 4; ++u) {
        rules::set_group_user(groups[u], 1001 + u);
        for (size_t call = 0; call < (u < 3 ? rules::kMaxCallsPerUser : kFairCalls); ++call)
            rules::note_unanswered(groups[u]);
    }
    for (guint32 u = 0; u < 3; ++u) {
        for (size_t job = 0; job < rules::kMaxWaitingPerUser; ++job)
            ASSERT_FALSE(submit(groups[u] + std::to_string(job), groups[u]));
        EXPECT_EQ(rules::user_fetch_counts(1001 + u).waiting, rules::kMaxWaitingPerUser);
        for (bool first : {true, false}) {
            const auto refused = submit(groups[u] + std::string("+"), groups[u]);
            ASSERT_TRUE(refused);
            EXPECT_STREQ(refused->why, "the peer's user has 256 fetches waiting already");
            EXPECT_EQ(refused->first, first);
        }
    }
    EXPECT_EQ(rules::other_users_fetch_counts().waiting, rules::kMaxWaitingOfOtherUsers);
    constexpr std::size_t kFairWaiting = rules::kMaxWaitingOfOtherUsers / 4;
    for (size_t job = 0; job < kFairWaiting; ++job)
        ASSERT_FALSE(submit(":2.4-" + std::to_string(job), ":2.4"));
    for (bool first : {true, false}) {
        const auto refused = submit(":2.4+", ":2.4");
        ASSERT_TRUE(refused);
        EXPECT_STREQ(refused->why, "the camera's other users have 768 fetches waiting already");
        EXPECT_EQ(refused->first, first);
    }
    EXPECT_EQ(rules::other_users_fetch_counts().waiting,
              rules::kMaxWaitingOfOtherUsers + kFairWaiting);
    // Jobs of the same key are still folded into the waiting one.
    EXPECT_FALSE(submit(":2.10", ":2.1"));
    const std::size_t folded = rules::fetch_counts().folded;
    EXPECT_EQ(folded, 1u);

    rules::set_group_user(":9.0", 0);
    EXPECT_FALSE(submit("root", ":9.0"));
    EXPECT_EQ(rules::fetch_counts().started, 1u);

    for (const char *group : groups)
        rules::forgive_group(group);
    EXPECT_TRUE(rules::wait_fetches_idle(g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND));
    EXPECT_EQ(runs, int(rules::kMaxWaitingOfOtherUsers + kFairWaiting) + 1);
    EXPECT_EQ(rules::other_users_fetch_counts().waiting, 0u);
}

// While three users other than root have the 48 calls that all of them may have running
// or left unanswered, a further user below its fair part of them (48 / 4 users) still
// starts its job at once; once all users but root hold 56, the camera's own app starts
// its job, and the others wait until the pool has room again.
TEST(FetchQueue, AFurtherUserGetsItsFairPartOfTheOtherUsersSlots) {
    for (guint32 u = 0; u < 3; ++u) {
        const std::string group = ":3." + std::to_string(u);
        rules::set_group_user(group, 1001 + u);
        for (size_t call = 0; call < rules::kMaxCallsPerUser; ++call)
            rules::note_unanswered(group);
    }
    EXPECT_EQ(rules::other_users_fetch_counts().unanswered, rules::kMaxCallsOfOtherUsers);
    for (const char *group : {":3.3", ":3.5", ":3.6"})
        rules::set_group_user(group, 1004);
    rules::set_group_user(":3.4", 1005);
    rules::set_group_user(":9.0", 0);
    std::atomic<int> runs{0};
    auto submit = [&runs](const std::string &key, const char *group) {
        return rules::submit_fetch(key, group, "GetRules", std::make_unique<CountingJob>(runs),
                                   [](rules::FetchJob &) {});
    };
    EXPECT_FALSE(submit("first", ":3.3"));
    EXPECT_EQ(rules::fetch_counts().started, 1u);

    // The fourth user's calls on two connections of its own, each within its bound, up
    // to what all users but root may ever have.
    for (size_t call = 0; call < rules::kCallsCeilingOfOtherUsers - rules::kMaxCallsOfOtherUsers;
         ++call)
        rules::note_unanswered(call % 2 ? ":3.5" : ":3.6");
    for (const char *group : {":3.3", ":3.4", ":9.0"})
        EXPECT_FALSE(submit(group, group));
    EXPECT_EQ(rules::fetch_counts().started, 2u);
    EXPECT_EQ(rules::user_fetch_counts(1004).waiting, 1u);
    EXPECT_EQ(rules::user_fetch_counts(1005).waiting, 1u);

    rules::forgive_group(":3.1");
    EXPECT_TRUE(rules::wait_fetches_idle(g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND));
    EXPECT_EQ(runs, 4);
}

} // namespace
} // namespace wsa::test
