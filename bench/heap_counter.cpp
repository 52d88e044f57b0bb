// SPDX-License-Identifier: GPL-2.0-or-later
#include "heap_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <malloc.h>

extern "C" {
// The wrappers below call these glibc entry points directly, since calling malloc or free by name
// from inside them would recurse without end.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

// Both counters are constant-initialised, so allocations made before any static constructor runs
// are counted too.
std::atomic<long long> heap_now_bytes{0};
std::atomic<long long> heap_peak_bytes{0};

void counted(void *p) {
    if (!p)
        return;
    const long long now = heap_now_bytes += static_cast<long long>(malloc_usable_size(p));
    long long peak = heap_peak_bytes.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop also ends when another thread has stored a
    // higher one: with now 300 and peak 250 it tries to store 300, and gives up if it then reads
    // 320.
    while (now > peak && !heap_peak_bytes.compare_exchange_weak(peak, now))
        ;
}

void uncounted(void *p) {
    if (p)
        heap_now_bytes -= static_cast<long long>(malloc_usable_size(p));
}

} // namespace

extern "C" {
void *malloc(size_t n) {
    void *p = __libc_malloc(n);
    counted(p);
    return p;
}
void *calloc(size_t n, size_t size) {
    void *p = __libc_calloc(n, size);
    counted(p);
    return p;
}
void *realloc(void *old, size_t n) {
    // Read before the call, because the old block may be gone after it.
    const size_t before = old ? malloc_usable_size(old) : 0;
    void *p = __libc_realloc(old, n);
    // A null result for a non-zero size means the old block still stands, so the count stays as it
    // is; for size 0 glibc has freed the block.
    if (p || n == 0) {
        heap_now_bytes -= static_cast<long long>(before);
        counted(p);
    }
    return p;
}
void free(void *p) {
    // The usable size is read from the block itself, so this has to come before the release.
    uncounted(p);
    __libc_free(p);
}
void *memalign(size_t alignment, size_t n) {
    void *p = __libc_memalign(alignment, n);
    counted(p);
    return p;
}
void *aligned_alloc(size_t alignment, size_t n) {
    return memalign(alignment, n);
}
int posix_memalign(void **out, size_t alignment, size_t n) {
    void *p = memalign(alignment, n);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
}

namespace wsa::bench {

long long heap_now() {
    return heap_now_bytes.load();
}

long long heap_peak() {
    return heap_peak_bytes.load();
}

void restart_heap_peak() {
    heap_peak_bytes = heap_now_bytes.load();
}

} // namespace wsa::bench
