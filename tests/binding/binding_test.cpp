// SPDX-License-Identifier: GPL-2.0-or-later
// The generated Analytics binding: dispatch, argument checks and the proxy's calls.
#include "bus_fixture.h"
#include "common/glib_ptr.h"
#include "wsanalytics.h"

#include <atomic>
#include <thread>

namespace wsa::test {
namespace {

// Serves both as the well-known bus name that RequestName claims and as the interface name in each
// call.
constexpr const char *kIface = "com.vorn.Onvif.Analytics1";
constexpr const char *kPath = "/test/Analytics";

// Gives the D-Bus error name behind a GError, or an empty string when there is no error or it did
// not come from a peer, so a local failure never compares equal to an expected remote name.
std::string remote_name(const GError *error) {
    g::Ptr<char> name(error ? g_dbus_error_get_remote_error(error) : nullptr);
    return name ? name.get() : "";
}

// The bus lets callers reach only a connection that owns the service name, as the
// device's system bus does; so the object is served from a connection that owns it.
GDBusConnection *owning_connection(const std::string &address) {
    // A private connection rather than the process-wide shared one. MESSAGE_BUS_CONNECTION makes
    // GLib say Hello to the bus, which assigns the unique name read later; the caller owns the
    // returned reference.
    GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g::Ptr<GVariant> reply(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kIface, 0u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    EXPECT_TRUE(reply);
    return connection;
}

class Binding : public BusTest {
  protected:
    // Claims the name on the shared connection before exporting, since the bus delivers calls only
    // to a connection that owns it. Without a handler the skeleton is exported all the same, so
    // its own fallback answer can be tested.
    void export_skeleton(bool with_handler) {
        g::Ptr<GVariant> reply(g_dbus_connection_call_sync(
            shared(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", kIface, 0u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
        ASSERT_TRUE(reply);
        skeleton_.reset(G_OBJECT(analytics__skeleton_new()));
        if (with_handler)
            g_signal_connect(skeleton_.get(), "handle-register-rule",
                             G_CALLBACK(+[](Analytics *object, GDBusMethodInvocation *invocation,
                                            const gchar *, const gchar *, const gchar *,
                                            const gchar *, gpointer count) -> gboolean {
                                 // The user data is the fixture's handled_, so a test can tell
                                 // whether a call got as far as the handler.
                                 ++*static_cast<int *>(count);
                                 analytics__complete_register_rule(object, invocation);
                                 // TRUE tells the skeleton that the invocation has been answered;
                                 // after FALSE it would send its own "not implemented" error.
                                 return TRUE;
                             }),
                             &handled_);
        g::Error error;
        ASSERT_TRUE(g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton_.get()),
                                                     shared(), kPath, error.out()))
            << error.message();
    }

    // Calls from the client connection to the shared one by unique name, so request and reply
    // really cross the bus. A null args sends an empty argument list; the caller owns the reply.
    GVariant *call_self(const char *method, GVariant *args, GError **error) {
        return call(client(), g_dbus_connection_get_unique_name(shared()), kPath, kIface, method,
                    args, error);
    }

    g::Ptr<GObject> skeleton_;
    int handled_ = 0;
};

TEST_F(Binding, WithoutHandlerAnswersNotImplemented) {
    export_skeleton(false);
    // The arguments match each method's signature on purpose: a mismatch would be refused as
    // InvalidArgs before a missing handler could matter.
    for (const char *method : {"RegisterRule", "DeregisterRule"}) {
        g::Error error;
        GVariant *args = g_str_equal(method, "RegisterRule")
                             ? g_variant_new("(ssos)", "<t/>", "<o/>", "/p", "x.y")
                             : g_variant_new("(s)", "tt:LineDetector");
        g::Ptr<GVariant> reply(call_self(method, args, error.out()));
        ASSERT_FALSE(reply);
        EXPECT_EQ(remote_name(error.get()), "org.freedesktop.DBus.Error.UnknownMethod");
        // GLib puts "GDBus.Error:<error name>: " in front of a remote message; without that prefix
        // the text can be compared exactly.
        g_dbus_error_strip_remote_error(error.get());
        EXPECT_EQ(error.message(),
                  std::string("Method ") + method +
                      " is not implemented on interface com.vorn.Onvif.Analytics1");
    }
}

TEST_F(Binding, RefusesCallsThatDoNotMatchTheDescription) {
    // A handler is connected so that handled_ can show whether refused calls stop short of it.
    export_skeleton(true);
    struct Case {
        const char *what;
        const char *method;
        // A function rather than a ready value, so each floating variant is created only when its
        // call is about to consume it.
        GVariant *(*args)();
        const char *error;
    } cases[] = {
        {"string for the object path", "RegisterRule",
         [] { return g_variant_new("(ssss)", "<t/>", "<o/>", "/p", "x.y"); },
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"three arguments", "RegisterRule",
         [] { return g_variant_new("(sso)", "<t/>", "<o/>", "/p"); },
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"no arguments", "DeregisterRule", []() -> GVariant * { return nullptr; },
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"undeclared method", "ListRules", []() -> GVariant * { return nullptr; },
         "org.freedesktop.DBus.Error.UnknownMethod"},
    };
    for (const auto &c : cases) {
        g::Error error;
        g::Ptr<GVariant> reply(call_self(c.method, c.args(), error.out()));
        EXPECT_FALSE(reply) << c.what;
        EXPECT_EQ(remote_name(error.get()), c.error) << c.what;
    }
    // DeregisterRule has no handler here, yet its empty call gave InvalidArgs and not
    // UnknownMethod: arguments are checked before a handler is sought.
    EXPECT_EQ(handled_, 0);

    // The counterpart: a matching "(ssos)" call raises the count from 0 to 1, so the zero above is
    // not due to an unconnected handler.
    g::Error error;
    g::Ptr<GVariant> reply(call_self(
        "RegisterRule", g_variant_new("(ssos)", "<t/>", "<o/>", "/p", "x.y"), error.out()));
    EXPECT_TRUE(reply) << error.message();
    EXPECT_EQ(handled_, 1);
}

// The proxy's blocking calls need the service in another thread with its own context.
TEST_F(Binding, ProxySyncCallsReportSuccessAndRemoteErrors) {
    // Storing ready publishes service_name, a plain string, to the test thread, which must not
    // read it earlier.
    std::atomic<bool> ready{false}, quit{false};
    std::string service_name;
    std::thread service([&] {
        g::Ptr<GMainContext> context(g_main_context_new());
        // Must come before the export: GDBus dispatches an object's method calls in the context
        // that was the thread's default when it was exported. Otherwise they would wait in the
        // main context, which the blocked test thread does not run.
        g_main_context_push_thread_default(context.get());
        g::Ptr<GDBusConnection> connection(owning_connection(bus_.address()));
        g::Ptr<GObject> skeleton(G_OBJECT(analytics__skeleton_new()));
        g_signal_connect(
            skeleton.get(), "handle-register-rule",
            G_CALLBACK(+[](Analytics *object, GDBusMethodInvocation *invocation, const gchar *type,
                           const gchar *, const gchar *, const gchar *, gpointer) -> gboolean {
                // The type text alone selects the answer; this service keeps no record of
                // registrations.
                if (g_str_equal(type, "duplicate"))
                    g_dbus_method_invocation_return_dbus_error(
                        invocation, "com.vorn.Onvif.Analytics1.Error.InvalidType",
                        "Type is already registered");
                else
                    analytics__complete_register_rule(object, invocation);
                return TRUE;
            }),
            nullptr);
        g_signal_connect(skeleton.get(), "handle-deregister-rule",
                         G_CALLBACK(+[](Analytics *object, GDBusMethodInvocation *invocation,
                                        const gchar *, gpointer) -> gboolean {
                             analytics__complete_deregister_rule(object, invocation);
                             return TRUE;
                         }),
                         nullptr);
        g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton.get()),
                                         connection.get(), kPath, nullptr);
        service_name = g_dbus_connection_get_unique_name(connection.get());
        ready = true;
        // Polls without blocking, because setting quit does not wake the context. An idle pass
        // sleeps 1 ms, and the comma expression only gives the || a bool operand.
        while (!quit)
            g_main_context_iteration(context.get(), FALSE) || (g_usleep(1000), true);
        // Withdrawn while the context and connection still exist; the locals then go in reverse
        // order, the context last.
        g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(skeleton.get()));
        g_main_context_pop_thread_default(context.get());
    });
    while (!ready)
        g_usleep(1000);

    g::Error error;
    // Skipping the property load keeps construction from sending a GetAll to the service.
    g::Ptr<GObject> proxy(
        G_OBJECT(analytics__proxy_new_sync(client(), G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES,
                                           service_name.c_str(), kPath, nullptr, error.out())));
    ASSERT_TRUE(proxy) << error.message();
    EXPECT_STREQ(g_dbus_proxy_get_interface_name(G_DBUS_PROXY(proxy.get())), kIface);
    auto *analytics = reinterpret_cast<Analytics *>(proxy.get());

    EXPECT_TRUE(analytics__call_register_rule_sync(analytics, "fresh", "<o/>", "/p", "x.y", nullptr,
                                                   error.out()));
    // The blocking call must return FALSE and also carry the service's own error name back through
    // the GError.
    EXPECT_FALSE(analytics__call_register_rule_sync(analytics, "duplicate", "<o/>", "/p", "x.y",
                                                    nullptr, error.out()));
    EXPECT_EQ(remote_name(error.get()), "com.vorn.Onvif.Analytics1.Error.InvalidType");
    EXPECT_TRUE(analytics__call_deregister_rule_sync(analytics, "fresh", nullptr, error.out()));

    // Ends the service loop, without which join() would never return; the thread uses this
    // function's locals by reference, so it must finish before they go.
    quit = true;
    service.join();
}

} // namespace
} // namespace wsa::test
