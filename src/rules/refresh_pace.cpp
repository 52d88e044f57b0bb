// SPDX-License-Identifier: LGPL-2.1-or-later
// The pace of refreshes. pace_mutex guards the users' paces; it is taken by GetRules
// workers for a moment before their call, with no other lock held.
#include "rules/refresh_pace.h"

#include "common/thread_safety.h"

#include <algorithm>
#include <unordered_map>

namespace wsa::rules {
namespace {

constexpr gint64 kTurnUs = G_USEC_PER_SEC / kRefreshesPerSecond;
constexpr gint64 kBurstUs = kTurnUs * (kRefreshBurst - 1);

struct PaceOfUser {
    RefreshPace pace;
    RefreshCounts counts;
};

Mutex pace_mutex;
// Lives as long as the process; one small entry per user that ever refreshed.
std::unordered_map<guint32, PaceOfUser> *const
    paces WSA_PT_GUARDED_BY(pace_mutex) = new std::unordered_map<guint32, PaceOfUser>;

} // namespace

gint64 next_refresh_turn(RefreshPace &pace, gint64 now) {
    const gint64 turn = std::max(now, pace.spent_until - kBurstUs);
    pace.spent_until = std::max(pace.spent_until, turn) + kTurnUs;
    return turn;
}

void wait_refresh_turn(guint32 user) {
    if (user == 0)
        return;
    const gint64 now = g_get_monotonic_time();
    gint64 turn = now;
    {
        Lock lock(pace_mutex);
        PaceOfUser &mine = (*paces)[user];
        turn = next_refresh_turn(mine.pace, now);
        ++mine.counts.refreshes;
        mine.counts.paced += turn > now;
    }
    if (turn > now)
        g_usleep(gulong(turn - now));
}

RefreshCounts refresh_counts(guint32 user) {
    Lock lock(pace_mutex);
    auto found = paces->find(user);
    return found == paces->end() ? RefreshCounts{} : found->second.counts;
}

} // namespace wsa::rules
