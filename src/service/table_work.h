/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Work on the rule tables that the main loop hands off: the host daemon may hold
// rule_cache_mutex for as long as a provider call takes (up to the bus time-out), and the
// main loop must go on running meanwhile. Jobs run one at a time on a worker thread of
// their own, in the order they were queued, so a registration, a withdrawal and a peer's
// departure reach the tables in the order the main loop saw them.
#pragma once

#include <cstddef>
#include <functional>
#include <glib.h>

namespace wsa::service {

/// Runs `job` on the table worker once every job queued before it has run. The job takes
/// rule_cache_mutex itself, for as short a time as it can, and answers its D-Bus call
/// when it is done. Never blocks: safe in the main-loop thread.
void queue_table_work(std::function<void()> job);

/// A place in the table worker's line, kept for a job that the main loop can make only
/// once the bus has answered a question (the caller's Unix user). The jobs after it wait
/// until it is filled, so the tables still see the calls in the order they came.
using TableTurn = guint64;
/// Takes the next place in line. Never blocks: safe in the main-loop thread.
TableTurn take_table_turn();
/// Puts `job` (empty: nothing to do) in the place `turn` kept; exactly once per turn.
void fill_table_turn(TableTurn turn, std::function<void()> job);

/// What the table worker holds now and has done since the program started.
struct TableWorkCounts {
    std::size_t waiting = 0; // queued, not started (places kept but not filled included)
    std::size_t running = 0; // 0 or 1
    std::size_t queued = 0;  // ever queued
    std::size_t done = 0;    // ever finished
};
TableWorkCounts table_work_counts();

/// Blocks until no job runs or waits, or until the monotonic time `deadline_us`; true
/// when idle. A place kept for a job is filled in the main-loop thread: waiting here in
/// that thread while one is kept waits until the deadline.
bool wait_table_work_idle(gint64 deadline_us);

} // namespace wsa::service
