// SPDX-License-Identifier: GPL-2.0-or-later
// Rule lists from providers into the rule cache, through the exported entry points.
#include "bus_fixture.h"
#include "cache_snapshot.h"
#include "common/glib_ptr.h"
#include "log_capture.h"
#include "rule_list_gen.h"
#include "wsanalytics.h"

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wsa::test {
namespace {

// Feeds rule lists to the library as plain text and as D-Bus replies, then compares the result,
// the exact log lines and the whole cache with what is expected. Text given directly goes through
// add, which takes rule_cache_mutex around the call, while handle_get_rules_response is called
// without the lock. Tests with several cases empty the cache between them, and those about
// failures plant one earlier record first to show that it survives. The last test needs no cache:
// it compares the provider's interface description with the method signatures used for the calls.
std::string fixture(const char *name) {
    gchar *text = nullptr;
    gsize length = 0;
    // A missing file is reported but does not stop the function, so the caller goes on with an
    // empty string and fails on its own checks as well.
    EXPECT_TRUE(g_file_get_contents(test_data(name).c_str(), &text, &length, nullptr)) << name;
    // The length is passed on so that the bytes are taken as they are in the file. After a failed
    // read text is NULL and length 0, which gives an empty string.
    std::string out(text ? text : "", length);
    g_free(text);
    return out;
}

// Logged for a single rule that is skipped while the rest of the list is still read.
const std::string kUnableText = "Unable to parse rule, malformed xml";
// Logged once when a list as a whole cannot be read and nothing from it is stored.
const std::string kFailed = "Failed to parse rules";

class RuleLists : public ::testing::Test {
  protected:
    void SetUp() override {
        // The mutex is not taken here, because the reply handler and the worker threads in these
        // tests need to lock it for themselves.
        LogCapture::install();
        init_rule_cache();
    }
    void TearDown() override {
        for (const auto &c : LogCapture::take_criticals())
            ADD_FAILURE() << "unexpected critical: " << c.message;
    }

    // The host daemon's way: add_rules_to_cache under the cache lock.
    static int add(int channel, const char *text) {
        g_mutex_lock(&rule_cache_mutex);
        int result = add_rules_to_cache(channel, text);
        g_mutex_unlock(&rule_cache_mutex);
        return result;
    }
    static int add(int channel, const std::string &text) { return add(channel, text.c_str()); }

    static Cache cache() { return snapshot(); }

    // The next case of a table: no logs, no rules.
    static void start_over() {
        // SetUp runs once for each test, so a test that walks a table of cases calls this to give
        // every case an empty log and cache.
        LogCapture::clear();
        g_mutex_lock(&rule_cache_mutex);
        g_hash_table_remove_all(rule_hash);
        g_mutex_unlock(&rule_cache_mutex);
    }

    // A rule the provider reported earlier, which no failed parse may touch.
    static void seed() {
        // The fields set here must match seeded() below one for one, because tests compare the
        // whole cache with that map.
        RuleConfig *r = g_new0(RuleConfig, 1);
        r->channel = 1;
        r->name = g_strdup("Earlier");
        r->type = g_strdup("tt:FieldDetector");
        r->parameters = g_strdup("<tt:SimpleItem Name=\"Armed\" Value=\"true\"/>");
        g_mutex_lock(&rule_cache_mutex);
        add_ruleconfig_to_cache(g_strdup("Earlier_1"), r);
        g_mutex_unlock(&rule_cache_mutex);
    }
    static const Cache &seeded() {
        // Built on the first call and shared afterwards. It is returned as const, so a test that
        // expects more entries copies it before adding to it.
        static const Cache c{
            {"Earlier_1",
             {1, "Earlier", "tt:FieldDetector", "<tt:SimpleItem Name=\"Armed\" Value=\"true\"/>"}}};
        return c;
    }
};

TEST_F(RuleLists, EveryRuleBecomesOneRecordPerChannel) {
    const std::string text = fixture("rule-list.xml");
    EXPECT_EQ(add(2, text), 1);
    EXPECT_EQ(add(0, text), 1);
    EXPECT_TRUE(logged().empty()) << LogCapture::dump();
    Cache got = cache();
    // Three rules read for two channels make six entries. The second call adds to the first one's
    // records instead of replacing them, since the channel is part of the key.
    ASSERT_EQ(got.size(), 6u);
    const std::string motion = "<tt:SimpleItem Name=\"MinCount\" Value=\"4\"/>"
                               "<tt:SimpleItem Name=\"AlarmOnDelay\" Value=\"1000\"/>"
                               "<tt:SimpleItem Name=\"AlarmOffDelay\" Value=\"1000\"/>"
                               "<tt:SimpleItem Name=\"ActiveCells\" Value=\"/v/+8A==\"/>";
    for (int channel : {0, 2}) {
        const std::string suffix = "_" + std::to_string(channel);
        // got is a copy of the cache, so the operator may insert into it. A missing key yields a
        // default record, which then fails the comparison rather than crashing.
        EXPECT_EQ(got["Motion cells" + suffix],
                  (Cached{channel, "Motion cells", "tt:CellMotionDetector", motion}));
        const Cached &line = got["Entrance line" + suffix];
        EXPECT_EQ(line.type, "tt:LineDetector");
        EXPECT_EQ(line.channel, channel);
        ASSERT_TRUE(line.parameters);
        // rfind with position 0 matches only at the very start, so this is a prefix test. It shows
        // that the line break and indentation after the section's start tag are kept: the
        // parameters are the text as written, not rebuilt from a tree.
        EXPECT_EQ(
            line.parameters->rfind("\n      <tt:SimpleItem Name=\"Armed\" Value=\"true\"/>", 0),
            0u);
        EXPECT_NE(line.parameters->find("<tt:Point x=\"0.75\" y=\"0.3\"/>\n        </tt:Polyline>"),
                  std::string::npos);
        const Cached &field = got["Lobby field" + suffix];
        EXPECT_EQ(field.type, "tt:FieldDetector");
        ASSERT_TRUE(field.parameters);
        EXPECT_NE(field.parameters->find("<tt:Polygon>"), std::string::npos);
        EXPECT_EQ(field.parameters->find("Segments"), std::string::npos);
    }
}

TEST_F(RuleLists, UnreadableTextLeavesTheCacheAsItWas) {
    const std::string truncated = fixture("rule-list-truncated.xml");
    // Cutting only the last 200 bytes leaves nearly all of the 55000 rules well formed before the
    // error. Not one of them may reach the cache, so nothing can be stored until the whole text
    // has been read.
    std::string big_truncated = generated_rule_list(55000); // 20 MB
    big_truncated.resize(big_truncated.size() - 200);       // cut inside the last rule
    const char *texts[] = {
        "",
        "   \n",
        "<tan:GetRulesResponse xmlns:tt=\"http://www.onvif.org/ver10/schema\">",
        "<tan:GetRulesResponse><tt:Rule Name=\"A\" Type=\"tt:LineDetector\"></tt:Parameters>"
        "</tt:Rule></tan:GetRulesResponse>",
        truncated.c_str(),
        big_truncated.c_str(),
        nullptr,
    };
    // Planted once, before the loop. Since no case may change the cache, damage done by one text
    // would also show in the cases after it.
    seed();
    for (const char *text : texts) {
        LogCapture::clear();
        EXPECT_EQ(add(3, text), 0) << (text ? text : "NULL");
        // Only the first 200 characters are printed on failure, as one of the texts is about 20 MB
        // long.
        EXPECT_EQ(logged(), users({kFailed})) << (text ? std::string(text).substr(0, 200) : "NULL");
        EXPECT_TRUE(LogCapture::contains(kUser, kFailed));
        EXPECT_TRUE(cache() == seeded()) << "cache has " << cache().size() << " entries";
    }
}

TEST_F(RuleLists, StartTagsNotWrittenLiterallyAreSkipped) {
    // Type before Name, another attribute first, a line break, two spaces, single quotes,
    // an entity reference, another prefix, no Type, no Name: each skipped on its own.
    EXPECT_EQ(add(2, fixture("rule-list-malformed-tags.xml")), 1);
    // Nine rules are skipped with one line each, and the call still returns 1 with the two good
    // rules stored. A skipped rule is not a failed list. Nine also stays within the ten lines that
    // are logged singly before the rest are summed up.
    EXPECT_EQ(logged(), users(std::vector<std::string>(9, kUnableText))) << LogCapture::dump();
    EXPECT_EQ(LogCapture::count(kUser, kUnableText), 9);
    EXPECT_EQ(
        cache(),
        (Cache{
            {"Gate_2",
             {2, "Gate", "tt:LineDetector", "<tt:SimpleItem Name=\"Armed\" Value=\"true\"/>"}},
            {"Exit_2",
             {2, "Exit", "tt:LineDetector", "<tt:SimpleItem Name=\"Armed\" Value=\"false\"/>"}},
        }));
}

TEST_F(RuleLists, ParametersComeOnlyFromTheRulesOwnText) {
    EXPECT_EQ(add(0, fixture("rule-list-sections.xml")), 1);
    // Only the self-closing last rule has no </tt:Rule> after it.
    EXPECT_EQ(logged(), users({"Enable to parse rule, malformed xml"}));
    const std::string field = "<tt:ElementItem Name=\"Field\"><tt:Polygon><tt:Point x=\"-0.5\" "
                              "y=\"-0.5\"/><tt:Point x=\"0.5\" y=\"-0.5\"/><tt:Point x=\"0.0\" "
                              "y=\"0.6\"/></tt:Polygon></tt:ElementItem>";
    EXPECT_EQ(cache(),
              (Cache{
                  // No section of its own: NULL, not the next rule's.
                  {"Bare_0", {0, "Bare", "tt:LineDetector", std::nullopt}},
                  // Written twice: the later rule's entry, with the later rule's section.
                  {"Entrance line_0",
                   {0, "Entrance line", "tt:LineDetector",
                    "<tt:SimpleItem Name=\"Direction\" Value=\"Right\"/>"}},
                  // Self-closing: its text is its start tag; the next rule keeps its own.
                  {"Closed_0", {0, "Closed", "tt:FieldDetector", std::nullopt}},
                  {"Lobby field_0", {0, "Lobby field", "tt:FieldDetector", field}},
                  // A Parameters start tag with a space or an attribute is not the section.
                  {"Spaced_0", {0, "Spaced", "tt:LineDetector", std::nullopt}},
                  {"Attributed_0", {0, "Attributed", "tt:LineDetector", std::nullopt}},
              }));
}

TEST_F(RuleLists, RepeatedRulesEachBringTheirOwnParameters) {
    std::string text = rule_list_head();
    // All three rules have the key Gate_1 once the channel is added. Left, then Right, then Any
    // are stored under it, and Any remains.
    for (const char *direction : {"Left", "Right", "Any"})
        text += std::string("<tt:Rule Name=\"Gate\" Type=\"tt:LineDetector\"><tt:Parameters>"
                            "<tt:SimpleItem Name=\"Direction\" Value=\"") +
                direction + "\"/></tt:Parameters></tt:Rule>";
    // The same Name with another Type: one entry per key, the last one written.
    text +=
        "<tt:Rule Name=\"Door\" Type=\"tt:LineDetector\"><tt:Parameters>A</tt:Parameters></tt:Rule>"
        "<tt:Rule Name=\"Door\" "
        "Type=\"tt:FieldDetector\"><tt:Parameters>B</tt:Parameters></tt:Rule>";
    // Five rules go in and two entries come out. Replacing an entry within one list is normal, so
    // the log has to stay empty.
    EXPECT_EQ(add(1, text + rule_list_tail()), 1);
    EXPECT_TRUE(logged().empty()) << LogCapture::dump();
    EXPECT_EQ(
        cache(),
        (Cache{
            {"Gate_1",
             {1, "Gate", "tt:LineDetector", "<tt:SimpleItem Name=\"Direction\" Value=\"Any\"/>"}},
            {"Door_1", {1, "Door", "tt:FieldDetector", "B"}},
        }));
}

TEST_F(RuleLists, NameOrTypeNotUtf8NeverReachesTheCache) {
    EXPECT_EQ(add(0, fixture("rule-list-invalid-utf8.xml")), 1);
    // One line for each of the two rules whose Name or Type is not valid UTF-8. They are dropped
    // one by one, and the call still succeeds.
    EXPECT_EQ(logged(), users(std::vector<std::string>(2, kUnableText)));
    // The two bytes C3 A9 are a valid UTF-8 letter, so the check is on the encoding and does not
    // limit names to ASCII.
    EXPECT_EQ(cache(), (Cache{{"Caf\xc3\xa9 door_0",
                               {0, "Caf\xc3\xa9 door", "tt:LineDetector",
                                "<tt:SimpleItem Name=\"Armed\" Value=\"true\"/>"}}}));
}

TEST_F(RuleLists, EntitiesAreNeitherExpandedNorRead) {
    // A defined entity, a NUL character reference, a character reference and a
    // reference to a surrogate each make a Name the text does not hold literally.
    EXPECT_EQ(add(0, fixture("rule-list-doctype.xml")), 1);
    // One line for each of the four rules whose Name contains a reference. The list as a whole is
    // still read, document type included.
    EXPECT_EQ(logged(), users(std::vector<std::string>(4, kUnableText)));
    // A reference inside the parameters does no harm to the rule: "&lol2;" and "&#0;" are stored
    // letter for letter, neither expanded nor turned into a NUL byte that would end the string
    // early.
    EXPECT_EQ(cache(), (Cache{{"Plain_0",
                               {0, "Plain", "tt:LineDetector",
                                "<tt:SimpleItem Name=\"Label\" Value=\"&lol2;&#0;\"/>"}}}));
}

TEST_F(RuleLists, OnlyDirectChildrenOfTheRootAreRules) {
    struct Case {
        const char *text;
        // An empty map means that the text was read but held no rule directly below its root. Even
        // a root that is itself named tt:Rule does not count as one.
        Cache expected;
    } cases[] = {
        {"<tt:Rule Name=\"Root\" Type=\"tt:LineDetector\"><tt:Parameters/></tt:Rule>", {}},
        {"<tan:GetRulesResponse><tan:Group><tt:Rule Name=\"Nested\" Type=\"tt:LineDetector\">"
         "</tt:Rule></tan:Group></tan:GetRulesResponse>",
         {}},
        {"<anything><tt:Config Name=\"Config\" Type=\"tt:LineDetector\"/>"
         "<tt:Rule Name=\"A\" "
         "Type=\"tt:LineDetector\">text<tt:Parameters>P</tt:Parameters></tt:Rule>"
         "</anything>",
         {{"A_5", {5, "A", "tt:LineDetector", "P"}}}},
        {"<tan:GetRulesResponse/>", {}},
        // gSOAP's DOM reads bare text as a text node: parsed, but no element to walk.
        {"not a rule list", {}},
    };
    for (const auto &c : cases) {
        start_over();
        // The result 1 says only that the text could be read, not that a rule was found: most of
        // these cases store nothing. Channel 5 gives the one stored rule the key A_5.
        EXPECT_EQ(add(5, c.text), 1) << c.text;
        EXPECT_TRUE(logged().empty()) << c.text << LogCapture::dump();
        EXPECT_EQ(cache(), c.expected) << c.text;
    }
}

// Hostile shapes parsed where the GetRules workers parse: on a thread of their own.
TEST_F(RuleLists, HostileShapesFailCleanlyOnAWorkerThread) {
    // Every element opened is closed again, so the text is well formed and only its depth can make
    // it fail. 900 levels must pass and 10000 must not.
    auto nested = [](int levels) {
        std::string text = rule_list_head() + generated_rule(1);
        for (int i = 0; i < levels; ++i)
            text += "<tt:Extension>";
        for (int i = 0; i < levels; ++i)
            text += "</tt:Extension>";
        return text + rule_list_tail();
    };
    // With one_element all names sit on a single tag: a0="v" a1="v" and so on. Without it each
    // step closes the open tag and starts another, as in /><tt:Extension a0="v"/><tt:Extension
    // a1="v", and the final /> closes the last. The names differ in both forms, so the total
    // number of distinct names is tested apart from the number on one element.
    auto attributes = [](int count, bool one_element) {
        std::string text = rule_list_head() + generated_rule(1);
        text += "<tt:Rule Name=\"Flood\" Type=\"tt:LineDetector\"";
        for (int i = 0; i < count; ++i)
            text += (one_element ? " a" : "/><tt:Extension a") + std::to_string(i) + "=\"v\"";
        return text + "/>" + rule_list_tail();
    };
    struct Case {
        const char *what;
        std::string text;
        int result;
        std::vector<std::string> messages;
    } cases[] = {
        {"10 000 levels", nested(10000), 0, {kFailed}},
        {"40 000 attributes on one element", attributes(40000, true), 0, {kFailed}},
        {"40 000 attribute names over many elements", attributes(40000, false), 0, {kFailed}},
        {"shallow enough", nested(900), 1, {}},
    };
    for (auto &c : cases) {
        start_over();
        seed();
        // The thread gets a pointer to the loop's case, which stays valid because the thread is
        // joined before the round ends.
        GThread *worker = g_thread_new(
            "GetRules",
            [](gpointer data) -> gpointer {
                // The int result travels through the thread's pointer return value and is unpacked
                // after the join. add takes the lock on this thread, so the main thread must not
                // be holding it.
                return GINT_TO_POINTER(add(0, static_cast<Case *>(data)->text));
            },
            &c);
        EXPECT_EQ(GPOINTER_TO_INT(g_thread_join(worker)), c.result) << c.what;
        EXPECT_EQ(logged(), users(c.messages)) << c.what;
        Cache expected = seeded();
        if (c.result)
            expected["Line 1_0"] = cache()["Line 1_0"];
        EXPECT_EQ(cache(), expected) << c.what;
    }
}

TEST_F(RuleLists, ATwentyMegabyteListIsCachedWhole) {
    // Far above the 4 MiB and 1 024 rules at which handle_get_rules_response refuses a reply.
    // Those limits belong to the reply path; add_rules_to_cache takes the whole list.
    const std::string text = generated_rule_list(55000);
    ASSERT_GT(text.size(), 20000000u);
    EXPECT_EQ(add(4, text), 1);
    EXPECT_TRUE(logged().empty());
    g_mutex_lock(&rule_cache_mutex);
    EXPECT_EQ(g_hash_table_size(rule_hash), 55000u);
    // Rules are numbered from 0, so the last of 55000 is 54999. The pointer leads into the cache's
    // own record, which is why the lock is held until its text has been checked.
    const RuleConfig *last = get_rule_config("Line 54999_4");
    ASSERT_NE(last, nullptr);
    EXPECT_NE(std::string(last->parameters).find("<tt:Point x=\"-0.99\" y=\"0.25\"/>"),
              std::string::npos);
    g_mutex_unlock(&rule_cache_mutex);
}

TEST_F(RuleLists, GetRulesReplyIsParsedAndStored) {
    // g_variant_new returns a floating reference. Sinking it makes this a normal reference that
    // the smart pointer can drop at the end of the test.
    g::Ptr<GVariant> reply(
        g_variant_ref_sink(g_variant_new("(s)", fixture("rule-list.xml").c_str())));
    // Called without the lock, unlike add_rules_to_cache: the handler takes rule_cache_mutex
    // itself to store the records.
    EXPECT_EQ(handle_get_rules_response(reply.get(), 1), 1);
    EXPECT_TRUE(logged().empty());
    Cache got = cache();
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(got["Motion cells_1"].type, "tt:CellMotionDetector");
    // The lock is free again.
    ASSERT_TRUE(g_mutex_trylock(&rule_cache_mutex));
    g_mutex_unlock(&rule_cache_mutex);
}

TEST_F(RuleLists, RepliesOfAnotherShapeFailWithoutACritical) {
    seed();
    // Near misses of the expected "(s)": a tuple of another type, a bare string without its tuple,
    // one string too many, an object path instead of a string, and no reply at all.
    GVariant *replies[] = {
        g_variant_new("(i)", 3),
        g_variant_new_string("<tan:GetRulesResponse/>"),
        g_variant_new("(ss)", "<a/>", "<b/>"),
        g_variant_new("(o)", "/com/example/LineProvider"),
        nullptr,
    };
    for (GVariant *reply : replies) {
        LogCapture::clear();
        if (reply)
            g_variant_ref_sink(reply);
        // The handler returns 1 here too, so its result does not tell a bad reply from a good one.
        // Only the log line and the unchanged cache do.
        EXPECT_EQ(handle_get_rules_response(reply, 0), 1);
        EXPECT_EQ(logged(), users({kFailed}));
        // Reading a variant with a format that does not match its type makes GLib log a critical,
        // so the shape has to be checked before the string is taken out.
        EXPECT_TRUE(LogCapture::take_criticals().empty());
        EXPECT_EQ(cache(), seeded());
        if (reply)
            g_variant_unref(reply);
    }
}

// A provider's answer may hold 4 MiB and 1 024 rules; one over either is refused whole
// with one line, and the cache stays as it was.
TEST_F(RuleLists, AnAnswerOverTheLimitsIsRefusedWhole) {
    // Pads the Value with as many x as are needed to make the text exactly the requested number of
    // bytes. The request must be at least head plus tail, since the unsigned subtraction would
    // otherwise wrap to a huge count.
    auto of_size = [](size_t bytes) {
        const std::string head = rule_list_head() +
                                 "<tt:Rule Name=\"Note\" Type=\"tt:LineDetector\"><tt:Parameters>"
                                 "<tt:SimpleItem Name=\"Note\" Value=\"";
        const std::string tail = "\"/></tt:Parameters></tt:Rule>" + rule_list_tail();
        return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
    };
    // The form is a printf format with a single %zu for the index, so every rule gets its own name
    // and no two share a cache key.
    auto rules = [](size_t n, const char *form) {
        std::string text = rule_list_head();
        for (size_t i = 0; i < n; ++i) {
            g::Ptr<char> rule(g_strdup_printf(form, i));
            text += rule.get();
        }
        return text + rule_list_tail();
    };
    const char *good = "<tt:Rule Name=\"R%zu\" Type=\"tt:LineDetector\"></tt:Rule>";
    const char *backwards = "<tt:Rule Type=\"tt:LineDetector\" Name=\"R%zu\"></tt:Rule>";
    std::vector<std::string> malformed(10, kUnableText);
    // Of 1024 skipped rules the first ten are logged singly and the other 1014 are counted in this
    // line, which makes eleven in all.
    malformed.push_back("Rule list for channel 1: 1014 more rules skipped");
    struct Case {
        const char *what;
        std::string text;
        std::vector<std::string> lines;
        size_t added; // records beside the seeded one
    } cases[] = {
        {"4 MiB", of_size(4u << 20), {}, 1},
        {"4 MiB and a byte",
         of_size((4u << 20) + 1),
         {"Rule list for channel 1 refused: more than 4194304 bytes"},
         0},
        {"1 024 rules", rules(1024, good), {}, 1024},
        {"1 025 rules",
         rules(1025, good),
         {"Rule list for channel 1 refused: more than 1024 rules"},
         0},
        // Within the limits, a list of skipped rules costs eleven lines.
        {"1 024 rules not written literally", rules(1024, backwards), malformed, 0},
    };
    for (auto &c : cases) {
        start_over();
        seed();
        g::Ptr<GVariant> reply(g_variant_ref_sink(g_variant_new("(s)", c.text.c_str())));
        // The result is 1 for accepted and refused lists alike, so the cases are told apart by
        // their log lines and by the number of records.
        EXPECT_EQ(handle_get_rules_response(reply.get(), 1), 1) << c.what;
        EXPECT_EQ(logged(), users(c.lines)) << c.what;
        // The 1 is the seeded record, which is on the same channel but has a name no case uses.
        // With 1024 good rules the cache holds 1025 entries, and after a refusal just the one.
        EXPECT_EQ(cache().size(), 1 + c.added) << c.what;
    }
}

// The worker parses while the host daemon may hold the lock: every message of the parse
// is logged while rule_cache_mutex is free.
TEST_F(RuleLists, GetRulesReplyIsParsedWithoutTheLock) {
    // Static because the log handler below is a plain function pointer and cannot capture local
    // variables.
    static int free_during_parse = 0, held_during_parse = 0;
    GLogFunc previous = g_log_set_default_handler(
        [](const gchar *, GLogLevelFlags, const gchar *message, gpointer) {
            // Other messages are ignored, so the counters speak only for the moment at which a
            // rule is skipped during the parse.
            if (g_strcmp0(message, "Unable to parse rule, malformed xml") != 0)
                return;
            // The handler runs in the middle of the parse, so it must not wait for the lock. It
            // tries it, notes the outcome and gives it back at once for the store that follows.
            if (g_mutex_trylock(&rule_cache_mutex)) {
                ++free_during_parse;
                g_mutex_unlock(&rule_cache_mutex);
            } else {
                ++held_during_parse;
            }
        },
        nullptr);
    // One rule with its attributes the wrong way round sits between two good ones. It triggers
    // exactly one message while the parse is under way.
    std::string text = rule_list_head() + generated_rule(1) +
                       "<tt:Rule Type=\"tt:LineDetector\" Name=\"Backwards\"/>" +
                       generated_rule(2) + rule_list_tail();
    g::Ptr<GVariant> reply(g_variant_ref_sink(g_variant_new("(s)", text.c_str())));
    EXPECT_EQ(handle_get_rules_response(reply.get(), 0), 1);
    // The earlier handler is put back before the checks, so whatever they log does not run through
    // the counting handler.
    g_log_set_default_handler(previous, nullptr);
    // Exactly one call proves that the handler ran. The zero below would hold just as well if no
    // message had been logged at all.
    EXPECT_EQ(free_during_parse, 1);
    EXPECT_EQ(held_during_parse, 0);
    Cache got = cache();
    EXPECT_EQ(got.size(), 2u);
    EXPECT_TRUE(got.count("Line 1_0") && got.count("Line 2_0"));
}

// The description later providers and tests build on holds what the library calls.
TEST(RuleProviderInterface, DescribesTheCallsTheLibraryMakes) {
    gchar *xml = nullptr;
    ASSERT_TRUE(g_file_get_contents(WSA_RULE_PROVIDER_XML, &xml, nullptr, nullptr));
    g::Error error;
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(xml, error.out());
    // The node info does not refer back to the text, so the buffer can go before the result is
    // checked, whether or not the parse succeeded.
    g_free(xml);
    ASSERT_NE(node, nullptr) << error.message();
    ASSERT_NE(node->interfaces, nullptr);
    // Points into node, like the method and signal infos looked up through it below. None of them
    // is freed on its own.
    GDBusInterfaceInfo *iface = node->interfaces[0];
    // Joins the argument types into one tuple string: four arguments of type i give "(iiii)". The
    // array ends with a NULL pointer, and a NULL array gives "()".
    auto signature = [](GDBusArgInfo **args) {
        std::string s;
        for (; args && *args; ++args)
            s += (*args)->signature;
        return "(" + s + ")";
    };
    struct Method {
        const char *name, *in, *out;
    } methods[] = {
        {"CreateRules", "(iiiis)", "()"},
        {"ModifyRules", "(iiiis)", "()"},
        {"GetRules", "(iiii)", "(s)"},
        {"DeleteRules", "(ias)", "()"},
    };
    for (const auto &m : methods) {
        // The lookup goes by name, so the order of the methods in the XML does not matter, but the
        // order and types of their arguments do.
        GDBusMethodInfo *info = g_dbus_interface_info_lookup_method(iface, m.name);
        ASSERT_NE(info, nullptr) << m.name;
        EXPECT_EQ(signature(info->in_args), m.in) << m.name;
        EXPECT_EQ(signature(info->out_args), m.out) << m.name;
    }
    GDBusSignalInfo *changed = g_dbus_interface_info_lookup_signal(iface, "RulesChanged");
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(signature(changed->args), "(i)");
    // Comes last because iface, info and changed all point into this node and are gone once it is
    // released.
    g_dbus_node_info_unref(node);
}

} // namespace
} // namespace wsa::test
