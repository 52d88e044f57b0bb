/* SPDX-License-Identifier: GPL-2.0-or-later */
// What this process holds: its threads, resident memory and heap.
#pragma once

namespace wsa::test {

/// This process: its threads and resident and peak memory (kB) from /proc/self, and the
/// heap its allocator holds for live allocations (kB).
struct ProcessStats {
    int threads = 0;
    long rss_kb = 0;
    long hwm_kb = 0;
    long heap_kb = 0;
};
ProcessStats process_stats();

} // namespace wsa::test
