/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Scoped hold of rule_cache_mutex.
#pragma once

#include "common/thread_safety.h"
#include "wsanalytics.h"

namespace wsa {

// rule_cache_mutex guards rule_hash, rule_provider_hash and every record in them. It is
// taken by the registration callbacks (main-loop thread), by the GetRules workers when
// they store a reply, and by the host daemon around its own reads. It is not recursive:
// a function that may run under it never takes it. No D-Bus reply is awaited under it
// except where the registration contract says so (docs/architecture.md lists them).

/// Stands for rule_cache_mutex in the thread-safety analysis: the mutex itself is the
/// contract's plain GMutex.
class WSA_CAPABILITY("mutex") CacheMutex {};
inline CacheMutex rule_cache;

/// Tells the analysis that the caller holds rule_cache_mutex, as the contract of the
/// exported function that calls this requires of the host daemon.
inline void cache_held_by_caller() WSA_ASSERT_CAPABILITY(rule_cache) {}

class WSA_SCOPED_CAPABILITY CacheLock {
  public:
    CacheLock() noexcept WSA_ACQUIRE(rule_cache) { g_mutex_lock(&rule_cache_mutex); }
    ~CacheLock() WSA_RELEASE() {
        if (held_)
            g_mutex_unlock(&rule_cache_mutex);
    }
    /// Releases the lock before the scope ends.
    void unlock() noexcept WSA_RELEASE() {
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
