/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Rule type Names kept for the Unix user whose provider held them, for a while after the
// provider left the bus: a restart finds its types free, and another user's app cannot
// take them by registering first.
#pragma once

#include <glib.h>
#include <optional>
#include <string>
#include <vector>

namespace wsa::service {

/// How long a departed provider's Names stay its user's: long enough for an app to be
/// restarted and register again.
inline constexpr gint64 kReservationGraceSeconds = 30;

/// The Names of a provider of `user` that left the bus are kept for that user from now
/// on, for kReservationGraceSeconds. Any thread.
void keep_names_for(guint32 user, const std::vector<std::string> &names);

/// The user the Name is kept for now, if any. Any thread.
std::optional<guint32> name_kept_for(const std::string &name);

} // namespace wsa::service
