// SPDX-License-Identifier: GPL-2.0-or-later
// The fetch queue's folding, proven with a provider that holds every GetRules call until
// told to answer: nothing in these tests depends on how fast anything runs.
#include "reliability_fixture.h"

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

} // namespace
} // namespace wsa::test
