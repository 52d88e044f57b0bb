/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Blocking calls on the system bus, as every subsystem makes them: no call flags, the
// bus's default time-out, a floating `args` consumed by the call.
#pragma once

#include "common/glib_ptr.h"

namespace wsa::bus {

/// The shared system-bus connection, or null with `error` set.
g::Ptr<GDBusConnection> system(g::Error &error);

/// One call on `bus`. The reply, or null: with `error` set when the call failed, without
/// when it ended with neither a reply nor an error (an argument GLib refused).
/// `reply_type` may be null (no expected type).
g::Ptr<GVariant> call(GDBusConnection *bus, const char *service, const char *path,
                      const char *iface, const char *method, GVariant *args,
                      const GVariantType *reply_type, g::Error &error);

/// One call through a proxy, on its name, object and interface; as above.
g::Ptr<GVariant> call(GDBusProxy *proxy, const char *method, GVariant *args, g::Error &error);

/// The shared connection for the device queries: logs "Failed to connect to DBus" (256)
/// and returns null when there is none.
g::Ptr<GDBusConnection> system_or_log();

/// A device query: on failure logs "<what> failed: <error name or message>" (256) and
/// returns null.
g::Ptr<GVariant> call_or_log(GDBusConnection *bus, const char *service, const char *path,
                             const char *iface, const char *method, GVariant *args,
                             const char *what);

/// The two failures above, logged as they log them: "Failed to connect to DBus: <message>"
/// and "<what> failed: <error name or message>" (256).
void log_no_bus(const g::Error &error);
void log_call_failure(const char *what, const g::Error &error);

/// Logs a reply that is not of the `expected` type as a failure of `what` (256).
void log_unexpected_reply(const char *what, GVariant *reply, const char *expected);

} // namespace wsa::bus
