// SPDX-License-Identifier: GPL-2.0-or-later
// An app that runs as a user of its own (nobody, through setpriv, with the bus policy
// such an app ships) and opens many connections gets one bounded share of the library:
// of its types, its connections, its match rules and its fetch slots. A provider of
// another user registered afterwards is followed in full, and its fetches start while
// the flooder's wait.
#include "log_capture.h"
#include "other_user.h"
#include "reliability_fixture.h"
#include "rules/get_rules_queue.h"
#include "service/provider_peers.h"

#include <sstream>

namespace wsa::test {
namespace {

constexpr const char *kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";

// How the flooder's registrations were answered.
struct Flood {
    int registered = 0;
    std::map<std::string, int> refused; // error name -> how many
};

class Shares : public Camera {
  protected:
    // What the flooder's own policy says: its user may register, and the service's user
    // (root) may call its rule interface.
    std::string bus_config() override {
        return config_.write(Camera::bus_config(),
                             "  <policy user=\"nobody\">\n"
                             "    <allow send_destination=\"com.vorn.Onvif.Analytics1\"\n"
                             "           send_interface=\"com.vorn.Onvif.Analytics1\" "
                             "send_member=\"RegisterRule\"/>\n"
                             "  </policy>\n"
                             "  <policy user=\"root\">\n"
                             "    <allow send_interface=\"com.vorn.Flood1.Rules\"/>\n"
                             "  </policy>\n");
    }

    void SetUp() override {
        Camera::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (const std::string why = nobody_.unavailable(sim_program("wsa-sim-flooder"));
            !why.empty())
            GTEST_SKIP() << why;
        uid_ = nobody_.uid();
        ASSERT_TRUE(config_.written()) << "the bus runs without the flooder's policy";
    }

    void TearDown() override {
        if (flooder_) {
            g_subprocess_force_exit(flooder_.get());
            g_subprocess_wait(flooder_.get(), nullptr, nullptr);
            flooder_.reset();
        }
        Camera::TearDown();
    }

    // Starts the flooder as nobody and waits until it has made every registration; it
    // stays on the bus until leave_flooder().
    Flood flood(int connections, int types, bool one_path = false) {
        std::vector<std::string> args{std::to_string(connections), std::to_string(types)};
        if (one_path)
            args.push_back("--one-path");
        g::Error error;
        flooder_ = nobody_.start(sim_program("wsa-sim-flooder"), args,
                                 static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                               G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                                 error);
        Flood flood;
        if (!flooder_) {
            ADD_FAILURE() << "cannot start the flooder: " << error.message();
            return flood;
        }
        g::Ptr<GDataInputStream> out(
            g_data_input_stream_new(g_subprocess_get_stdout_pipe(flooder_.get())));
        for (;;) {
            struct Line {
                bool done = false;
                char *text = nullptr;
            } line;
            g_data_input_stream_read_line_async(
                out.get(), G_PRIORITY_DEFAULT, nullptr,
                [](GObject *source, GAsyncResult *result, gpointer data) {
                    auto *line = static_cast<Line *>(data);
                    line->text = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source),
                                                                      result, nullptr, nullptr);
                    line->done = true;
                },
                &line);
            EXPECT_TRUE(spin_until([&] { return line.done; }, 60000)) << "the flooder hangs";
            if (!line.done) {
                g_subprocess_force_exit(flooder_.get());
                spin_until([&] { return line.done; }, 5000);
            }
            g::Ptr<char> text(line.text);
            if (!text || g_str_equal(text.get(), "done"))
                return flood;
            std::istringstream words(text.get());
            std::string word, name;
            int count = 0;
            words >> word;
            if (word == "registered")
                words >> flood.registered;
            else if (word == "refused" && (words >> name >> count))
                flood.refused[name] = count;
        }
    }

    // The flooder leaves the bus.
    void leave_flooder() {
        g_output_stream_close(g_subprocess_get_stdin_pipe(flooder_.get()), nullptr, nullptr);
        EXPECT_TRUE(g_subprocess_wait(flooder_.get(), nullptr, nullptr));
        flooder_.reset();
    }

    // Every rule type of the flooder's.
    static std::size_t flood_types() {
        std::size_t n = 0;
        for (const auto &[name, service] : registrations())
            n += name.rfind("flood:", 0) == 0;
        return n;
    }

    OtherUser nobody_;
    PolicyConfig config_;
    g::Ptr<GSubprocess> flooder_;
    guint32 uid_ = 0;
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

        leave_flooder();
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
    leave_flooder();
    EXPECT_TRUE(spin_until([] { return registrations().empty(); }, 10000));
}

} // namespace
} // namespace wsa::test
