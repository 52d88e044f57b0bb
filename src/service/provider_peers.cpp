// SPDX-License-Identifier: LGPL-2.1-or-later
// peers_mutex guards the bookkeeping. It is taken by the main-loop thread (reservations,
// signals) and wherever a record is freed, there after rule_cache_mutex; nothing that
// waits for the bus, or for rule_cache_mutex, runs under it.
#include "service/provider_peers.h"

#include "common/bus_call.h"
#include "common/fair_part.h"
#include "common/glib_ptr.h"
#include "common/log.h"
#include "common/thread_safety.h"
#include "rules/get_rules_queue.h"
#include "rules/provider_calls.h"
#include "rules/rule_budget.h"
#include "rules/rule_cache_internal.h"
#include "service/table_work.h"
#include "service/type_reservations.h"
#include "video/source_count.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wsa::service {
namespace {

// Where a provider serves its rules; the user data of its subscription.
struct Address {
    std::string service, object, interface;
};

struct Subscription {
    guint id = 0;
    std::size_t types = 0;
};

struct Peer {
    guint watch_id = 0;
    guint32 user = kRootUser; // the Unix user the bus vouched for
    std::size_t types = 0;
    bool told_of_channels = false; // a RulesChanged for a channel the camera lacks was logged
    std::map<std::pair<std::string, std::string>, Subscription> subscriptions; // object, iface
};

// What one user's apps hold together; an entry lives while they hold anything.
struct UserHold {
    UserShare share;
    bool told = false; // a refusal of its share was logged
};

struct Peers {
    std::unordered_map<std::string, Peer> by_name; // unique name -> its bookkeeping
    std::unordered_map<guint32, UserHold> users;   // Unix user -> what its apps hold
    UserHold others;                               // what all users but root hold
    // Stored records counted in by_name, with their Names: the table frees a record's Name,
    // its key, before the record.
    std::unordered_map<const RuleProvider *, std::string> followed;
    std::unordered_map<std::string, std::string> holders; // stored Name -> its unique name
    g::Ptr<GDBusConnection> connection;                   // where the subscriptions live
};

Mutex peers_mutex;
// Lives as long as the process, like the tables.
Peers *const peers WSA_PT_GUARDED_BY(peers_mutex) = new Peers;

std::atomic<std::size_t> handled{0};

// The first RulesChanged of a peer for a channel the camera does not have is logged; the
// later ones are ignored without a word, so a peer cannot make the log grow.
bool first_bad_channel_of(const std::string &service) {
    Lock lock(peers_mutex);
    auto peer = peers->by_name.find(service);
    if (peer == peers->by_name.end() || peer->second.told_of_channels)
        return false;
    peer->second.told_of_channels = true;
    return true;
}

// Runs in the main-loop thread for every RulesChanged of a subscribed object. Only the
// signalled channel is stale; its rules stay until the provider's answer replaces them in
// one step. No cache lock: the fetch works from the address alone, and what it stores is
// checked against the registrations under the lock.
void on_rules_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                      GVariant *parameters, gpointer data) {
    ++handled;
    const auto *address = static_cast<const Address *>(data);
    gint32 channel = 0;
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(i)")))
        g_variant_get(parameters, "(i)", &channel);
    // A channel the camera does not have is no request at all: neither a fetch nor a
    // place in the queue. While the count is unknown the fetch checks when it starts.
    const int last = video::last_known_source();
    if (last >= 0 && (channel < 0 || channel > last)) {
        if (first_bad_channel_of(address->service))
            log_user("%sRulesChanged for channel %d from %s ignored: the camera's video sources "
                     "are 0 to %d",
                     "", channel, address->service.c_str(), last);
        return;
    }
    rules::fetch_rules(rules::ProviderAddress{address->service.c_str(), address->object.c_str(),
                                              address->interface.c_str()},
                       channel, rules::Fetch::after_change);
}

void on_peer_appeared(GDBusConnection *, const gchar *, const gchar *, gpointer) {}

// The peer's unique name left the bus: every rule type it held goes, with its rules, and
// the calls it left unanswered no longer count against anyone; its Names stay its user's
// for a while, for its restart. The tables are changed in their turn, after every
// registration and withdrawal that came before.
void on_peer_vanished(GDBusConnection *, const gchar *name, gpointer) {
    queue_table_work(name, [service = std::string(name)] {
        const std::optional<guint32> user = user_of_peer(service.c_str());
        struct Collect {
            const char *name;
            std::vector<std::string> types;
        } collect{service.c_str(), {}};
        {
            CacheLock lock;
            get_foreach_rule_provider(
                [](gpointer key, gpointer value, gpointer data) {
                    auto *c = static_cast<Collect *>(data);
                    if (g_strcmp0(static_cast<RuleProvider *>(value)->service, c->name) == 0)
                        c->types.emplace_back(static_cast<const char *>(key));
                },
                &collect);
            for (const auto &type : collect.types)
                deregister_rule_provider(type.c_str());
        }
        if (user)
            keep_names_for(*user, collect.types);
        rules::forgive_group(service);
        rules::forget_peer_charges(service.c_str(), user);
    });
}

// What a registration adds to a share, or a release takes away.
void add(UserShare &share, const UserShare &c) {
    share.peers += c.peers;
    share.types += c.types;
    share.text_bytes += c.text_bytes;
    share.match_rules += c.match_rules;
}

void take(UserShare &share, const UserShare &c) {
    share.peers -= std::min(c.peers, share.peers);
    share.types -= std::min(c.types, share.types);
    share.text_bytes -= std::min(c.text_bytes, share.text_bytes);
    share.match_rules -= std::min(c.match_rules, share.match_rules);
}

bool holds_nothing(const UserShare &share) {
    return share.types == 0 && share.peers == 0;
}

// Counts in (or out) for the user and, unless it is root, for all other users together;
// an entry that holds nothing goes, and with it the note that a refusal was logged.
void count_in_locked(guint32 user, const UserShare &c) WSA_REQUIRES(peers_mutex) {
    add(peers->users[user].share, c);
    if (user != kRootUser)
        add(peers->others.share, c);
}

void count_out_locked(guint32 user, const UserShare &c) WSA_REQUIRES(peers_mutex) {
    if (auto found = peers->users.find(user); found != peers->users.end()) {
        take(found->second.share, c);
        if (holds_nothing(found->second.share))
            peers->users.erase(found);
    }
    if (user != kRootUser) {
        take(peers->others.share, c);
        if (holds_nothing(peers->others.share))
            peers->others = UserHold{};
    }
}

void release_locked(const char *service, const char *object, const char *interface,
                    std::size_t bytes) WSA_REQUIRES(peers_mutex) {
    auto peer = peers->by_name.find(service);
    if (peer == peers->by_name.end())
        return;
    UserShare released{0, 1, bytes, 0}; // what the release takes away
    auto sub = peer->second.subscriptions.find({object, interface});
    if (sub != peer->second.subscriptions.end() && --sub->second.types == 0) {
        // The last type there went, and its cached rules before it.
        rules::release_address(service, object, interface);
        if (sub->second.id)
            g_dbus_connection_signal_unsubscribe(peers->connection.get(), sub->second.id);
        peer->second.subscriptions.erase(sub);
        ++released.match_rules;
    }
    const guint32 user = peer->second.user;
    if (--peer->second.types == 0) {
        g_bus_unwatch_name(peer->second.watch_id);
        peers->by_name.erase(peer);
        ++released.peers;
        ++released.match_rules;
    }
    count_out_locked(user, released);
}

// Why `held` and `more` together go beyond the user's share, in its words, or NULL.
const char *beyond_user_locked(const UserShare &held, const UserShare &more) {
    if (more.peers && held.peers + more.peers > kMaxPeersPerUser)
        return "The peer's user holds 32 connections already";
    if (held.types + more.types > kMaxTypesPerUser)
        return "The peer's user holds 128 rule types already";
    if (held.match_rules + more.match_rules > kMaxMatchRulesPerUser)
        return "The peer's user holds 128 match rules already";
    if (held.text_bytes + more.text_bytes > kMaxTextBytesPerUser)
        return "The peer's user holds 4194304 bytes of rule texts already";
    return nullptr;
}

// Why the user, holding `mine`, may not take `more` from what all users but root hold
// together (`all`), with `users` of them holding (the asking one included), or NULL:
// within the pool, or within the user's fair part of it; match rules never beyond what
// the bus grants the library's connection less the camera's own part.
const char *beyond_others_locked(const UserShare &all, const UserShare &mine, const UserShare &more,
                                 std::size_t users) {
    if (more.peers && !pool_admits(all.peers, mine.peers, more.peers, kMaxPeersOfOtherUsers, users))
        return "The camera's other users hold 96 connections already";
    if (!pool_admits(all.types, mine.types, more.types, kMaxTypesOfOtherUsers, users))
        return "The camera's other users hold 384 rule types already";
    if (!pool_admits(all.match_rules, mine.match_rules, more.match_rules,
                     kMaxMatchRulesOfOtherUsers, users) ||
        all.match_rules + more.match_rules > kMatchRulesCeilingOfOtherUsers)
        return "The camera's other users hold 384 match rules already";
    if (!pool_admits(all.text_bytes, mine.text_bytes, more.text_bytes, kMaxTextBytesOfOtherUsers,
                     users))
        return "The camera's other users hold 12582912 bytes of rule texts already";
    return nullptr;
}

// Why the user's apps may not take `more`, or nothing: first the user's own share, then
// what all users but root hold together. Root's apps are bounded per connection only.
std::optional<ShareRefusal> beyond_share_locked(guint32 user, const UserShare &more)
    WSA_REQUIRES(peers_mutex) {
    if (user == kRootUser)
        return std::nullopt;
    auto found = peers->users.find(user);
    const UserShare mine = found == peers->users.end() ? UserShare{} : found->second.share;
    if (const char *why = beyond_user_locked(mine, more))
        return ShareRefusal{why, Beyond::user};
    std::size_t users = found == peers->users.end() ? 1 : 0; // the asking one
    for (const auto &[uid, hold] : peers->users)
        users += uid != kRootUser;
    if (const char *why = beyond_others_locked(peers->others.share, mine, more, users))
        return ShareRefusal{why, Beyond::other_users};
    return std::nullopt;
}

// A freed record's share of its peer's bookkeeping goes. Runs wherever a record is freed,
// always under rule_cache_mutex.
bool release_record(RuleProvider *record) {
    Lock lock(peers_mutex);
    auto found = peers->followed.find(record);
    if (found == peers->followed.end())
        return false;
    if (auto holder = peers->holders.find(found->second);
        holder != peers->holders.end() && holder->second == record->service)
        peers->holders.erase(holder);
    peers->followed.erase(found);
    release_locked(record->service, record->object, record->interface,
                   text_bytes(record->type, record->options, record->object, record->interface));
    return true;
}

} // namespace

std::size_t rules_changed_rule_bytes(const char *service, const char *object,
                                     const char *interface) {
    // The rule GDBus adds for a subscription by sender, interface, member and path.
    return strlen("type='signal',sender='',interface='',member='RulesChanged',path=''") +
           strlen(service) + strlen(interface) + strlen(object);
}

std::size_t text_bytes(const char *type, const char *options, const char *object,
                       const char *interface) {
    auto length = [](const char *text) { return text ? strlen(text) : 0; };
    return length(type) + length(options) + length(object) + length(interface);
}

std::optional<ShareRefusal> reserve_type(GDBusConnection *connection, const char *service,
                                         guint32 user, const char *object, const char *interface,
                                         std::size_t bytes) {
    {
        Lock lock(peers_mutex);
        auto found = peers->by_name.find(service);
        const bool new_peer = found == peers->by_name.end();
        if (!new_peer && found->second.types >= kMaxTypesPerPeer)
            return ShareRefusal{"This peer holds 64 rule types already", Beyond::peer};
        const bool new_subscription =
            new_peer || !found->second.subscriptions.count({object, interface});
        const UserShare more{std::size_t(new_peer), 1, bytes, // what the type adds
                             std::size_t(new_peer) + std::size_t(new_subscription)};
        if (std::optional<ShareRefusal> refused = beyond_share_locked(user, more))
            return refused;
        if (!peers->connection)
            peers->connection.reset(G_DBUS_CONNECTION(g_object_ref(connection)));
        Peer &peer = peers->by_name[service];
        if (!peer.watch_id) {
            peer.user = user;
            peer.watch_id = g_bus_watch_name_on_connection(
                peers->connection.get(), service, G_BUS_NAME_WATCHER_FLAGS_NONE, on_peer_appeared,
                on_peer_vanished, nullptr, nullptr);
        }
        ++peer.types;
        Subscription &sub = peer.subscriptions[{object, interface}];
        if (!sub.id)
            sub.id = g_dbus_connection_signal_subscribe(
                peers->connection.get(), service, interface, "RulesChanged", object, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, on_rules_changed, new Address{service, object, interface},
                [](gpointer data) { delete static_cast<Address *>(data); });
        ++sub.types;
        count_in_locked(user, more);
        if (!new_peer)
            return std::nullopt;
    }
    // The peer's fetches are served by its user's turn; outside the peers' lock, which is
    // never held with the queue's.
    rules::set_group_user(service, user);
    return std::nullopt;
}

bool first_share_refusal(Beyond beyond, guint32 user) {
    if (beyond == Beyond::peer)
        return true;
    Lock lock(peers_mutex);
    UserHold *hold = &peers->others;
    if (beyond == Beyond::user) {
        auto found = peers->users.find(user);
        if (found == peers->users.end())
            return true;
        hold = &found->second;
    }
    if (hold->told)
        return false;
    hold->told = true;
    return true;
}

void release_type(const char *service, const char *object, const char *interface,
                  std::size_t bytes) {
    Lock lock(peers_mutex);
    release_locked(service, object, interface, bytes);
}

void adopt_record(RuleProvider *record) WSA_REQUIRES(rule_cache) {
    Lock lock(peers_mutex);
    peers->followed[record] = record->name;
    peers->holders[record->name] = record->service;
    auto peer = peers->by_name.find(record->service);
    record->watch_id = peer == peers->by_name.end() ? 0 : peer->second.watch_id;
}

std::optional<guint32> user_of_peer(const char *service) {
    Lock lock(peers_mutex);
    auto peer = peers->by_name.find(service ? service : "");
    if (peer == peers->by_name.end())
        return std::nullopt;
    return peer->second.user;
}

std::optional<std::string> holder_of_name(const char *name) {
    Lock lock(peers_mutex);
    auto holder = peers->holders.find(name ? name : "");
    if (holder == peers->holders.end())
        return std::nullopt;
    return holder->second;
}

std::size_t types_of_peer(const char *service) {
    Lock lock(peers_mutex);
    auto peer = peers->by_name.find(service ? service : "");
    return peer == peers->by_name.end() ? 0 : peer->second.types;
}

UserShare share_of_user(guint32 user) {
    Lock lock(peers_mutex);
    auto found = peers->users.find(user);
    return found == peers->users.end() ? UserShare{} : found->second.share;
}

UserShare share_of_other_users() {
    Lock lock(peers_mutex);
    return peers->others.share;
}

std::size_t rules_changed_handled() {
    return handled;
}

void init_provider_peers() {
    rules::set_provider_release_hook(release_record);
}

} // namespace wsa::service
