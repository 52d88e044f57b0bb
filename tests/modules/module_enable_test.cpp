// SPDX-License-Identifier: GPL-2.0-or-later
// Creating, confirming and deleting module instances on the simulated metadata server.
#include "metadata_fixture.h"

namespace wsa::test {
namespace {

// Creates, confirms and deletes module instances and checks three things each time: the return
// value, the exact SetChannelsEnabled calls the server received and the log. Create sends (index +
// 1, true, token) to the producer named by the type, delete first finds the producer holding the
// token and sends (index + 1, false, ""), and modify sends nothing and only looks the instance up.
// take_calls() hands over the calls since the last look, so each check covers just the steps after
// the previous one. The registry follows a change only when the main loop runs.
struct Deletion {
    const char *token;
    gint32 index;
    const char *producer; // the element of the object that holds the token
};

// Adds the delete sequence shared by the successful cases: delete, compare the call, wait for the
// registry.
class ModuleEnable : public MetadataTest {
  protected:
    // Deletes each instance: the one call goes to the producer object that holds it, with
    // the channel's entry disabled and without a token, and the instance leaves the
    // registry.
    void expect_deleted(const std::vector<Deletion> &cases) {
        for (const auto &c : cases) {
            EXPECT_EQ(wsanalytics_dbus_delete_module(c.token, c.index), 1) << c.token;
            // The whole list is compared, so calls left unread by earlier steps would fail this
            // too. For {"Tamper_B", 0} it expects one call with (1, false, "").
            EXPECT_EQ(take_calls(), (std::vector<Call>{{c.producer, {{c.index + 1, false, ""}}}}));
            EXPECT_TRUE(spin_until([&] {
                return module_registry_contains_module(nullptr, c.token, c.index) == 0;
            })) << c.token;
        }
    }
};

// LineCounter has no entry on channel 1 at first, so finding 'Counter_1' there proves that the
// change came back from the server.
TEST_F(ModuleEnable, CreateSendsTheServerChannelAndIsSeenOnceTheLoopRuns) {
    EXPECT_EQ(wsanalytics_dbus_create_modules("LineCounter", "Counter_1", 0), 1);
    EXPECT_EQ(take_calls(), (std::vector<Call>{{"LineCounter", {{1, true, "Counter_1"}}}}));
    EXPECT_TRUE(logged().empty()) << LogCapture::dump();

    // A successful create doesn't touch the client's copy; the new entry arrives as a change from
    // the server. Modify looks at that copy, so calling it before this wait could fail.
    ASSERT_TRUE(spin_until(
        [] { return module_registry_contains_module("LineCounter", "Counter_1", 0) == 1; }));
    EXPECT_EQ(wsanalytics_dbus_modify_modules("LineCounter", "Counter_1", 0), 1);
    EXPECT_EQ(sorted(records(module_registry_get_enabled_modules_with_token(0))),
              (std::vector<Record>{{"CellMotionEngine", "CellMotion_1"},
                                   {"LineCounter", "Counter_1"},
                                   {"TamperDetector", "Tamper_A"}}));

    // Create always sends, even for a channel that has an instance of the type.
    EXPECT_EQ(wsanalytics_dbus_create_modules("CellMotionEngine", "CellMotion_1b", 0), 1);
    // The call for 'Counter_1' was taken above, so only the new one is left.
    EXPECT_EQ(take_calls(),
              (std::vector<Call>{{"CellMotionEngine", {{1, true, "CellMotion_1b"}}}}));
}

// Without a producer object at the type's path there is nobody to call. Names with slashes, the
// empty name and NULL end the same way as an unknown type, with one warning each.
TEST_F(ModuleEnable, CreateWithoutAProducerSendsNothing) {
    const char *types[] = {"FaceRecognizer", "", "LineCounter/Nested", "../LineCounter", nullptr};
    Logs expected;
    for (const char *type : types) {
        EXPECT_EQ(wsanalytics_dbus_create_modules(type, "Face_1", 0), 0);
        expected.emplace_back(kWarning, std::string("Failed to get proxy for type '") +
                                            (type ? type : "(null)") + "'");
    }
    EXPECT_EQ(logged(), expected);
    EXPECT_TRUE(take_calls().empty());
}

TEST_F(ModuleEnable, CreateRefusesWhatCannotBeSent) {
    // The first token is broken UTF-8: 0xC3 needs a following byte from 0x80 to 0xBF, and 0x28 is
    // not one. D-Bus strings must be valid UTF-8. In the last row index + 1 would not fit into the
    // 32-bit channel.
    struct Case {
        const char *token;
        gint32 index;
        const char *message;
    } cases[] = {
        {"Counter_\xc3\x28", 0, "Failed to call SetChannelsEnabled: the token is not valid UTF-8"},
        {nullptr, 0, "Failed to call SetChannelsEnabled: no token given"},
        {"Counter_9", G_MAXINT32,
         "Failed to call SetChannelsEnabled: the video source index has no channel"},
    };
    for (const auto &c : cases) {
        LogCapture::clear();
        EXPECT_EQ(wsanalytics_dbus_create_modules("LineCounter", c.token, c.index), 0);
        EXPECT_EQ(logged(), warnings({c.message}));
    }
    // Each refusal happened before anything was sent, so the server saw no call.
    EXPECT_TRUE(take_calls().empty());
}

TEST_F(ModuleEnable, FailedCallsGiveZeroWithTheRemoteErrorName) {
    // The server's own refusal: it counts channels from 1.
    EXPECT_EQ(wsanalytics_dbus_create_modules("LineCounter", "Counter_0", -1), 0);
    EXPECT_EQ(
        logged(),
        warnings({"Failed to call SetChannelsEnabled: org.freedesktop.DBus.Error.InvalidArgs"}));

    control("FailCalls", g_variant_new("(sss)", "CellMotionEngine",
                                       "com.vorn.MetadataServer1.Error.Busy", "Engine restarting"));
    LogCapture::clear();
    EXPECT_EQ(wsanalytics_dbus_create_modules("CellMotionEngine", "CellMotion_2", 1), 0);
    EXPECT_EQ(wsanalytics_dbus_delete_module("CellMotion_1", 0), 0);
    // Both report the name of the remote error and not its text, "Engine restarting". Delete also
    // names the producer it called.
    EXPECT_EQ(logged(),
              warnings({"Failed to call SetChannelsEnabled: com.vorn.MetadataServer1.Error.Busy",
                        "DeleteModules: CellMotionEngine.SetChannelsEnabled: "
                        "com.vorn.MetadataServer1.Error.Busy"}));
    // Refused calls are recorded as well. The three stand in the order sent, and the last shows
    // that delete had found its producer before the call failed.
    EXPECT_EQ(take_calls(), (std::vector<Call>{{"LineCounter", {{0, true, "Counter_0"}}},
                                               {"CellMotionEngine", {{2, true, "CellMotion_2"}}},
                                               {"CellMotionEngine", {{1, false, ""}}}}));
    // There is no event to wait for when nothing should change, so the loop runs for a while to
    // let any late update arrive before the check.
    spin_for(100);
    EXPECT_EQ(module_registry_contains_module("CellMotionEngine", "CellMotion_1", 0), 1);
}

TEST_F(ModuleEnable, LocalFailuresShowTheErrorMessage) {
    // Closing the connection the library calls on fails the call before it leaves.
    ASSERT_TRUE(g_dbus_connection_close_sync(shared(), nullptr, nullptr));
    // The producers stay known after the connection closes, so both requests get as far as the
    // call. No remote error name exists here, so the log shows the local message.
    EXPECT_EQ(wsanalytics_dbus_create_modules("CellMotionEngine", "CellMotion_2", 1), 0);
    EXPECT_EQ(wsanalytics_dbus_delete_module("CellMotion_1", 0), 0);
    EXPECT_EQ(logged(), warnings({"Failed to call SetChannelsEnabled: The connection is closed",
                                  "DeleteModules: CellMotionEngine.SetChannelsEnabled: The "
                                  "connection is closed"}));
}

TEST_F(ModuleEnable, DeleteSendsTheChannelDisabledWithoutAToken) {
    // The call carries a channel but no token, so the token only serves to find the producer and
    // the entry.
    expect_deleted({
        {"CellMotion_2", 1, "CellMotionEngine"}, // a disabled instance
        {"Tamper_B", 0, "TamperDetector"},       // the second entry of its channel
    });
    EXPECT_TRUE(logged().empty()) << LogCapture::dump();
    // The producers' other channels are untouched.
    EXPECT_EQ(module_registry_contains_module("CellMotionEngine", "CellMotion_1", 0), 1);
}

// The object found through its entries must get the call. Going by Name, 'Retro_1' would be sent
// to the real CellMotionEngine and switch off its channel 1, and 'Ghost_2' would find no object to
// call.
TEST_F(ModuleEnable, DeleteCallsTheProducerThatHoldsTheInstance) {
    // Producers whose published Name is not their path element: one names another
    // producer's path, one names no object at all.
    add_producer("CellMotionEngine_v2",
                 "{'Name': <'CellMotionEngine'>, 'ChannelsEnabled': <[(1, true, 'Retro_1')]>}");
    add_producer("Relabelled", "{'Name': <'Ghost'>, 'ChannelsEnabled': <[(2, false, 'Ghost_2')]>}");
    LogCapture::clear();
    expect_deleted({{"Retro_1", 0, "CellMotionEngine_v2"}, {"Ghost_2", 1, "Relabelled"}});
    EXPECT_TRUE(logged().empty()) << LogCapture::dump();
    // The producer at the path that the Name spells keeps its instance.
    EXPECT_EQ(module_registry_contains_module("CellMotionEngine", "CellMotion_1", 0), 1);
}

TEST_F(ModuleEnable, DeleteOfAnInstanceNoProducerHoldsSendsNothing) {
    // An unknown token gives two warnings, one from the lookup and one from delete. The NULL token
    // and G_MAXINT32 give only the second, because they are turned down before any lookup. The
    // channel is printed as 2147483648, one more than a gint32 can hold, so it has to be computed
    // in a wider type.
    struct Case {
        const char *token;
        gint32 index;
        Logs expected;
    } cases[] = {
        {"Face_1", 0,
         warnings({"Failed to find module 'Face_1' on channel '1'",
                   "Failed to get type of module 'Face_1' on channel '1'"})},
        // The token lives on channel 1 only.
        {"CellMotion_1", 1,
         warnings({"Failed to find module 'CellMotion_1' on channel '2'",
                   "Failed to get type of module 'CellMotion_1' on channel '2'"})},
        // Would otherwise admit any instance of the channel.
        {nullptr, 0, warnings({"Failed to get type of module '(null)' on channel '1'"})},
        {"CellMotion_1", G_MAXINT32,
         warnings({"Failed to get type of module 'CellMotion_1' on channel '2147483648'"})},
    };
    for (const auto &c : cases) {
        LogCapture::clear();
        EXPECT_EQ(wsanalytics_dbus_delete_module(c.token, c.index), 0);
        EXPECT_EQ(logged(), c.expected);
    }
    EXPECT_TRUE(take_calls().empty());
}

// The entry is found, so there is no "Failed to find module" warning, but without a Name there is
// no type, and delete gives up before it calls anyone.
TEST_F(ModuleEnable, DeleteOfAnInstanceWhoseProducerHasNoNameSendsNothing) {
    add_producer("Nameless", "{'ChannelsEnabled': <[(1, true, 'Nameless_1')]>}");
    LogCapture::clear();
    EXPECT_EQ(wsanalytics_dbus_delete_module("Nameless_1", 0), 0);
    EXPECT_EQ(logged(), warnings({"Failed to get cached property 'Name'",
                                  "Failed to get type of module 'Nameless_1' on channel '1'"}));
    EXPECT_TRUE(take_calls().empty());
}

// Stricter than module_registry_contains_module(): the entry has to be enabled, and a NULL token
// matches nothing instead of everything. All entries are searched, so 'Tamper_B' is found behind
// the disabled 'Tamper_A'.
TEST_F(ModuleEnable, ModifyConfirmsOnlyAnEnabledInstanceOfTheType) {
    struct Case {
        const char *type;
        const char *token;
        gint32 index;
        gint expected;
    } cases[] = {
        {"CellMotionEngine", "CellMotion_1", 0, 1},
        {"TamperDetector", "Tamper_B", 0, 1},       // enabled, behind a disabled entry
        {"CellMotionEngine", "CellMotion_2", 1, 0}, // disabled
        {"TamperDetector", "Tamper_A", 0, 0},       // disabled
        {"CellMotionEngine", "CellMotion_1", 1, 0}, // another channel
        {"ObjectDetector", "CellMotion_1", 0, 0},   // another type
        {"CellMotionEngine", "cellmotion_1", 0, 0}, // tokens compare exactly
        {"CellMotionEngine", nullptr, 0, 0},
        {"CellMotionEngine", "CellMotion_1", G_MAXINT32, 0},
    };
    for (const auto &c : cases) {
        LogCapture::clear();
        EXPECT_EQ(wsanalytics_dbus_modify_modules(c.type, c.token, c.index), c.expected)
            << c.type << " " << g::str_or_empty(c.token) << " " << c.index;
        Logs expected;
        // A missing instance is logged at kUser and not as a warning; a confirmed one logs
        // nothing.
        if (!c.expected)
            expected.emplace_back(kUser, "ModifyAnalyticsModules: Module name does not exist");
        EXPECT_EQ(logged(), expected);
    }
    LogCapture::clear();
    // An unknown type fails earlier, when the proxy is looked up, and so gives a warning instead
    // of the message above.
    EXPECT_EQ(wsanalytics_dbus_modify_modules("FaceRecognizer", "Face_1", 0), 0);
    EXPECT_EQ(logged(), warnings({"Failed to get proxy for type 'FaceRecognizer'"}));
    EXPECT_TRUE(take_calls().empty()) << "modify sends nothing";
}

// A producer that publishes no ChannelsEnabled at all gets its own warning, distinct from a list
// that merely lacks the instance.
TEST_F(ModuleEnable, ModifyOfAProducerWithoutEntries) {
    add_producer("Silent", "{'Name': <'Silent'>}");
    LogCapture::clear();
    EXPECT_EQ(wsanalytics_dbus_modify_modules("Silent", "Silent_1", 0), 0);
    EXPECT_EQ(logged(), warnings({"ModifyAnalyticsModules: Missing property 'ChannelsEnabled' on "
                                  "interface com.vorn.MetadataServer1.Producer"}));
}

} // namespace
} // namespace wsa::test
