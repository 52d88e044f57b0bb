/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The pace of refreshes: the GetRules fetches that follow a provider's RulesChanged. The
// fetch queue folds the signals of one provider channel into one pending refresh; this
// bounds how many refreshes the apps of one Unix user other than root get per second,
// however many objects and channels they signal for, so that answers at the size cap
// cost the host a bounded part of a core. The camera's own (root) providers are not paced.
#pragma once

#include <cstddef>
#include <glib.h>

namespace wsa::rules {

/// Refreshes a user other than root gets: a burst of kRefreshBurst, then
/// kRefreshesPerSecond.
inline constexpr gint64 kRefreshesPerSecond = 10;
inline constexpr gint64 kRefreshBurst = 20;

/// The user's pace: the time (monotonic, µs) by which its refreshes so far have used up
/// its budget.
struct RefreshPace {
    gint64 spent_until = 0;
};

/// When a refresh asked at `now` may go: at once while the burst lasts, else once the
/// budget has grown back. Takes that turn in `pace`.
gint64 next_refresh_turn(RefreshPace &pace, gint64 now);

/// Blocks the calling worker until the refresh of an app of `user` may go. Returns at
/// once for root.
void wait_refresh_turn(guint32 user);

/// Refreshes of users other than root since the program started, and how many of them
/// waited for their turn, for tests.
struct RefreshCounts {
    std::size_t refreshes = 0, paced = 0;
};
RefreshCounts refresh_counts(guint32 user);

} // namespace wsa::rules
