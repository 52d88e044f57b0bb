// SPDX-License-Identifier: GPL-2.0-or-later
// Faults of the peers: providers that die, hang, leave or come back mid-way, and device
// services that are missing or restart. Whatever happens, the library must not crash or
// raise a critical, and must keep no registration or rule of a name that left the bus.
#include "reliability_fixture.h"
#include "service/provider_peers.h"

namespace wsa::test {
namespace {

using Faults = Camera;

TEST_F(Faults, ProviderKilledWhileItsCallsAreInFlight) {
    const std::string a = provider_name("a");
    Process &provider = start_provider("a", {"--seed", "--delay", "GetRules=600000"});
    // Both types registered; one call per channel runs, the second type's identical calls
    // wait behind them.
    ASSERT_TRUE(spin_until([&] {
        return registrations().size() == 2 && get_rules_calls(a) == 2 && fetches_running() == 2;
    }));
    const std::string unique = registrations()["a:LineDetector"];
    ASSERT_FALSE(unique.empty());
    LogCapture::clear();

    provider.kill_now();
    ASSERT_TRUE(spin_until([] { return registrations().empty(); }));
    ASSERT_TRUE(wait_idle());
    const std::string no_reply = get_rules_failed(
        "GDBus.Error:org.freedesktop.DBus.Error.NoReply: Message recipient disconnected from "
        "message bus without replying");
    // The calls in flight end with the bus's NoReply; the waiting ones find no one.
    EXPECT_EQ(logged_unordered(), (LogSet{{kWarning, no_reply},
                                          {kWarning, no_reply},
                                          {kWarning, no_such_service(unique)},
                                          {kWarning, no_such_service(unique)}}))
        << LogCapture::dump();
    EXPECT_TRUE(snapshot().empty());
    EXPECT_EQ(orphans(), std::vector<std::string>{});

    // The library goes on serving: the provider's next start is cached in full.
    start_provider("a");
    EXPECT_TRUE(wait_cache(seeded("a", 2))) << LogCapture::dump();
}

// RegisterRule arrives from a peer that has left the bus by the time the library reads
// the call: nothing is registered or cached for it.
TEST_F(Faults, ProviderThatLeavesDuringRegistration) {
    const std::size_t queued_before = service::table_work_counts().queued;
    g::Error error;
    g::Ptr<GDBusConnection> fleeting(g_dbus_connection_new_for_address_sync(
        bus_.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out()));
    ASSERT_TRUE(fleeting) << error.message();
    const std::string unique = g_dbus_connection_get_unique_name(fleeting.get());
    bool answered = false;
    g_dbus_connection_call(
        fleeting.get(), kAnalytics, kAnalyticsPath, kAnalytics, "RegisterRule",
        g_variant_new("(ssos)",
                      "<tt:RuleDescription Name=\"tt:LineDetector\"><tt:Parameters>"
                      "<tt:SimpleItemDescription Name=\"Direction\" Type=\"tt:Direction\"/>"
                      "</tt:Parameters></tt:RuleDescription>",
                      "<tt:RuleOptions Name=\"Segments\" RuleType=\"tt:LineDetector\"/>",
                      kProviderPath, kRulesIface),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer answered) {
            g::Ptr<GVariant>(
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
            *static_cast<bool *>(answered) = true;
        },
        &answered);
    g_dbus_connection_flush_sync(fleeting.get(), nullptr, nullptr);
    g_dbus_connection_close_sync(fleeting.get(), nullptr, nullptr);
    // The bus has routed the call and then seen the peer go before the library runs.
    ASSERT_TRUE(wait_gone_elsewhere(unique));
    EXPECT_TRUE(registrations().empty());

    // The bus can no longer vouch for the caller's Unix user: nothing is registered,
    // followed or asked for.
    ASSERT_TRUE(spin_until([&] {
        return answered && service::table_work_counts().queued > queued_before && fetches_idle();
    })) << LogCapture::dump();
    EXPECT_TRUE(registrations().empty());
    EXPECT_EQ(logged_unordered(), LogSet{});
    EXPECT_EQ(service::types_of_peer(unique.c_str()), 0u);
    EXPECT_TRUE(snapshot().empty());
    EXPECT_EQ(orphans(), std::vector<std::string>{});
}

// A provider comes back under a new unique name and registers again before the library
// has processed its old name's disappearance: the old registration gives way, and each
// type is registered once, by the new name.
TEST_F(Faults, ReRegistrationUnderANewNameBeforeTheOldOneIsSeenGone) {
    const std::string a = provider_name("a");
    start_provider("a");
    ASSERT_TRUE(wait_cache(seeded("a", 2)));
    const std::string old_name = owner_of(a.c_str());
    ASSERT_EQ(registrations(), (std::map<std::string, std::string>{{"a:FieldDetector", old_name},
                                                                   {"a:LineDetector", old_name}}));
    LogCapture::clear();

    // Synchronous, so that this thread's main context, the library's, does not run: the
    // new RegisterRule calls and the old name's disappearance both wait in its queue.
    g::Error error;
    g::Ptr<GVariant> reply(g_dbus_connection_call_sync(
        client(), a.c_str(), kProviderPath, kControl, "Reconnect", nullptr, G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
    ASSERT_TRUE(reply) << error.message();
    const char *new_name = nullptr;
    g_variant_get(reply.get(), "(&s)", &new_name);
    ASSERT_TRUE(wait_gone_elsewhere(old_name));
    EXPECT_EQ(registrations()["a:LineDetector"], old_name) << "the library ran too early";

    const std::map<std::string, std::string> expected{{"a:FieldDetector", new_name},
                                                      {"a:LineDetector", new_name}};
    EXPECT_TRUE(spin_until([&] { return registrations() == expected; })) << LogCapture::dump();
    EXPECT_TRUE(wait_cache(seeded("a", 2))) << LogCapture::dump();
    EXPECT_EQ(owner_of(a.c_str()), new_name);
    EXPECT_EQ(LogCapture::count(kUser, "Rule type with Name=a:LineDetector already exists"), 0);
    EXPECT_EQ(orphans(), std::vector<std::string>{});
    EXPECT_EQ(logged_unordered(), LogSet{}) << LogCapture::dump();
}

// An answer in flight while its provider leaves must not be stored after the provider's
// rules were dropped. The long list keeps the worker parsing while the library sees the
// provider go.
TEST_F(Faults, AnswerOfAProviderThatLeftIsNotCached) {
    const std::string a = provider_name("a");
    start_provider("a", {"--seed", "--types", "line"});
    ASSERT_TRUE(wait_cache(seeded("a", 2, true, false)));
    std::string list = "<tt:RuleList xmlns:tt=\"http://www.onvif.org/ver10/schema\">";
    for (int i = 0; i < 1024; ++i) // as many as an answer may hold
        list += "<tt:Rule Name=\"a Line " + std::to_string(i) +
                "\" Type=\"a:LineDetector\"><tt:Parameters><tt:SimpleItem Name=\"Direction\" "
                "Value=\"Any\"/></tt:Parameters></tt:Rule>";
    list += "</tt:RuleList>";
    control(a, "SetRawRuleList", g_variant_new("(is)", 0, list.c_str()));
    control(a, "LeaveAfter", g_variant_new("(s)", "GetRules"));
    control(a, "EmitRulesChanged", g_variant_new("(iu)", 0, 1u));

    ASSERT_TRUE(spin_until([] { return registrations().empty(); }));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(orphans(), std::vector<std::string>{});
    EXPECT_TRUE(snapshot().empty());
}

// ---- Device services missing at start, and restarting --------------------------------

class WithoutRotation : public Camera {
    std::vector<std::string> device_options() const override {
        return {"--without", "com.vorn.Rotation1"};
    }
};

// Without the rotation service the "auto" source's rules are asked with rotation 0, and
// the library tells why; once the device is back, the next refresh carries the rotation.
TEST_F(WithoutRotation, RulesAreFetchedWithRotationZeroUntilTheServiceIsBack) {
    const std::string a = provider_name("a");
    start_provider("a", {"--seed", "--types", "line"});
    ASSERT_TRUE(wait_cache(seeded("a", 2, true, false))) << LogCapture::dump();
    std::map<int, int> rotation;
    for (const auto &c : provider_calls(a))
        rotation[c.channel] = c.rotation;
    EXPECT_EQ(rotation, (std::map<int, int>{{0, 180}, {1, 0}}));
    EXPECT_EQ(LogCapture::count(
                  kUser, "CurrentRotation failed: org.freedesktop.DBus.Error.ServiceUnknown"),
              1);
    EXPECT_EQ(LogCapture::count(kWarning, "Could not get rotation value from rotation-service"), 1);

    processes_.front()->stop(); // the device, started first
    start_device();
    control(a, "EmitRulesChanged", g_variant_new("(iu)", 1, 1u));
    ASSERT_TRUE(spin_until([&] { return get_rules_calls(a) == 3; }));
    EXPECT_EQ(provider_calls(a).back().rotation, 90);
    EXPECT_TRUE(wait_cache(seeded("a", 2, true, false)));
}

class WithoutCaptureMode : public Camera {
    std::vector<std::string> device_options() const override {
        return {"--without", "com.vorn.CaptureMode1"};
    }
};

// Without the capture-mode service the number of sources is unknown: registrations stand
// with no rules asked for; a RulesChanged after the device is back fills its channel.
TEST_F(WithoutCaptureMode, RegistrationStandsAndALaterRefreshFillsItsChannel) {
    const std::string a = provider_name("a");
    start_provider("a", {"--seed", "--types", "line"});
    ASSERT_TRUE(spin_until([] { return registrations().count("a:LineDetector") == 1; }));
    ASSERT_TRUE(spin_until(
        [] { return LogCapture::contains(kUser, "Failed to retrive number of video sources"); }));
    EXPECT_TRUE(LogCapture::contains(
        kUser, "GetChannelObjects failed: org.freedesktop.DBus.Error.ServiceUnknown"));
    EXPECT_EQ(get_rules_calls(a), 0u);
    EXPECT_TRUE(snapshot().empty());

    processes_.front()->stop();
    start_device();
    control(a, "EmitRulesChanged", g_variant_new("(iu)", 1, 1u));
    Cache channel1 = seeded("a", 2, true, false);
    channel1.erase("a Entrance line_0");
    EXPECT_TRUE(wait_cache(channel1)) << LogCapture::dump();
    const ProviderCall c = provider_calls(a).back();
    EXPECT_EQ(std::make_tuple(c.channel, c.first, c.second, c.rotation),
              std::make_tuple(1, 1280, 720, 90));
}

std::string metadata_description(const std::string &producer, const std::string &token) {
    return "[producer " + producer + "]\nChannelsEnabled=1:true:" + token +
           "\nSampleFrameXML=<tt:Frame UtcTime=\"2024-05-14T09:30:00Z\" "
           "xmlns:tt=\"http://www.onvif.org/ver10/schema\"/>\n";
}

class Modules : public Camera {
  protected:
    bool start_library() const override { return false; }
    Process &start_metadata(const std::string &file) {
        return spawn({sim_program("wsa-sim-metadata"), "--description", file}, kMetadata);
    }
    TempDir dir_;
};

// The library starts before the metadata server; registrations and rules work meanwhile,
// and the server's modules are seen once it is there.
TEST_F(Modules, MetadataServerMissingAtStart) {
    start_analytics();
    EXPECT_NE(module_manager, nullptr);
    EXPECT_EQ(module_registry_contains_type("CellMotionEngine"), 0);
    start_provider("a");
    EXPECT_TRUE(wait_cache(seeded("a", 2)));

    start_metadata(dir_.write("server.ini", metadata_description("CellMotionEngine", "Cell_1")));
    EXPECT_TRUE(spin_until([] { return module_registry_contains_type("CellMotionEngine") == 1; }));
    EXPECT_EQ(module_registry_contains_module("CellMotionEngine", "Cell_1", 0), 1);
    EXPECT_EQ(logged_unordered(), LogSet{}) << LogCapture::dump();
}

// The metadata server restarts with other producers: the client follows the new server,
// queries answer from it and calls reach it.
TEST_F(Modules, MetadataServerRestartIsFollowed) {
    Process &first =
        start_metadata(dir_.write("first.ini", metadata_description("CellMotionEngine", "Cell_1")));
    start_analytics();
    ASSERT_EQ(module_registry_contains_module("CellMotionEngine", "Cell_1", 0), 1);

    // Killed and started again at once, as a supervisor restarts a crashed server.
    first.kill_now();
    start_metadata(dir_.write("second.ini", metadata_description("FaceRecognizer", "Face_1")));
    ASSERT_TRUE(spin_until([] {
        g::Ptr<char *> types(module_registry_get_all_types());
        return types.get()[0] && g_str_equal(types.get()[0], "FaceRecognizer") && !types.get()[1];
    })) << LogCapture::dump();
    EXPECT_EQ(module_registry_contains_module(nullptr, "Cell_1", 0), 0);
    EXPECT_EQ(module_registry_contains_module("FaceRecognizer", "Face_1", 0), 1);

    EXPECT_EQ(wsanalytics_dbus_create_modules("FaceRecognizer", "Face_2", 1), 1);
    EXPECT_TRUE(
        spin_until([] { return module_registry_contains_module("FaceRecognizer", "Face_2", 1); }));
    EXPECT_EQ(logged_unordered(), LogSet{}) << LogCapture::dump();
}

} // namespace
} // namespace wsa::test
