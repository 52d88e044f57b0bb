/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The GetRules requests the library makes itself.
#pragma once

#include "wsanalytics.h"

namespace wsa::rules {

/// Why the provider's rules of a channel are fetched.
enum class Fetch {
    asked,        // registration, or the host daemon's wsanalytics_dbus_get_rules()
    after_change, // the provider signalled RulesChanged for the channel
};

/// Where a provider serves its rules (borrowed names).
struct ProviderAddress {
    const gchar *service;
    const gchar *object;
    const gchar *interface;
};

/// The library's own GetRules requests (registration, RulesChanged): the call goes to the
/// fetch queue at once, and the worker asks for the channel's geometry when it starts, so
/// that the main loop waits for no device query. A request that finds a fetch of the
/// same provider channel still waiting to start is folded into it, which then asks for
/// the geometry when it starts too. The answer replaces the provider's rules on the
/// channel in one step under the lock; when a fetch after a change gets no usable answer,
/// the provider's rules on the channel are dropped, being stale, and any other failed
/// fetch leaves the cache as it was. The calls leave from the library's one connection,
/// the owner of the service's name; one that times out is asked again once after a
/// pause, within the provider's share of the queue and the queue's bound. Never takes
/// rule_cache_mutex in the calling thread.
void fetch_rules(const ProviderAddress &provider, int channel, Fetch why) noexcept;
void fetch_rules(const RuleProvider *provider, int channel, Fetch why) noexcept;

/// wsanalytics_dbus_get_rules(): as fetch_rules(), but the geometry is asked for in the
/// calling thread, as the contract tells the host daemon; a waiting fetch it is folded
/// into sends that geometry.
void fetch_rules_with_geometry_here(const RuleProvider *provider, int channel) noexcept;

} // namespace wsa::rules
