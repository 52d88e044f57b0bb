/* SPDX-License-Identifier: GPL-2.0-or-later */
// How long the default main context was kept from running: the longest time between two
// runs of a tick, measured while the object lives (the main loop must be iterated).
#pragma once

#include <algorithm>
#include <glib.h>

namespace wsa::host {

class LoopGap {
  public:
    explicit LoopGap(guint interval_ms = 1)
        : source_(g_timeout_add(interval_ms, &LoopGap::tick, this)) {}
    ~LoopGap() { g_source_remove(source_); }
    LoopGap(const LoopGap &) = delete;
    LoopGap &operator=(const LoopGap &) = delete;
    /// The longest gap so far, in microseconds.
    gint64 longest() const { return longest_; }

  private:
    static gboolean tick(gpointer self) {
        auto *gap = static_cast<LoopGap *>(self);
        const gint64 now = g_get_monotonic_time();
        gap->longest_ = std::max(gap->longest_, now - gap->last_);
        gap->last_ = now;
        return G_SOURCE_CONTINUE;
    }
    gint64 last_ = g_get_monotonic_time();
    gint64 longest_ = 0;
    guint source_;
};

} // namespace wsa::host
