/* SPDX-License-Identifier: GPL-2.0-or-later */
// The rule tables as the host daemon reads them: copies taken under rule_cache_mutex,
// for tests to compare.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>

namespace wsa::test {

/// One cached rule as the host daemon reads it. A rule without a Parameters section has
/// none (NULL), which is not an empty one.
struct Cached {
    int channel;
    std::string name, type;
    std::optional<std::string> parameters;
    bool operator==(const Cached &o) const {
        return std::tie(channel, name, type, parameters) ==
               std::tie(o.channel, o.name, o.type, o.parameters);
    }
    bool operator!=(const Cached &o) const { return !(*this == o); }
};
void PrintTo(const Cached &c, std::ostream *os);
/// The rule cache by key.
using Cache = std::map<std::string, Cached>;

/// rule_hash as it is now, read under rule_cache_mutex.
Cache snapshot();
/// Every registration: rule type Name -> the unique name that registered it.
std::map<std::string, std::string> registrations();

} // namespace wsa::test
