// SPDX-License-Identifier: GPL-2.0-or-later
// Thread-check builds only: GLib's locks, seen by ThreadSanitizer.
//
// Debian's GLib implements GMutex, GRecMutex, GRWLock and GCond on futexes, which
// ThreadSanitizer does not intercept, so every access made under rule_cache_mutex (or
// any other GLib lock) would look unordered. The host programs of a thread-check build
// (the tests, the ONVIF stand-in) define these functions themselves, through the host
// kit: each calls GLib's own and tells ThreadSanitizer what it did through its mutex
// annotations, so ordering, double unlocks and lock-order inversions are all seen.
//
// Only our own locks (those the tests and the library take) are annotated. GLib's
// libraries call each other's lock functions too (libgio and libgobject through their
// PLT), but they hand their objects between threads in ways ThreadSanitizer cannot see
// and recycle their locks' memory through the slice allocator; annotating those locks
// would only yield reports about GLib. Our code is told apart by where it lies: in the
// program's executable or in a module under this build's folder. The consequence for our
// code: data handed from one thread to another must travel under a lock or across a
// thread's start and join.
// A main-context source, an async queue or a thread pool carries no ordering that
// ThreadSanitizer sees.
#include <cstring>
#include <dlfcn.h>
#include <glib.h>
#include <link.h>
#include <mutex>
#include <sanitizer/tsan_interface.h>
#include <unordered_set>
#include <utility>
#include <vector>

// ThreadSanitizer's dynamic annotations; libtsan exports them without a header.
extern "C" {
void AnnotateIgnoreSyncBegin(const char *file, int line);
void AnnotateIgnoreSyncEnd(const char *file, int line);
void AnnotateIgnoreReadsBegin(const char *file, int line);
void AnnotateIgnoreReadsEnd(const char *file, int line);
void AnnotateIgnoreWritesBegin(const char *file, int line);
void AnnotateIgnoreWritesEnd(const char *file, int line);
}

namespace {

// GLib's own definition of `name`: the next one after this executable's.
template <typename Fn> Fn real(const char *name) {
    void *symbol = dlsym(RTLD_NEXT, name);
    if (!symbol)
        g_error("thread-check build: GLib has no %s", name);
    return reinterpret_cast<Fn>(symbol);
}

#define WSA_REAL(name) static const auto real_##name = real<decltype(&name)>(#name)

// Where code and static storage lie: our own modules (the program's executable and whatever
// this build made, the library among them) and all others (GLib, the C library, any
// module GIO loads).
class Modules {
  public:
    // Never destroyed: GLib's threads lock until the process is gone.
    static const Modules &get() {
        static const Modules *modules = new Modules;
        return *modules;
    }
    bool ours(const void *address) const { return within(ours_, address); }
    bool foreign(const void *address) const { return within(foreign_, address); }

  private:
    using Ranges = std::vector<std::pair<ElfW(Addr), ElfW(Addr)>>;
    Modules() { dl_iterate_phdr(collect, this); }
    static bool within(const Ranges &ranges, const void *address) {
        const auto a = reinterpret_cast<ElfW(Addr)>(address);
        for (const auto &[begin, end] : ranges)
            if (a >= begin && a < end)
                return true;
        return false;
    }
    static int collect(dl_phdr_info *info, size_t, void *self) {
        auto *modules = static_cast<Modules *>(self);
        const char *name = info->dlpi_name;
        const bool ours = !name || !*name || g_str_has_prefix(name, WSA_BUILD_DIR "/");
        for (int i = 0; i < info->dlpi_phnum; ++i) {
            const auto &ph = info->dlpi_phdr[i];
            if (ph.p_type == PT_LOAD)
                (ours ? modules->ours_ : modules->foreign_)
                    .emplace_back(info->dlpi_addr + ph.p_vaddr,
                                  info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
        }
        return 0;
    }
    Ranges ours_, foreign_;
};

// Every lock our code has taken and not cleared. The mutex that guards the set is kept
// out of ThreadSanitizer's sight, or it would order every annotated lock after every other.
class OurLocks {
  public:
    static OurLocks &get() {
        static OurLocks *locks = new OurLocks;
        return *locks;
    }
    bool has(const void *lock) {
        Unseen unseen;
        std::lock_guard<std::mutex> hold(mutex_);
        return locks_.count(lock) != 0;
    }
    void add(const void *lock) {
        Unseen unseen;
        std::lock_guard<std::mutex> hold(mutex_);
        locks_.insert(lock);
    }
    void remove(const void *lock) {
        Unseen unseen;
        std::lock_guard<std::mutex> hold(mutex_);
        locks_.erase(lock);
    }

  private:
    struct Unseen {
        Unseen() {
            AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
            AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
            AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
        }
        ~Unseen() {
            AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
            AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
            AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
        }
    };
    std::mutex mutex_;
    std::unordered_set<const void *> locks_;
};

// A lock becomes ours when our code takes it, unless it lives in another module's static
// storage. The caller is known by the return address (the thread-check build makes no
// sibling calls, so in our code that is the caller itself); GLib ends many functions with
// a tail call to an unlock, whose return address is then its caller's, so releases and
// waits go by the set alone.
bool taken_as_ours(const void *lock, const void *caller) {
    if (OurLocks::get().has(lock))
        return true;
    const Modules &modules = Modules::get();
    if (!modules.ours(caller) || modules.foreign(lock))
        return false;
    OurLocks::get().add(lock);
    return true;
}

bool ours(const void *lock) {
    return OurLocks::get().has(lock);
}

void forget(void *lock) {
    __tsan_mutex_destroy(lock, __tsan_mutex_not_static);
    OurLocks::get().remove(lock);
}

constexpr unsigned kRead = __tsan_mutex_read_lock;
constexpr unsigned kTry = __tsan_mutex_try_lock;
constexpr unsigned kTryFailed = __tsan_mutex_try_lock_failed;
constexpr unsigned kReentrant = __tsan_mutex_write_reentrant;

template <typename Lock, typename Fn> void lock(Lock *m, unsigned flags, Fn real_lock) {
    __tsan_mutex_pre_lock(m, flags);
    real_lock(m);
    __tsan_mutex_post_lock(m, flags, 0);
}

template <typename Lock, typename Fn> gboolean try_lock(Lock *m, unsigned flags, Fn real_try) {
    __tsan_mutex_pre_lock(m, flags | kTry);
    const gboolean taken = real_try(m);
    __tsan_mutex_post_lock(m, flags | kTry | (taken ? 0 : kTryFailed), 0);
    return taken;
}

template <typename Lock, typename Fn> void unlock(Lock *m, unsigned flags, Fn real_unlock) {
    __tsan_mutex_pre_unlock(m, flags);
    real_unlock(m);
    __tsan_mutex_post_unlock(m, flags);
}

} // namespace

#define WSA_VISIBLE __attribute__((visibility("default")))

// A GLib function that takes a lock (`how` is lock or try_lock).
#define WSA_TAKE(ret, name, type, how, flags)                                                      \
    WSA_VISIBLE ret name(type *m) {                                                                \
        WSA_REAL(name);                                                                            \
        if (!taken_as_ours(m, __builtin_return_address(0)))                                        \
            return real_##name(m);                                                                 \
        return how(m, flags, real_##name);                                                         \
    }

// A GLib function that releases a lock.
#define WSA_RELEASE(name, type, flags)                                                             \
    WSA_VISIBLE void name(type *m) {                                                               \
        WSA_REAL(name);                                                                            \
        if (!ours(m))                                                                              \
            return real_##name(m);                                                                 \
        unlock(m, flags, real_##name);                                                             \
    }

// A GLib function that clears a lock: forgotten, so that GLib may reuse its memory.
#define WSA_CLEAR(name, type)                                                                      \
    WSA_VISIBLE void name(type *m) {                                                               \
        WSA_REAL(name);                                                                            \
        if (ours(m))                                                                               \
            forget(m);                                                                             \
        real_##name(m);                                                                            \
    }

extern "C" {

WSA_TAKE(void, g_mutex_lock, GMutex, lock, 0)
WSA_TAKE(gboolean, g_mutex_trylock, GMutex, try_lock, 0)
WSA_RELEASE(g_mutex_unlock, GMutex, 0)
WSA_CLEAR(g_mutex_clear, GMutex)

WSA_TAKE(void, g_rec_mutex_lock, GRecMutex, lock, kReentrant)
WSA_TAKE(gboolean, g_rec_mutex_trylock, GRecMutex, try_lock, kReentrant)
WSA_RELEASE(g_rec_mutex_unlock, GRecMutex, 0)
WSA_CLEAR(g_rec_mutex_clear, GRecMutex)

WSA_TAKE(void, g_rw_lock_writer_lock, GRWLock, lock, 0)
WSA_TAKE(gboolean, g_rw_lock_writer_trylock, GRWLock, try_lock, 0)
WSA_RELEASE(g_rw_lock_writer_unlock, GRWLock, 0)
WSA_TAKE(void, g_rw_lock_reader_lock, GRWLock, lock, kRead)
WSA_TAKE(gboolean, g_rw_lock_reader_trylock, GRWLock, try_lock, kRead)
WSA_RELEASE(g_rw_lock_reader_unlock, GRWLock, kRead)
WSA_CLEAR(g_rw_lock_clear, GRWLock)

// A wait gives the mutex up and has taken it back when it returns.
WSA_VISIBLE void g_cond_wait(GCond *c, GMutex *m) {
    WSA_REAL(g_cond_wait);
    if (!ours(m))
        return real_g_cond_wait(c, m);
    __tsan_mutex_pre_unlock(m, 0);
    __tsan_mutex_post_unlock(m, 0);
    real_g_cond_wait(c, m);
    __tsan_mutex_pre_lock(m, 0);
    __tsan_mutex_post_lock(m, 0, 0);
}

WSA_VISIBLE gboolean g_cond_wait_until(GCond *c, GMutex *m, gint64 end_time) {
    WSA_REAL(g_cond_wait_until);
    if (!ours(m))
        return real_g_cond_wait_until(c, m, end_time);
    __tsan_mutex_pre_unlock(m, 0);
    __tsan_mutex_post_unlock(m, 0);
    const gboolean signalled = real_g_cond_wait_until(c, m, end_time);
    __tsan_mutex_pre_lock(m, 0);
    __tsan_mutex_post_lock(m, 0, 0);
    return signalled;
}

} // extern "C"
