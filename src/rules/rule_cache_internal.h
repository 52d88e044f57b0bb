/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Rule cache operations the library uses itself but does not export.
#pragma once

#include "common/cache_lock.h"
#include "wsanalytics.h"

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

namespace wsa::rules {

/// The longest rule Name a provider's answer may bring into the cache; a rule with a
/// longer one is not stored.
inline constexpr std::size_t kMaxRuleNameBytes = 255;

/// The message for the first required field of a provider record that is missing
/// ("No name", "No parameters name", ...), in the order register_rule_provider checks
/// them; NULL when the record is complete.
const char *first_missing_field(const RuleProvider *provider) noexcept;

/// Whether the rule type `name` is registered by the provider at this bus name, object
/// and interface; the caller holds rule_cache_mutex.
bool registered_by(const gchar *name, const gchar *service, const gchar *object,
                   const gchar *interface) noexcept WSA_REQUIRES(rule_cache);

/// A record taken out of rule_hash whole, to be released once the lock is free.
struct TakenRule {
    gchar *key;
    RuleConfig *config;
};

/// The index's keys of one Type's rules on one channel, made or released outside the
/// lock, so that a store that replaces a channel allocates and frees none of them while
/// it holds it.
struct ChannelKeys {
    std::string type;
    std::unordered_set<std::string> keys;
};

/// Removes the rules cached for `channel` whose Type is registered by the provider at
/// this bus name, object and interface; the caller holds rule_cache_mutex. With `taken`,
/// the records go there, as far as its capacity lasts, instead of being released; with
/// `released`, so do the index's keys of the channel.
guint remove_provider_rules_on_channel(const gchar *service, const gchar *object,
                                       const gchar *interface, gint32 channel,
                                       std::vector<TakenRule> *taken = nullptr,
                                       std::vector<ChannelKeys> *released = nullptr) noexcept
    WSA_REQUIRES(rule_cache);

/// Makes `prepared.keys` the index's keys of `prepared.type` on `channel` when the index
/// holds none there (after remove_provider_rules_on_channel), leaving `prepared` empty;
/// otherwise changes nothing. Every key in it must be one the caller then stores a record
/// of that Type and channel under (add_ruleconfig_to_cache), under the same hold.
void adopt_channel_keys(gint32 channel, ChannelKeys &prepared) noexcept WSA_REQUIRES(rule_cache);

/// Takes the record under `key` out of rule_hash whole into `taken`, when `taken` has
/// room; the caller holds rule_cache_mutex. False when there is no such record or no room.
bool take_rule(const gchar *key, std::vector<TakenRule> &taken) noexcept WSA_REQUIRES(rule_cache);

/// How many rules the cache's index holds (for tests: it must follow rule_hash).
std::size_t rules_indexed() noexcept WSA_REQUIRES(rule_cache);

/// Called by free_ruleprovider before it frees a record; returns true when the record's
/// watch belongs to whoever set the hook (the registration's peer bookkeeping), which then
/// ends it, false when free_ruleprovider ends the record's own watch. Set once, at start.
void set_provider_release_hook(bool (*hook)(RuleProvider *record));

/// The Unix user the bus vouched for behind a unique name the library follows, into
/// `user`; false when it follows no such name. Any thread, under rule_cache_mutex or not:
/// the lookup takes only the peers' own lock. Set once, at start, by the registration's
/// bookkeeping; without it no user is known.
void set_user_lookup(bool (*lookup)(const gchar *service, guint32 *user));
bool user_of_service(const gchar *service, guint32 *user) noexcept;

} // namespace wsa::rules
