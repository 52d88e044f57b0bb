// SPDX-License-Identifier: LGPL-2.1-or-later
// Start and stop of the library: the bus name, the exported Analytics object, and the
// order in which the other families are brought up.
#include "common/glib_ptr.h"
#include "common/log.h"
#include "rules/rule_cache_internal.h"
#include "service/provider_peers.h"
#include "service/registration.h"
#include "wsanalytics-host.h"
#include "wsanalytics.h"

#include <optional>

extern "C" {
WSA_EXPORT const gchar *analytics_dbus_name = "com.vorn.Onvif.Analytics1";
WSA_EXPORT const gchar *analytics_object_path = "/com/vorn/Onvif/Analytics1";
WSA_EXPORT Analytics *analytics_interface = nullptr;
WSA_EXPORT guint analytics_owner_id = 0;
}

namespace {

namespace g = wsa::g;

// Runs in the thread-default main context of the thread that called analytics_init_dbus.
void on_bus_acquired(GDBusConnection *connection, const gchar *, gpointer) {
    analytics_interface = analytics__skeleton_new();
    g_signal_connect_data(analytics_interface, "handle-register-rule",
                          G_CALLBACK(wsa::service::handle_register_rule), nullptr, nullptr,
                          static_cast<GConnectFlags>(0));
    g_signal_connect_data(analytics_interface, "handle-deregister-rule",
                          G_CALLBACK(wsa::service::handle_deregister_rule), nullptr, nullptr,
                          static_cast<GConnectFlags>(0));
    // The path may be taken on this connection (by the host daemon's own object, say):
    // the service then has no object, and says so. It is not retried.
    g::Error error;
    if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(analytics_interface),
                                          connection, analytics_object_path, error.out()))
        wsa::log_warning("%sFailed to export the Analytics object at %s: %s", "",
                         analytics_object_path, error.message());
}

// Whether the well-known name is ours changes nothing: calls reach the object on the
// connection's unique name all the same.
void on_name_acquired(GDBusConnection *, const gchar *, gpointer) {}
void on_name_lost(GDBusConnection *, const gchar *, gpointer) {}

} // namespace

extern "C" {

WSA_EXPORT guint analytics_init_dbus(void) noexcept {
    // A second start without a stop would ask for the name again and make a second
    // object and client; one close would then release only the newer ones.
    if (analytics_owner_id) {
        wsa::log_warning("%sanalytics_init_dbus: the service is already started; nothing changed",
                         "");
        return analytics_owner_id;
    }
    init_rule_cache();
    wsa::service::init_provider_peers();
    // The store tells the users of two providers apart by what the bus vouched for.
    wsa::rules::set_user_lookup([](const gchar *service, guint32 *user) {
        const std::optional<guint32> found = wsa::service::user_of_peer(service);
        if (found)
            *user = *found;
        return found.has_value();
    });
    module_dbus_client_init(); // start-up goes on without analytics modules
    wsd_util_reset_wsd_quit_timer();
    analytics_owner_id =
        g_bus_own_name(G_BUS_TYPE_SYSTEM, analytics_dbus_name, G_BUS_NAME_OWNER_FLAGS_NONE,
                       on_bus_acquired, on_name_acquired, on_name_lost, nullptr, nullptr);
    return analytics_owner_id;
}

WSA_EXPORT void analytics_close_dbus(void) noexcept {
    // Both globals are cleared after release, so that a second close, or a close without
    // an init, releases nothing twice.
    if (analytics_owner_id) {
        g_bus_unown_name(analytics_owner_id);
        analytics_owner_id = 0;
    }
    module_dbus_client_teardown();
    if (analytics_interface) {
        // Calls still waiting for the rule tables hold references to the skeleton: it is
        // withdrawn now all the same, so that the next start exports its own at the path.
        // Those calls are still answered, on their own invocations.
        auto *skeleton = G_DBUS_INTERFACE_SKELETON(analytics_interface);
        if (g_dbus_interface_skeleton_get_connection(skeleton))
            g_dbus_interface_skeleton_unexport(skeleton);
        g_object_unref(analytics_interface);
        analytics_interface = nullptr;
    }
}

} // extern "C"
