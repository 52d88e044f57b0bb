/* SPDX-License-Identifier: GPL-2.0-or-later */
// What the library's GetRules fetch queue holds, asked of the queue itself. Only for
// tests that link the library's objects (wsa_add_test ... INTERNAL).
#pragma once

#include "rules/get_rules_queue.h"
#include "service/table_work.h"

#include <glib.h>

namespace wsa::test {

/// GetRules fetches running now.
inline int fetches_running() {
    return int(rules::fetch_counts().running);
}

/// No work on the tables waits (registrations, withdrawals, departed peers) and no fetch
/// runs or waits: every call the library took has been answered and every answer asked for
/// so far has been stored.
inline bool fetches_idle() {
    const service::TableWorkCounts t = service::table_work_counts();
    const rules::FetchCounts c = rules::fetch_counts();
    return t.running == 0 && t.waiting == 0 && c.running == 0 && c.waiting == 0;
}

} // namespace wsa::test
