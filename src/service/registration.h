// Handlers of the Analytics object's two methods; connected at bus acquisition.
#pragma once

#include "wsanalytics.h"

namespace wsa::service {

gboolean handle_register_rule(Analytics *object, GDBusMethodInvocation *invocation,
                              const gchar *type, const gchar *options, const gchar *path,
                              const gchar *interface, gpointer user_data);

gboolean handle_deregister_rule(Analytics *object, GDBusMethodInvocation *invocation,
                                const gchar *type, gpointer user_data);

} // namespace wsa::service
