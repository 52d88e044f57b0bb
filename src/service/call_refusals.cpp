// SPDX-License-Identifier: LGPL-2.1-or-later
// refusals_mutex guards the peers' notes; it is taken for moments, by the main-loop
// thread and the table workers, never across a call or another lock.
#include "service/call_refusals.h"

#include "common/dbus_util.h"
#include "common/log.h"
#include "common/thread_safety.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>

namespace wsa::service {
namespace {

struct Noted {
    unsigned logged = 0;                 // a bit per kind of refusal logged
    std::size_t counted = 0;             // refused without a line
    double prompt = kPromptRefusalBurst; // refusals it may be answered at once now
    gint64 refilled_us = 0;              // when `prompt` was last topped up
    gint64 next_due_us = 0;              // when its next kept refusal is answered
    std::size_t kept = 0;                // refusals kept for a later answer
};

Mutex refusals_mutex;
// Lives as long as the process, like the tables; bounded by kMaxPeersRemembered.
std::unordered_map<std::string, Noted> *const
    noted WSA_PT_GUARDED_BY(refusals_mutex) = new std::unordered_map<std::string, Noted>;

bool is_power_of_base(std::size_t n) {
    while (n >= kRefusalSummaryBase && n % kRefusalSummaryBase == 0)
        n /= kRefusalSummaryBase;
    return n == 1;
}

// Refusals kept for a later answer, by when they are due, with their peers. Main-loop
// thread only, like the timer that answers them.
struct Kept {
    std::string peer;
    std::function<void()> answer;
};
std::multimap<gint64, Kept> *const kept_answers = new std::multimap<gint64, Kept>;
guint kept_timer = 0;

constexpr guint kKeptTickMs = 10;

gboolean answer_due(gpointer) {
    const gint64 now = g_get_monotonic_time();
    while (!kept_answers->empty() && kept_answers->begin()->first <= now) {
        Kept due = std::move(kept_answers->begin()->second);
        kept_answers->erase(kept_answers->begin());
        {
            Lock lock(refusals_mutex);
            if (auto found = noted->find(due.peer); found != noted->end() && found->second.kept)
                --found->second.kept;
        }
        due.answer();
    }
    if (!kept_answers->empty())
        return G_SOURCE_CONTINUE;
    kept_timer = 0;
    return G_SOURCE_REMOVE;
}

} // namespace

bool first_refusal_of(const char *peer, CallRefusal kind) {
    const std::string name = peer ? peer : "";
    std::size_t counted = 0;
    {
        Lock lock(refusals_mutex);
        auto found = noted->find(name);
        if (found == noted->end()) {
            if (noted->size() >= kMaxPeersRemembered)
                noted->clear();
            found = noted->emplace(name, Noted{}).first;
        }
        const unsigned bit = 1u << unsigned(kind);
        if (!(found->second.logged & bit)) {
            found->second.logged |= bit;
            return true;
        }
        counted = ++found->second.counted;
    }
    if (counted >= kRefusalSummaryBase && is_power_of_base(counted))
        log_user("%s%zu refused calls of %s not logged", "", counted, peer_text(peer).c_str());
    return false;
}

bool refuse_at_once(const char *peer) {
    const std::string name = peer ? peer : "";
    const gint64 now = g_get_monotonic_time();
    Lock lock(refusals_mutex);
    auto found = noted->find(name);
    if (found == noted->end()) {
        if (noted->size() >= kMaxPeersRemembered)
            noted->clear();
        found = noted->emplace(name, Noted{}).first;
        found->second.refilled_us = now;
    }
    Noted &n = found->second;
    n.prompt = std::min<double>(kPromptRefusalBurst, n.prompt + double(now - n.refilled_us) *
                                                                    kPromptRefusalsPerSecond /
                                                                    double(G_USEC_PER_SEC));
    n.refilled_us = now;
    if (n.prompt < 1 && n.kept < kMaxRefusalsKept)
        return false;
    n.prompt = std::max(0.0, n.prompt - 1);
    return true;
}

void keep_refusal(const char *peer, std::function<void()> answer) {
    const std::string name = peer ? peer : "";
    const gint64 now = g_get_monotonic_time();
    gint64 due = now;
    {
        Lock lock(refusals_mutex);
        if (auto found = noted->find(name); found != noted->end()) {
            Noted &n = found->second;
            due = std::max(now, n.next_due_us) + G_USEC_PER_SEC / gint64(kPromptRefusalsPerSecond);
            n.next_due_us = due;
            ++n.kept;
        }
    }
    kept_answers->emplace(due, Kept{name, std::move(answer)});
    if (kept_timer)
        return;
    // In the main context of the main-loop thread, where the calls were handled.
    GSource *timer = g_timeout_source_new(kKeptTickMs);
    g_source_set_callback(timer, answer_due, nullptr, nullptr);
    kept_timer = g_source_attach(timer, g_main_context_get_thread_default());
    g_source_unref(timer);
}

std::size_t refusals_kept() {
    return kept_answers->size();
}

std::size_t refusals_not_logged(const char *peer) {
    Lock lock(refusals_mutex);
    auto found = noted->find(peer ? peer : "");
    return found == noted->end() ? 0 : found->second.counted;
}

} // namespace wsa::service
