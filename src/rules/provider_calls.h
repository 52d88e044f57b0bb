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

/// wsanalytics_dbus_get_rules(): the geometry in the calling thread, then the GetRules
/// call on the fetch queue. The answer replaces the provider's rules on the channel in
/// one step under the lock. When a fetch after a change gets no answer, the provider's
/// rules on the channel are dropped, being stale; any other failed fetch leaves the cache
/// as it was. Never takes rule_cache_mutex in the calling thread.
/// A request that finds a fetch of the same provider channel still waiting to start is
/// folded into it before any geometry query. The calls go out on the workers' own
/// connection; one that times out is asked again once after a pause, within the
/// provider's share of the queue.
void fetch_rules(const ProviderAddress &provider, int channel, Fetch why) noexcept;
void fetch_rules(const RuleProvider *provider, int channel, Fetch why) noexcept;

} // namespace wsa::rules
