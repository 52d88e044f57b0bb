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
#include <optional>
#include <string>

namespace wsa::service {

/// The most rule types one unique name may hold, stored or on their way.
inline constexpr std::size_t kMaxTypesPerPeer = 64;

/// What the apps of one Unix user other than root may hold together, however many
/// connections they open: a quarter of the 512 match rules a system bus grants the
/// library's connection (a followed connection costs one, its name watch, and each object
/// and interface it serves one, its RulesChanged subscription), and for the rest bounds
/// of the same order, so that the apps of another user are always followed in full.
inline constexpr std::size_t kMaxMatchRulesPerUser = 128;
inline constexpr std::size_t kMaxPeersPerUser = 32;           // connections followed
inline constexpr std::size_t kMaxTypesPerUser = 128;          // rule types, stored or on their way
inline constexpr std::size_t kMaxTextBytesPerUser = 4u << 20; // description, options, path,
                                                              // interface of all its types

/// What the apps of all users other than root share, however many users there are: a
/// pool of three users' shares of each. A user that holds less than its fair part of a
/// pool (the pool divided by the users holding, it included) is still let in beyond the
/// pool up to that part (common/fair_part.h), so that the apps of a further user are
/// followed in full; match rules never beyond kMatchRulesCeilingOfOtherUsers, so that the
/// camera's own apps keep at least an eighth of the bus's 512.
inline constexpr std::size_t kOtherUsersShares = 3;
inline constexpr std::size_t kMaxMatchRulesOfOtherUsers = kOtherUsersShares * kMaxMatchRulesPerUser;
inline constexpr std::size_t kMaxPeersOfOtherUsers = kOtherUsersShares * kMaxPeersPerUser;
inline constexpr std::size_t kMaxTypesOfOtherUsers = kOtherUsersShares * kMaxTypesPerUser;
inline constexpr std::size_t kMaxTextBytesOfOtherUsers = kOtherUsersShares * kMaxTextBytesPerUser;
inline constexpr std::size_t kMatchRulesCeilingOfOtherUsers = 448;

/// The Unix user of the camera's own apps, bounded per connection and by the global
/// bounds only.
inline constexpr guint32 kRootUser = 0;

/// The bus refuses a match rule longer than this (GDBus asks for a subscription without
/// waiting for the answer, so a longer one would fail unseen).
inline constexpr std::size_t kMaxMatchRuleBytes = 1024;

/// Bytes of the match rule of the RulesChanged subscription that follows `object` and
/// `interface` of the unique name `service`.
std::size_t rules_changed_rule_bytes(const char *service, const char *object,
                                     const char *interface);

/// Bytes a registration's texts count against its user's share.
std::size_t text_bytes(const char *type, const char *options, const char *object,
                       const char *interface);

/// Whose bound a registration went beyond.
enum class Beyond {
    peer,        // its connection's
    user,        // its Unix user's share
    other_users, // what all users other than root may hold together
};

/// Why a registration was refused, and whose bound it went beyond.
struct ShareRefusal {
    const char *why;
    Beyond beyond;
};

/// Counts one rule type more for the unique name `service` of Unix user `user` (as the
/// bus vouches for it) and makes sure that it is watched and that its `object` and
/// `interface` (a valid name) are subscribed to on `connection`. Nothing on success; else,
/// with nothing taken, why it was refused: the peer holds kMaxTypesPerPeer types already,
/// or its user (not root) would exceed its share, or all users but root together theirs.
/// Runs in the main-loop thread, where the watch and subscription deliver.
std::optional<ShareRefusal> reserve_type(GDBusConnection *connection, const char *service,
                                         guint32 user, const char *object, const char *interface,
                                         std::size_t bytes);

/// Whether a refusal beyond `user`'s share (or, with Beyond::other_users, beyond what
/// all other users may hold) is to be logged: the first one is, the later ones are not,
/// until the user's apps (all other users' apps) hold nothing at all, so that no number
/// of connections or users makes the log grow. A peer's own refusals are always logged.
bool first_share_refusal(Beyond beyond, guint32 user);

/// A reserved registration that was not stored gives its share back; the last share of a
/// subscription or of a peer ends it. Any thread.
void release_type(const char *service, const char *object, const char *interface,
                  std::size_t bytes);

/// A reserved registration was stored: the record's watch_id names the peer's watch, and
/// the share goes when the record is freed.
void adopt_record(RuleProvider *record) WSA_REQUIRES(rule_cache);

/// The Unix user of a followed unique name, if it is followed.
std::optional<guint32> user_of_peer(const char *service);

/// The unique name whose stored record holds the Name, if one does: what the tables say,
/// without their lock.
std::optional<std::string> holder_of_name(const char *name);

/// How many rule types the unique name holds now, stored or on their way.
std::size_t types_of_peer(const char *service);

/// What the apps of a Unix user hold (also what one registration adds or takes away).
struct UserShare {
    std::size_t peers = 0, types = 0, text_bytes = 0, match_rules = 0;
};
/// What the apps of a Unix user hold now, for tests.
UserShare share_of_user(guint32 user);
/// What the apps of all users other than root hold together now, for tests.
UserShare share_of_other_users();

/// RulesChanged signals handled since the program started, for tests.
std::size_t rules_changed_handled();

/// Connects the bookkeeping to the rule tables' record release; called once at start.
void init_provider_peers();

} // namespace wsa::service
