// Scoped hold of rule_cache_mutex.
#pragma once

#include "wsanalytics.h"

namespace wsa {

// rule_cache_mutex guards rule_hash, rule_provider_hash and every record in them. It is
// taken by the registration callbacks (main-loop thread), by the GetRules workers when
// they store a reply, and by the host daemon around its own reads. It is not recursive:
// a function that may run under it never takes it. No D-Bus reply is awaited under it
// except where the registration contract says so.
class CacheLock {
  public:
    CacheLock() noexcept { g_mutex_lock(&rule_cache_mutex); }
    ~CacheLock() {
        if (held_)
            g_mutex_unlock(&rule_cache_mutex);
    }
    /// Releases the lock before the scope ends.
    void unlock() noexcept {
        if (held_) {
            held_ = false;
            g_mutex_unlock(&rule_cache_mutex);
        }
    }
    CacheLock(const CacheLock &) = delete;
    CacheLock &operator=(const CacheLock &) = delete;

  private:
    bool held_ = true;
};

} // namespace wsa
