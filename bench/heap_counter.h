/* SPDX-License-Identifier: GPL-2.0-or-later */
// The heap of the whole process, counted: a program linked with heap_counter.cpp gets
// malloc and its kin defined over glibc's own (__libc_malloc and the like), so that
// every allocation, the library's, GLib's and gSOAP's alike, is counted by its usable
// size.
#pragma once

namespace wsa::bench {

/// Bytes allocated and not yet freed, now.
long long heap_now();
/// The most that were allocated at once since the last restart_heap_peak().
long long heap_peak();
/// The peak starts again from what is allocated now.
void restart_heap_peak();

} // namespace wsa::bench
