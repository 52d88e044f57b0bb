// Rule provider registration. Until providers can be served, both methods stay
// unanswered so that the binding replies with its not-implemented error.
#include "service/registration.h"

namespace wsa::service {

gboolean handle_register_rule(Analytics *, GDBusMethodInvocation *, const gchar *, const gchar *,
                              const gchar *, const gchar *, gpointer) {
    return FALSE;
}

gboolean handle_deregister_rule(Analytics *, GDBusMethodInvocation *, const gchar *, gpointer) {
    return FALSE;
}

} // namespace wsa::service
