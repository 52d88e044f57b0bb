// SPDX-License-Identifier: GPL-2.0-or-later
// An app that runs as a user of its own (nobody, through setpriv, with the bus policy
// such an app ships) and opens many connections gets one bounded share of the library:
// of its types, its connections, its match rules and its fetch slots. A provider of
// another user registered afterwards is followed in full, and its fetches start while
// the flooder's wait. However many users flood, the camera's own apps keep their part.
#include "flooder_run.h"
#include "log_capture.h"
#include "other_user.h"
#include "reliability_fixture.h"
#include "rules/get_rules_queue.h"
#include "service/provider_peers.h"

namespace wsa::test {
namespace {

constexpr const char *kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";

// Users that every Debian system has, flooding as apps of their own.
const char *const kFlooders[] = {"nobody", "daemon", "bin", "sys"};

class Shares : public Camera {
  protected:
    // What each flooder's own policy says: its user may register, and the service's user
    // (root) may call its rule interface.
    std::string bus_config() override {
        std::string policies;
        for (const char *user : kFlooders)
            policies += std::string("  <policy user=\"") + user +
                        "\">\n"
                        "    <allow send_destination=\"com.vorn.Onvif.Analytics1\"\n"
                        "           send_interface=\"com.vorn.Onvif.Analytics1\" "
                        "send_member=\"RegisterRule\"/>\n"
                        "  </policy>\n";
        return config_.write(Camera::bus_config(),
                             policies + "  <policy user=\"root\">\n"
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
        uid_ = users_.front().uid();
        ASSERT_TRUE(config_.written()) << "the bus runs without the flooders' policy";
    }

    void TearDown() override {
        flooders_.clear(); // stopped before the bus goes
        Camera::TearDown();
    }

    Flood flood(int connections, int types, bool one_path = false) {
        return flood_as(users_.front(), connections, types,
                        one_path ? std::vector<std::string>{"--one-path"}
                                 : std::vector<std::string>{});
    }

    // Starts a flooder as `user` and waits until it has made every registration; it
    // stays on the bus until leave_flooders().
    Flood flood_as(const OtherUser &user, int connections, int types,
                   const std::vector<std::string> &options) {
        std::vector<std::string> args{std::to_string(connections), std::to_string(types)};
        args.insert(args.end(), options.begin(), options.end());
        flooders_.emplace_back();
        const std::string failed =
            flooders_.back().start(user, sim_program("wsa-sim-flooder"), args);
        EXPECT_EQ(failed, "");
        return flooders_.back().flood();
    }

    // The flooders leave the bus.
    void leave_flooders() {
        for (auto &flooder : flooders_)
            EXPECT_TRUE(flooder.leave());
        flooders_.clear();
    }

    // Every rule type of the flooders.
    static std::size_t flood_types() {
        std::size_t n = 0;
        for (const auto &[name, service] : registrations())
            n += name.rfind("flood", 0) == 0;
        return n;
    }

    std::vector<OtherUser> users_; // kFlooders
    PolicyConfig config_;
    std::vector<FlooderRun> flooders_;
    guint32 uid_ = 0; // of the first flooder
};

// Each way of taking more than a user's share stops at the share, however the flooder
// spreads it over connections, with one refusal logged for the user.
TEST_F(Shares, ManyConnectionsOfOneUserGetOneShare) {
    struct Case {
        const char *what;
        int connections, types;
        bool one_path;
        std::size_t held_types, held_peers;
        const char *refusal;
    } cases[] = {
        // A path per type: a watch and 64 subscriptions, then a watch and 62.
        {"match rules", 8, 64, false, 64 + 62, 2,
         "Rule type refused: The peer's user holds 128 match rules already"},
        {"types", 8, 64, true, service::kMaxTypesPerUser, 2,
         "Rule type refused: The peer's user holds 128 rule types already"},
        {"connections", 40, 1, true, service::kMaxPeersPerUser, service::kMaxPeersPerUser,
         "Rule type refused: The peer's user holds 32 connections already"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture::clear();
        const Flood f = flood(c.connections, c.types, c.one_path);
        const int asked = c.connections * c.types;
        EXPECT_EQ(f.registered, int(c.held_types));
        EXPECT_EQ(f.refused, (std::map<std::string, int>{{kLimitsExceeded, asked - f.registered}}));
        ASSERT_TRUE(spin_until([] { return service::table_work_counts().waiting == 0; }));
        EXPECT_EQ(flood_types(), c.held_types);
        const service::UserShare share = service::share_of_user(uid_);
        EXPECT_EQ(share.types, c.held_types);
        EXPECT_EQ(share.peers, c.held_peers);
        EXPECT_LE(share.match_rules, service::kMaxMatchRulesPerUser);
        EXPECT_LE(share.text_bytes, service::kMaxTextBytesPerUser);
        EXPECT_EQ(LogCapture::count(kUser, c.refusal), 1) << LogCapture::dump();
        // The flooder's fetches never get more than the user's slots.
        EXPECT_LE(rules::user_fetch_counts(uid_).running, rules::kMaxCallsPerUser);

        leave_flooders();
        EXPECT_TRUE(spin_until([] { return flood_types() == 0; }, 10000));
        EXPECT_TRUE(spin_until([&] { return service::share_of_user(uid_).types == 0; }));
        EXPECT_EQ(service::share_of_user(uid_).match_rules, 0u);
    }
}

// While 32 connections of one user hold 64 fetches that are never answered, a provider
// of another user is fetched at once, its RulesChanged is followed and its leaving noticed.
TEST_F(Shares, AnotherUsersProviderIsFollowedInFull) {
    const Flood f = flood(int(service::kMaxPeersPerUser), 1, true);
    ASSERT_EQ(f.registered, int(service::kMaxPeersPerUser));
    // Two channels each: the flooder holds its slots and the rest of its fetches wait.
    ASSERT_TRUE(spin_until([&] {
        return rules::user_fetch_counts(uid_).running == rules::kMaxCallsPerUser;
    })) << rules::user_fetch_counts(uid_).running;
    ASSERT_GT(rules::user_fetch_counts(uid_).waiting, 0u);

    const std::string good = provider_name("good");
    start_provider("good");
    EXPECT_TRUE(wait_cache_of("good", seeded("good", 2), 5000));
    const Cache after = change_to_gate("good");
    EXPECT_TRUE(wait_cache_of("good", after, 5000));
    // All of that while the flooder's fetches still waited behind its own.
    const rules::UserFetchCounts flooder = rules::user_fetch_counts(uid_);
    EXPECT_EQ(flooder.running, rules::kMaxCallsPerUser);
    EXPECT_GT(flooder.waiting, 0u);

    control(good, "Leave");
    EXPECT_TRUE(spin_until([] { return registrations().count("good:LineDetector") == 0; }));
    EXPECT_TRUE(wait_cache_of("good", {}));
    leave_flooders();
    EXPECT_TRUE(spin_until([] { return registrations().empty(); }, 10000));
}

// Three users that flood fill the pool of three users' shares of each bound that all
// users but root share; a fourth still gets its fair part of the pool (a quarter) beyond
// it, match rules only up to 448 of the bus's 512, and is then refused, with one line for
// all of them; a provider of the camera's own (root) registered afterwards is fetched,
// followed and let go in full.
TEST_F(Shares, OtherUsersTogetherLeaveTheCameraItsPart) {
    constexpr int kSome = -1; // some of its types, not all
    struct Case {
        const char *what;
        int connections, types;
        std::vector<std::string> options;
        int each;                 // registered by each of the first three users
        int fourth;               // registered by the fourth, its fair part
        const char *user_refusal; // logged once for each of the first three, or null
        const char *others_refusal;
    } cases[] = {
        // A path per type: a watch and 64 subscriptions, then a watch and 62.
        // The fourth's 96 match rules would pass the 448: one watch and 63 subscriptions.
        {"match rules",
         8,
         64,
         {},
         64 + 62,
         63,
         "Rule type refused: The peer's user holds 128 match rules already",
         "Rule type refused: The camera's other users hold 384 match rules already"},
        {"types",
         2,
         64,
         {"--one-path"},
         128,
         128 * 3 / 4,
         nullptr,
         "Rule type refused: The camera's other users hold 384 rule types already"},
        {"connections",
         32,
         1,
         {"--one-path"},
         32,
         32 * 3 / 4,
         nullptr,
         "Rule type refused: The camera's other users hold 96 connections already"},
        // A user's 64 descriptions of 60 000 bytes fit its 4 MiB; three users' fill most
        // of the 12 MiB of all.
        {"texts",
         1,
         64,
         {"--description-bytes", "60000"},
         64,
         kSome,
         nullptr,
         "Rule type refused: The camera's other users hold 12582912 bytes of rule texts "
         "already"},
        // Everything registered, and two fetches per connection never answered: the first
        // three users hold 48 of the 64 slots and the fourth its fair part of 12 as far as
        // the 56 all users but root may ever have.
        {"fetch slots", 16, 1, {"--one-path"}, 16, 16, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture::clear();
        const int asked = c.connections * c.types;
        for (std::size_t u = 0; u < users_.size(); ++u) {
            std::vector<std::string> options = c.options;
            options.insert(options.end(), {"--name-prefix", "flood" + std::to_string(u)});
            const Flood f = flood_as(users_[u], c.connections, c.types, options);
            const int expected = u < 3 ? c.each : c.fourth;
            if (expected == kSome) {
                EXPECT_GT(f.registered, 0);
                EXPECT_LT(f.registered, asked);
            } else {
                EXPECT_EQ(f.registered, expected) << users_[u].name();
            }
            std::map<std::string, int> refused;
            if (f.registered < asked)
                refused[kLimitsExceeded] = asked - f.registered;
            EXPECT_EQ(f.refused, refused) << users_[u].name();
        }
        ASSERT_TRUE(spin_until([] { return service::table_work_counts().waiting == 0; }));
        // The pools, and the fourth user's fair part of each beyond them.
        const service::UserShare others = service::share_of_other_users();
        EXPECT_LE(others.peers, service::kMaxPeersOfOtherUsers * 5 / 4);
        EXPECT_LE(others.types, service::kMaxTypesOfOtherUsers * 5 / 4);
        EXPECT_LE(others.match_rules, service::kMatchRulesCeilingOfOtherUsers);
        EXPECT_LE(others.text_bytes, service::kMaxTextBytesOfOtherUsers * 5 / 4);
        EXPECT_EQ(flood_types(), others.types);
        if (c.user_refusal) {
            EXPECT_EQ(LogCapture::count(kUser, c.user_refusal), 3) << LogCapture::dump();
        }
        if (c.others_refusal) {
            EXPECT_EQ(LogCapture::count(kUser, c.others_refusal), 1) << LogCapture::dump();
        }
        const rules::UserFetchCounts fetches = rules::other_users_fetch_counts();
        constexpr std::size_t kBeyond =
            rules::kCallsCeilingOfOtherUsers - rules::kMaxCallsOfOtherUsers;
        EXPECT_LE(fetches.running + fetches.unanswered, rules::kCallsCeilingOfOtherUsers);
        if (c.connections == 16) { // the fetch slots
            ASSERT_TRUE(spin_until([&] {
                return rules::user_fetch_counts(users_[3].uid()).running == kBeyond;
            })) << rules::user_fetch_counts(users_[3].uid()).running;
            EXPECT_EQ(rules::other_users_fetch_counts().running, rules::kCallsCeilingOfOtherUsers);
            EXPECT_GT(rules::user_fetch_counts(users_[3].uid()).waiting, 0u);
        }

        const std::string good = provider_name("good");
        start_provider("good");
        EXPECT_TRUE(wait_cache_of("good", seeded("good", 2), 5000));
        EXPECT_TRUE(wait_cache_of("good", change_to_gate("good"), 5000));
        control(good, "Leave");
        EXPECT_TRUE(spin_until([] { return registrations().count("good:LineDetector") == 0; }));
        EXPECT_TRUE(wait_cache_of("good", {}));

        leave_flooders();
        EXPECT_TRUE(spin_until([] { return registrations().empty(); }, 10000));
        EXPECT_TRUE(spin_until([] { return service::share_of_other_users().types == 0; }));
        EXPECT_EQ(service::share_of_other_users().match_rules, 0u);
    }
}

} // namespace
} // namespace wsa::test
