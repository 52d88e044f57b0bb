/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Handlers of the Analytics object's two methods; connected at bus acquisition.
#pragma once

#include "common/glib_ptr.h"
#include "wsanalytics.h"

namespace wsa::service {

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

gboolean handle_register_rule(Analytics *object, GDBusMethodInvocation *invocation,
                              const gchar *type, const gchar *options, const gchar *path,
                              const gchar *interface, gpointer user_data);

gboolean handle_deregister_rule(Analytics *object, GDBusMethodInvocation *invocation,
                                const gchar *type, gpointer user_data);

} // namespace wsa::service
