/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Handlers of the Analytics object's two methods; connected at bus acquisition.
#pragma once

#include "common/glib_ptr.h"
#include "wsanalytics.h"

#include <cstddef>

namespace wsa::service {

/// What a peer may send in a RegisterRule or DeregisterRule; longer ones are refused with
/// org.freedesktop.DBus.Error.LimitsExceeded. Interface names are bounded by D-Bus itself
/// (255 bytes), and an invalid one is refused with InvalidArgs.
inline constexpr std::size_t kMaxTextBytes = 64 * 1024; // a rule type description, options
inline constexpr std::size_t kMaxNameBytes = 255;       // a rule type's Name
inline constexpr std::size_t kMaxPathBytes = 1024;      // the provider's object path

/// What RegisterRule takes from a rule type's description and options texts: the
/// type's Name (its first ` Name="` value), the options type (the text after the first
/// "<" up to the next space) and the parameters name (the first Name inside the
/// "<tt:Parameters" section), each newly allocated or NULL.
struct RuleTypeTexts {
    g::Ptr<char> name;
    g::Ptr<char> options_type;
    g::Ptr<char> parameters_name;
};
RuleTypeTexts extract_rule_type(const gchar *type, const gchar *options);

/// RegisterRule: the checks that need no table run here, in the main-loop thread; the
/// rest waits its turn for the tables off the main loop, and the call is answered then.
gboolean handle_register_rule(Analytics *object, GDBusMethodInvocation *invocation,
                              const gchar *type, const gchar *options, const gchar *path,
                              const gchar *interface, gpointer user_data);

/// DeregisterRule: answered once the type is withdrawn, in its turn for the tables.
gboolean handle_deregister_rule(Analytics *object, GDBusMethodInvocation *invocation,
                                const gchar *type, gpointer user_data);

} // namespace wsa::service
