// SPDX-License-Identifier: LGPL-2.1-or-later
// The table workers. work_mutex guards the lines, the turns and the counts; it is taken
// by the main-loop thread to queue and by the workers between jobs, never across a job,
// so the main loop never waits for rule_cache_mutex through it.
#include "service/table_work.h"

#include "common/glib_ptr.h"
#include "common/log.h"
#include "common/thread_safety.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>

namespace wsa::service {
namespace {

Mutex work_mutex;
GCond work_idle; // signalled whenever nothing runs or waits

struct Place {
    TableTurn turn = 0;
    bool filled = false;
    bool counted = false;      // a call, counted against the bounds while it waits
    std::function<void()> job; // empty when there is nothing to do
};

// One peer's jobs, in the order they were queued; one runs at a time.
struct Line {
    std::string user; // its key in Work::users
    std::deque<Place> places;
    std::size_t calls = 0; // counted places waiting
    bool running = false;
    bool in_turn = false; // in its user's ring of lines that may run
};

// The lines of one Unix user (or, until the bus has told, of one peer on its own): they
// share its bound and take their turns one after the other.
struct User {
    bool bounded = true; // any user but root
    std::size_t calls = 0;
    std::deque<std::string> ring; // peers whose next job may run, in turn
    bool in_turn = false;         // among the users with lines that may run
};

struct Work {
    std::unordered_map<std::string, Line> lines;     // peer -> its line
    std::unordered_map<TableTurn, std::string> kept; // place kept -> its peer
    std::unordered_map<std::string, User> users;     // user key -> its lines' turns
    std::deque<std::string> turns;                   // users with lines that may run
    std::size_t runnable = 0;                        // lines in the users' rings
    std::size_t others_calls = 0;                    // counted places of users but root
    std::size_t workers = 0;                         // threads alive
    TableTurn next_turn = 1;
    TableWorkCounts counts;
};

// Lives as long as the process, like a worker that may still end after exit().
Work *const the_work WSA_PT_GUARDED_BY(work_mutex) = new Work;

std::string user_key(guint32 user) {
    return "u" + std::to_string(user);
}

User &user_locked(const std::string &key) WSA_REQUIRES(work_mutex) {
    auto found = the_work->users.find(key);
    if (found != the_work->users.end())
        return found->second;
    User &user = the_work->users[key];
    // Root, and a peer whose user the bus has not told yet, are bounded per line only:
    // otherwise the other users' calls could keep a camera app's first one out.
    user.bounded = key[0] == 'u' && key != user_key(0);
    return user;
}

// A user with nothing waiting and no line in turn is forgotten.
void tidy_user_locked(const std::string &key) WSA_REQUIRES(work_mutex) {
    auto found = the_work->users.find(key);
    if (found != the_work->users.end() && found->second.calls == 0 && found->second.ring.empty() &&
        !found->second.in_turn)
        the_work->users.erase(found);
}

Line &line_locked(const std::string &peer) WSA_REQUIRES(work_mutex) {
    auto found = the_work->lines.find(peer);
    if (found != the_work->lines.end())
        return found->second;
    Line &line = the_work->lines[peer];
    line.user = "p" + peer;
    return line;
}

void tidy_line_locked(const std::string &peer) WSA_REQUIRES(work_mutex) {
    auto found = the_work->lines.find(peer);
    if (found == the_work->lines.end() || found->second.running || !found->second.places.empty())
        return;
    const std::string user = found->second.user;
    the_work->lines.erase(found);
    tidy_user_locked(user);
}

// Counts `by` more (or fewer) waiting calls for the line, its user and, unless the user
// is root, all users but root.
void count_calls_locked(Line &line, std::ptrdiff_t by) WSA_REQUIRES(work_mutex) {
    User &user = user_locked(line.user);
    line.calls = std::size_t(std::ptrdiff_t(line.calls) + by);
    user.calls = std::size_t(std::ptrdiff_t(user.calls) + by);
    if (user.bounded)
        the_work->others_calls = std::size_t(std::ptrdiff_t(the_work->others_calls) + by);
}

// The line joins its user's ring once its next job may run.
void offer_locked(Line &line, const std::string &peer) WSA_REQUIRES(work_mutex) {
    if (line.running || line.in_turn || line.places.empty() || !line.places.front().filled)
        return;
    User &user = user_locked(line.user);
    user.ring.push_back(peer);
    line.in_turn = true;
    ++the_work->runnable;
    if (!user.in_turn) {
        the_work->turns.push_back(line.user);
        user.in_turn = true;
    }
}

// How many more workers the lines that may run want; they are counted as alive now.
std::size_t workers_wanted_locked() WSA_REQUIRES(work_mutex) {
    Work &w = *the_work;
    const std::size_t idle = w.workers - w.counts.running;
    if (w.runnable <= idle || w.workers >= kTableWorkers)
        return 0;
    const std::size_t wanted = std::min(w.runnable - idle, kTableWorkers - w.workers);
    w.workers += wanted;
    return wanted;
}

struct Picked {
    std::string peer;
    std::function<void()> job;
};

// The next job: the first user in turn, its first line in turn. The user goes to the
// back of the turns when it has more lines that may run.
bool pick_locked(Picked &picked) WSA_REQUIRES(work_mutex) {
    Work &w = *the_work;
    while (!w.turns.empty()) {
        const std::string key = std::move(w.turns.front());
        w.turns.pop_front();
        User &user = user_locked(key);
        user.in_turn = false;
        while (!user.ring.empty()) {
            std::string peer = std::move(user.ring.front());
            user.ring.pop_front();
            --w.runnable;
            auto found = w.lines.find(peer);
            if (found == w.lines.end() || !found->second.in_turn)
                continue;
            Line &line = found->second;
            line.in_turn = false;
            Place place = std::move(line.places.front());
            line.places.pop_front();
            if (place.counted)
                count_calls_locked(line, -1);
            --w.counts.waiting;
            line.running = true;
            ++w.counts.running;
            w.counts.most_running = std::max(w.counts.most_running, w.counts.running);
            if (!user.ring.empty()) {
                w.turns.push_back(key);
                user.in_turn = true;
            }
            picked = Picked{std::move(peer), std::move(place.job)};
            return true;
        }
        tidy_user_locked(key);
    }
    return false;
}

bool idle_locked() WSA_REQUIRES(work_mutex) {
    return the_work->counts.running == 0 && the_work->counts.waiting == 0;
}

void signal_if_idle_locked() WSA_REQUIRES(work_mutex) {
    if (idle_locked())
        g_cond_broadcast(&work_idle);
}

void start_workers(std::size_t count);

// Takes jobs in turn until none may run, then ends; the next job that may run starts a
// new one.
gpointer run_jobs(gpointer) {
    for (;;) {
        Picked picked;
        {
            Lock lock(work_mutex);
            if (!pick_locked(picked)) {
                --the_work->workers;
                signal_if_idle_locked();
                return nullptr;
            }
        }
        if (picked.job)
            picked.job();
        picked.job = nullptr; // what it captured goes before the job counts as done
        std::size_t wanted = 0;
        {
            Lock lock(work_mutex);
            Line &line = line_locked(picked.peer);
            line.running = false;
            --the_work->counts.running;
            ++the_work->counts.done;
            offer_locked(line, picked.peer);
            tidy_line_locked(picked.peer);
            wanted = workers_wanted_locked();
        }
        start_workers(wanted);
    }
}

void start_workers(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        g::Error error;
        GThread *thread = g_thread_try_new("RuleTables", run_jobs, nullptr, error.out());
        if (thread) {
            g_thread_unref(thread); // nobody joins it
            continue;
        }
        // Without a thread the work cannot wait off the main loop; it is done here rather
        // than left undone, with its calls unanswered.
        log_warning("Failed to start %s worker: %s", "RuleTables", error.message());
        run_jobs(nullptr);
    }
}

} // namespace

std::optional<TableTurn> take_table_turn(const std::string &peer, const char **refused) {
    Lock lock(work_mutex);
    Work &w = *the_work;
    Line &line = line_locked(peer);
    User &user = user_locked(line.user);
    const char *why = nullptr;
    if (line.calls >= kMaxWaitingCallsPerPeer) {
        why = "This peer has 256 calls waiting already";
    } else if (user.bounded && user.calls >= kMaxWaitingCallsPerUser) {
        why = "The peer's user has 256 calls waiting already";
    } else if (user.bounded && w.others_calls >= kMaxWaitingCallsOfOtherUsers) {
        why = "The camera's other users have 768 calls waiting already";
    }
    if (why) {
        ++w.counts.refused;
        if (refused)
            *refused = why;
        tidy_line_locked(peer);
        return std::nullopt;
    }
    const TableTurn turn = w.next_turn++;
    line.places.push_back(Place{turn, false, true, {}});
    count_calls_locked(line, 1);
    w.kept[turn] = peer;
    ++w.counts.waiting;
    ++w.counts.queued;
    return turn;
}

void fill_table_turn(TableTurn turn, std::function<void()> job) {
    std::size_t wanted = 0;
    {
        Lock lock(work_mutex);
        auto kept = the_work->kept.find(turn);
        if (kept == the_work->kept.end())
            return;
        const std::string peer = std::move(kept->second);
        the_work->kept.erase(kept);
        Line &line = line_locked(peer);
        for (Place &place : line.places)
            if (place.turn == turn) {
                place.job = std::move(job);
                place.filled = true;
                break;
            }
        offer_locked(line, peer);
        wanted = workers_wanted_locked();
    }
    start_workers(wanted);
}

void queue_table_work(const std::string &peer, std::function<void()> job) {
    std::size_t wanted = 0;
    {
        Lock lock(work_mutex);
        Line &line = line_locked(peer);
        line.places.push_back(Place{the_work->next_turn++, true, false, std::move(job)});
        ++the_work->counts.waiting;
        ++the_work->counts.queued;
        offer_locked(line, peer);
        wanted = workers_wanted_locked();
    }
    start_workers(wanted);
}

void set_table_line_user(const std::string &peer, guint32 user) {
    Lock lock(work_mutex);
    auto found = the_work->lines.find(peer);
    const std::string key = user_key(user);
    if (found == the_work->lines.end() || found->second.user == key)
        return;
    Line &line = found->second;
    const std::string old_key = line.user;
    // Its waiting calls count for the user it belongs to from now on.
    const auto calls = std::ptrdiff_t(line.calls);
    count_calls_locked(line, -calls);
    line.user = key;
    count_calls_locked(line, calls);
    if (line.in_turn) {
        User &old_user = user_locked(old_key);
        old_user.ring.erase(std::remove(old_user.ring.begin(), old_user.ring.end(), peer),
                            old_user.ring.end());
        --the_work->runnable;
        line.in_turn = false;
        offer_locked(line, peer);
    }
    tidy_user_locked(old_key);
}

bool peer_has_table_work(const std::string &peer) {
    Lock lock(work_mutex);
    auto found = the_work->lines.find(peer);
    return found != the_work->lines.end() &&
           (found->second.running || !found->second.places.empty());
}

TableWorkCounts table_work_counts() {
    Lock lock(work_mutex);
    return the_work->counts;
}

std::size_t user_table_calls_waiting(guint32 user) {
    Lock lock(work_mutex);
    auto found = the_work->users.find(user_key(user));
    return found == the_work->users.end() ? 0 : found->second.calls;
}

std::size_t other_users_table_calls_waiting() {
    Lock lock(work_mutex);
    return the_work->others_calls;
}

bool wait_table_work_idle(gint64 deadline_us) {
    Lock lock(work_mutex);
    while (!idle_locked())
        if (!g_cond_wait_until(&work_idle, work_mutex.native(), deadline_us))
            return idle_locked();
    return true;
}

} // namespace wsa::service
