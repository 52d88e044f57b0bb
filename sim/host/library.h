/* SPDX-License-Identifier: GPL-2.0-or-later */
// libwsanalytics as the host daemon sees it: loaded with dlopen, every function and
// variable reached through its exported name.
#pragma once

#include "wsanalytics.h"

#include <string>

namespace wsa::console {

// The exported names the console uses. The header gives their types; the console never
// calls the declarations themselves, so nothing links against the library.
#define WSA_CONSOLE_FUNCTIONS(X)                                                                   \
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

#define WSA_CONSOLE_VARIABLES(X)                                                                   \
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
#define WSA_CONSOLE_MEMBER(name) decltype(&::name) name = nullptr;
    WSA_CONSOLE_FUNCTIONS(WSA_CONSOLE_MEMBER)
    WSA_CONSOLE_VARIABLES(WSA_CONSOLE_MEMBER)
#undef WSA_CONSOLE_MEMBER

    std::string path; // the file that was loaded

    /// Loads the library and looks every name up. Returns what went wrong, or an empty
    /// text when everything was found.
    std::string load(const std::string &library);
};

/// Holds the library's rule_cache_mutex for one scope, as the host daemon must around
/// every use of the rule cache. Never held while the main loop runs: the library's own
/// handlers take it in this thread, and it is not recursive.
class CacheHold {
  public:
    explicit CacheHold(const Library &library) noexcept : mutex_(library.rule_cache_mutex) {
        g_mutex_lock(mutex_);
    }
    ~CacheHold() { g_mutex_unlock(mutex_); }
    CacheHold(const CacheHold &) = delete;
    CacheHold &operator=(const CacheHold &) = delete;

  private:
    GMutex *mutex_;
};

} // namespace wsa::console
