// SPDX-License-Identifier: GPL-2.0-or-later
// The parse that reads a list one child at a time gives what the whole-document parse
// gave, for the fixtures, for lists written to probe gSOAP's reading of a root element,
// and for thousands of variants of them: the same result, the same records in the same
// order, and the same lines (the first few of them, the rest counted).
#include "bus_fixture.h"
#include "log_capture.h"
#include "rule_list_gen.h"
#include "rules/rule_list.h"
#include "whole_document_parse.h"

#include <algorithm>
#include <dirent.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace wsa::test {
namespace {

std::string read_file(const std::string &path) {
    gchar *text = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &text, &length, nullptr))
        return {};
    std::string out(text, length);
    g_free(text);
    return out;
}

// Every rule list of tests/data: the fuzzers' seeds.
std::vector<std::string> seeds() {
    std::vector<std::string> out;
    const std::string dir = test_data("");
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0)
                out.push_back(read_file(dir + "/" + name));
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end()); // the same variants in every run
    return out;
}

// The corners of reading a root element and its children that the DOM parser decides.
const char *const kProbes[] = {
    "",
    " ",
    "text only",
    "<r/>",
    "<r></r>",
    "<r>text</r>",
    "<r>lead<tt:Rule Name=\"A\" Type=\"t\"/>mid<tt:Rule Name=\"B\" Type=\"t\"></tt:Rule>tail</r>",
    "<r><tt:Rule Name=\"A\" Type=\"t\"></tt:Rule></s>",
    "<r><tt:Rule Name=\"A\" Type=\"t\"></tt:Rule></r>trailing <junk",
    "<r><tt:Rule Name=\"A\" Type=\"t\"></tt:Rule></r><r2><tt:Rule Name=\"B\" Type=\"t\"/></r2>",
    "<r><tt:Rule Name=\"A\" Type=\"t\"></tt:Ruler></r>",
    "<r><tt:Rule Name=\"A\" Type=\"t\"><tt:Parameters>P</tt:Parameters></tt:Rule>",
    "<r><!-- <tt:Rule Name=\"C\" Type=\"t\"></tt:Rule> --><tt:Rule Name=\"A\" "
    "Type=\"t\"></tt:Rule></r>",
    "<r><![CDATA[<tt:Rule Name=\"C\" Type=\"t\"></tt:Rule>]]><tt:Rule Name=\"A\" "
    "Type=\"t\"></tt:Rule></r>",
    "<?xml version=\"1.0\"?><?pi data?><r a=\"1\" b='2'><?pi?><tt:Rule Name=\"A\" "
    "Type=\"t\"/></r>",
    "\xef\xbb\xbf<r><tt:Rule Name=\"A\" Type=\"t\"></tt:Rule></r>",
    "<r id=\"x\"><tt:Rule id=\"y\" Name=\"A\" Type=\"t\"></tt:Rule><tt:Rule href=\"#y\" "
    "Name=\"B\" Type=\"t\"></tt:Rule></r>",
    "<r xsi:nil=\"true\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><tt:Rule "
    "Name=\"A\" Type=\"t\"></tt:Rule></r>",
    "<r><tt:Rule Name=\"A\" Type=\"t\"><tt:Rule Name=\"N\" Type=\"t\"></tt:Rule></tt:Rule></r>",
    "<r><x:Rule Name=\"A\" Type=\"t\"></x:Rule><Rule Name=\"B\" Type=\"t\"></Rule></r>",
    "<tt:Rule Name=\"Root\" Type=\"t\"><tt:Rule Name=\"A\" Type=\"t\"></tt:Rule></tt:Rule>",
    "<r><tt:Rule Name=\"A\" Type=\"t\" Name=\"B\"></tt:Rule></r>",
    "<r>&amp;&lt;&#65;<tt:Rule Name=\"A&#65;\" Type=\"t\"></tt:Rule>&bogus;</r>",
    "<r><tt:Rule Name=\"A\" Type=\"t\"/></r >",
    "<r\n><tt:Rule Name=\"A\" Type=\"t\"/></r\n>",
    "<a:r><tt:Rule Name=\"A\" Type=\"t\"/></b:r>",
};

// Pieces that move a list across the lines the parse draws.
const char *const kPieces[] = {
    "<",
    ">",
    "/",
    "\"",
    "'",
    "=",
    "&",
    ";",
    " ",
    "\n",
    "!",
    "?",
    "-",
    ":",
    "]]>",
    "<!--",
    "-->",
    "<![CDATA[",
    "&#0;",
    "&#x45;",
    "/>",
    "text",
    "<tt:Rule Name=\"X\" Type=\"tt:LineDetector\">",
    "</tt:Rule>",
    "<tt:Parameters>",
    "</tt:Parameters>",
    "<tt:Rule Name=\"X\" Type=\"tt:LineDetector\"/>",
    "<other>",
    "</other>",
};

// Deterministic variants of the seeds: cut short, pieces inserted, bytes removed or
// replaced, pieces of one list spliced into another.
std::vector<std::string> variants(const std::vector<std::string> &bases, size_t per_base) {
    std::mt19937 random(23);
    auto below = [&random](size_t n) { return n ? size_t(random() % n) : 0; };
    std::vector<std::string> out;
    for (const auto &base : bases) {
        for (size_t step = std::max<size_t>(1, base.size() / 40), n = 0; n < base.size(); n += step)
            out.push_back(base.substr(0, n));
        for (size_t i = 0; i < per_base; ++i) {
            std::string v = base;
            const size_t edits = 1 + below(4);
            for (size_t e = 0; e < edits; ++e) {
                const size_t at = below(v.size() + 1);
                switch (below(4)) {
                case 0:
                    v.insert(at, kPieces[below(std::size(kPieces))]);
                    break;
                case 1:
                    v.erase(at, 1 + below(8));
                    break;
                case 2:
                    if (at < v.size())
                        v[at] = kPieces[below(std::size(kPieces))][0];
                    break;
                default: {
                    const std::string &other = bases[below(bases.size())];
                    const size_t from = below(other.size());
                    v.insert(at, other.substr(from, 1 + below(200)));
                }
                }
            }
            out.push_back(std::move(v));
        }
    }
    return out;
}

class RuleListDiff : public ::testing::Test {
  protected:
    void SetUp() override { LogCapture::install(); }

    // Both parses of `text`; the library's records and lines against the reference's.
    static void agree(const std::string &text, gint32 channel = 3) {
        const ParseOutcome reference = whole_document_parse(channel, text.c_str());
        LogCapture::clear();
        std::vector<ParsedRecord> records;
        int stores = 0;
        const bool read = rules::parse_rule_list(
            channel, text.c_str(), [&](std::vector<rules::ParsedRule> &parsed, rules::RuleLines &) {
                ++stores;
                for (const auto &rule : parsed)
                    records.push_back(record_of(rule));
            });
        ASSERT_EQ(read, reference.read) << text;
        EXPECT_EQ(stores, read ? 1 : 0) << text;
        EXPECT_TRUE(records == reference.records) << text;
        EXPECT_EQ(logged(), users(expected_lines(reference, channel))) << text;
    }
};

TEST_F(RuleListDiff, TheFixturesAndTheProbes) {
    const auto bases = seeds();
    ASSERT_GE(bases.size(), 7u);
    for (const auto &text : bases)
        agree(text);
    for (const char *text : kProbes)
        agree(text);
    // A list read whole whose lines run past the few that are logged one by one.
    std::string many = rule_list_head();
    for (int i = 0; i < 25; ++i)
        many += "<tt:Rule Type=\"t\" Name=\"Backwards " + std::to_string(i) + "\"/>" +
                generated_rule(size_t(i));
    agree(many + rule_list_tail());
    agree(generated_rule_list(2000));
}

TEST_F(RuleListDiff, ThousandsOfVariants) {
    std::vector<std::string> bases = seeds();
    for (const char *probe : kProbes)
        bases.emplace_back(probe);
    const auto texts = variants(bases, 60);
    ASSERT_GT(texts.size(), 2000u);
    size_t read = 0;
    for (const auto &text : texts) {
        agree(text);
        read += whole_document_parse(0, text.c_str()).read;
        if (HasFailure())
            return; // the first difference is the one to look at
    }
    // Both outcomes are well represented.
    EXPECT_GT(read, texts.size() / 5);
    EXPECT_LT(read, texts.size() - texts.size() / 5);
}

} // namespace
} // namespace wsa::test
