// SPDX-License-Identifier: LGPL-2.1-or-later
// The budget of cached rules.
//
// budget_mutex guards everything in this file. It is taken by GetRules workers as they
// claim and settle an answer (without rule_cache_mutex), and wherever a provider record
// is freed (under rule_cache_mutex, after peers_mutex); nothing else is taken under it.
#include "rules/rule_budget.h"

#include "common/fair_part.h"
#include "common/thread_safety.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

namespace wsa::rules {
namespace {

constexpr guint32 kRootUser = 0;

// What one provider channel has cached, charged to the user behind the provider.
struct ChannelCharge {
    guint32 user = kRootUser;
    CachedRules total;
};

struct UserBudget {
    CachedRules held;
    bool told = false; // a refusal was logged
};

struct Budget {
    // Provider address ("service\nobject\ninterface\n") -> channel -> charge.
    std::unordered_map<std::string, std::map<gint32, ChannelCharge>> charges;
    std::unordered_map<guint32, UserBudget> users;
    CachedRules others; // of all users other than root
    bool others_told = false;
};

Mutex budget_mutex;
// Lives as long as the process, like the tables.
Budget *const budget WSA_PT_GUARDED_BY(budget_mutex) = new Budget;

std::string address_key(const char *service, const char *object, const char *interface) {
    std::string key;
    for (const char *part : {service, object, interface}) {
        key += part ? part : "";
        key += '\n';
    }
    return key;
}

void add(CachedRules &to, const CachedRules &c) {
    to.rules += c.rules;
    to.bytes += c.bytes;
}

void take(CachedRules &from, const CachedRules &c) {
    from.rules -= std::min(from.rules, c.rules);
    from.bytes -= std::min(from.bytes, c.bytes);
}

// Counts `c` in (or out) for the user and, unless it is root, for all other users.
void count_in_locked(guint32 user, const CachedRules &c) WSA_REQUIRES(budget_mutex) {
    add(budget->users[user].held, c);
    if (user != kRootUser)
        add(budget->others, c);
}

void count_out_locked(guint32 user, const CachedRules &c) WSA_REQUIRES(budget_mutex) {
    if (auto found = budget->users.find(user); found != budget->users.end())
        take(found->second.held, c);
    if (user != kRootUser) {
        take(budget->others, c);
        if (budget->others.rules == 0 && budget->others.bytes == 0)
            budget->others_told = false;
    }
}

// Users other than root that keep rules cached, `user` counted as one of them.
std::size_t other_users_holding_locked(guint32 user) WSA_REQUIRES(budget_mutex) {
    std::size_t n = 0;
    for (const auto &[uid, b] : budget->users)
        n += uid != kRootUser && (uid == user || b.held.rules > 0);
    return budget->users.count(user) ? n : n + 1; // not charged yet
}

// Why the user, holding `held` with `current` of it on the channel, may not hold `claim`
// there instead, or NULL.
const char *beyond_locked(guint32 user, const CachedRules &held, const CachedRules &current,
                          const CachedRules &claim, bool &of_all) WSA_REQUIRES(budget_mutex) {
    of_all = false;
    if (user == kRootUser)
        return nullptr;
    CachedRules mine = held, all = budget->others;
    take(mine, current);
    take(all, current);
    if (mine.rules + claim.rules > kMaxCachedRulesPerUser)
        return "the peer's user would hold more than 2048 cached rules";
    if (mine.bytes + claim.bytes > kMaxCachedRuleBytesPerUser)
        return "the peer's user would hold more than 2097152 bytes of cached rules";
    of_all = true;
    const std::size_t users = other_users_holding_locked(user);
    if (!pool_admits(all.rules, mine.rules, claim.rules, kMaxCachedRulesOfOtherUsers, users))
        return "the camera's other users would hold more than 6144 cached rules";
    if (!pool_admits(all.bytes, mine.bytes, claim.bytes, kMaxCachedRuleBytesOfOtherUsers, users))
        return "the camera's other users would hold more than 6291456 bytes of cached rules";
    return nullptr;
}

// Replaces what the channel is charged with `next`.
void recharge_locked(ChannelCharge &charge, const CachedRules &next) WSA_REQUIRES(budget_mutex) {
    count_out_locked(charge.user, charge.total);
    charge.total = next;
    count_in_locked(charge.user, next);
}

} // namespace

std::size_t cached_rule_bytes(const char *key, const char *name, const char *type,
                              const char *parameters) {
    std::size_t bytes = kRuleRecordBytes;
    for (const char *text : {key, name, type, parameters})
        bytes += text ? strlen(text) : 0;
    return bytes;
}

std::optional<BudgetRefusal> claim_answer(const AnswerOf &of, guint32 user,
                                          const CachedRules &claim) {
    Lock lock(budget_mutex);
    auto &channels = budget->charges[address_key(of.service, of.object, of.interface)];
    auto found = channels.find(of.channel);
    const CachedRules current = found == channels.end() ? CachedRules{} : found->second.total;
    UserBudget &mine = budget->users[user];
    bool of_all = false;
    if (const char *why = beyond_locked(user, mine.held, current, claim, of_all)) {
        bool &told = of_all ? budget->others_told : mine.told;
        const bool first = !told;
        told = true;
        if (channels.empty())
            budget->charges.erase(address_key(of.service, of.object, of.interface));
        return BudgetRefusal{why, first};
    }
    ChannelCharge &charge = channels[of.channel];
    charge.user = user;
    recharge_locked(charge, claim);
    return std::nullopt;
}

void settle_answer(const AnswerOf &of, const CachedRules &stored) {
    Lock lock(budget_mutex);
    auto address = budget->charges.find(address_key(of.service, of.object, of.interface));
    if (address == budget->charges.end())
        return;
    auto charge = address->second.find(of.channel);
    if (charge != address->second.end())
        recharge_locked(charge->second, stored);
}

void release_channel(const AnswerOf &of) {
    Lock lock(budget_mutex);
    auto address = budget->charges.find(address_key(of.service, of.object, of.interface));
    if (address == budget->charges.end())
        return;
    auto charge = address->second.find(of.channel);
    if (charge == address->second.end())
        return;
    count_out_locked(charge->second.user, charge->second.total);
    address->second.erase(charge);
    if (address->second.empty())
        budget->charges.erase(address);
}

void release_address(const char *service, const char *object, const char *interface) {
    Lock lock(budget_mutex);
    auto address = budget->charges.find(address_key(service, object, interface));
    if (address == budget->charges.end())
        return;
    for (auto &[channel, charge] : address->second)
        count_out_locked(charge.user, charge.total);
    budget->charges.erase(address);
}

void forget_peer_charges(const char *service, std::optional<guint32> user) {
    if (!service)
        return;
    Lock lock(budget_mutex);
    const std::string prefix = std::string(service) + '\n';
    std::vector<guint32> users;
    if (user)
        users.push_back(*user);
    for (auto address = budget->charges.begin(); address != budget->charges.end();) {
        if (address->first.compare(0, prefix.size(), prefix) != 0) {
            ++address;
            continue;
        }
        for (auto &[channel, charge] : address->second) {
            count_out_locked(charge.user, charge.total);
            users.push_back(charge.user);
        }
        address = budget->charges.erase(address);
    }
    for (guint32 user : users)
        if (auto found = budget->users.find(user);
            found != budget->users.end() && found->second.held.rules == 0)
            budget->users.erase(found);
}

CachedRules cached_of_user(guint32 user) {
    Lock lock(budget_mutex);
    auto found = budget->users.find(user);
    return found == budget->users.end() ? CachedRules{} : found->second.held;
}

CachedRules cached_of_other_users() {
    Lock lock(budget_mutex);
    return budget->others;
}

} // namespace wsa::rules
