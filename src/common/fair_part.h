/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the apps of all users other than root share: a pool of each kind (connections,
// types, cached rules, GetRules calls ...). A pool filled by a few users must not shut
// the next one out, so a user that holds less than its fair part of the pool (the pool
// divided by the users holding from it, the asking one included) is let in beyond the
// pool, up to that part; a user at or above its fair part waits for the pool. So every
// further user gets a part, and the parts shrink as users arrive.
#pragma once

#include <algorithm>
#include <cstddef>

namespace wsa {

/// A user's fair part of `pool` among `users` users (at least one unit).
inline constexpr std::size_t fair_part(std::size_t pool, std::size_t users) {
    return std::max<std::size_t>(1, pool / std::max<std::size_t>(1, users));
}

/// Whether a user that holds `user_held` of a pool of `pool` units, of which all users
/// together hold `pool_held`, among `users` users holding from it (the asking one
/// included), may take `more`: within the pool, or within its fair part.
inline constexpr bool pool_admits(std::size_t pool_held, std::size_t user_held, std::size_t more,
                                  std::size_t pool, std::size_t users) {
    return pool_held + more <= pool || user_held + more <= fair_part(pool, users);
}

} // namespace wsa
