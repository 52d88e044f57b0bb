/* SPDX-License-Identifier: GPL-2.0-or-later */
// The rule cache as a host reads it: one scoped hold of rule_cache_mutex, and the key a
// rule is cached under.
#pragma once

#include <glib.h>
#include <string>

namespace wsa::host {

/// Holds the library's rule_cache_mutex for one scope, as the host daemon must around
/// every use of the rule cache. Never held while the main loop runs: the library's own
/// handlers take it in this thread, and it is not recursive.
class CacheHold {
  public:
    explicit CacheHold(GMutex *rule_cache_mutex) noexcept : mutex_(rule_cache_mutex) {
        g_mutex_lock(mutex_);
    }
    ~CacheHold() { g_mutex_unlock(mutex_); }
    CacheHold(const CacheHold &) = delete;
    CacheHold &operator=(const CacheHold &) = delete;

  private:
    GMutex *mutex_;
};

/// The key of rule `name` on video source `channel` in rule_hash: "NAME_CHANNEL".
inline std::string rule_key(const std::string &name, int channel) {
    return name + "_" + std::to_string(channel);
}

} // namespace wsa::host
