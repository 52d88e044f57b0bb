/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The peers behind the registered rule types: one name watch per unique name, one
// RulesChanged subscription per object and interface, however many types they register,
// so that what the library asks of the bus grows with the providers and not with their
// types. Kept under rule_cache_mutex, like the records it follows.
#pragma once

#include "common/cache_lock.h"
#include "wsanalytics.h"

#include <cstddef>

namespace wsa::service {

/// The most rule types one unique name may hold.
inline constexpr std::size_t kMaxTypesPerPeer = 64;

/// Takes note of a stored record: its peer is watched and its object and interface
/// subscribed to from now on, and the record's watch_id names the peer's watch. When the
/// record is freed, its share goes with it. Runs in the main-loop thread.
void follow_provider(RuleProvider *record) WSA_REQUIRES(rule_cache);

/// How many rule types the unique name holds now.
std::size_t types_of_peer(const char *service) WSA_REQUIRES(rule_cache);

/// RulesChanged signals handled since the program started, for tests.
std::size_t rules_changed_handled();

/// Connects the bookkeeping to the rule tables' record release; called once at start.
void init_provider_peers();

} // namespace wsa::service
