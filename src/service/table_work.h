/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Work on the rule tables that the main loop hands off: the host daemon may hold
// rule_cache_mutex for as long as a provider call takes (up to the bus time-out), and the
// main loop must go on running meanwhile. Each peer (unique name) has a line of its own,
// whose jobs run one at a time in the order they were queued, so a peer's registrations,
// withdrawals and departure reach the tables in the order the main loop saw them. Lines
// of different peers run side by side on up to kTableWorkers worker threads, taken in
// turns by Unix user and then by peer, as the fetch queue hands out its slots, so that
// no user's flood of calls holds up another user's registration.
#pragma once

#include <cstddef>
#include <functional>
#include <glib.h>
#include <optional>
#include <string>

namespace wsa::service {

/// Worker threads that run lines side by side. A job mostly waits for the bus or for
/// rule_cache_mutex, which it holds only for moments.
inline constexpr std::size_t kTableWorkers = 8;

/// Calls (registrations and withdrawals, not departures) that may wait in one peer's
/// line, in the lines of one Unix user other than root, and in those of all users other
/// than root together (see set_table_line_user for a peer whose user is not known yet). A call
/// beyond them is refused at once: it would only wait behind its own peer's or user's.
inline constexpr std::size_t kMaxWaitingCallsPerPeer = 256;
inline constexpr std::size_t kMaxWaitingCallsPerUser = 256;
inline constexpr std::size_t kMaxWaitingCallsOfOtherUsers = 3 * kMaxWaitingCallsPerUser;

/// A place in a peer's line, kept for a job that the main loop can make only once the
/// bus has answered a question (the caller's Unix user). The peer's jobs after it wait
/// until it is filled, so the tables still see the peer's calls in the order they came.
using TableTurn = guint64;

/// Takes the next place in `peer`'s line for one of its calls, or refuses it beyond the
/// bounds above, with why in `refused`. Never blocks: safe in the main-loop thread.
std::optional<TableTurn> take_table_turn(const std::string &peer, const char **refused = nullptr);
/// Puts `job` (empty: nothing to do) in the place `turn` kept; exactly once per turn.
void fill_table_turn(TableTurn turn, std::function<void()> job);

/// Runs `job` in `peer`'s line once every job queued there before it has run: for work
/// that must be done whatever the bounds (a peer's departure). Never blocks.
void queue_table_work(const std::string &peer, std::function<void()> job);

/// `peer` belongs to Unix user `user`, as the bus vouched: its line takes its turns, and
/// its calls count, among that user's. Until told, a peer takes its turns as a user of
/// its own and is bounded by its line's bound only, so that no other user's calls can
/// keep out the first call of a camera app.
void set_table_line_user(const std::string &peer, guint32 user);

/// Whether `peer` has a job waiting or running: a call of it that needs nothing of the
/// tables may be answered at once only when it has none, or it would overtake them.
bool peer_has_table_work(const std::string &peer);

/// What the table workers hold now and have done since the program started.
struct TableWorkCounts {
    std::size_t waiting = 0;      // queued, not started (places kept but not filled included)
    std::size_t running = 0;      // at most kTableWorkers
    std::size_t queued = 0;       // ever queued
    std::size_t done = 0;         // ever finished
    std::size_t refused = 0;      // calls ever refused a place
    std::size_t most_running = 0; // the most that ever ran at once
};
TableWorkCounts table_work_counts();

/// What one Unix user's lines (all users' other than root, with other_users_table_work)
/// keep waiting now, for tests.
std::size_t user_table_calls_waiting(guint32 user);
std::size_t other_users_table_calls_waiting();

/// Blocks until no job runs or waits, or until the monotonic time `deadline_us`; true
/// when idle. A place kept for a job is filled in the main-loop thread: waiting here in
/// that thread while one is kept waits until the deadline.
bool wait_table_work_idle(gint64 deadline_us);

} // namespace wsa::service
