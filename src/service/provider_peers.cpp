// SPDX-License-Identifier: LGPL-2.1-or-later
#include "service/provider_peers.h"

#include "common/bus_call.h"
#include "common/glib_ptr.h"
#include "rules/get_rules_queue.h"
#include "rules/provider_calls.h"
#include "rules/rule_cache_internal.h"

#include <atomic>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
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
    std::size_t types = 0;
    std::map<std::pair<std::string, std::string>, Subscription> subscriptions; // object, iface
};

struct Peers {
    std::unordered_map<std::string, Peer> by_name;     // unique name -> its bookkeeping
    std::unordered_set<const RuleProvider *> followed; // records counted in by_name
    g::Ptr<GDBusConnection> connection;                // where the subscriptions live
};

// Guarded by rule_cache_mutex; lives as long as the process, like the tables.
Peers *const peers WSA_PT_GUARDED_BY(rule_cache) = new Peers;

std::atomic<std::size_t> handled{0};

// Runs in the main-loop thread for every RulesChanged of a subscribed object. Only the
// signalled channel is stale; its rules stay until the provider's answer replaces them in
// one step. No lock: the fetch works from the address alone, and what it stores is
// checked against the registrations under the lock.
void on_rules_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                      GVariant *parameters, gpointer data) {
    ++handled;
    const auto *address = static_cast<const Address *>(data);
    gint32 channel = 0;
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(i)")))
        g_variant_get(parameters, "(i)", &channel);
    rules::fetch_rules(rules::ProviderAddress{address->service.c_str(), address->object.c_str(),
                                              address->interface.c_str()},
                       channel, rules::Fetch::after_change);
}

void on_peer_appeared(GDBusConnection *, const gchar *, const gchar *, gpointer) {}

// The peer's unique name left the bus: every rule type it held goes, with its rules, and
// the calls it left unanswered no longer count against anyone.
void on_peer_vanished(GDBusConnection *, const gchar *name, gpointer) {
    struct Collect {
        const char *name;
        std::vector<std::string> types;
    } collect{name, {}};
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
    rules::forgive_group(name);
}

// A freed record's share of its peer's bookkeeping goes; the last one of a subscription
// or of a peer ends it. Runs wherever a record is freed, always under rule_cache_mutex.
bool release_record(RuleProvider *record) WSA_NO_THREAD_SAFETY_ANALYSIS {
    if (!peers->followed.erase(record))
        return false;
    auto peer = peers->by_name.find(record->service);
    if (peer == peers->by_name.end())
        return true;
    auto sub = peer->second.subscriptions.find({record->object, record->interface});
    if (sub != peer->second.subscriptions.end() && --sub->second.types == 0) {
        g_dbus_connection_signal_unsubscribe(peers->connection.get(), sub->second.id);
        peer->second.subscriptions.erase(sub);
    }
    if (--peer->second.types == 0) {
        g_bus_unwatch_name(peer->second.watch_id);
        peers->by_name.erase(peer);
    }
    return true;
}

} // namespace

void follow_provider(RuleProvider *record) WSA_REQUIRES(rule_cache) {
    if (!peers->connection) {
        g::Error error;
        peers->connection = bus::system(error);
    }
    Peer &peer = peers->by_name[record->service];
    if (!peer.watch_id)
        peer.watch_id =
            g_bus_watch_name(G_BUS_TYPE_SYSTEM, record->service, G_BUS_NAME_WATCHER_FLAGS_NONE,
                             on_peer_appeared, on_peer_vanished, nullptr, nullptr);
    ++peer.types;
    Subscription &sub = peer.subscriptions[{record->object, record->interface}];
    if (!sub.id && peers->connection)
        sub.id = g_dbus_connection_signal_subscribe(
            peers->connection.get(), record->service, record->interface, "RulesChanged",
            record->object, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_rules_changed,
            new Address{record->service, record->object, record->interface},
            [](gpointer data) { delete static_cast<Address *>(data); });
    ++sub.types;
    peers->followed.insert(record);
    record->watch_id = peer.watch_id;
}

std::size_t types_of_peer(const char *service) WSA_REQUIRES(rule_cache) {
    auto peer = peers->by_name.find(service ? service : "");
    return peer == peers->by_name.end() ? 0 : peer->second.types;
}

std::size_t rules_changed_handled() {
    return handled;
}

void init_provider_peers() {
    rules::set_provider_release_hook(release_record);
}

} // namespace wsa::service
