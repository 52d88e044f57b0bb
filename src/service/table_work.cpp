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

struct Work {
    std::deque<std::function<void()>> line;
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
            if (the_work->line.empty()) {
                the_work->worker_running = false;
                the_work->counts.running = 0;
                g_cond_broadcast(&work_idle);
                return nullptr;
            }
            job = std::move(the_work->line.front());
            the_work->line.pop_front();
            --the_work->counts.waiting;
            the_work->counts.running = 1;
        }
        job();
        Lock lock(work_mutex);
        ++the_work->counts.done;
    }
}

} // namespace

void queue_table_work(std::function<void()> job) {
    {
        Lock lock(work_mutex);
        the_work->line.push_back(std::move(job));
        ++the_work->counts.waiting;
        ++the_work->counts.queued;
        if (the_work->worker_running)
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

TableWorkCounts table_work_counts() {
    Lock lock(work_mutex);
    return the_work->counts;
}

bool wait_table_work_idle(gint64 deadline_us) {
    Lock lock(work_mutex);
    while (the_work->worker_running)
        if (!g_cond_wait_until(&work_idle, work_mutex.native(), deadline_us))
            return !the_work->worker_running;
    return true;
}

} // namespace wsa::service
