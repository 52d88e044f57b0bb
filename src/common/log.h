/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The library's two log levels. Messages go to g_log with no domain; the host daemon
// owns the handlers and writers, the library never installs one. The formats are the
// texts the host daemon's log readers match, each with its leading "%s", so every call
// fills that slot with "" and the text stays exactly the one they know.
#pragma once

#include <cstdarg>
#include <glib.h>

namespace wsa {

inline constexpr GLogLevelFlags kLogUser = static_cast<GLogLevelFlags>(1 << G_LOG_LEVEL_USER_SHIFT);

/// Level 256, the first user level: what the library reports about its peers and inputs.
G_GNUC_PRINTF(1, 2) inline void log_user(const char *format, ...) {
    va_list args;
    va_start(args, format);
    g_logv(nullptr, kLogUser, format, args);
    va_end(args);
}

/// Level 16 (G_LOG_LEVEL_WARNING).
G_GNUC_PRINTF(1, 2) inline void log_warning(const char *format, ...) {
    va_list args;
    va_start(args, format);
    g_logv(nullptr, G_LOG_LEVEL_WARNING, format, args);
    va_end(args);
}

} // namespace wsa
