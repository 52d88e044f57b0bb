/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Clang's thread-safety analysis for our locks: which lock guards what, and which
// functions must be called with it held. Checked in the clang builds (-Wthread-safety);
// other compilers see nothing.
#pragma once

#include <glib.h>

#if defined(__clang__)
#define WSA_THREAD_SAFETY(x) __attribute__((x))
#else
#define WSA_THREAD_SAFETY(x)
#endif

#define WSA_CAPABILITY(name) WSA_THREAD_SAFETY(capability(name))
#define WSA_SCOPED_CAPABILITY WSA_THREAD_SAFETY(scoped_lockable)
#define WSA_GUARDED_BY(x) WSA_THREAD_SAFETY(guarded_by(x))
#define WSA_PT_GUARDED_BY(x) WSA_THREAD_SAFETY(pt_guarded_by(x))
#define WSA_REQUIRES(...) WSA_THREAD_SAFETY(requires_capability(__VA_ARGS__))
#define WSA_ACQUIRE(...) WSA_THREAD_SAFETY(acquire_capability(__VA_ARGS__))
#define WSA_RELEASE(...) WSA_THREAD_SAFETY(release_capability(__VA_ARGS__))
#define WSA_ASSERT_CAPABILITY(x) WSA_THREAD_SAFETY(assert_capability(x))
#define WSA_NO_THREAD_SAFETY_ANALYSIS WSA_THREAD_SAFETY(no_thread_safety_analysis)

namespace wsa {

/// A GMutex the analysis can follow. Zero-filled static storage is a valid unlocked one.
class WSA_CAPABILITY("mutex") Mutex {
  public:
    void lock() WSA_ACQUIRE() { g_mutex_lock(&mutex_); }
    void unlock() WSA_RELEASE() { g_mutex_unlock(&mutex_); }
    /// For GCond waits, which release and take the mutex again before they return.
    GMutex *native() { return &mutex_; }

  private:
    GMutex mutex_{};
};

/// Holds a Mutex for one scope.
class WSA_SCOPED_CAPABILITY Lock {
  public:
    explicit Lock(Mutex &mutex) WSA_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~Lock() WSA_RELEASE() { mutex_.unlock(); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

  private:
    Mutex &mutex_;
};

} // namespace wsa
