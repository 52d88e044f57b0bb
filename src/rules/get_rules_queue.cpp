// The fetch queue: bounds the GetRules calls in flight and folds repeated refreshes of
// one provider channel into one more fetch.
//
// queue_mutex guards everything in this file. It is taken by whoever submits (the
// main-loop thread, possibly under rule_cache_mutex) and by workers as they end, after
// they have stored their answer. Nothing is called under it that could take
// rule_cache_mutex or wait for the bus, so the order is always rule_cache_mutex first.
#include "common/glib_ptr.h"
#include "common/log.h"
#include "rules/provider_calls_internal.h"

#include <deque>
#include <string>
#include <unordered_map>

namespace wsa::rules {
namespace {

GMutex queue_mutex;

struct CallState {
    bool running = false;
    MethodCallRequest *waiting = nullptr; // queued for a slot, not started yet
    MethodCallRequest *again = nullptr;   // to start once the running call has stored
};

std::unordered_map<std::string, CallState> *calls; // by call key
std::deque<std::string> *ready;                    // keys waiting for a slot, FIFO
std::size_t running_count = 0;

class QueueLock {
  public:
    QueueLock() noexcept { g_mutex_lock(&queue_mutex); }
    ~QueueLock() { g_mutex_unlock(&queue_mutex); }
    QueueLock(const QueueLock &) = delete;
    QueueLock &operator=(const QueueLock &) = delete;
};

std::string call_key(const MethodCallRequest *r) {
    std::string key;
    const char *parts[] = {r->service, r->object, r->interface, r->method};
    for (const char *part : parts) {
        key += part ? part : "";
        key += '\n';
    }
    key += std::to_string(r->channel);
    return key;
}

void finish_fetch(const std::string &key);

// Starts the request's worker; the caller holds queue_mutex and has counted the slot.
// False, with the request freed and the slot given back, when no thread can be had.
bool start_locked(const std::string &key, MethodCallRequest *request) {
    struct Job {
        std::string key;
        MethodCallRequest *request;
    };
    auto *job = new Job{key, request};
    g::Error error;
    GThread *thread = g_thread_try_new(
        request->method,
        [](gpointer data) -> gpointer {
            auto *job = static_cast<Job *>(data);
            std::string key = std::move(job->key);
            MethodCallRequest *request = job->request;
            delete job;
            int result = perform_fetch(request);
            free_request(request);
            finish_fetch(key);
            return GINT_TO_POINTER(result);
        },
        job, error.out());
    if (!thread) {
        log_warning("Failed to start %s worker: %s", request->method, error.message());
        delete job;
        free_request(request);
        --running_count;
        return false;
    }
    g_thread_unref(thread); // nobody joins a worker or reads its result
    return true;
}

// Starts waiting calls while slots are free, in the order they were asked.
void start_ready_locked() {
    while (running_count < kMaxFetchesInFlight && !ready->empty()) {
        std::string key = std::move(ready->front());
        ready->pop_front();
        auto it = calls->find(key);
        if (it == calls->end() || !it->second.waiting)
            continue;
        MethodCallRequest *request = it->second.waiting;
        it->second.waiting = nullptr;
        it->second.running = true;
        ++running_count;
        if (!start_locked(key, request)) {
            it->second.running = false;
            if (!it->second.again)
                calls->erase(it);
        }
    }
}

// Queues a request behind the others; the caller holds queue_mutex.
void enqueue_locked(const std::string &key, CallState &state, MethodCallRequest *request) {
    state.waiting = request;
    ready->push_back(key);
    start_ready_locked();
}

// A worker's end: its answer is stored. A refresh asked meanwhile starts now.
void finish_fetch(const std::string &key) {
    QueueLock lock;
    --running_count;
    auto it = calls->find(key);
    if (it != calls->end()) {
        CallState &state = it->second;
        state.running = false;
        if (state.again) {
            MethodCallRequest *again = state.again;
            state.again = nullptr;
            enqueue_locked(key, state, again);
        } else if (!state.waiting) {
            calls->erase(it);
        }
    }
    start_ready_locked();
}

} // namespace

void submit_get_rules(MethodCallRequest *request) {
    QueueLock lock;
    if (!calls) {
        calls = new std::unordered_map<std::string, CallState>;
        ready = new std::deque<std::string>;
    }
    std::string key = call_key(request);
    CallState &state = (*calls)[key];
    if (state.waiting) {
        // Not started yet: it keeps its place and takes the newer arguments.
        free_request(state.waiting);
        state.waiting = request;
        return;
    }
    if (state.running) {
        if (state.again)
            free_request(state.again);
        state.again = request;
        return;
    }
    enqueue_locked(key, state, request);
    // A worker that could not start has already dropped the entry.
    auto it = calls->find(key);
    if (it != calls->end() && !it->second.running && !it->second.waiting && !it->second.again)
        calls->erase(it);
}

FetchCounts fetch_counts() {
    QueueLock lock;
    std::size_t waiting = 0;
    if (calls)
        for (const auto &entry : *calls)
            waiting += (entry.second.waiting != nullptr) + (entry.second.again != nullptr);
    return {running_count, waiting};
}

} // namespace wsa::rules
