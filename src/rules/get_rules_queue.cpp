// SPDX-License-Identifier: LGPL-2.1-or-later
// The fetch queue.
//
// queue_mutex guards everything in this file. It is taken by whoever submits (the
// main-loop thread, possibly under rule_cache_mutex, and host daemon threads) and by
// workers as they end, after their job has run. Nothing but a waiting job's take-in (a
// copy of a few values) is run under it and nothing is destroyed under it, so it never
// waits for the bus, a parse or rule_cache_mutex: the order is always rule_cache_mutex
// first.
#include "rules/get_rules_queue.h"

#include "common/fair_part.h"
#include "common/glib_ptr.h"
#include "common/log.h"
#include "common/thread_safety.h"

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace wsa::rules {
namespace {

Mutex queue_mutex;
GCond queue_idle; // signalled whenever the queue becomes idle

struct Pending {
    std::unique_ptr<FetchJob> job;
    const char *thread_name = nullptr;
};

struct KeyState {
    std::string group;
    bool running = false;
    Pending in_line; // waiting for a slot, not started yet
    Pending behind;  // to start once the running job of this key has ended
};

// The jobs of one group (one peer): how many run, how many calls they left unanswered,
// and its keys waiting for a slot, in the order asked.
struct Group {
    std::string user; // the key of its user in Queue::users
    std::size_t running = 0;
    std::size_t unanswered = 0;
    std::deque<std::string> line;
    bool in_turn = false; // among its user's groups with keys in line
    bool full() const { return running + unanswered >= kMaxCallsPerGroup; }
};

// Jobs running, calls left unanswered and jobs waiting, of a user or of all other users.
struct Tally {
    std::size_t running = 0;
    std::size_t unanswered = 0;
    std::size_t waiting = 0;
    std::size_t calls() const { return running + unanswered; }
};

// The groups of one Unix user: they share its bound (root's are bounded per group only)
// and take their turns one after the other.
struct User {
    bool bounded = true; // any user but root
    Tally tally;
    bool told = false;              // a refusal of its waiting jobs was reported
    std::deque<std::string> groups; // groups with keys in line, in turn
    bool in_turn = false;           // among the users with keys in line
};

struct Queue {
    std::unordered_map<std::string, KeyState> keys;
    std::unordered_map<std::string, Group> groups;
    std::unordered_map<std::string, User> users;
    std::deque<std::string> turns;                        // users with keys in line, in turn
    std::unordered_map<std::string, guint32> group_users; // as the bus vouched
    Tally others;                                         // of the users other than root, together
    bool others_told = false; // a refusal beyond their waiting jobs was reported
    FetchCounts counts;
    bool idle() const { return counts.running == 0 && counts.waiting == 0; }
    // Calls that may be outstanding on the library's connection: one per running job, and
    // every call left unanswered, which the bus keeps waiting for.
    std::size_t outstanding() const { return counts.running + counts.unanswered; }
};

// Lives as long as the process, like the workers that may still end after exit().
Queue *const the_queue WSA_PT_GUARDED_BY(queue_mutex) = new Queue;

Queue &queue() WSA_REQUIRES(queue_mutex) {
    return *the_queue;
}

std::string user_key(guint32 user) {
    return "u" + std::to_string(user);
}

// The group's bookkeeping, made with its user's when it has none.
Group &group_locked(const std::string &name) WSA_REQUIRES(queue_mutex) {
    Queue &q = queue();
    auto found = q.groups.find(name);
    if (found != q.groups.end())
        return found->second;
    Group &group = q.groups[name];
    auto known = q.group_users.find(name);
    group.user = known == q.group_users.end() ? "g" + name : user_key(known->second);
    q.users[group.user].bounded = known == q.group_users.end() || known->second != 0;
    return group;
}

User &user_of_locked(const Group &group) WSA_REQUIRES(queue_mutex) {
    return queue().users[group.user];
}

// Counts `by` more (or fewer) of one kind for the user, for all users but root when it is
// one of them, and for the queue.
enum class Kind { running, unanswered, waiting };
void tally_locked(User &user, Kind kind, std::ptrdiff_t by) WSA_REQUIRES(queue_mutex) {
    Queue &q = queue();
    auto change = [by](std::size_t &n) { n = std::size_t(std::ptrdiff_t(n) + by); };
    std::size_t Tally::*field = kind == Kind::running      ? &Tally::running
                                : kind == Kind::unanswered ? &Tally::unanswered
                                                           : &Tally::waiting;
    change(user.tally.*field);
    if (user.bounded) {
        change(q.others.*field);
        if (q.others.waiting == 0)
            q.others_told = false;
    }
    change(kind == Kind::running      ? q.counts.running
           : kind == Kind::unanswered ? q.counts.unanswered
                                      : q.counts.waiting);
}

// Users other than root with calls or jobs in the queue, `user` counted as one of them.
std::size_t bounded_users_locked(const User &user) WSA_REQUIRES(queue_mutex) {
    std::size_t n = 0;
    bool counted = false;
    for (const auto &[name, u] : queue().users) {
        if (&u == &user)
            counted = true;
        n += u.bounded && (&u == &user || u.tally.calls() > 0 || u.tally.waiting > 0);
    }
    return counted ? n : n + 1;
}

// Whether the user may start no more: its own share of the slots is taken, or what all
// users but root may have and its fair part of that (common/fair_part.h), or the slots
// all users but root may ever have.
bool user_full_locked(const User &user) WSA_REQUIRES(queue_mutex) {
    return user.bounded && (user.tally.calls() >= kMaxCallsPerUser ||
                            queue().others.calls() >= kCallsCeilingOfOtherUsers ||
                            !pool_admits(queue().others.calls(), user.tally.calls(), 1,
                                         kMaxCallsOfOtherUsers, bounded_users_locked(user)));
}

// A group or user with nothing running, unanswered or in line is forgotten.
void tidy_locked(const std::string &group_name) WSA_REQUIRES(queue_mutex) {
    Queue &q = queue();
    auto g = q.groups.find(group_name);
    if (g == q.groups.end())
        return;
    const std::string user_name = g->second.user;
    if (g->second.running == 0 && g->second.unanswered == 0 && !g->second.in_turn)
        q.groups.erase(g);
    auto u = q.users.find(user_name);
    if (u != q.users.end() && u->second.tally.calls() == 0 && u->second.tally.waiting == 0 &&
        !u->second.in_turn)
        q.users.erase(u);
}

// Jobs dropped under the lock, destroyed once it is released.
using Dropped = std::vector<std::unique_ptr<FetchJob>>;

void finish(const std::string &key, Dropped &dropped);

struct Worker {
    std::string key;
    std::unique_ptr<FetchJob> job;
};

gpointer run_worker(gpointer data) {
    std::unique_ptr<Worker> worker(static_cast<Worker *>(data));
    worker->job->run();
    worker->job.reset();
    Dropped dropped;
    finish(worker->key, dropped);
    return nullptr;
}

// Starts one job; the caller holds queue_mutex and has counted it as running. False when
// no thread could be had: the job is then dropped, and the caller gives the count back.
bool start_locked(const std::string &key, Pending pending, Dropped &dropped)
    WSA_REQUIRES(queue_mutex) {
    auto *worker = new Worker{key, std::move(pending.job)};
    g::Error error;
    GThread *thread = g_thread_try_new(pending.thread_name, run_worker, worker, error.out());
    if (!thread) {
        log_warning("Failed to start %s worker: %s", pending.thread_name, error.message());
        dropped.push_back(std::move(worker->job));
        delete worker;
        return false;
    }
    FetchCounts &counts = queue().counts;
    ++counts.started;
    counts.most_running = std::max(counts.most_running, counts.running);
    g_thread_unref(thread); // nobody joins a worker
    return true;
}

void signal_if_idle_locked() WSA_REQUIRES(queue_mutex) {
    if (queue().idle())
        g_cond_broadcast(&queue_idle);
}

void put_in_line_locked(const std::string &key, KeyState &state, Pending pending)
    WSA_REQUIRES(queue_mutex) {
    Queue &q = queue();
    state.in_line = std::move(pending);
    Group &group = group_locked(state.group);
    User &user = user_of_locked(group);
    tally_locked(user, Kind::waiting, 1);
    group.line.push_back(key);
    if (group.in_turn)
        return;
    group.in_turn = true;
    user.groups.push_back(state.group);
    if (!user.in_turn) {
        user.in_turn = true;
        q.turns.push_back(group.user);
    }
}

// Starts the next job of one of the user's groups, taking the groups in turn; false when
// none of them may start one now. A group without keys in line leaves the turns.
bool start_one_of_user_locked(User &user, Dropped &dropped) WSA_REQUIRES(queue_mutex) {
    Queue &q = queue();
    if (user_full_locked(user))
        return false;
    for (std::size_t tries = user.groups.size(); tries > 0; --tries) {
        std::string group_name = std::move(user.groups.front());
        user.groups.pop_front();
        Group &group = q.groups[group_name];
        // Keys whose job went (it could not start) are passed over.
        while (!group.line.empty()) {
            auto k = q.keys.find(group.line.front());
            if (k != q.keys.end() && k->second.in_line.job)
                break;
            group.line.pop_front();
        }
        if (group.line.empty()) {
            group.in_turn = false;
            tidy_locked(group_name);
            continue;
        }
        if (group.full()) {
            user.groups.push_back(std::move(group_name));
            continue;
        }
        std::string key = std::move(group.line.front());
        group.line.pop_front();
        if (group.line.empty())
            group.in_turn = false;
        else
            user.groups.push_back(group_name);
        auto it = q.keys.find(key);
        KeyState &state = it->second;
        ++group.running;
        Pending pending = std::move(state.in_line);
        state.in_line = {};
        tally_locked(user, Kind::waiting, -1);
        tally_locked(user, Kind::running, 1);
        state.running = true;
        if (!start_locked(key, std::move(pending), dropped)) {
            --group.running;
            tally_locked(user, Kind::running, -1);
            state.running = false;
            if (state.behind.job) { // nothing runs that it could wait for
                Pending next = std::move(state.behind);
                state.behind = {};
                tally_locked(user, Kind::waiting, -1);
                put_in_line_locked(key, state, std::move(next));
            } else {
                q.keys.erase(it);
            }
        }
        return true;
    }
    return false;
}

// Starts jobs in line while slots are free: one of each user in turn, and within a user
// one of each group in turn. A user or group without room steps aside until one of its
// jobs ends.
void start_ready_locked(Dropped &dropped) WSA_REQUIRES(queue_mutex) {
    Queue &q = queue();
    while (q.outstanding() < kMaxFetchesInFlight && !q.turns.empty()) {
        bool started = false;
        for (std::size_t tries = q.turns.size(); tries > 0 && !started; --tries) {
            std::string user_name = std::move(q.turns.front());
            q.turns.pop_front();
            User &user = q.users[user_name];
            started = start_one_of_user_locked(user, dropped);
            if (user.groups.empty()) {
                user.in_turn = false;
                if (user.tally.calls() == 0 && user.tally.waiting == 0)
                    q.users.erase(user_name);
            } else {
                q.turns.push_back(std::move(user_name));
            }
        }
        if (!started)
            break;
    }
    signal_if_idle_locked();
}

// A job has ended: the one kept behind it gets in line now.
void finish(const std::string &key, Dropped &dropped) {
    Lock lock(queue_mutex);
    Queue &q = queue();
    auto it = q.keys.find(key);
    if (it == q.keys.end()) { // cannot be: a running job's key stays
        --q.counts.running;
    } else {
        KeyState &state = it->second;
        const std::string group_name = state.group;
        Group &group = group_locked(group_name);
        User &user = user_of_locked(group);
        --group.running;
        tally_locked(user, Kind::running, -1);
        state.running = false;
        if (state.behind.job) {
            Pending next = std::move(state.behind);
            state.behind = {};
            tally_locked(user, Kind::waiting, -1);
            put_in_line_locked(key, state, std::move(next));
        } else if (!state.in_line.job) {
            q.keys.erase(it);
        }
        tidy_locked(group_name);
    }
    start_ready_locked(dropped);
}

} // namespace

namespace {

// The job of the key that waits, in line or behind a running one (never both), or NULL.
FetchJob *waiting_job_locked(KeyState &state) WSA_REQUIRES(queue_mutex) {
    if (state.in_line.job)
        return state.in_line.job.get();
    return state.behind.job.get();
}

} // namespace

namespace {

// Why the user may keep no more jobs waiting, or nothing. The first refusal is reported
// as such until the user (all other users) had nothing waiting.
std::optional<FetchRefusal> beyond_waiting_locked(User &user) WSA_REQUIRES(queue_mutex) {
    Queue &q = queue();
    if (!user.bounded)
        return std::nullopt;
    if (user.tally.waiting >= kMaxWaitingPerUser) {
        const bool first = !user.told;
        user.told = true;
        return FetchRefusal{"the peer's user has 256 fetches waiting already", first};
    }
    if (!pool_admits(q.others.waiting, user.tally.waiting, 1, kMaxWaitingOfOtherUsers,
                     bounded_users_locked(user))) {
        const bool first = !q.others_told;
        q.others_told = true;
        return FetchRefusal{"the camera's other users have 768 fetches waiting already", first};
    }
    return std::nullopt;
}

} // namespace

std::optional<FetchRefusal> submit_fetch(const std::string &key, const std::string &group,
                                         const char *thread_name, std::unique_ptr<FetchJob> job,
                                         const TakeIn &take_in) {
    Dropped dropped; // destroyed after the lock is released
    Lock lock(queue_mutex);
    Queue &q = queue();
    if (auto it = q.keys.find(key); it != q.keys.end())
        if (FetchJob *waiting = waiting_job_locked(it->second)) {
            // It keeps its place and takes the newer terms in.
            take_in(*waiting);
            dropped.push_back(std::move(job));
            ++q.counts.folded;
            return std::nullopt;
        }
    User &user = user_of_locked(group_locked(group));
    if (std::optional<FetchRefusal> refused = beyond_waiting_locked(user)) {
        dropped.push_back(std::move(job));
        if (!q.keys.count(key))
            tidy_locked(group);
        return refused;
    }
    KeyState &state = q.keys[key];
    state.group = group;
    Pending pending{std::move(job), thread_name};
    if (state.running) {
        tally_locked(user, Kind::waiting, 1);
        state.behind = std::move(pending);
        return std::nullopt;
    }
    put_in_line_locked(key, state, std::move(pending));
    start_ready_locked(dropped);
    return std::nullopt;
}

bool fold_into_waiting(const std::string &key, const TakeIn &take_in) {
    Lock lock(queue_mutex);
    Queue &q = queue();
    auto it = q.keys.find(key);
    if (it == q.keys.end())
        return false;
    FetchJob *waiting = waiting_job_locked(it->second);
    if (!waiting)
        return false;
    take_in(*waiting);
    ++q.counts.folded;
    return true;
}

void set_group_user(const std::string &group, guint32 user) {
    Lock lock(queue_mutex);
    queue().group_users[group] = user;
}

void note_unanswered(const std::string &group_name) {
    Lock lock(queue_mutex);
    Group &group = group_locked(group_name);
    ++group.unanswered;
    tally_locked(user_of_locked(group), Kind::unanswered, 1);
}

bool may_call_again(const std::string &group_name) {
    Lock lock(queue_mutex);
    const Group &group = group_locked(group_name);
    const User &user = user_of_locked(group);
    // The asking job is one of those running, and its earlier call one of the unanswered.
    return group.running + group.unanswered <= kMaxCallsPerGroup &&
           (!user.bounded || (user.tally.calls() <= kMaxCallsPerUser &&
                              queue().others.calls() <= kCallsCeilingOfOtherUsers &&
                              pool_admits(queue().others.calls(), user.tally.calls(), 0,
                                          kMaxCallsOfOtherUsers, bounded_users_locked(user)))) &&
           queue().outstanding() <= kMaxFetchesInFlight;
}

void forgive_group(const std::string &group_name) {
    Dropped dropped;
    Lock lock(queue_mutex);
    Queue &q = queue();
    q.group_users.erase(group_name);
    auto g = q.groups.find(group_name);
    if (g == q.groups.end())
        return;
    tally_locked(user_of_locked(g->second), Kind::unanswered,
                 -std::ptrdiff_t(g->second.unanswered));
    g->second.unanswered = 0;
    tidy_locked(group_name);
    // What the group and its user held back may start now.
    start_ready_locked(dropped);
}

std::size_t unanswered_calls(const std::string &group) {
    Lock lock(queue_mutex);
    auto g = queue().groups.find(group);
    return g == queue().groups.end() ? 0 : g->second.unanswered;
}

UserFetchCounts user_fetch_counts(guint32 user) {
    Lock lock(queue_mutex);
    const Queue &q = queue();
    auto u = q.users.find(user_key(user));
    if (u == q.users.end())
        return {};
    return {u->second.tally.running, u->second.tally.unanswered, u->second.tally.waiting};
}

UserFetchCounts other_users_fetch_counts() {
    Lock lock(queue_mutex);
    const Tally &t = queue().others;
    return {t.running, t.unanswered, t.waiting};
}

FetchCounts fetch_counts() {
    Lock lock(queue_mutex);
    return queue().counts;
}

bool wait_fetches_idle(gint64 deadline_us) {
    Lock lock(queue_mutex);
    while (!queue().idle())
        if (!g_cond_wait_until(&queue_idle, queue_mutex.native(), deadline_us))
            return queue().idle();
    return true;
}

} // namespace wsa::rules
