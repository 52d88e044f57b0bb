// SPDX-License-Identifier: GPL-2.0-or-later
// A provider that takes calls and does not answer in time: its GetRules calls end with the
// connection's time-out (25 s) and are asked once more, while the host daemon's main loop
// keeps running and other providers are served meanwhile; the answers to the second calls
// are stored. Once, for the whole suite: it takes the time-out.
#include "loop_gap.h"
#include "reliability_fixture.h"

#include <algorithm>
#include <iostream>

namespace wsa::test {
namespace {

using host::LoopGap;
using Hang = Camera;

TEST_F(Hang, CallsThatTimeOutAreAskedAgainWhileTheLoopRuns) {
    const std::string hung = provider_name("hung");
    start_provider("hung", {"--seed", "--types", "line", "--delay", "GetRules=4294967295"});
    ASSERT_TRUE(spin_until([&] { return get_rules_calls(hung) == 2; }));
    const std::string unique = owner_of(hung.c_str());
    const gint64 calls_sent = g_get_monotonic_time();
    LogCapture::clear();

    // A 100 ms tick in the main loop; the longest gap between two ticks is how long the
    // loop was kept from running.
    LoopGap ticks(100);

    // Meanwhile another provider registers and is served in full.
    start_provider("b");
    EXPECT_TRUE(wait_cache_of("b", seeded("b", 2), 10000));
    EXPECT_TRUE(spin_until([] { return fetches_running() == 2; })); // the hung calls

    // Both calls time out and are asked again; the bus still holds the first two.
    ASSERT_TRUE(spin_until([&] { return get_rules_calls(hung) == 4; }, 40000))
        << LogCapture::dump();
    const gint64 waited_ms = (g_get_monotonic_time() - calls_sent) / 1000;
    EXPECT_EQ(rules::unanswered_calls(unique), 2u);
    control(hung, "ReleaseHeld"); // all four answered; the late two find nobody waiting
    Cache both = seeded("b", 2);
    both.merge(seeded("hung", 2, true, false));
    EXPECT_TRUE(wait_cache(both)) << LogCapture::dump();
    std::cout << "calls asked again after " << waited_ms
              << " ms; longest gap of the 100 ms tick: " << ticks.longest() / 1000 << " ms\n";
    RecordProperty("timeout_ms", int(waited_ms));
    RecordProperty("longest_tick_gap_ms", int(ticks.longest() / 1000));
    EXPECT_GE(waited_ms, 24000);
    EXPECT_LT(ticks.longest(), 2500 * 1000) << "the main loop stalled";
    EXPECT_EQ(logged_unordered(), LogSet{}) << LogCapture::dump();

    // Once it leaves, its unanswered calls no longer count.
    control(hung, "Leave");
    // The departure's table work removes the types first and forgives the calls after.
    EXPECT_TRUE(spin_until([&] { return registrations().count("hung:LineDetector") == 0; }));
    EXPECT_TRUE(spin_until([&] { return rules::unanswered_calls(unique) == 0; }))
        << rules::unanswered_calls(unique) << " calls still count";
}

} // namespace
} // namespace wsa::test
