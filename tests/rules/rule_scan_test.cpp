// SPDX-License-Identifier: GPL-2.0-or-later
// The rule list parser's literal searches read each byte of the text a bounded number of
// times, whatever the list looks like: counted, not timed.
#include "log_capture.h"
#include "rule_list_gen.h"
#include "rules/rule_list.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace wsa::test {
namespace {

rules::StoreRecords keep(std::vector<rules::ParsedRule> &into) {
    return [&into](std::vector<rules::ParsedRule> &records, rules::RuleLines &) {
        into = std::move(records);
    };
}

class RuleScan : public ::testing::Test {
  protected:
    void SetUp() override { LogCapture::install(); }

    // Parses `text` and checks that the searches stayed within `factor` times its length.
    static size_t parse(const std::string &text, size_t expected_rules, double factor = 2.0) {
        std::vector<rules::ParsedRule> parsed;
        rules::ScanStats stats;
        EXPECT_TRUE(rules::parse_rule_list(0, text.c_str(), keep(parsed), &stats));
        EXPECT_EQ(parsed.size(), expected_rules);
        EXPECT_EQ(stats.text_length, text.size());
        EXPECT_LE(stats.start_tag_bytes, factor * text.size());
        EXPECT_LE(stats.other_bytes, factor * text.size());
        return stats.start_tag_bytes + stats.other_bytes;
    }
};

TEST_F(RuleScan, SearchesAreLinearInTheListsSize) {
    const size_t small = parse(generated_rule_list(500), 500);
    const size_t large = parse(generated_rule_list(5000), 5000);
    // Ten times the rules, ten times the bytes read (searching each rule's tag from the
    // start of the text would read about a hundred times as many).
    EXPECT_LE(large, 11 * small);
    EXPECT_TRUE(logged().empty());
}

TEST_F(RuleScan, RulesNotFoundDoNotSearchTheRestOfTheText) {
    // Every start tag has Type first: no literal match anywhere, every rule skipped.
    std::string text = rule_list_head();
    for (size_t i = 0; i < 5000; ++i)
        text += "<tt:Rule Type=\"tt:LineDetector\" Name=\"Line " + std::to_string(i) +
                "\"><tt:Parameters><tt:SimpleItem Name=\"Armed\" Value=\"true\"/>"
                "</tt:Parameters></tt:Rule>";
    parse(text + rule_list_tail(), 0);
    // The first ten skipped rules each have their line, the others one line together.
    std::vector<std::string> lines(10, "Unable to parse rule, malformed xml");
    lines.push_back("Rule list for channel 0: 4990 more rules skipped");
    EXPECT_EQ(logged(), users(lines));
}

TEST_F(RuleScan, RulesWithoutEndTagsDoNotSearchTheRestOfTheText) {
    std::string text = rule_list_head();
    for (size_t i = 0; i < 5000; ++i)
        text += "<tt:Rule Name=\"Line " + std::to_string(i) + "\" Type=\"tt:LineDetector\"/>";
    parse(text + rule_list_tail(), 0);
    std::vector<std::string> lines(10, "Enable to parse rule, malformed xml");
    lines.push_back("Rule list for channel 0: 4990 more rules skipped");
    EXPECT_EQ(logged(), users(lines));
}

TEST_F(RuleScan, OneNameRepeatedThousandsOfTimesStaysLinear) {
    // Every rule has the same Name and Type: each is matched to its own start tag.
    std::vector<rules::ParsedRule> parsed;
    rules::ScanStats stats;
    const std::string text = generated_rule_list(5000, "Gate");
    ASSERT_TRUE(rules::parse_rule_list(0, text.c_str(), keep(parsed), &stats));
    ASSERT_EQ(parsed.size(), 5000u);
    EXPECT_LE(stats.start_tag_bytes, 2 * text.size());
    EXPECT_LE(stats.other_bytes, text.size());
    // Rule 4999's own Polyline: x -0.99, y 0.49.
    EXPECT_NE(std::string(parsed.back().config->parameters)
                  .find("<tt:Point x=\"-0.99\" y=\"0.25\"/><tt:Point x=\"0.75\" y=\"0.49\"/>"),
              std::string::npos);
}

} // namespace
} // namespace wsa::test
