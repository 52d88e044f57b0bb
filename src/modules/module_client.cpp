// Client of the metadata server's producer objects. Not connected yet: start-up goes on
// without analytics modules.
#include "common/log.h"
#include "wsanalytics.h"

extern "C" {

WSA_EXPORT GDBusObjectManager *module_manager = nullptr;

WSA_EXPORT gint module_dbus_client_init(void) noexcept {
    wsa::log_warning("%sFailed to initialize ObjectManagerClient for metadatad producers: %s", "",
                     "the metadata producer client is not built in");
    return 0;
}

WSA_EXPORT void module_dbus_client_teardown(void) noexcept {}

} // extern "C"
