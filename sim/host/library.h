/* SPDX-License-Identifier: GPL-2.0-or-later */
// libwsanalytics as the host daemon sees it: loaded with dlopen, every function and
// variable reached through its exported name.
#pragma once

#include "wsanalytics.h"

#include <string>

namespace wsa::host {

// The exported names the host programs use. The header gives their types; a program that
// loads the library never calls the declarations themselves, so nothing links against it.
#define WSA_HOST_FUNCTIONS(X)                                                                      \
    X(analytics_init_dbus)                                                                         \
    X(analytics_close_dbus)                                                                        \
    X(get_rule_provider)                                                                           \
    X(get_rule_config)                                                                             \
    X(get_foreach_rule)                                                                            \
    X(get_foreach_rule_provider)                                                                   \
    X(wsanalytics_dbus_create_rules)                                                               \
    X(wsanalytics_dbus_modify_rules)                                                               \
    X(wsanalytics_dbus_delete_rules)                                                               \
    X(wsanalytics_dbus_get_rules)                                                                  \
    X(get_number_of_video_sources)                                                                 \
    X(get_resolution)                                                                              \
    X(get_rotation_value)                                                                          \
    X(module_config_free)                                                                          \
    X(module_registry_get_all_types)                                                               \
    X(module_registry_get_sample_frame)                                                            \
    X(module_registry_get_all_modules_with_token)                                                  \
    X(module_registry_get_enabled_modules_with_token)                                              \
    X(module_registry_contains_module)                                                             \
    X(wsanalytics_dbus_create_modules)                                                             \
    X(wsanalytics_dbus_modify_modules)                                                             \
    X(wsanalytics_dbus_delete_module)

#define WSA_HOST_VARIABLES(X)                                                                      \
    X(analytics_dbus_name)                                                                         \
    X(analytics_object_path)                                                                       \
    X(analytics_interface)                                                                         \
    X(analytics_owner_id)                                                                          \
    X(rule_hash)                                                                                   \
    X(rule_provider_hash)                                                                          \
    X(rule_cache_mutex)                                                                            \
    X(module_manager)

struct Library {
    // A function is held as a pointer of its declared type, a variable as its address.
#define WSA_HOST_MEMBER(name) decltype(&::name) name = nullptr;
    WSA_HOST_FUNCTIONS(WSA_HOST_MEMBER)
    WSA_HOST_VARIABLES(WSA_HOST_MEMBER)
#undef WSA_HOST_MEMBER

    std::string path; // the file that was loaded

    /// Loads the library and looks every name up. Returns what went wrong, or an empty
    /// text when everything was found.
    std::string load(const std::string &library);
};

} // namespace wsa::host
