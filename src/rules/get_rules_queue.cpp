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
// and the keys whose turn came while the group had no room, in the order asked.
struct Group {
    std::size_t running = 0;
    std::size_t unanswered = 0;
    std::deque<std::string> blocked;
    bool full() const { return running + unanswered >= kMaxCallsPerGroup; }
};

struct Queue {
    std::unordered_map<std::string, KeyState> keys;
    std::deque<std::string> line; // keys waiting for a slot, in the order asked
    std::unordered_map<std::string, Group> groups;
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
    state.in_line = std::move(pending);
    ++queue().counts.waiting;
    queue().line.push_back(key);
}

// Starts jobs in line while slots are free, in the order they were asked; a job whose
// group has no room steps aside until one of its group ends.
void start_ready_locked(Dropped &dropped) WSA_REQUIRES(queue_mutex) {
    Queue &q = queue();
    while (q.outstanding() < kMaxFetchesInFlight && !q.line.empty()) {
        std::string key = std::move(q.line.front());
        q.line.pop_front();
        auto it = q.keys.find(key);
        if (it == q.keys.end() || !it->second.in_line.job)
            continue;
        KeyState &state = it->second;
        Group &group = q.groups[state.group];
        if (group.full()) {
            group.blocked.push_back(std::move(key));
            continue;
        }
        ++group.running;
        Pending pending = std::move(state.in_line);
        state.in_line = {};
        --q.counts.waiting;
        ++q.counts.running;
        state.running = true;
        if (!start_locked(key, std::move(pending), dropped)) {
            --group.running;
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
    }
    signal_if_idle_locked();
}

// Gives the group's first blocked key its place at the head of the line again, when the
// group has room for it.
void unblock_locked(const std::string &group_name) WSA_REQUIRES(queue_mutex) {
    Queue &q = queue();
    auto g = q.groups.find(group_name);
    if (g == q.groups.end())
        return;
    if (!g->second.full() && !g->second.blocked.empty()) {
        q.line.push_front(std::move(g->second.blocked.front()));
        g->second.blocked.pop_front();
    } else if (g->second.running == 0 && g->second.unanswered == 0 && g->second.blocked.empty()) {
        q.groups.erase(g);
    }
}

// A job has ended: the one kept behind it gets in line now.
void finish(const std::string &key, Dropped &dropped) {
    Lock lock(queue_mutex);
    Queue &q = queue();
    --q.counts.running;
    auto it = q.keys.find(key);
    if (it != q.keys.end()) {
        KeyState &state = it->second;
        const std::string group = state.group;
        --q.groups[group].running;
        unblock_locked(group);
        state.running = false;
        if (state.behind.job) {
            Pending next = std::move(state.behind);
            state.behind = {};
            --q.counts.waiting;
            put_in_line_locked(key, state, std::move(next));
        } else if (!state.in_line.job) {
            q.keys.erase(it);
        }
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

void note_unanswered(const std::string &group) {
    Lock lock(queue_mutex);
    ++queue().groups[group].unanswered;
    ++queue().counts.unanswered;
}

bool may_call_again(const std::string &group) {
    Lock lock(queue_mutex);
    const Group &g = queue().groups[group];
    // The asking job is one of those running, and its earlier call one of the unanswered.
    return g.running + g.unanswered <= kMaxCallsPerGroup &&
           queue().outstanding() <= kMaxFetchesInFlight;
}

void forgive_group(const std::string &group) {
    Dropped dropped;
    Lock lock(queue_mutex);
    Queue &q = queue();
    auto g = q.groups.find(group);
    if (g == q.groups.end())
        return;
    q.counts.unanswered -= g->second.unanswered;
    g->second.unanswered = 0;
    // Every key the group held back goes to the head of the line, in its order.
    for (auto k = g->second.blocked.rbegin(); k != g->second.blocked.rend(); ++k)
        q.line.push_front(std::move(*k));
    g->second.blocked.clear();
    start_ready_locked(dropped);
}

std::size_t unanswered_calls(const std::string &group) {
    Lock lock(queue_mutex);
    auto g = queue().groups.find(group);
    return g == queue().groups.end() ? 0 : g->second.unanswered;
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
