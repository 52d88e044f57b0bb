// SPDX-License-Identifier: GPL-2.0-or-later
// The rule tables and their accessors.
#include "common/glib_ptr.h"
#include "log_capture.h"
#include "wsanalytics.h"

#include <gtest/gtest.h>
#include <vector>

namespace wsa::test {
namespace {

// Checks the tables of providers and rules through the library's exported functions, and the text
// helper extract_string at the end. The helpers build records from GLib heap copies, and a call
// that accepts a record takes it over, while a refused provider goes back through discard. The
// fixture sets up the tables, then holds rule_cache_mutex for the whole test body, so tests call
// the functions and touch rule_hash without locking again. Its teardown turns critical messages
// left in the log capture into failures.
RuleProvider *full_provider(const char *name) {
    auto *p = g_new0(RuleProvider, 1);
    p->type = g_strdup_printf("<tt:RuleDescription Name=\"%s\"><tt:Parameters>"
                              "<tt:SimpleItemDescription Name=\"Armed\" Type=\"xs:boolean\"/>"
                              "</tt:Parameters></tt:RuleDescription>",
                              name);
    p->options = g_strdup("<tt:RuleOptions Name=\"Armed\"/>");
    p->service = g_strdup(":1.42");
    p->object = g_strdup("/com/example/LineProvider");
    p->interface = g_strdup("com.example.LineProvider1");
    p->name = g_strdup(name);
    p->parameters_name = g_strdup("Armed");
    p->options_type = g_strdup("tt:RuleOptions");
    return p;
}

// g_new0 zeroes the record and g_strdup returns NULL for NULL, so a rule made without parameters
// has a NULL parameters field rather than an empty string.
RuleConfig *rule(int channel, const char *name, const char *type,
                 const char *parameters = nullptr) {
    auto *r = g_new0(RuleConfig, 1);
    r->channel = channel;
    r->name = g_strdup(name);
    r->type = g_strdup(type);
    r->parameters = g_strdup(parameters);
    return r;
}

// Key and record are both handed to the cache, so nothing is freed here. The key joins name and
// channel: "Entrance line" on channel 1 is stored as "Entrance line_1", which keeps the same name
// on two channels apart.
void add(int channel, const char *name, const char *type) {
    add_ruleconfig_to_cache(g_strdup_printf("%s_%i", name, channel), rule(channel, name, type));
}

// A refused record stays the caller's; `name` is not freed by free_ruleprovider.
void discard(RuleProvider *p) {
    // The name has to go before the record, since p cannot be read once free_ruleprovider has
    // released it. g_free ignores NULL, so records whose name a test has cleared pass through here
    // too.
    g_free(p->name);
    free_ruleprovider(p);
}

class RuleCache : public ::testing::Test {
  protected:
    void SetUp() override {
        LogCapture::install();
        init_rule_cache();
        // Taken after init_rule_cache and kept until TearDown. GMutex is not meant to be locked
        // twice by one thread, so a test body here must not call a function that takes this lock
        // itself.
        g_mutex_lock(&rule_cache_mutex);
    }
    void TearDown() override {
        g_mutex_unlock(&rule_cache_mutex);
        for (const auto &c : LogCapture::take_criticals())
            ADD_FAILURE() << "unexpected critical: " << c.message;
    }
};

TEST_F(RuleCache, RegisterChecksFieldsInOrder) {
    struct Case {
        const char *message;
        // Each lambda captures nothing and so converts to a plain function pointer.
        // g_clear_pointer frees the field and sets it to NULL, which keeps discard from freeing it
        // a second time.
        void (*clear)(RuleProvider *);
    } cases[] = {
        {"No name", [](RuleProvider *p) { g_clear_pointer(&p->name, g_free); }},
        {"No parameters name",
         [](RuleProvider *p) { g_clear_pointer(&p->parameters_name, g_free); }},
        {"No options", [](RuleProvider *p) { g_clear_pointer(&p->options, g_free); }},
        {"No options type", [](RuleProvider *p) { g_clear_pointer(&p->options_type, g_free); }},
        {"No service", [](RuleProvider *p) { g_clear_pointer(&p->service, g_free); }},
        {"No object", [](RuleProvider *p) { g_clear_pointer(&p->object, g_free); }},
        {"No interface", [](RuleProvider *p) { g_clear_pointer(&p->interface, g_free); }},
        {"No type", [](RuleProvider *p) { g_clear_pointer(&p->type, g_free); }},
        {"No name",
         [](RuleProvider *p) { // both missing: only the first is reported
             g_clear_pointer(&p->name, g_free);
             g_clear_pointer(&p->type, g_free);
         }},
    };
    for (const auto &c : cases) {
        // The comparison below is with the exact list of logged lines, so lines of the previous
        // case have to be gone first.
        LogCapture::clear();
        RuleProvider *p = full_provider("tt:LineDetector");
        c.clear(p);
        EXPECT_FALSE(register_rule_provider(p)) << c.message;
        EXPECT_EQ(logged(), users({std::string("register_rule_provider: ") + c.message}));
        // The size is checked in every round, so a refused record that slipped into the table
        // would show at once, before discard frees it.
        EXPECT_EQ(g_hash_table_size(rule_provider_hash), 0u);
        discard(p);
    }
    LogCapture::clear();
    EXPECT_FALSE(register_rule_provider(nullptr));
    EXPECT_TRUE(LogCapture::contains(kUser, "register_rule_provider: No RuleProvider"));
}

TEST_F(RuleCache, DuplicateNameKeepsTheFirstRecord) {
    RuleProvider *first = full_provider("tt:LineDetector");
    ASSERT_TRUE(register_rule_provider(first));
    EXPECT_TRUE(logged().empty());
    RuleProvider *second = full_provider("tt:LineDetector");
    EXPECT_FALSE(register_rule_provider(second));
    EXPECT_TRUE(LogCapture::contains(kUser, "Failed to cache rule type"));
    // This compares pointers, not contents: both records hold the same text, so only the address
    // tells that the first one was kept.
    EXPECT_EQ(get_rule_provider("tt:LineDetector"), first);
    // The refused duplicate still belongs to the test, while the first record belongs to the table
    // and leaves it through deregistration.
    discard(second);
    deregister_rule_provider("tt:LineDetector");
    EXPECT_EQ(get_rule_provider("tt:LineDetector"), nullptr);
}

TEST_F(RuleCache, DeregisterRemovesTheTypesRulesThenTheRecord) {
    RuleProvider *p = full_provider("tt:LineDetector");
    // Registration hands p over to the table, so the test does not free it.
    ASSERT_TRUE(register_rule_provider(p));
    add(0, "Entrance line", "tt:LineDetector");
    add(1, "Entrance line", "tt:LineDetector");
    add(0, "Lobby", "tt:FieldDetector");
    // The record's own key, as the name watch passes it.
    deregister_rule_provider(p->name);
    // The name is written out again because p went with its record; neither p nor p->name may be
    // read after the deregistration.
    EXPECT_EQ(get_rule_provider("tt:LineDetector"), nullptr);
    EXPECT_FALSE(cache_contains_rule("Entrance line_0"));
    EXPECT_FALSE(cache_contains_rule("Entrance line_1"));
    EXPECT_TRUE(cache_contains_rule("Lobby_0"));
}

TEST_F(RuleCache, DeregisterOfUnknownNameKeepsEveryRule) {
    add(0, "Entrance line", "tt:LineDetector");
    // There are rules of this type but no provider of that name. The call must stop at the failed
    // lookup, or it would drop rules that no registered provider stands behind.
    deregister_rule_provider("tt:LineDetector");
    EXPECT_TRUE(LogCapture::contains(kUser, "no such provider tt:LineDetector"));
    EXPECT_TRUE(cache_contains_rule("Entrance line_0"));
}

TEST_F(RuleCache, RemoveRulesWithTypeAcrossChannels) {
    add(0, "Entrance line", "tt:LineDetector");
    add(3, "Entrance line", "tt:LineDetector");
    add(1, "Exit line", "tt:LineDetector");
    add(0, "Lobby", "tt:FieldDetector");
    add(0, "lower", "tt:linedetector");
    // The three are "Entrance line" on channels 0 and 3 and "Exit line" on channel 1. The type
    // alone decides, whatever the name or channel.
    EXPECT_EQ(remove_rules_with_type("tt:LineDetector"), 3u);
    EXPECT_EQ(remove_rules_with_type("tt:LineDetector"), 0u);
    EXPECT_EQ(remove_rules_with_type("tt:Nothing"), 0u);
    EXPECT_TRUE(cache_contains_rule("Lobby_0"));
    EXPECT_TRUE(cache_contains_rule("lower_0")); // the comparison is case-sensitive
}

// The host daemon may change rule_hash itself under the lock, as the table is exported:
// whatever it stored, replaced or removed between two calls, the cache's functions find
// every record of a type.
void host_insert(int channel, const char *name, const char *type) {
    // Goes straight to the hash table, so add_ruleconfig_to_cache never learns of the record. If
    // the key is already there, g_hash_table_insert swaps the value under it.
    g_hash_table_insert(rule_hash, g_strdup_printf("%s_%i", name, channel),
                        rule(channel, name, type));
}

TEST_F(RuleCache, RecordsTheHostStoresItselfAreFound) {
    constexpr const char *kLine = "tt:LineDetector";
    constexpr const char *kField = "tt:FieldDetector";
    struct Case {
        const char *what;
        void (*fill)();
        const char *type; // removed with remove_rules_with_type
        guint removed;
        std::vector<const char *> left;
    } cases[] = {
        {"two inserted beside one added",
         [] {
             add(0, "A", kLine);
             host_insert(1, "B", kLine);
             host_insert(2, "C", kLine);
         },
         kLine,
         3,
         {}},
        {"an added record replaced by one of another type",
         [] {
             add(0, "A", kLine);
             add(0, "B", kLine);
             host_insert(0, "A", kField);
         },
         kField,
         1,
         {"B_0"}},
        {"an added record removed and another inserted",
         [] {
             add(0, "A", kLine);
             add(0, "B", kField);
             g_hash_table_remove(rule_hash, "A_0");
             host_insert(0, "C", kField);
         },
         kField,
         2,
         {}},
        {"added records replaced by others of their type, or removed",
         [] {
             add(0, "A", kLine);
             add(0, "B", kLine);
             add(1, "C", kLine);
             host_insert(0, "A", kLine);
             g_hash_table_remove(rule_hash, "B_0");
             host_insert(1, "C", kField);
         },
         kLine,
         1,
         {"C_1"}},
        {"an added record stolen",
         [] {
             add(0, "A", kLine);
             add(1, "B", kLine);
             gpointer key = nullptr, config = nullptr;
             ASSERT_TRUE(g_hash_table_steal_extended(rule_hash, "A_0", &key, &config));
             g_free(key);
             free_ruleconfig(static_cast<RuleConfig *>(config));
         },
         kLine,
         1,
         {}},
        {"records added under keys not their own, one removed",
         [] {
             add_ruleconfig_to_cache(g_strdup("first"), rule(0, "A", kLine));
             add_ruleconfig_to_cache(g_strdup("second"), rule(0, "B", kLine));
             g_hash_table_remove(rule_hash, "first");
         },
         kLine,
         1,
         {}},
        {"everything removed, then added again",
         [] {
             add(0, "A", kLine);
             add(1, "B", kLine);
             g_hash_table_remove_all(rule_hash);
             add(1, "B", kLine);
         },
         kLine,
         1,
         {}},
        {"inserted after a removal of the type had passed",
         [] {
             add(0, "A", kLine);
             remove_rules_with_type(kLine);
             host_insert(0, "A", kLine);
             add(1, "B", kLine);
         },
         kLine,
         2,
         {}},
    };
    for (const auto &c : cases) {
        g_hash_table_remove_all(rule_hash);
        c.fill();
        EXPECT_EQ(remove_rules_with_type(c.type), c.removed) << c.what;
        std::vector<const char *> left;
        get_foreach_rule(
            [](gpointer key, gpointer, gpointer out) {
                static_cast<std::vector<const char *> *>(out)->push_back(
                    static_cast<const char *>(key));
            },
            &left);
        ASSERT_EQ(left.size(), c.left.size()) << c.what;
        for (size_t i = 0; i < left.size(); ++i)
            EXPECT_STREQ(left[i], c.left[i]) << c.what;
    }

    // Deregistration takes every rule of the type along, the host's own included.
    g_hash_table_remove_all(rule_hash);
    ASSERT_TRUE(register_rule_provider(full_provider(kLine)));
    add(0, "A", kLine);
    host_insert(1, "H", kLine);
    host_insert(0, "F", kField);
    deregister_rule_provider(kLine);
    EXPECT_FALSE(cache_contains_rule("A_0"));
    EXPECT_FALSE(cache_contains_rule("H_1"));
    EXPECT_TRUE(cache_contains_rule("F_0"));
}

TEST_F(RuleCache, AddReplacesAndStoresNullRecords) {
    EXPECT_TRUE(add_ruleconfig_to_cache(g_strdup("A_2"), rule(2, "A", "tt:LineDetector", "old")));
    RuleConfig *replacement = rule(2, "A", "tt:LineDetector", "new");
    // FALSE means that the key was already present, not that the record was refused: the
    // replacement is stored and owned by the cache, as the next check shows.
    EXPECT_FALSE(add_ruleconfig_to_cache(g_strdup("A_2"), replacement));
    EXPECT_EQ(get_rule_config("A_2"), replacement);
    EXPECT_EQ(g_hash_table_size(rule_hash), 1u);

    EXPECT_TRUE(add_ruleconfig_to_cache(g_strdup("B_0"), nullptr));
    EXPECT_TRUE(LogCapture::contains(kUser, "RuleConfig is NULL"));
    EXPECT_TRUE(cache_contains_rule("B_0"));
    // A NULL result does not prove that the key is absent. With a NULL record stored, only
    // cache_contains_rule tells the two apart.
    EXPECT_EQ(get_rule_config("B_0"), nullptr);
    EXPECT_EQ(remove_rules_with_type("tt:LineDetector"), 1u); // the NULL record has no type
    EXPECT_TRUE(cache_contains_rule("B_0"));
}

TEST_F(RuleCache, ForeachVisitsEveryEntry) {
    add(0, "A", "tt:LineDetector");
    add(1, "A", "tt:LineDetector");
    ASSERT_TRUE(register_rule_provider(full_provider("tt:LineDetector")));
    int rules = 0, providers = 0;
    get_foreach_rule(
        [](gpointer, gpointer v, gpointer n) { *static_cast<int *>(n) += v != nullptr; }, &rules);
    // Counts an entry only when its key is the same pointer as the record's name. The table's key
    // is that very string, so it must not be freed or replaced while the record is registered.
    get_foreach_rule_provider(
        [](gpointer k, gpointer v, gpointer n) {
            *static_cast<int *>(n) += k == static_cast<RuleProvider *>(v)->name;
        },
        &providers);
    EXPECT_EQ(rules, 2);
    EXPECT_EQ(providers, 1);
}

TEST_F(RuleCache, PrintAndFreeAcceptNull) {
    print_rule_provider(nullptr);
    print_rule_config(nullptr);
    EXPECT_EQ(logged(), users({"RuleProvider is NULL", "RuleConfig is NULL"}));
    free_ruleconfig(nullptr);
    free_ruleprovider(nullptr);
}

TEST(ExtractString, Cases) {
    struct Case {
        // A NULL expected value means that the markers were not found in order, while an empty
        // string means that they were found with nothing between them.
        const char *text, *start, *end, *expected;
    } cases[] = {
        {"a Name=\"x\" b", " Name=\"", "\"", "x"},
        {"a Name=\"\" b", " Name=\"", "\"", ""},
        {"<tt:Rule Name=\"A\" Type=\"B\"/>", " Name=\"", "\"", "A"},
        {"no marker here", " Name=\"", "\"", nullptr},
        {"\" before Name=\"x", " Name=\"", "\"", nullptr}, // end only before the start
        {"<tt:RuleOptions Name=\"Armed\">", "<", " ", "tt:RuleOptions"},
        {"<tt:RuleOptions>", "<", " ", nullptr},
        {"x <tt:Parameters><a/></tt:Parameters>", "<tt:Parameters", "</tt:Parameters>", "><a/>"},
    };
    for (const auto &c : cases) {
        // The returned string belongs to the caller, and got frees it at the end of each round.
        // The start marker is left out of the result exactly as given: with "<tt:Parameters" the
        // closing bracket stays, giving "><a/>".
        g::Ptr<char> got(extract_string(c.text, c.start, c.end));
        if (c.expected) {
            EXPECT_STREQ(got.get(), c.expected) << c.text;
        } else {
            EXPECT_EQ(got, nullptr) << c.text;
        }
    }
    EXPECT_EQ(extract_string(nullptr, "<", ">"), nullptr);
}

} // namespace
} // namespace wsa::test
