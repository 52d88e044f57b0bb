// SPDX-License-Identifier: GPL-2.0-or-later
// Start and stop of the service on a private system bus.
#include "bus_fixture.h"
#include "common/glib_ptr.h"
#include "host_functions.h"
#include "wsanalytics.h"

namespace wsa::test {
namespace {

// Starts and closes the service through analytics_init_dbus() and analytics_close_dbus(), and
// checks each step from two sides: the library's globals in this process, and what client() sees
// on the bus through name ownership and introspection. Each test starts the service itself, and
// TearDown closes it before the base fixture cleans up. Callbacks for the bus and the name arrive
// through the main loop, so the tests run the loop with the wait and spin helpers before they look
// at a result.
constexpr const char *kName = "com.vorn.Onvif.Analytics1";
constexpr const char *kPath = "/com/vorn/Onvif/Analytics1";

class Lifecycle : public BusTest {
  protected:
    // Also runs after tests that have closed the service themselves, so it relies on a repeated
    // close doing no harm.
    void TearDown() override {
        analytics_close_dbus();
        BusTest::TearDown();
    }

    // The interfaces that `dest` serves at `path`, as another process introspects them.
    std::string introspect(const std::string &dest) {
        g::Error error;
        g::Ptr<GVariant> reply(call(client(), dest.c_str(), kPath,
                                    "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                                    error.out()));
        // A failed call gives an empty string, in which find() reports npos, just as it does for
        // an object without the interface.
        if (!reply)
            return {};
        // "&s" lends a pointer into the reply; the returned std::string copies the text before the
        // reply is released.
        const char *xml = nullptr;
        g_variant_get(reply.get(), "(&s)", &xml);
        return xml;
    }

    std::string unique_name() { return g_dbus_connection_get_unique_name(shared()); }
};

TEST_F(Lifecycle, OwnsTheNameAndExportsTheObject) {
    const int resets = sim_host_quit_timer_resets();
    EXPECT_NE(analytics_init_dbus(), 0u);
    EXPECT_EQ(sim_host_quit_timer_resets(), resets + 1);
    ASSERT_TRUE(wait_for_owner(kName));
    EXPECT_EQ(owner_of(kName), unique_name());
    ASSERT_NE(analytics_interface, nullptr);

    std::string xml = introspect(kName);
    EXPECT_NE(xml.find("<interface name=\"com.vorn.Onvif.Analytics1\">"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<method name=\"RegisterRule\">"), std::string::npos);
    EXPECT_NE(xml.find("<method name=\"DeregisterRule\">"), std::string::npos);
    EXPECT_NE(rule_hash, nullptr);
    EXPECT_NE(rule_provider_hash, nullptr);
}

TEST_F(Lifecycle, NameHeldByAnotherProcessStillExportsOnOwnConnection) {
    // The other process takes the name before init, so the service's own request finds it held.
    spawn({sim_program("wsa-sim-own-name"), kName}, kName);
    const std::string other = owner_of(kName);

    analytics_init_dbus();
    LogCapture::clear(); // from here on only the name's fate can log
    ASSERT_TRUE(spin_until([] { return analytics_interface != nullptr; }));
    // The object is exported before the fate of the name is known. Running the loop a little
    // longer lets that outcome arrive, otherwise the empty log would show nothing.
    spin_for(100);
    EXPECT_EQ(owner_of(kName), other);
    EXPECT_TRUE(logged().empty()) << LogCapture::dump();
    // Reachable on the library's unique name all the same.
    EXPECT_NE(introspect(unique_name()).find("com.vorn.Onvif.Analytics1"), std::string::npos);
}

TEST_F(Lifecycle, ExportFailureIsLogged) {
    // The host daemon's own object at the path, on the connection the library uses.
    g::Ptr<GDBusNodeInfo> node(g_dbus_node_info_new_for_xml(
        "<node><interface name='com.vorn.Onvif.Analytics1'/></node>", nullptr));
    ASSERT_TRUE(node);
    static const GDBusInterfaceVTable vtable{};
    const guint taken = g_dbus_connection_register_object(shared(), kPath, node->interfaces[0],
                                                          &vtable, nullptr, nullptr, nullptr);
    ASSERT_NE(taken, 0u);
    // GLib's own reason, met the same way the export meets it.
    g::Error expected;
    EXPECT_EQ(g_dbus_connection_register_object(shared(), kPath, node->interfaces[0], &vtable,
                                                nullptr, nullptr, expected.out()),
              0u);
    ASSERT_TRUE(expected);

    analytics_init_dbus();
    ASSERT_TRUE(spin_until([] { return analytics_interface != nullptr; }));
    EXPECT_EQ(logged(), warnings({std::string("Failed to export the Analytics object at ") + kPath +
                                  ": " + expected.message()}));
    analytics_close_dbus(); // withdraws nothing that was not exported
    g_dbus_connection_unregister_object(shared(), taken);
}

TEST_F(Lifecycle, CloseBeforeTheBusIsAcquiredMakesNoSkeleton) {
    analytics_init_dbus();
    analytics_close_dbus(); // before the main loop ran the bus-acquired callback
    spin_for(200);
    EXPECT_EQ(analytics_interface, nullptr);
    EXPECT_TRUE(owner_of(kName).empty());
}

TEST_F(Lifecycle, CloseWithdrawsTheObjectAndKeepsTheCache) {
    analytics_init_dbus();
    ASSERT_TRUE(wait_for_owner(kName));
    // Taken before the close: once the well-known name is released, only the unique name still
    // leads to this connection.
    const std::string me = unique_name();
    g_mutex_lock(&rule_cache_mutex);
    add_ruleconfig_to_cache(g_strdup("Entrance_0"), g_new0(RuleConfig, 1));
    g_mutex_unlock(&rule_cache_mutex);

    analytics_close_dbus();
    EXPECT_EQ(analytics_interface, nullptr);
    EXPECT_TRUE(wait_for_owner(kName, false));
    EXPECT_EQ(introspect(me).find("com.vorn.Onvif.Analytics1"), std::string::npos);

    g_mutex_lock(&rule_cache_mutex);
    EXPECT_TRUE(cache_contains_rule("Entrance_0"));
    g_mutex_unlock(&rule_cache_mutex);
    analytics_close_dbus(); // a second close releases nothing twice
}

TEST_F(Lifecycle, SecondInitChangesNothingAndOneCloseReleasesAll) {
    spawn({sim_program("wsa-sim-metadata")}, "com.vorn.MetadataServer1");
    const int resets = sim_host_quit_timer_resets();
    const guint id = analytics_init_dbus();
    ASSERT_NE(id, 0u);
    // Set as soon as init returns, with no loop run in between. Inside this test the variable
    // hides the fixture's client().
    GDBusObjectManager *client = module_manager;
    ASSERT_NE(client, nullptr);
    LogCapture::clear();
    const Logs again =
        warnings({"analytics_init_dbus: the service is already started; nothing changed"});

    // Before the bus is acquired, and after the object is exported.
    EXPECT_EQ(analytics_init_dbus(), id);
    EXPECT_EQ(logged(), again);
    ASSERT_TRUE(wait_for_owner(kName));
    ASSERT_TRUE(spin_until([] { return analytics_interface != nullptr; }));
    Analytics *object = analytics_interface;
    LogCapture::clear();
    EXPECT_EQ(analytics_init_dbus(), id);
    EXPECT_EQ(logged(), again);
    // No second name request, client or quit-timer reset: all of them would show now.
    EXPECT_EQ(analytics_owner_id, id);
    EXPECT_EQ(analytics_interface, object);
    EXPECT_EQ(module_manager, client);
    EXPECT_EQ(sim_host_quit_timer_resets(), resets + 1);

    const std::string me = unique_name();
    analytics_close_dbus();
    EXPECT_TRUE(wait_for_owner(kName, false));
    EXPECT_EQ(introspect(me).find("com.vorn.Onvif.Analytics1"), std::string::npos);
    EXPECT_EQ(analytics_interface, nullptr);
    EXPECT_EQ(module_manager, nullptr);
}

TEST_F(Lifecycle, RestartKeepsTheRuleTables) {
    analytics_init_dbus();
    GHashTable *rules = rule_hash;
    // The test runs no loop between these calls, so the first start is closed before its bus is
    // acquired; the wait at the end shows that the second start still gets the name.
    analytics_close_dbus();
    analytics_init_dbus();
    EXPECT_EQ(rule_hash, rules);
    EXPECT_TRUE(wait_for_owner(kName));
}

} // namespace
} // namespace wsa::test
