// SPDX-License-Identifier: LGPL-2.1-or-later
#include "common/bus_call.h"

#include "common/dbus_util.h"
#include "common/log.h"

namespace wsa::bus {

// Adds a reference to GLib's shared connection; the returned Ptr drops that one alone, so other
// holders keep theirs.
g::Ptr<GDBusConnection> system(g::Error &error) {
    return g::Ptr<GDBusConnection>(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
}

g::Ptr<GVariant> call(GDBusConnection *bus, const char *service, const char *path,
                      const char *iface, const char *method, GVariant *args,
                      const GVariantType *reply_type, g::Error &error) {
    // Blocks the calling thread until a reply, an error or the time-out; with a null cancellable
    // nothing can end the wait sooner. `error.out()` first clears what an earlier call left.
    return g::Ptr<GVariant>(g_dbus_connection_call_sync(bus, service, path, iface, method, args,
                                                        reply_type, G_DBUS_CALL_FLAGS_NONE, -1,
                                                        nullptr, error.out()));
}

g::Ptr<GVariant> call(GDBusProxy *proxy, const char *method, GVariant *args, g::Error &error) {
    // For a proxy, -1 picks the proxy's own default time-out if one was set. A dotted `method`
    // would be split into interface and method name.
    return g::Ptr<GVariant>(g_dbus_proxy_call_sync(proxy, method, args, G_DBUS_CALL_FLAGS_NONE, -1,
                                                   nullptr, error.out()));
}

g::Ptr<GDBusConnection> system_or_log() {
    g::Error error;
    g::Ptr<GDBusConnection> bus = system(error);
    if (!bus)
        log_no_bus(error);
    return bus;
}

void log_no_bus(const g::Error &error) {
    log_user("%sFailed to connect to DBus: %s\n", "", error.message());
}

void log_call_failure(const char *what, const g::Error &error) {
    // `error.get()` may be null here, which gives "no reply". The temporary string lives until
    // log_user returns.
    log_user("%s%s failed: %s", "", what, remote_error_name_or_message(error.get()).c_str());
}

g::Ptr<GVariant> call_or_log(GDBusConnection *bus, const char *service, const char *path,
                             const char *iface, const char *method, GVariant *args,
                             const char *what) {
    g::Error error;
    // The null reply type accepts a reply of any type, so the caller checks it before unpacking.
    g::Ptr<GVariant> reply = call(bus, service, path, iface, method, args, nullptr, error);
    if (!reply)
        log_call_failure(what, error);
    return reply;
}

void log_unexpected_reply(const char *what, GVariant *reply, const char *expected) {
    // `reply` must be non-null; the type string belongs to it.
    log_user("%s%s failed: unexpected reply type %s, expected %s", "", what,
             g_variant_get_type_string(reply), expected);
}

} // namespace wsa::bus
