// SPDX-License-Identifier: GPL-2.0-or-later
#include "process_stats.h"

#include "common/glib_ptr.h"

#include <cstring>
#include <glib.h>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count; GCC ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace wsa::test {

// Gathers the heap size from the allocator and the thread count and resident memory from the
// kernel's status text. A field whose source cannot be read keeps its default of 0.
ProcessStats process_stats() {
    ProcessStats stats;
#if defined(__SANITIZE_ADDRESS__)
    stats.heap_kb = long(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    const struct mallinfo2 heap = mallinfo2();
    // Ordinary blocks and mmapped ones are counted apart, so large allocations need the second
    // term.
    stats.heap_kb = long((heap.uordblks + heap.hblkhd) / 1024);
#endif
    gchar *text = nullptr;
    if (g_file_get_contents("/proc/self/status", &text, nullptr, nullptr)) {
        // strtok cuts this buffer in place; the owner frees it after the last line is read.
        g::Ptr<char> owned(text);
        for (char *line = strtok(text, "\n"); line; line = strtok(nullptr, "\n")) {
            // The number parser skips the blanks after the label and stops before "kB".
            if (g_str_has_prefix(line, "VmRSS:"))
                stats.rss_kb = g_ascii_strtoll(line + 6, nullptr, 10);
            else if (g_str_has_prefix(line, "VmHWM:"))
                stats.hwm_kb = g_ascii_strtoll(line + 6, nullptr, 10);
            else if (g_str_has_prefix(line, "Threads:"))
                stats.threads = int(g_ascii_strtoll(line + 8, nullptr, 10));
        }
    }
    return stats;
}

} // namespace wsa::test
