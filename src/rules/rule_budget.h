/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The budget of cached rules: what the providers of one Unix user other than root may
// keep in rule_hash together, counted in rules and in bytes, however many connections,
// objects and channels they answer for, and what all users other than root may keep
// together. Each provider channel's answer is charged as a whole, since it replaces the
// provider's rules on that channel; the charge goes with the provider's last type. The
// camera's own (root) providers are charged too, but never refused.
#pragma once

#include <cstddef>
#include <glib.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wsa::rules {

/// What a user other than root may keep cached, and what all of them together may. A
/// rule counts its key, Name, Type and Parameters texts and kRuleRecordBytes for its
/// record, its table entry and its index entries.
inline constexpr std::size_t kMaxCachedRulesPerUser = 2048;
inline constexpr std::size_t kMaxCachedRuleBytesPerUser = 2u << 20;
inline constexpr std::size_t kMaxCachedRulesOfOtherUsers = 3 * kMaxCachedRulesPerUser;
inline constexpr std::size_t kMaxCachedRuleBytesOfOtherUsers = 3 * kMaxCachedRuleBytesPerUser;
inline constexpr std::size_t kRuleRecordBytes = 256;

/// Rules and the bytes they count.
struct CachedRules {
    std::size_t rules = 0, bytes = 0;
};

/// Bytes one cached rule counts.
std::size_t cached_rule_bytes(const char *key, const char *name, const char *type,
                              const char *parameters);

/// The provider an answer came from (borrowed names).
struct AnswerOf {
    const char *service;
    const char *object;
    const char *interface;
    gint32 channel;
};

/// Why an answer was refused, and whether this is the user's (or all other users')
/// first refusal, so that it is logged once.
struct BudgetRefusal {
    const char *why; // "the peer's user would hold more than 2048 cached rules", ...
    bool first;
};

/// An answer of `of` from an app of `user` would bring `claim` into the cache, in place of
/// what the provider holds on that channel. Nothing when it fits: the channel is then
/// charged `claim` until settle_answer() tells what was stored. Otherwise, with nothing
/// changed, why not.
std::optional<BudgetRefusal> claim_answer(const AnswerOf &of, guint32 user,
                                          const CachedRules &claim);

/// What an answer claimed was stored (it replaces the claim); nothing when the charge
/// went meanwhile with the provider's last type there.
void settle_answer(const AnswerOf &of, const CachedRules &stored);

/// The provider's rules on the channel went (a refresh that got no usable answer).
void release_channel(const AnswerOf &of);

/// The provider's last type at this object and interface went, with all its rules.
/// (A type withdrawn beside others stays charged until each channel's next answer.)
void release_address(const char *service, const char *object, const char *interface);

/// The peer (of `user`, when known) left the bus: whatever is still charged to its
/// objects goes, and its user's note of a logged refusal with it when the user keeps
/// nothing cached.
void forget_peer_charges(const char *service, std::optional<guint32> user);

/// What a user keeps cached now, and all users other than root together, for tests.
CachedRules cached_of_user(guint32 user);
CachedRules cached_of_other_users();

} // namespace wsa::rules
