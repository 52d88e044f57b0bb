/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Rule type Names kept for a while after they were given up: for the Unix user whose
// provider left the bus, so that a restart finds its types free and another user's app
// cannot take them by registering first; and for the connection that withdrew one, so
// that it can register the type again at once (the only way to change its description)
// without losing it to an app that asks in between.
#pragma once

#include <glib.h>
#include <optional>
#include <string>
#include <vector>

namespace wsa::service {

/// How long a departed provider's Names stay its user's: long enough for an app to be
/// restarted and register again.
inline constexpr gint64 kReservationGraceSeconds = 30;

/// How long a withdrawn Name stays the withdrawing connection's: long enough for its
/// next call, a registration, to arrive.
inline constexpr gint64 kWithdrawalGraceSeconds = 5;

/// The Names of a provider of `user` that left the bus are kept for that user from now
/// on, for kReservationGraceSeconds. Any thread.
void keep_names_for(guint32 user, const std::vector<std::string> &names);

/// The Name that the unique name `service` of `user` withdrew is kept for that unique
/// name from now on, for kWithdrawalGraceSeconds. Any thread.
void keep_withdrawn_name_for(const std::string &name, guint32 user, const std::string &service);

/// Whom a Name is kept for now: a user, and the one connection of it when it was withdrawn.
struct KeptFor {
    guint32 user = 0;
    std::string service; // empty: any connection of the user
};

/// Whom the Name is kept for now, if anyone. Any thread.
std::optional<KeptFor> name_kept_for(const std::string &name);

} // namespace wsa::service
