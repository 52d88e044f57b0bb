// Blocking calls on the device's own services (capture mode, rotation), with the
// messages that every video geometry query shares.
#pragma once

#include "common/glib_ptr.h"

namespace wsa::video {

/// The shared system-bus connection. Logs "Failed to connect to DBus" and returns null
/// when there is none.
g::Ptr<GDBusConnection> system_bus();

/// A blocking call with the bus's default time-out and no expected reply type; `args`,
/// when floating, is consumed. On failure logs "<what> failed: <error>" and returns null.
g::Ptr<GVariant> call(GDBusConnection *bus, const char *service, const char *path,
                      const char *iface, const char *method, GVariant *args, const char *what);

/// Logs a reply that is not of the `expected` type as a failure of `what`.
void log_unexpected_reply(const char *what, GVariant *reply, const char *expected);

} // namespace wsa::video
