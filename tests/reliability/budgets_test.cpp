// SPDX-License-Identifier: GPL-2.0-or-later
// What the apps of other Unix users (each run through setpriv, with the bus policy such an
// app ships) make the library keep and do is bounded by user: the rules their answers
// bring into the cache, how often their RulesChanged refresh a channel, and how many
// lines their answers write. Users that fill what all of them share leave a further
// user its part, so that its provider is followed in full.
#include "flooder_run.h"
#include "log_capture.h"
#include "other_user.h"
#include "reliability_fixture.h"
#include "rules/answer_lines.h"
#include "rules/get_rules_queue.h"
#include "rules/refresh_pace.h"
#include "rules/rule_budget.h"
#include "rules/rule_list.h"
#include "service/provider_peers.h"
#include "service/table_work.h"

namespace wsa::test {
namespace {

// Users that every Debian system has: three that flood, a fourth, and the user of a
// reference provider of its own ("games").
const char *const kFlooders[] = {"nobody", "daemon", "bin", "sys"};
constexpr const char *kProviderUser = "games";

std::size_t cached_with_prefix(const std::string &prefix) {
    std::size_t n = 0;
    for (const auto &[key, rule] : snapshot())
        n += rule.type.rfind(prefix, 0) == 0;
    return n;
}

// The refusal of an answer, on either channel.
int refusals(const std::string &why) {
    return LogCapture::count(kUser, "Rule list for channel 0 refused: " + why) +
           LogCapture::count(kUser, "Rule list for channel 1 refused: " + why);
}

class Budgets : public Camera {
  protected:
    std::string bus_config() override {
        std::string policies;
        for (const char *user : kFlooders)
            policies += std::string("  <policy user=\"") + user +
                        "\">\n"
                        "    <allow send_destination=\"com.vorn.Onvif.Analytics1\"\n"
                        "           send_interface=\"com.vorn.Onvif.Analytics1\" "
                        "send_member=\"RegisterRule\"/>\n"
                        "  </policy>\n";
        std::string provider = nobody_provider_policy();
        provider.replace(provider.find("nobody"), strlen("nobody"), kProviderUser);
        return config_.write(Camera::bus_config(),
                             policies + provider +
                                 "  <policy user=\"root\">\n"
                                 "    <allow send_interface=\"com.vorn.Flood1.Rules\"/>\n"
                                 "  </policy>\n");
    }

    void SetUp() override {
        Camera::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const char *name : kFlooders) {
            users_.emplace_back(name);
            if (const std::string why = users_.back().unavailable(sim_program("wsa-sim-flooder"));
                !why.empty())
                GTEST_SKIP() << why;
        }
        if (const std::string why = provider_user_.unavailable(sim_program("wsa-sim-provider"));
            !why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(config_.written()) << "the bus runs without the apps' policies";
    }

    void TearDown() override {
        flooders_.clear(); // stopped before the bus goes
        if (provider_) {
            g_subprocess_force_exit(provider_.get());
            g_subprocess_wait(provider_.get(), nullptr, nullptr);
            provider_.reset();
        }
        Camera::TearDown();
    }

    // Starts a flooder as user `u` with types named flood<u>:Tc_t, and waits until it has
    // made every registration and sent every signal; it stays until leave_flooders().
    Flood flood_as(std::size_t u, std::vector<std::string> args) {
        args.insert(args.end(), {"--name-prefix", "flood" + std::to_string(u)});
        flooders_.emplace_back();
        EXPECT_EQ(flooders_.back().start(users_[u], sim_program("wsa-sim-flooder"), args), "");
        return flooders_.back().flood();
    }

    void leave_flooders() {
        for (auto &flooder : flooders_)
            EXPECT_TRUE(flooder.leave());
        flooders_.clear();
    }

    // The reference provider "good" (good:LineDetector and good:FieldDetector, seeded) run
    // as games, once it has registered.
    void start_good_provider() {
        const std::string name = provider_name("good");
        g::Error error;
        provider_ = provider_user_.start(sim_program("wsa-sim-provider"),
                                         {"--bus-name", name, "--name-prefix", "good", "--seed"},
                                         G_SUBPROCESS_FLAGS_NONE, error);
        ASSERT_TRUE(provider_) << error.message();
        ASSERT_TRUE(wait_for_owner(name.c_str()));
        ASSERT_TRUE(spin_until([] { return registrations().count("good:FieldDetector") == 1; }));
    }

    // The good provider is cached in full, its change is followed, and its leaving too.
    // Its user's budget tells first, cheaply, when the count is there: a full cache is
    // large to copy.
    void expect_good_provider_followed() {
        start_good_provider();
        const guint32 uid = provider_user_.uid();
        const Cache seeded_rules = seeded("good", 2);
        EXPECT_TRUE(spin_until(
            [&] { return rules::cached_of_user(uid).rules == seeded_rules.size(); }, 5000));
        EXPECT_TRUE(wait_cache_of("good", seeded_rules, 5000));
        const Cache after = change_to_gate("good");
        EXPECT_TRUE(
            spin_until([&] { return rules::cached_of_user(uid).rules == after.size(); }, 5000));
        EXPECT_TRUE(wait_cache_of("good", after, 5000));
        control(provider_name("good"), "Leave");
        EXPECT_TRUE(spin_until([] { return registrations().count("good:LineDetector") == 0; }));
        EXPECT_TRUE(wait_cache_of("good", {}));
    }

    bool settled() {
        return spin_until(
            [] {
                return service::table_work_counts().waiting == 0 &&
                       rules::fetch_counts().running == 0 && rules::fetch_counts().waiting == 0;
            },
            30000);
    }

    std::vector<OtherUser> users_; // kFlooders
    OtherUser provider_user_{kProviderUser};
    PolicyConfig config_;
    std::vector<FlooderRun> flooders_;
    g::Ptr<GSubprocess> provider_;
};

// An app's answers, each within the size cap, bring into the cache no more than its
// user's budget, in rules or in bytes: the answer that would pass it is refused whole,
// logged once, and the rest of that user's answers too. What the budget counts is what
// the cache holds, and it goes when the app does.
TEST_F(Budgets, CachedRulesOfOneUserStopAtItsBudget) {
    struct Case {
        const char *what;
        int rules, rule_bytes;
        int stored; // of the four answers (two types on two channels)
        const char *why;
    } cases[] = {
        {"rules", 1000, 200, 2, "the peer's user would hold more than 2048 cached rules"},
        {"bytes", 400, 4000, 1,
         "the peer's user would hold more than 2097152 bytes of cached rules"},
    };
    const guint32 uid = users_[0].uid();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture::clear();
        const Flood f = flood_as(0, {"1", "2", "--answer-rules", std::to_string(c.rules),
                                     "--rule-bytes", std::to_string(c.rule_bytes)});
        ASSERT_EQ(f.registered, 2);
        ASSERT_TRUE(settled());
        const std::size_t cached = cached_with_prefix("flood0:");
        EXPECT_EQ(cached, std::size_t(c.stored * c.rules));
        const rules::CachedRules budget = rules::cached_of_user(uid);
        EXPECT_EQ(budget.rules, cached);
        EXPECT_LE(budget.bytes, rules::kMaxCachedRuleBytesPerUser);
        EXPECT_EQ(refusals(c.why), 1) << LogCapture::dump();

        leave_flooders();
        EXPECT_TRUE(spin_until([] { return cached_with_prefix("flood0:") == 0; }, 10000));
        EXPECT_TRUE(spin_until([&] { return rules::cached_of_user(uid).rules == 0; }));
        EXPECT_EQ(rules::cached_of_user(uid).bytes, 0u);
    }
}

// Three users fill what all users but root may keep cached (three budgets); a fourth
// still caches its fair part of that (a quarter), one line tells of what it was refused
// beyond, and a fifth user's provider is cached and followed in full.
TEST_F(Budgets, AFurtherUserCachesItsPartWhileOthersFillThePool) {
    LogCapture::clear();
    for (std::size_t u = 0; u < 3; ++u)
        ASSERT_EQ(flood_as(u, {"1", "2", "--answer-rules", "1024"}).registered, 2);
    ASSERT_TRUE(settled());
    EXPECT_EQ(rules::cached_of_other_users().rules, rules::kMaxCachedRulesOfOtherUsers);
    EXPECT_EQ(refusals("the peer's user would hold more than 2048 cached rules"), 3);

    ASSERT_EQ(flood_as(3, {"1", "2", "--answer-rules", "1000"}).registered, 2);
    ASSERT_TRUE(settled());
    EXPECT_EQ(cached_with_prefix("flood3:"), 1000u);
    EXPECT_EQ(refusals("the camera's other users would hold more than 6144 cached rules"), 1)
        << LogCapture::dump();

    expect_good_provider_followed();
    leave_flooders();
    EXPECT_TRUE(spin_until([] { return rules::cached_of_other_users().rules == 0; }, 10000));
}

// Three users with 32 connections each, whose GetRules calls are never answered, fill
// the pool of connections all users but root share and its 48 GetRules calls; a further
// user's provider is registered, cached and followed in full all the same.
TEST_F(Budgets, AFurtherUsersProviderIsFollowedWhileOthersFillThePools) {
    for (std::size_t u = 0; u < 3; ++u)
        ASSERT_EQ(flood_as(u, {"32", "1", "--one-path"}).registered, 32);
    ASSERT_TRUE(spin_until(
        [] { return rules::other_users_fetch_counts().running == rules::kMaxCallsOfOtherUsers; }));
    EXPECT_EQ(service::share_of_other_users().peers, service::kMaxPeersOfOtherUsers);

    expect_good_provider_followed();
    // The flooders never got more meanwhile.
    for (std::size_t u = 0; u < 3; ++u)
        EXPECT_EQ(rules::user_fetch_counts(users_[u].uid()).running, rules::kMaxCallsPerUser);
    leave_flooders();
}

// A storm of RulesChanged from the 16 objects of an app (100 rounds over both channels)
// is folded into one pending refresh per channel and paced: its user's refreshes never
// pass the burst and the rate, whatever the storm; the cache ends with the app's rules,
// and another user's provider registered meanwhile is cached and followed at once.
TEST_F(Budgets, AStormOfRulesChangedIsFoldedAndPaced) {
    const guint32 uid = users_[0].uid();
    const std::size_t handled = service::rules_changed_handled();
    const std::size_t folded = rules::fetch_counts().folded;
    const gint64 began = g_get_monotonic_time();
    const Flood f =
        flood_as(0, {"1", "16", "--answer-rules", "10", "--signals", "2", "--rounds", "100"});
    ASSERT_EQ(f.registered, 16);
    ASSERT_EQ(f.signalled, 16 * 2 * 100);
    expect_good_provider_followed();
    ASSERT_TRUE(spin_until(
        [&] { return service::rules_changed_handled() >= handled + std::size_t(f.signalled); },
        30000));
    ASSERT_TRUE(settled());
    const double seconds = double(g_get_monotonic_time() - began) / G_USEC_PER_SEC;
    const rules::RefreshCounts refreshes = rules::refresh_counts(uid);
    EXPECT_LE(double(refreshes.refreshes),
              double(rules::kRefreshBurst) + double(rules::kRefreshesPerSecond) * seconds + 1);
    EXPECT_GT(refreshes.paced, 0u);
    EXPECT_GE(rules::fetch_counts().folded - folded,
              std::size_t(f.signalled) - refreshes.refreshes);
    EXPECT_EQ(cached_with_prefix("flood0:"), 16u * 2 * 10);
    leave_flooders();
}

// Malformed answers from the 16 objects of an app, refreshed 20 times over: the first
// answers' lines are logged with their own texts, and the user's lines never pass the
// burst and the pace, whatever the number of answers; the rest are counted.
TEST_F(Budgets, LinesAboutAnAppsAnswersArePacedByItsUser) {
    LogCapture::clear();
    const gint64 began = g_get_monotonic_time();
    const std::size_t handled = service::rules_changed_handled();
    const Flood f = flood_as(
        0, {"1", "16", "--answer-rules", "12", "--malformed", "--signals", "2", "--rounds", "20"});
    ASSERT_EQ(f.registered, 16);
    ASSERT_TRUE(spin_until(
        [&] { return service::rules_changed_handled() >= handled + std::size_t(f.signalled); },
        30000));
    ASSERT_TRUE(settled());
    const double seconds = double(g_get_monotonic_time() - began) / G_USEC_PER_SEC;
    const int malformed = LogCapture::count(kUser, "Unable to parse rule, malformed xml");
    const int skipped = LogCapture::count(kUser, "Rule list for channel 0: 2 more rules skipped") +
                        LogCapture::count(kUser, "Rule list for channel 1: 2 more rules skipped");
    // The first answer's ten lines and its summary, as they stand.
    EXPECT_GE(malformed, int(rules::kRuleLinesPerList));
    EXPECT_GE(skipped, 1);
    int summaries = 0;
    for (const auto &[level, text] : logged())
        summaries += text.rfind("Lines about rule lists of user ", 0) == 0;
    EXPECT_LE(double(malformed + skipped),
              rules::kAnswerLineBurst + rules::kAnswerLinesPerMinute * seconds / 60 + 1);
    EXPECT_LE(summaries, malformed + skipped);
    EXPECT_GT(rules::answer_lines_left_out(users_[0].uid()), 0u);
    leave_flooders();
}

// A user's refreshes: a burst, then one per turn, each asked at the time given.
TEST(RefreshPace, ABurstThenOnePerTurn) {
    constexpr gint64 kTurn = G_USEC_PER_SEC / rules::kRefreshesPerSecond;
    rules::RefreshPace pace;
    const gint64 t0 = 1000 * G_USEC_PER_SEC;
    for (gint64 i = 0; i < rules::kRefreshBurst; ++i)
        EXPECT_EQ(rules::next_refresh_turn(pace, t0), t0) << i;
    struct Case {
        gint64 asked, turn;
    } cases[] = {
        {t0, t0 + kTurn},                     // the burst is spent
        {t0, t0 + 2 * kTurn},                 // one more turn each
        {t0 + 10 * kTurn, t0 + 10 * kTurn},   // asked after its turn: at once
        {t0 + 100 * kTurn, t0 + 100 * kTurn}, // and the burst grows back
    };
    for (const auto &c : cases)
        EXPECT_EQ(rules::next_refresh_turn(pace, c.asked), c.turn) << c.asked - t0;
    for (gint64 i = 1; i < rules::kRefreshBurst; ++i)
        EXPECT_EQ(rules::next_refresh_turn(pace, t0 + 100 * kTurn), t0 + 100 * kTurn) << i;
    EXPECT_EQ(rules::next_refresh_turn(pace, t0 + 100 * kTurn), t0 + 101 * kTurn);
}

} // namespace
} // namespace wsa::test
