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

// The groups of one Unix user: they share its bound (root's are bounded per group only)
// and take their turns one after the other.
struct User {
    bool bounded = true;
    std::size_t running = 0;
    std::size_t unanswered = 0;
    std::deque<std::string> groups; // groups with keys in line, in turn
    bool in_turn = false;           // among the users with keys in line
    bool full() const { return bounded && running + unanswered >= kMaxCallsPerUser; }
};

struct Queue {
    std::unordered_map<std::string, KeyState> keys;
    std::unordered_map<std::string, Group> groups;
    std::unordered_map<std::string, User> users;
    std::deque<std::string> turns;                        // users with keys in line, in turn
    std::unordered_map<std::string, guint32> group_users; // as the bus vouched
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
    if (u != q.users.end() && u->second.running == 0 && u->second.unanswered == 0 &&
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
// no thread could be had: the job is then dropped and the count given back.
bool start_locked(const std::string &key, Pending pending, Dropped &dropped)
    WSA_REQUIRES(queue_mutex) {
    auto *worker = new Worker{key, std::move(pending.job)};
    g::Error error;
    GThread *thread = g_thread_try_new(pending.thread_name, run_worker, worker, error.out());
    if (!thread) {
        log_warning("Failed to start %s worker: %s", pending.thread_name, error.message());
        dropped.push_back(std::move(worker->job));
        delete worker;
        --queue().counts.running;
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
    ++q.counts.waiting;
    Group &group = group_locked(state.group);
    group.line.push_back(key);
    if (group.in_turn)
        return;
    group.in_turn = true;
    User &user = user_of_locked(group);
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
    if (user.full())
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
        ++user.running;
        Pending pending = std::move(state.in_line);
        state.in_line = {};
        --q.counts.waiting;
        ++q.counts.running;
        state.running = true;
        if (!start_locked(key, std::move(pending), dropped)) {
            --group.running;
            --user.running;
            state.running = false;
            if (state.behind.job) { // nothing runs that it could wait for
                Pending next = std::move(state.behind);
                state.behind = {};
                --q.counts.waiting;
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
                if (user.running == 0 && user.unanswered == 0)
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
    --q.counts.running;
    auto it = q.keys.find(key);
    if (it != q.keys.end()) {
        KeyState &state = it->second;
        const std::string group_name = state.group;
        Group &group = group_locked(group_name);
        --group.running;
        --user_of_locked(group).running;
        state.running = false;
        if (state.behind.job) {
            Pending next = std::move(state.behind);
            state.behind = {};
            --q.counts.waiting;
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

void submit_fetch(const std::string &key, const std::string &group, const char *thread_name,
                  std::unique_ptr<FetchJob> job, const TakeIn &take_in) {
    Dropped dropped; // destroyed after the lock is released
    Lock lock(queue_mutex);
    Queue &q = queue();
    KeyState &state = q.keys[key];
    state.group = group;
    if (FetchJob *waiting = waiting_job_locked(state)) {
        // It keeps its place and takes the newer terms in.
        take_in(*waiting);
        dropped.push_back(std::move(job));
        ++q.counts.folded;
        return;
    }
    Pending pending{std::move(job), thread_name};
    if (state.running) {
        ++q.counts.waiting;
        state.behind = std::move(pending);
        return;
    }
    put_in_line_locked(key, state, std::move(pending));
    start_ready_locked(dropped);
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
    ++user_of_locked(group).unanswered;
    ++queue().counts.unanswered;
}

bool may_call_again(const std::string &group_name) {
    Lock lock(queue_mutex);
    const Group &group = group_locked(group_name);
    const User &user = user_of_locked(group);
    // The asking job is one of those running, and its earlier call one of the unanswered.
    return group.running + group.unanswered <= kMaxCallsPerGroup &&
           (!user.bounded || user.running + user.unanswered <= kMaxCallsPerUser) &&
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
    q.counts.unanswered -= g->second.unanswered;
    user_of_locked(g->second).unanswered -= g->second.unanswered;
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
    const std::string name = user_key(user);
    UserFetchCounts counts;
    if (auto u = q.users.find(name); u != q.users.end()) {
        counts.running = u->second.running;
        counts.unanswered = u->second.unanswered;
    }
    for (const auto &[key, state] : q.keys) {
        auto g = q.groups.find(state.group);
        if (g != q.groups.end() && g->second.user == name)
            counts.waiting += std::size_t(bool(state.in_line.job)) + bool(state.behind.job);
    }
    return counts;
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
