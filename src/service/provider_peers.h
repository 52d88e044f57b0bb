/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The peers behind the registered rule types: one name watch per unique name, one
// RulesChanged subscription per object and interface, however many types they register,
// so that what the library asks of the bus grows with the providers and not with their
// types. A registration takes its share in the main-loop thread before it waits its turn
// for the tables, so that it is followed from the moment it is stored; the bookkeeping has
// a lock of its own, which the main loop takes only for moments.
#pragma once

#include "common/cache_lock.h"
#include "wsanalytics.h"

#include <cstddef>
#include <gio/gio.h>

namespace wsa::service {

/// The most rule types one unique name may hold, stored or on their way.
inline constexpr std::size_t kMaxTypesPerPeer = 64;

/// Counts one rule type more for the unique name `service` and makes sure that it is
/// watched and that its `object` and `interface` (a valid name) are subscribed to on
/// `connection`. False, with nothing taken, when the peer holds kMaxTypesPerPeer types
/// already. Runs in the main-loop thread, where the watch and subscription deliver.
bool reserve_type(GDBusConnection *connection, const char *service, const char *object,
                  const char *interface);

/// A reserved registration that was not stored gives its share back; the last share of a
/// subscription or of a peer ends it. Any thread.
void release_type(const char *service, const char *object, const char *interface);

/// A reserved registration was stored: the record's watch_id names the peer's watch, and
/// the share goes when the record is freed.
void adopt_record(RuleProvider *record) WSA_REQUIRES(rule_cache);

/// How many rule types the unique name holds now, stored or on their way.
std::size_t types_of_peer(const char *service);

/// RulesChanged signals handled since the program started, for tests.
std::size_t rules_changed_handled();

/// Connects the bookkeeping to the rule tables' record release; called once at start.
void init_provider_peers();

} // namespace wsa::service
