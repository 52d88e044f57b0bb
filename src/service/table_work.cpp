// SPDX-License-Identifier: LGPL-2.1-or-later
// The table worker. work_mutex guards the line of jobs and the counts; it is taken by the
// main-loop thread to queue and by the worker between jobs, never across a job, so the
// main loop never waits for rule_cache_mutex through it.
#include "service/table_work.h"

#include "common/glib_ptr.h"
#include "common/log.h"
#include "common/thread_safety.h"

#include <deque>
#include <utility>

namespace wsa::service {
namespace {

Mutex work_mutex;
GCond work_idle; // signalled whenever the worker has nothing left

struct Place {
    TableTurn turn = 0;
    bool filled = false;
    std::function<void()> job; // empty when there is nothing to do
};

struct Work {
    std::deque<Place> line; // in the order the places were taken
    TableTurn next_turn = 1;
    bool worker_running = false;
    TableWorkCounts counts;
};

// Lives as long as the process, like a worker that may still end after exit().
Work *const the_work WSA_PT_GUARDED_BY(work_mutex) = new Work;

// Takes the jobs in order until none is left, then ends; the next job starts a new one.
gpointer run_jobs(gpointer) {
    for (;;) {
        std::function<void()> job;
        {
            Lock lock(work_mutex);
            // A kept place holds up the jobs after it; filling it starts a worker again.
            if (the_work->line.empty() || !the_work->line.front().filled) {
                the_work->worker_running = false;
                the_work->counts.running = 0;
                g_cond_broadcast(&work_idle);
                return nullptr;
            }
            job = std::move(the_work->line.front().job);
            the_work->line.pop_front();
            --the_work->counts.waiting;
            the_work->counts.running = 1;
        }
        if (job)
            job();
        job = nullptr; // what it captured goes before the job counts as done
        Lock lock(work_mutex);
        ++the_work->counts.done;
    }
}

} // namespace

TableTurn take_table_turn() {
    Lock lock(work_mutex);
    const TableTurn turn = the_work->next_turn++;
    the_work->line.push_back(Place{turn, false, {}});
    ++the_work->counts.waiting;
    ++the_work->counts.queued;
    return turn;
}

void fill_table_turn(TableTurn turn, std::function<void()> job) {
    {
        Lock lock(work_mutex);
        for (Place &place : the_work->line)
            if (place.turn == turn) {
                place.job = std::move(job);
                place.filled = true;
                break;
            }
        if (the_work->worker_running || the_work->line.empty() || !the_work->line.front().filled)
            return;
        the_work->worker_running = true;
    }
    g::Error error;
    GThread *thread = g_thread_try_new("RuleTables", run_jobs, nullptr, error.out());
    if (thread) {
        g_thread_unref(thread); // nobody joins it
        return;
    }
    // Without a thread the work cannot wait off the main loop; it is done here rather
    // than left undone, with its calls unanswered.
    log_warning("Failed to start %s worker: %s", "RuleTables", error.message());
    run_jobs(nullptr);
}

void queue_table_work(std::function<void()> job) {
    fill_table_turn(take_table_turn(), std::move(job));
}

TableWorkCounts table_work_counts() {
    Lock lock(work_mutex);
    return the_work->counts;
}

bool wait_table_work_idle(gint64 deadline_us) {
    Lock lock(work_mutex);
    while (the_work->worker_running || !the_work->line.empty())
        if (!g_cond_wait_until(&work_idle, work_mutex.native(), deadline_us))
            return !the_work->worker_running && the_work->line.empty();
    return true;
}

} // namespace wsa::service
