// The GetRules requests the library makes itself.
#pragma once

#include "wsanalytics.h"

namespace wsa::rules {

/// Why the provider's rules of a channel are fetched.
enum class Fetch {
    asked,        // registration, or the host daemon's wsanalytics_dbus_get_rules()
    after_change, // the provider signalled RulesChanged for the channel
};

/// wsanalytics_dbus_get_rules(): the geometry in the calling thread, then the GetRules
/// call on the fetch queue. The answer replaces the provider's rules on the channel in
/// one step under the lock. When a fetch after a change gets no answer, the provider's
/// rules on the channel are dropped, being stale; any other failed fetch leaves the cache
/// as it was. Never takes rule_cache_mutex in the calling thread.
void fetch_rules(const RuleProvider *provider, int channel, Fetch why) noexcept;

} // namespace wsa::rules
