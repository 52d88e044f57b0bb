// SPDX-License-Identifier: GPL-2.0-or-later
// The producer client's queries against the simulated metadata server.
#include "metadata_fixture.h"

#include <algorithm>
#include <cstring>
#include <glib/gstdio.h>
#include <set>

namespace wsa::test {
namespace {

// Asks the module registry and the D-Bus client beneath it about producers on a simulated server,
// and compares the answers and the exact warnings with what is expected. The module_registry_
// calls that select a channel take an index from 0, their module_dbus_client_ counterparts a
// channel from 1, so index 0 and channel 1 select the same entries. The client answers from its
// own copy of the server's objects, which changes only while the main loop runs; a test that
// changes the server therefore spins before it asks. Tests on MetadataTest begin with a connected
// client, the others start and stop it themselves.
constexpr const char *kCellFrame =
    "<tt:Frame UtcTime=\"2024-05-14T09:30:00.000Z\" "
    "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tt:Object ObjectId=\"3\"><tt:Appearance>"
    "<tt:Shape><tt:BoundingBox left=\"-0.4\" top=\"0.6\" right=\"-0.1\" bottom=\"0.1\"/>"
    "<tt:CenterOfGravity x=\"-0.25\" y=\"0.35\"/></tt:Shape></tt:Appearance></tt:Object>"
    "</tt:Frame>";

// The vector's slots up to its closing NULL, as strings; "<empty>" for a NULL slot
// before position `n`. Releases the vector.
std::vector<std::string> slots(gchar **types, size_t n) {
    // `n` has to be the number of objects the client lists: slots 0 to n-1 and the closing slot n
    // are all read, so a larger value would run past the vector.
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(types[i] ? types[i] : "<empty>");
    EXPECT_EQ(types[n], nullptr) << "the vector is closed by a NULL slot";
    // The strings were copied into `out` above, so they can go now. g_free() accepts NULL, so
    // empty slots need no test.
    for (size_t i = 0; i < n; ++i)
        g_free(types[i]);
    g_free(types);
    return out;
}

// The Name each object of the client's list should give, in the list's order.
std::vector<std::string> names_in_object_order() {
    // GLib promises no order for the object list, so tests take the expected order from the same
    // manager the client walks instead of writing it down.
    std::vector<std::string> out;
    GList *objects = g_dbus_object_manager_get_objects(module_manager);
    for (GList *l = objects; l; l = l->next) {
        const char *path = g_dbus_object_get_object_path(G_DBUS_OBJECT(l->data));
        // The last path element: ".../Producers/LineCounter" gives "LineCounter". An object path
        // has at least one slash, so strrchr() finds one. This equals the published Name only
        // where a producer is named like its path; tests with other producers replace those
        // elements afterwards.
        out.push_back(std::strrchr(path, '/') + 1);
    }
    // The list and a reference to each object belong to the caller. The path is borrowed from the
    // object, so it had to be copied before this.
    g_list_free_full(objects, g_object_unref);
    return out;
}

using ModuleClient = MetadataTest;

// Four is the number of producers in the description file. Each type must also be accepted by
// module_registry_contains_type(), so listing and lookup agree.
TEST_F(ModuleClient, ListsEveryTypeWithItsSampleFrame) {
    std::vector<std::string> types = slots(module_registry_get_all_types(), 4);
    EXPECT_EQ(types, names_in_object_order());
    // The comparison above takes both sides from the same manager and would pass even if a
    // producer were absent from it. The fixed set settles which names must be there.
    EXPECT_EQ(std::set<std::string>(types.begin(), types.end()),
              (std::set<std::string>{"CellMotionEngine", "LineCounter", "ObjectDetector",
                                     "TamperDetector"}));
    for (const auto &type : types)
        EXPECT_EQ(module_registry_contains_type(type.c_str()), 1) << type;

    g::Ptr<char> frame(module_registry_get_sample_frame("CellMotionEngine"));
    EXPECT_STREQ(frame.get(), kCellFrame);
    // A producer without a sample frame gives none, silently.
    EXPECT_EQ(g::Ptr<char>(module_registry_get_sample_frame("LineCounter")), nullptr);
    EXPECT_TRUE(logged().empty()) << LogCapture::dump();

    // An unknown type is a plain "no" for contains_type, while asking for its sample frame is a
    // failure. That is why two queries give one warning.
    EXPECT_EQ(module_registry_contains_type("FaceRecognizer"), 0);
    EXPECT_EQ(g::Ptr<char>(module_registry_get_sample_frame("FaceRecognizer")), nullptr);
    EXPECT_EQ(logged(), warnings({"Failed to get proxy for type 'FaceRecognizer'"}));

    // The proxy has to be the producer interface of the object whose last path element is the
    // type.
    g::Ptr<GDBusProxy> proxy(module_dbus_client_get_type_proxy("ObjectDetector"));
    ASSERT_TRUE(proxy);
    EXPECT_STREQ(g_dbus_proxy_get_interface_name(proxy.get()), "com.vorn.MetadataServer1.Producer");
    EXPECT_STREQ(g_dbus_proxy_get_object_path(proxy.get()),
                 "/com/vorn/MetadataServer1/Producers/ObjectDetector");
}

// A record carries a type and a token but not the enabled flag, so the list of enabled modules can
// show the token of a disabled entry. Callers can't take such a token as proof that this very
// instance is enabled.
TEST_F(ModuleClient, ListsOneRecordPerProducerFromItsFirstEntryOnTheChannel) {
    struct Case {
        gint32 index;
        bool enabled_only;
        std::vector<Record> expected;
    } cases[] = {
        // Disabled entries count when all are asked for.
        {0,
         false,
         {{"CellMotionEngine", "CellMotion_1"},
          {"ObjectDetector", "Detector_1"},
          {"TamperDetector", "Tamper_A"}}},
        // TamperDetector is admitted for its enabled B, and listed with its first entry A.
        {0, true, {{"CellMotionEngine", "CellMotion_1"}, {"TamperDetector", "Tamper_A"}}},
        {1,
         false,
         {{"CellMotionEngine", "CellMotion_2"},
          {"LineCounter", "Counter_2"},
          {"ObjectDetector", "Detector_2"}}},
        {1, true, {{"LineCounter", "Counter_2"}, {"ObjectDetector", "Detector_2"}}},
        {2, false, {}},
        {-1, false, {}},
    };
    // The index becomes a channel by adding 1: index 1 reads channel 2, index 2 reads channel 3,
    // which no producer has, and index -1 reads channel 0, which matches nothing.
    for (const auto &c : cases) {
        GList *list = c.enabled_only ? module_registry_get_enabled_modules_with_token(c.index)
                                     : module_registry_get_all_modules_with_token(c.index);
        // "Nothing found" is a NULL list. records() accepts it too and gives an empty vector, so
        // the comparison below holds for these rows as well.
        if (c.expected.empty()) {
            EXPECT_EQ(list, nullptr);
        }
        // records() frees the list, so `list` must not be used after this. Sorting removes the
        // object order, which the rows can't know.
        EXPECT_EQ(sorted(records(list)), c.expected)
            << "index " << c.index << (c.enabled_only ? " enabled" : " all");
    }
    // The client's own channel numbers, from 1.
    EXPECT_EQ(
        sorted(records(module_dbus_client_get_modules_with_channel(2, 1))),
        (std::vector<Record>{{"LineCounter", "Counter_2"}, {"ObjectDetector", "Detector_2"}}));
    EXPECT_TRUE(logged().empty()) << LogCapture::dump();
}

// A NULL type or token leaves that condition out, so two NULLs ask whether the channel has any
// entry at all. Type, token and channel have to match in the same producer, and the enabled flag
// is not looked at. G_MAXINT32 has no channel after it and gives 0 instead of wrapping to a
// negative one.
TEST_F(ModuleClient, ContainsModule) {
    struct Case {
        const char *type;
        const char *token;
        gint32 index;
        gint expected;
    } cases[] = {
        {nullptr, nullptr, 0, 1},
        {nullptr, nullptr, 2, 0},
        {"LineCounter", nullptr, 0, 0},
        {"LineCounter", nullptr, 1, 1},
        {nullptr, "Counter_2", 1, 1},
        {"CellMotionEngine", "CellMotion_2", 1, 1}, // disabled
        {"CellMotionEngine", "CellMotion_2", 0, 0}, // another channel
        {"ObjectDetector", "CellMotion_1", 0, 0},   // another type
        {"TamperDetector", "Tamper_B", 0, 1},       // the second entry of the channel
        {"cellmotionengine", "CellMotion_1", 0, 0}, // names compare exactly
        {"CellMotionEngine", "CellMotion_1", G_MAXINT32, 0},
    };
    // Streaming a null char pointer is undefined, so the message goes through str_or_empty().
    for (const auto &c : cases) {
        EXPECT_EQ(module_registry_contains_module(c.type, c.token, c.index), c.expected)
            << g::str_or_empty(c.type) << " " << g::str_or_empty(c.token) << " " << c.index;
    }
    // The same question as the "Counter_2" row with index 1, asked with the client's own number,
    // channel 2.
    EXPECT_EQ(module_dbus_client_contains_module("LineCounter", "Counter_2", 2), 1);
    EXPECT_TRUE(logged().empty()) << LogCapture::dump();
}

TEST_F(ModuleClient, ModuleTypeOfEnabledAndDisabledInstances) {
    // The temporary g::Ptr lives until the end of the full expression, so the string is still
    // valid while it is compared.
    EXPECT_STREQ(g::Ptr<char>(module_dbus_client_get_module_type("Detector_1", 1)).get(),
                 "ObjectDetector"); // disabled
    EXPECT_STREQ(g::Ptr<char>(module_dbus_client_get_module_type("Tamper_B", 1)).get(),
                 "TamperDetector");
    // A NULL token admits any entry on the channel.
    g::Ptr<char> any(module_dbus_client_get_module_type(nullptr, 2));
    // Three producers have an entry on channel 2, and which of them answers depends on the object
    // order, so any of the three is right.
    ASSERT_TRUE(any);
    EXPECT_TRUE((std::set<std::string>{"CellMotionEngine", "LineCounter", "ObjectDetector"})
                    .count(any.get()))
        << any.get();
    EXPECT_TRUE(logged().empty()) << LogCapture::dump();

    // "Detector_1" exists, but on channel 1 only; "Detector_9" exists nowhere. Both end in NULL
    // and the same kind of warning, which names the client's channel number.
    EXPECT_EQ(g::Ptr<char>(module_dbus_client_get_module_type("Detector_1", 2)), nullptr);
    EXPECT_EQ(g::Ptr<char>(module_dbus_client_get_module_type("Detector_9", 1)), nullptr);
    EXPECT_EQ(logged(), warnings({"Failed to find module 'Detector_1' on channel '2'",
                                  "Failed to find module 'Detector_9' on channel '1'"}));
}

// Two producers hold 'Detector_1' on channel 1. The client returns the first match of its walk
// over the objects, so the answer is fixed by the list order and not by who came first.
TEST_F(ModuleClient, SharedTokenGoesToTheProducerFirstInTheObjectList) {
    add_producer("PeopleCounter",
                 "{'Name': <'PeopleCounter'>, 'ChannelsEnabled': <[(1, true, 'Detector_1')]>}");
    // Read after the producer was added, because a new object may land anywhere in the list. The
    // first of the two names met is the expected answer.
    std::string first;
    for (const auto &name : names_in_object_order()) {
        if (name == "PeopleCounter" || name == "ObjectDetector") {
            first = name;
            break;
        }
    }
    EXPECT_STREQ(g::Ptr<char>(module_dbus_client_get_module_type("Detector_1", 1)).get(),
                 first.c_str());
}

// A producer without a readable Name keeps its place in the vector as NULL, so a NULL slot doesn't
// mark the end and callers need the object count.
TEST_F(ModuleClient, ObjectWhoseNameCannotBeReadLeavesAnEmptySlot) {
    add_producer("Nameless", "{'ChannelsEnabled': <[(1, true, 'Nameless_1')]>}");
    // A Name of another type than a string is no Name either.
    add_producer("Numbered", "{'Name': <42>, 'ChannelsEnabled': <[(1, true, 'Numbered_1')]>}");
    LogCapture::clear();

    // The path elements serve as names, except for the two objects without a usable Name. With the
    // four producers of the description file that makes six slots.
    std::vector<std::string> expected = names_in_object_order();
    for (auto &name : expected)
        if (name == "Nameless" || name == "Numbered")
            name = "<empty>";
    // An empty slot with names after it: the names past it are freed one by one (slots()
    // frees as the header says), where g_strfreev() would leak them.
    ASSERT_NE(std::find(std::find(expected.begin(), expected.end(), "<empty>"), expected.end(),
                        "CellMotionEngine"),
              expected.end())
        << ::testing::PrintToString(expected);
    EXPECT_EQ(slots(module_dbus_client_get_all_types(), expected.size()), expected);
    // One warning for each of the two empty slots; a missing Name and a Name of the wrong type
    // read the same.
    EXPECT_EQ(logged(), warnings({"Failed to get cached property 'Name'",
                                  "Failed to get cached property 'Name'"}));

    // Found by its entries, but it adds no record and has no type.
    LogCapture::clear();
    // With no type given the Name isn't needed, so this query finds the entry without a warning.
    EXPECT_EQ(module_dbus_client_contains_module(nullptr, "Nameless_1", 1), 1);
    EXPECT_EQ(sorted(records(module_registry_get_enabled_modules_with_token(0))),
              (std::vector<Record>{{"CellMotionEngine", "CellMotion_1"},
                                   {"TamperDetector", "Tamper_A"}}));
    EXPECT_EQ(g::Ptr<char>(module_dbus_client_get_module_type("Nameless_1", 1)), nullptr);
    // The listing meets two nameless producers with an enabled entry on channel 1 and warns for
    // both; the type query finds 'Nameless_1' and warns once more. That makes three.
    EXPECT_EQ(logged(), warnings({"Failed to get cached property 'Name'",
                                  "Failed to get cached property 'Name'",
                                  "Failed to get cached property 'Name'"}));
}

// The property holds pairs of strings where entries of (channel, enabled, token) are expected. It
// is treated like a missing property: no match and one warning, and its content is never read as
// entries.
TEST_F(ModuleClient, EntriesOfAnotherTypeMatchNothing) {
    add_producer("Garbled", "{'Name': <'Garbled'>, 'ChannelsEnabled': <[('1', 'on')]>}");
    LogCapture::clear();
    EXPECT_EQ(module_dbus_client_contains_module("Garbled", nullptr, 1), 0);
    EXPECT_EQ(logged(), warnings({"Failed to get cached property 'ChannelsEnabled'"}));
}

TEST_F(ModuleClient, ObjectWithoutTheProducerInterface) {
    control("AddBareObject", g_variant_new("(s)", "Unfinished"));
    wait_for_object("Unfinished");
    LogCapture::clear();

    // contains_type asks only whether an object is at the path, so the bare object counts,
    // although it has no producer proxy to hand out.
    EXPECT_EQ(module_registry_contains_type("Unfinished"), 1);
    EXPECT_EQ(module_dbus_client_get_type_proxy("Unfinished"), nullptr);
    EXPECT_TRUE(logged().empty()) << LogCapture::dump();

    EXPECT_EQ(g::Ptr<char>(module_registry_get_sample_frame("Unfinished")), nullptr);
    // A listing looks at every object; the bare one matches nothing.
    EXPECT_EQ(module_dbus_client_get_modules_with_channel(3, 0), nullptr);
    // The first warning is from the sample frame query, the second from the listing, which reaches
    // the bare object once and goes on. Channel 3 has no entries, so the NULL result would be the
    // same without that object.
    EXPECT_EQ(logged(),
              warnings({"Failed to get proxy for type 'Unfinished'",
                        "Failed to get proxy for interface 'com.vorn.MetadataServer1.Producer'"}));

    // The bare object keeps its slot too, so the vector still has one slot per object.
    std::vector<std::string> expected = names_in_object_order();
    for (auto &name : expected)
        if (name == "Unfinished")
            name = "<empty>";
    EXPECT_EQ(slots(module_dbus_client_get_all_types(), expected.size()), expected);
}

// A type is put into an object path, so it has to be exactly one element: letters, digits and
// underscores, and not empty. "CellMotionEngine/Nested" is the hard case, because that object
// exists and a plain path lookup would find it.
TEST_F(ModuleClient, TypeNamesThatAreNotOnePathElementFindNothing) {
    // Objects the server really has below a producer and beside the manager.
    control("AddProducer", g_variant_new_parsed("('CellMotionEngine/Nested', {'Name': <'Nested'>, "
                                                "'SampleFrameXML': <'<tt:Frame/>'>})"));
    wait_for_object("CellMotionEngine/Nested");
    LogCapture::clear();

    const char *names[] = {"",
                           "CellMotionEngine/Nested",
                           "../Producers/CellMotionEngine",
                           "a/b",
                           "CellMotionEngine/",
                           "/CellMotionEngine",
                           "Cell Motion",
                           "Cell-Motion",
                           "Cellé",
                           "\xff\xfe",
                           nullptr};
    // Of the three queries only the sample frame one warns, so each name adds one line, eleven in
    // all. The NULL name is spelled out because a std::string can't be built from a null pointer.
    std::vector<std::string> expected;
    for (const char *name : names) {
        EXPECT_EQ(module_registry_contains_type(name), 0) << g::str_or_empty(name);
        EXPECT_EQ(module_dbus_client_get_type_proxy(name), nullptr) << g::str_or_empty(name);
        EXPECT_EQ(g::Ptr<char>(module_registry_get_sample_frame(name)), nullptr);
        expected.push_back(std::string("Failed to get proxy for type '") +
                           (name ? name : "(null)") + "'");
    }
    EXPECT_EQ(logged(), warnings(expected));
}

// Walks the client through each kind of change in turn: a producer added, its entries replaced, an
// object removed and the server gone. The steps build on each other, so their order matters.
TEST_F(ModuleClient, FollowsTheServerThroughTheMainLoop) {
    add_producer("FaceRecognizer",
                 "{'Name': <'FaceRecognizer'>, 'ChannelsEnabled': <[(2, true, 'Face_2')]>, "
                 "'SampleFrameXML': <'<tt:Frame UtcTime=\"2024-05-14T09:30:00Z\"/>'>}");
    EXPECT_EQ(module_registry_contains_module("FaceRecognizer", "Face_2", 1), 1);

    // SetEntries replaces the whole list. LineCounter then has only channel 1, and once
    // 'Counter_1' is visible 'Counter_2' has to be gone.
    control("SetEntries", g_variant_new_parsed("('LineCounter', [(1, false, 'Counter_1')])"));
    ASSERT_TRUE(
        spin_until([] { return module_registry_contains_module(nullptr, "Counter_1", 0); }));
    EXPECT_EQ(module_registry_contains_module(nullptr, "Counter_2", 1), 0);

    control("RemoveObject", g_variant_new("(s)", "ObjectDetector"));
    wait_for_object("ObjectDetector", false);
    EXPECT_EQ(module_registry_contains_type("ObjectDetector"), 0);

    // The server leaves the bus: every producer goes with it.
    server_->stop();
    // With no producers left the vector is still allocated and holds just its closing NULL, so
    // slot 0 can be read without testing the pointer first.
    ASSERT_TRUE(spin_until([] {
        g::Ptr<char *> types(module_registry_get_all_types());
        return types.get()[0] == nullptr;
    }));
    EXPECT_EQ(module_registry_get_all_modules_with_token(0), nullptr);
    EXPECT_EQ(module_registry_contains_module(nullptr, nullptr, 0), 0);
    // Losing objects or the server is normal operation and must leave the log empty.
    EXPECT_TRUE(logged().empty()) << LogCapture::dump();
}

// Before start, after a failed start and after stop, every query answers "not found".
void expect_nothing_found() {
    // The warnings are compared as one exact list at the end, so whatever was logged before has to
    // go first.
    LogCapture::clear();
    EXPECT_EQ(module_registry_contains_module(nullptr, nullptr, 0), 0);
    EXPECT_EQ(module_dbus_client_get_module_type("CellMotion_1", 1), nullptr);
    EXPECT_EQ(module_dbus_client_get_type_proxy("CellMotionEngine"), nullptr);
    EXPECT_EQ(module_registry_get_all_modules_with_token(0), nullptr);
    EXPECT_EQ(module_registry_get_enabled_modules_with_token(0), nullptr);
    EXPECT_EQ(module_registry_contains_type("CellMotionEngine"), 0);
    // The one query whose "nothing" is not NULL or 0: callers get an allocated vector with only
    // the closing NULL, and have to free it.
    gchar **types = module_registry_get_all_types();
    ASSERT_NE(types, nullptr);
    EXPECT_EQ(types[0], nullptr);
    g_strfreev(types);
    EXPECT_EQ(module_registry_get_sample_frame("CellMotionEngine"), nullptr);
    EXPECT_EQ(wsanalytics_dbus_create_modules("CellMotionEngine", "CellMotion_1", 0), 0);
    EXPECT_EQ(wsanalytics_dbus_modify_modules("CellMotionEngine", "CellMotion_1", 0), 0);
    EXPECT_EQ(wsanalytics_dbus_delete_module("CellMotion_1", 0), 0);
    // In call order: the type query, the sample frame, create and modify give one warning each,
    // and delete gives two, one for the lookup and one for the type it couldn't get. The other
    // queries stay silent.
    EXPECT_EQ(logged(), warnings({"Failed to find module 'CellMotion_1' on channel '1'",
                                  "Failed to get proxy for type 'CellMotionEngine'",
                                  "Failed to get proxy for type 'CellMotionEngine'",
                                  "Failed to get proxy for type 'CellMotionEngine'",
                                  "Failed to find module 'CellMotion_1' on channel '1'",
                                  "Failed to get type of module 'CellMotion_1' on channel '1'"}));
    // GLib logs a critical when it is handed NULL in place of an object. None may appear, so every
    // query has to stop before it uses the absent manager.
    EXPECT_TRUE(LogCapture::take_criticals().empty());
}

// The fixture's TearDown() stops the client once more after the two stops here, so
// module_dbus_client_teardown() has to accept being called with nothing left to release.
TEST_F(ModuleClient, NoClientAfterStop) {
    module_dbus_client_teardown();
    EXPECT_EQ(module_manager, nullptr);
    expect_nothing_found();
    module_dbus_client_teardown(); // a second stop releases nothing twice
}

// No fixture runs here, so the log capture is installed by hand. module_manager is global, so this
// also relies on earlier tests in the same process having stopped their client.
TEST(ModuleClientStart, NoClientBeforeStart) {
    LogCapture::install();
    EXPECT_EQ(module_manager, nullptr);
    expect_nothing_found();
}

TEST(ModuleClientStart, FailedStartLeavesNoClient) {
    LogCapture::install();
    g::Ptr<char> dir(g_dir_make_tmp("wsa-modules-XXXXXX", nullptr));
    ASSERT_TRUE(dir);
    // Nothing listens at this path in the new directory, so connecting fails at once. The address
    // has to be set before anyone asks GLib for the system bus.
    g::Ptr<char> address(g_strdup_printf("unix:path=%s/no-bus", dir.get()));
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.get(), TRUE);
    // The message carries GLib's own reason; learn it the same way the client meets it.
    g::Error expected;
    EXPECT_EQ(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, expected.out()), nullptr);
    ASSERT_TRUE(expected);
    LogCapture::clear();

    // The start meets the same address as the call above, so its reason has the same text. It has
    // to return 0 and leave module_manager NULL, which puts the queries in the same state as
    // before any start.
    EXPECT_EQ(module_dbus_client_init(), 0);
    EXPECT_EQ(module_manager, nullptr);
    EXPECT_EQ(logged(),
              warnings({std::string(
                            "Failed to initialize ObjectManagerClient for metadatad producers: ") +
                        expected.message()}));
    expect_nothing_found();
    // g_rmdir() removes only an empty directory, which this still is, because no socket was made
    // in it.
    g_rmdir(dir.get());
}

TEST(ModuleConfigRecord, CopiesItsStringsAndKeepsAbsentOnesAbsent) {
    // A writable array and not a literal, so that changing it after the call shows whether the
    // record kept the pointer or its own copy.
    char name[] = "CellMotionEngine";
    ModuleConfig *config = module_config_new(name, nullptr, "");
    name[0] = 'X';
    EXPECT_STREQ(config->name, "CellMotionEngine");
    // NULL and the empty string stay distinct: an absent token remains NULL, while "" is stored as
    // "".
    EXPECT_EQ(config->token, nullptr);
    EXPECT_STREQ(config->extra, "");
    module_config_free(config);
    module_config_free(nullptr);
}

} // namespace
} // namespace wsa::test

namespace wsa::test {
namespace {

using ModuleClientStartup = BusTest;

// BusTest gives a bus without a metadata server. The start has to succeed with nobody owning the
// name, and the lookup gives 0 until the server appears.
TEST_F(ModuleClientStartup, ServerThatComesLaterIsFollowed) {
    // The host daemon may start before the metadata server does.
    ASSERT_EQ(module_dbus_client_init(), 1);
    EXPECT_TRUE(logged().empty()) << LogCapture::dump();
    EXPECT_EQ(module_registry_contains_type("CellMotionEngine"), 0);

    spawn({sim_program("wsa-sim-metadata"), "--description", test_data("modules/producers.ini")},
          kMetadataName);
    // The client learns of the new owner and its objects through the main loop, so the lookup is
    // repeated while spinning.
    EXPECT_TRUE(spin_until([] { return module_registry_contains_type("CellMotionEngine") == 1; }));
    EXPECT_EQ(module_registry_contains_module("CellMotionEngine", "CellMotion_1", 0), 1);
    // BusTest knows nothing of the client, so the test has to stop it, or the global manager would
    // outlive this bus.
    module_dbus_client_teardown();
}

TEST_F(ModuleClientStartup, TheServiceConnectsAndDropsTheClient) {
    spawn({sim_program("wsa-sim-metadata"), "--description", test_data("modules/producers.ini")},
          kMetadataName);
    analytics_init_dbus();
    EXPECT_NE(module_manager, nullptr);
    // No spinning here: the server was up first, so the producers have to be known by the time
    // analytics_init_dbus() returns.
    EXPECT_EQ(module_registry_contains_module("TamperDetector", "Tamper_B", 0), 1);
    analytics_close_dbus();
    EXPECT_EQ(module_manager, nullptr);
    EXPECT_EQ(module_registry_contains_type("TamperDetector"), 0);
    EXPECT_TRUE(logged().empty()) << LogCapture::dump();
}

} // namespace
} // namespace wsa::test
