/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Rule names the host daemon asked a provider to create or modify on a channel, kept for
// a while so that the provider's answer may bring those rules in even where an app of
// another Unix user answered with the same names first: a name the host asked the
// provider of the rule's type for is the host's to give.
#pragma once

#include "wsanalytics.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wsa::rules {

/// A provider channel keeps at most this many names; a newer one pushes out the oldest.
inline constexpr std::size_t kMaxAskedNamesPerChannel = 64;
/// How long a name stays noted when no answer of the provider brings it: longer than a
/// GetRules that times out once and is asked again.
inline constexpr gint64 kAskedNameLifetimeUs = 60 * G_USEC_PER_SEC;

/// Where a provider serves its rules (borrowed names).
struct AskedOf {
    const gchar *service;
    const gchar *object;
    const gchar *interface;
    gint32 channel;
};

/// The names of the Rule elements in a CreateRules or ModifyRules text (the host
/// daemon's, one or more elements), noted for the provider channel. Names longer than a
/// cached rule's may be are left out; a text that is not well-formed notes nothing.
/// The same names noted for other providers on the channel go: the newest request wins.
/// Returns the note's stamp, for withdraw_asked_names(), or 0 when nothing was noted.
/// Takes its own lock only, so that it may run under rule_cache_mutex.
std::uint64_t note_asked_names(const AskedOf &of, const gchar *rules) noexcept;

/// The provider refused the call: the names noted with `stamp` go.
void withdraw_asked_names(const AskedOf &of, std::uint64_t stamp) noexcept;

/// One name noted and not yet expired.
struct AskedName {
    std::string name;
    std::uint64_t stamp;
};

/// The provider channel's names as they stand now, sorted by name, looked up with
/// find_asked() while the cache lock is held (it allocates nothing).
std::vector<AskedName> asked_names_of(const AskedOf &of);
const AskedName *find_asked(const std::vector<AskedName> &asked, std::string_view name) noexcept;

/// The provider's answer brought these names in: their notes go, unless the host asked
/// for them again since (a newer stamp).
void clear_asked_names(const AskedOf &of, const std::vector<const AskedName *> &stored) noexcept;

/// The provider at this address holds no rule type any more: its notes go.
void forget_asked_names_of(const gchar *service, const gchar *object,
                           const gchar *interface) noexcept;

/// For tests: how many names the provider channel has noted, expired ones included until
/// the next note drops them, and a clock moved on by `by_us` for every note.
std::size_t asked_names_noted(const AskedOf &of);
void age_asked_names(gint64 by_us);

} // namespace wsa::rules
