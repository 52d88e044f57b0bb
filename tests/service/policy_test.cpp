// SPDX-License-Identifier: GPL-2.0-or-later
// The shipped bus policy on a bus that denies by default, as the device's system bus does.
#include "bus_fixture.h"
#include "common/glib_ptr.h"
#include "wsanalytics.h"

namespace wsa::test {
namespace {

class Policy : public BusTest {
  protected:
    void TearDown() override {
        analytics_close_dbus();
        BusTest::TearDown();
    }
};

TEST_F(Policy, AllowsTheServiceNameAndItsInterfaceOnly) {
    analytics_init_dbus();
    ASSERT_TRUE(wait_for_owner("com.vorn.Onvif.Analytics1"));

    // Root, the user of the daemon and of the system's providers, may call the Analytics
    // interface (the answer is the service's own).
    g::Error error;
    g::Ptr<GVariant> reply(call(client(), "com.vorn.Onvif.Analytics1", "/com/vorn/Onvif/Analytics1",
                                "com.vorn.Onvif.Analytics1", "DeregisterRule",
                                g_variant_new("(s)", "tt:LineDetector"), error.out()));
    EXPECT_FALSE(error && g_dbus_error_is_remote_error(error.get()) &&
                 g_str_equal(g::Ptr<char>(g_dbus_error_get_remote_error(error.get())).get(),
                             "org.freedesktop.DBus.Error.AccessDenied"))
        << error.message();

    // Any other interface on the service's connection is refused by the bus.
    reply.reset(call(client(), "com.vorn.Onvif.Analytics1", "/com/vorn/Onvif/Analytics1",
                     "com.vorn.Other1", "Anything", nullptr, error.out()));
    ASSERT_TRUE(error);
    EXPECT_EQ(g::Ptr<char>(g_dbus_error_get_remote_error(error.get())).get(),
              std::string("org.freedesktop.DBus.Error.AccessDenied"));

    // A name no policy grants cannot be owned.
    reply.reset(g_dbus_connection_call_sync(
        client(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "com.vorn.NotGranted1", 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
    ASSERT_TRUE(error);
    EXPECT_EQ(g::Ptr<char>(g_dbus_error_get_remote_error(error.get())).get(),
              std::string("org.freedesktop.DBus.Error.AccessDenied"));
}

// The device bus takes no message over 8 MiB: a sender of a larger one is disconnected,
// one just under it is delivered and answered.
TEST_F(Policy, MessagesOverEightMebibytesAreRefused) {
    for (const auto &[bytes, delivered] :
         {std::pair{(8u << 20) - 4096, true}, std::pair{(8u << 20) + 1, false}}) {
        g::Error error;
        g::Ptr<GDBusConnection> sender(g_dbus_connection_new_for_address_sync(
            g_getenv("DBUS_SYSTEM_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, error.out()));
        ASSERT_TRUE(sender) << error.message();
        g_dbus_connection_set_exit_on_close(sender.get(), FALSE);
        const std::string name(bytes, 'n');
        g::Ptr<GVariant> reply(call(sender.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "NameHasOwner",
                                    g_variant_new("(s)", name.c_str()), error.out()));
        if (delivered) {
            EXPECT_TRUE(reply) << error.message();
            EXPECT_FALSE(g_dbus_connection_is_closed(sender.get()));
        } else {
            EXPECT_FALSE(reply);
            EXPECT_TRUE(spin_until([&] { return g_dbus_connection_is_closed(sender.get()); }));
        }
    }
}

} // namespace
} // namespace wsa::test
