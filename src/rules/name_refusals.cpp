// SPDX-License-Identifier: LGPL-2.1-or-later
#include "rules/name_refusals.h"

#include "rules/provider_calls.h"

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

namespace wsa::rules {
namespace {

using Address = std::tuple<std::string, std::string, std::string>; // service, object, interface

// Holder type -> refused provider -> channels. Bounded by the registered types, providers
// and channels: a holder's entry goes with the holder, a provider's with its last type.
// Guarded by rule_cache_mutex; lives as long as the process, like the tables.
using Refusals = std::unordered_map<std::string, std::map<Address, std::set<gint32>>>;
Refusals *const refusals WSA_PT_GUARDED_BY(rule_cache) = new Refusals;

std::string text(const gchar *s) {
    return s ? s : "";
}

} // namespace

void note_name_refused(const gchar *holder_type, const gchar *service, const gchar *object,
                       const gchar *interface, gint32 channel) noexcept {
    try {
        (*refusals)[text(holder_type)][Address{text(service), text(object), text(interface)}]
            .insert(channel);
    } catch (...) { // out of memory: only the early fetch is lost
    }
}

void names_freed_by(const gchar *type) noexcept {
    try {
        auto holder = refusals->find(text(type));
        if (holder == refusals->end())
            return;
        const auto refused = std::move(holder->second);
        refusals->erase(holder);
        for (const auto &[address, channels] : refused) {
            const auto &[service, object, interface] = address;
            for (gint32 channel : channels)
                fetch_rules(ProviderAddress{service.c_str(), object.c_str(), interface.c_str()},
                            channel, Fetch::asked);
        }
    } catch (...) { // out of memory: only the early fetch is lost
    }
}

void forget_refusals_of(const gchar *service, const gchar *object,
                        const gchar *interface) noexcept {
    try {
        const Address address{text(service), text(object), text(interface)};
        for (auto holder = refusals->begin(); holder != refusals->end();) {
            holder->second.erase(address);
            holder = holder->second.empty() ? refusals->erase(holder) : std::next(holder);
        }
    } catch (...) { // out of memory: the entries stay, costing at most one early fetch
    }
}

} // namespace wsa::rules
