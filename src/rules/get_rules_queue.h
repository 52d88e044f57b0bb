/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The fetch queue: runs jobs on short-lived worker threads, never more than
// kMaxFetchesInFlight calls outstanding at once, and folds repeated jobs of one key into
// one more run.
// It knows nothing of what a job does; the GetRules fetches are its only user.
#pragma once

#include <cstddef>
#include <functional>
#include <glib.h>
#include <memory>
#include <optional>
#include <string>

namespace wsa::rules {

/// One piece of work for the queue, run once on a worker thread of its own and then
/// destroyed there. A newer job of the same key that finds this one waiting is folded
/// into it (see TakeIn) and destroyed without running, in the thread that submitted it.
class FetchJob {
  public:
    virtual ~FetchJob() = default;
    virtual void run() noexcept = 0;
};

/// Hands a job that waits the terms of a newer request of its key, which it takes in
/// place of its own. Runs under the queue's lock: it only copies a few values.
using TakeIn = std::function<void(FetchJob &waiting)>;

/// Every system bus lets a connection wait for 128 replies at a time, and the workers'
/// calls leave from the library's one connection, the one that owns the service's name,
/// beside the host daemon's calls and the library's handlers. Running jobs plus calls
/// left unanswered never exceed 64, which leaves the other half to those.
inline constexpr std::size_t kMaxFetchesInFlight = 64;

/// A group (one peer) may have this many jobs running plus calls left unanswered, so that
/// one peer that never answers holds a bounded share of the slots and of the replies the
/// bus keeps waiting for on the library's connection.
inline constexpr std::size_t kMaxCallsPerGroup = 8;

/// The apps of one Unix user other than root may have this many jobs running plus calls
/// left unanswered, whatever number of connections they open: a quarter of the slots.
inline constexpr std::size_t kMaxCallsPerUser = kMaxFetchesInFlight / 4;

/// The groups of all users other than root together may have this many jobs running plus
/// calls left unanswered: three quarters of the slots, so that the camera's own apps have a
/// quarter. Beyond it a user still starts calls while it has fewer than its fair part (this
/// divided by the users with calls or jobs in the queue, it included), within
/// kCallsCeilingOfOtherUsers, so that a further user's fetches start at once while others
/// hold the pool and the camera's own apps keep 8 slots; a user at its fair part waits
/// while the pool is full, so the parts shrink as users arrive.
inline constexpr std::size_t kMaxCallsOfOtherUsers = 3 * kMaxCallsPerUser;
inline constexpr std::size_t kCallsCeilingOfOtherUsers = kMaxFetchesInFlight - 8;

/// Jobs kept waiting (in line for a slot, or behind the running job of their key) for the
/// groups of one Unix user other than root, and for all users other than root together.
/// A new job beyond either is refused: it would only wait behind the user's own. A user
/// below its fair part of the pool of all other users may keep jobs waiting beyond it.
inline constexpr std::size_t kMaxWaitingPerUser = 256;
inline constexpr std::size_t kMaxWaitingOfOtherUsers = 3 * kMaxWaitingPerUser;

/// The group (a peer's unique name) belongs to the Unix user `user`, as the bus vouches:
/// slots are handed round the users with jobs in line, then round each user's groups, so
/// one user's slow answers never hold up another's fetches. Until it is told, a group is
/// a user of its own, bounded as any user but root.
void set_group_user(const std::string &group, guint32 user);

/// Why submit_fetch() refused a job, and whether this is the first such refusal since
/// the user (or, beyond the bound of all other users, every other user) had nothing
/// waiting, so that the caller logs it once.
struct FetchRefusal {
    const char *why;
    bool first;
};

/// Takes `job` over and runs it on a thread named `thread_name` (a string that lives for
/// the whole program). Jobs start in the order they were submitted as slots free up; a
/// job whose group is at its bound waits until one of its group ends, without holding
/// up the others.
/// While a job of the same key waits (for a slot, or for the running one of its key to
/// end), the new one is folded into it: `take_in` hands the waiting job the new one's
/// terms, and the new one is dropped. While one of the same key runs and none waits, the
/// new one waits and starts once the running one has ended. So one key never runs twice
/// at once, and the run after every submission carries that submission's terms or newer.
/// A job that would wait beyond kMaxWaitingPerUser or kMaxWaitingOfOtherUsers is dropped
/// and the refusal returned.
/// When no thread can be started, "Failed to start %s worker: %s" is logged (16) and the
/// job is dropped.
std::optional<FetchRefusal> submit_fetch(const std::string &key, const std::string &group,
                                         const char *thread_name, std::unique_ptr<FetchJob> job,
                                         const TakeIn &take_in);

/// When a job of `key` waits already (not started), hands it to `take_in`, counts a fold
/// and returns true: the caller need not prepare another. Cheap, so that a storm of
/// requests costs no work.
bool fold_into_waiting(const std::string &key, const TakeIn &take_in);

/// A job tells the queue that a call of its group was left unanswered (it timed out; the
/// bus goes on waiting for the reply). It counts against the group, and against the
/// queue's bound, until forgiven.
void note_unanswered(const std::string &group);
/// Whether a running job of the group may make one more call within the group's bound
/// and the queue's.
bool may_call_again(const std::string &group);
/// The group's peer has gone: its unanswered calls no longer count, its jobs that were
/// held back may start, and its user is forgotten.
void forgive_group(const std::string &group);
/// Calls of the group left unanswered and not forgiven.
std::size_t unanswered_calls(const std::string &group);

/// What the queue holds now, and what it has done since the program started.
struct FetchCounts {
    std::size_t running = 0;      // jobs started and not yet ended
    std::size_t unanswered = 0;   // calls left unanswered and not forgiven, of all groups
    std::size_t waiting = 0;      // jobs kept for later: in line for a slot, or behind their key
    std::size_t started = 0;      // jobs ever started
    std::size_t most_running = 0; // the most that ever ran at once
    std::size_t folded = 0;       // jobs ever dropped for a newer one of the same key
};
FetchCounts fetch_counts();

/// What the groups of one Unix user hold now.
struct UserFetchCounts {
    std::size_t running = 0, unanswered = 0, waiting = 0;
};
UserFetchCounts user_fetch_counts(guint32 user);
/// What the groups of all users other than root hold now together.
UserFetchCounts other_users_fetch_counts();

/// Blocks until no job runs or waits, or until the monotonic time `deadline_us` passes;
/// true when the queue is idle. A job has ended once its run() has returned, so every
/// answer it stored is visible then. Nothing but the submitters can start a job again.
bool wait_fetches_idle(gint64 deadline_us);

} // namespace wsa::rules
