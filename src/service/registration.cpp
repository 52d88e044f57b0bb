// SPDX-License-Identifier: LGPL-2.1-or-later
// Rule provider registration: the RegisterRule and DeregisterRule handlers, the
// RulesChanged handler on every provider proxy and the provider's name watch. All of
// them run in the main-loop thread, the one that exported the Analytics object.
#include "service/registration.h"

#include "common/bus_call.h"
#include "common/cache_lock.h"
#include "common/dbus_util.h"
#include "common/glib_ptr.h"
#include "common/log.h"
#include "rules/provider_calls.h"
#include "rules/rule_cache_internal.h"
#include "service/provider_peers.h"
#include "service/table_work.h"
#include "service/type_reservations.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>

using wsa::CacheLock;
using wsa::log_user;
using wsa::log_warning;
using wsa::peer_text;
namespace g = wsa::g;

namespace wsa::g {
template <> struct Free<Analytics> {
    void operator()(Analytics *o) const noexcept { g_object_unref(o); }
};
} // namespace wsa::g

namespace {

constexpr const char *kInvalidType = "com.vorn.Onvif.Analytics1.Error.InvalidType";

// Whether a unique name is still on the bus; a failed question counts as yes, so that
// nothing is removed on a guess.
bool has_owner(const char *name) {
    g::Error error;
    g::Ptr<GDBusConnection> bus = wsa::bus::system(error);
    if (!bus || !name || !g_dbus_is_name(name))
        return true;
    g::Ptr<GVariant> reply = wsa::bus::call(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), error);
    gboolean owned = TRUE;
    if (reply)
        g_variant_get(reply.get(), "(b)", &owned);
    return owned;
}

// A record that was never stored: proxy and signal connection go with it, and its name,
// which only a stored record hands to the table.
struct Discard {
    void operator()(RuleProvider *provider) const noexcept {
        g_free(provider->name);
        provider->name = nullptr;
        free_ruleprovider(provider);
    }
};
using UnstoredRecord = std::unique_ptr<RuleProvider, Discard>;

// Why a call is refused: the D-Bus error it is answered with.
struct Refusal {
    const char *error_name;
    std::string message;
};
using Reason = std::optional<Refusal>;

constexpr const char *kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char *kFailed = "org.freedesktop.DBus.Error.Failed";
constexpr const char *kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char *kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";

// Every D-Bus error reply of the handlers goes through here. TRUE: the call is answered.
gboolean refuse(GDBusMethodInvocation *invocation, const Refusal &refusal) {
    g_dbus_method_invocation_return_dbus_error(invocation, refusal.error_name,
                                               refusal.message.c_str());
    return TRUE;
}

constexpr const char *kTypeHeld = "com.vorn.Onvif.Analytics1.Error.TypeHeld";

Reason already_registered(const char *name) {
    log_user("%sRule type with Name=%s already exists", "", peer_text(name).c_str());
    return Refusal{kInvalidType, "Type is already registered"};
}

// A Name another user's provider holds, or held and may come back for, is refused
// distinctly from one the caller's own user holds: the caller may try again later.
Reason held_by_another_user(const char *name) {
    log_user("%sRule type with Name=%s already exists", "", peer_text(name).c_str());
    return Refusal{kTypeHeld, "Type is held by another user's provider"};
}

// The Name must be free, and not kept for another user's provider that left a moment ago.
// A provider that came back under a new unique name registers before its old name's
// disappearance has reached us: the old registration goes now, as its name watch would
// have removed it, so that the new one is not refused. The bus is asked without the lock.
Reason claim_name(const char *name, const char *sender, guint32 user) {
    bool taken = false;
    std::string holder; // a unique name other than the caller's that holds the Name
    {
        CacheLock lock;
        if (const RuleProvider *existing = get_rule_provider(name)) {
            taken = true;
            if (existing->service && g_strcmp0(existing->service, sender) != 0)
                holder = existing->service;
        }
    }
    if (taken && holder.empty())
        return already_registered(name);
    if (!holder.empty()) {
        const std::optional<guint32> holder_user = wsa::service::user_of_peer(holder.c_str());
        if (has_owner(holder.c_str()))
            return holder_user && *holder_user != user ? held_by_another_user(name)
                                                       : already_registered(name);
        {
            CacheLock lock;
            if (RuleProvider *existing = get_rule_provider(name);
                existing && g_strcmp0(existing->service, holder.c_str()) == 0)
                deregister_rule_provider(existing->name);
        }
        if (holder_user)
            wsa::service::keep_names_for(*holder_user, {name});
    }
    if (const std::optional<guint32> kept = wsa::service::name_kept_for(name);
        kept && *kept != user)
        return held_by_another_user(name);
    {
        CacheLock lock;
        if (!get_rule_provider(name))
            return std::nullopt;
    }
    return already_registered(name);
}

UnstoredRecord build_record(wsa::service::RuleTypeTexts &texts, const char *type,
                            const char *options, const char *sender, const char *path,
                            const char *interface) {
    UnstoredRecord provider(g_new0(RuleProvider, 1));
    provider->type = g_strdup(type);
    provider->options = g_strdup(options);
    provider->service = g_strdup(sender);
    provider->object = g_strdup(path);
    provider->interface = g_strdup(interface);
    provider->name = texts.name.release();
    provider->parameters_name = texts.parameters_name.release();
    provider->options_type = texts.options_type.release();
    return provider;
}

// GLib refuses an invalid interface name with a critical, in a proxy and a subscription.
Reason valid_interface(const char *interface) {
    if (g_dbus_is_interface_name(interface))
        return std::nullopt;
    std::string why = "Invalid interface name: " + peer_text(interface);
    log_warning("%sError creating proxy: %s\n", "", why.c_str());
    return Refusal{kInvalidArgs, std::move(why)};
}

// The proxy on the provider's object, for the calls the host daemon makes through it.
Reason connect_proxy(RuleProvider *provider) {
    g::Error error;
    // The proxy subscribes to nothing: the peer bookkeeping's one subscription per object
    // and interface serves all of a provider's types (a proxy's own would cost a match
    // rule per type).
    provider->proxy = g_dbus_proxy_new_for_bus_sync(
        G_BUS_TYPE_SYSTEM,
        static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                     G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
        nullptr, provider->service, provider->object, provider->interface, nullptr, error.out());
    if (!provider->proxy) {
        log_warning("%sError creating proxy: %s\n", "", peer_text(error.message()).c_str());
        return Refusal{kFailed, error.message()};
    }
    return std::nullopt;
}

// Into rule_provider_hash; the peer's share reserved for it is now the record's. On
// success the record belongs to the table.
Reason store_record(UnstoredRecord &record) WSA_REQUIRES(wsa::rule_cache) {
    if (!register_rule_provider(record.get())) {
        log_user("%sFailed to cache type", "");
        // A type without a Parameters name, say: the caller learns what is missing.
        if (const char *missing = wsa::rules::first_missing_field(record.get()))
            return Refusal{kInvalidArgs, missing};
        return Refusal{kFailed, "Failed to cache type"};
    }
    wsa::service::adopt_record(record.release());
    return std::nullopt;
}

Reason limits_exceeded(const char *why) {
    log_user("%sRule type refused: %s", "", why);
    return Refusal{kLimitsExceeded, why};
}

// What one peer may ask to keep: a bounded number of types, each with bounded texts.
// Rule descriptions and options are a few kilobytes; the bounds leave them ample room.
Reason within_limits(const char *sender, const char *type, const char *options, const char *path) {
    using namespace wsa::service;
    if (strlen(type) > kMaxTextBytes)
        return limits_exceeded("The rule type description is longer than 65536 bytes");
    if (strlen(options) > kMaxTextBytes)
        return limits_exceeded("The rule options are longer than 65536 bytes");
    if (types_of_peer(sender) >= kMaxTypesPerPeer)
        return limits_exceeded("This peer holds 64 rule types already");
    if (strlen(path) > kMaxPathBytes)
        return limits_exceeded("The object path is longer than 1024 bytes");
    return std::nullopt;
}

Reason name_within_limits(const char *name) {
    if (strlen(name) > wsa::service::kMaxNameBytes)
        return limits_exceeded("The rule type Name is longer than 255 bytes");
    return std::nullopt;
}

// A provider whose RulesChanged cannot be subscribed to is refused, not followed in part.
Reason followable(const char *sender, const char *path, const char *interface) {
    if (wsa::service::rules_changed_rule_bytes(sender, path, interface) >
        wsa::service::kMaxMatchRuleBytes)
        return limits_exceeded(
            "The object path and interface make a match rule longer than 1024 bytes");
    return std::nullopt;
}

// The highest video source index, or -1 (logged) when the device cannot tell.
int last_video_source() {
    const int last = get_number_of_video_sources();
    if (last == -1)
        log_user("%sFailed to retrive number of video sources", "");
    return last;
}

// A RegisterRule accepted by the main loop, waiting its turn for the tables. Its peer's
// share (watch, subscription, one type) is reserved already.
struct PendingRegistration {
    g::Ptr<Analytics> object;
    GDBusMethodInvocation *invocation; // answered exactly once, by the job
    wsa::service::RuleTypeTexts texts;
    std::string type, options, sender, path, interface;
    guint32 user = 0; // as the bus vouched for the caller
};

// Refuses the call and gives the reserved share back.
void refuse_registration(PendingRegistration &r, const Refusal &refusal) {
    wsa::service::release_type(r.sender.c_str(), r.path.c_str(), r.interface.c_str(),
                               wsa::service::text_bytes(r.type.c_str(), r.options.c_str(),
                                                        r.path.c_str(), r.interface.c_str()));
    refuse(r.invocation, refusal);
}

// The table worker's part of a registration: claim, proxy, store, answer, fetch.
void register_in_turn(PendingRegistration &r) {
    if (Reason refused = claim_name(r.texts.name.get(), r.sender.c_str(), r.user))
        return refuse_registration(r, *refused);
    UnstoredRecord record = build_record(r.texts, r.type.c_str(), r.options.c_str(),
                                         r.sender.c_str(), r.path.c_str(), r.interface.c_str());
    if (Reason refused = connect_proxy(record.get()))
        return refuse_registration(r, *refused);
    Reason refused;
    {
        CacheLock lock;
        refused = store_record(record);
    }
    if (refused) {
        record.reset(); // its proxy goes before its share
        return refuse_registration(r, *refused);
    }
    // The caller hears of success only once the record is stored and watched, so a
    // provider never holds a success reply for a registration that does not exist.
    analytics__complete_register_rule(r.object.get(), r.invocation);
    const int last_channel = last_video_source();
    // The fetches work from the address, not from the record, which may go meanwhile.
    const wsa::rules::ProviderAddress address{r.sender.c_str(), r.path.c_str(),
                                              r.interface.c_str()};
    for (int channel = 0; channel <= last_channel; ++channel)
        wsa::rules::fetch_rules(address, channel, wsa::rules::Fetch::asked);
}

// A registration that waits for the bus to vouch for its caller's Unix user, holding its
// place in the table worker's line.
struct Admission {
    std::shared_ptr<PendingRegistration> registration;
    wsa::service::TableTurn turn;
};

// The caller's share is counted by the user the bus vouches for; what it may take depends
// on what that user's other connections hold, and on what all other users hold.
Reason take_share(PendingRegistration &r, GDBusConnection *connection, guint32 user) {
    const std::optional<wsa::service::ShareRefusal> refused = wsa::service::reserve_type(
        connection, r.sender.c_str(), user, r.path.c_str(), r.interface.c_str(),
        wsa::service::text_bytes(r.type.c_str(), r.options.c_str(), r.path.c_str(),
                                 r.interface.c_str()));
    if (!refused)
        return std::nullopt;
    // A user's refusals are logged once, however many connections its apps open, and the
    // refusals for all other users together once, however many users there are.
    if (!wsa::service::first_share_refusal(refused->beyond, user))
        return Refusal{kLimitsExceeded, refused->why};
    return limits_exceeded(refused->why);
}

// Runs in the main-loop thread when the bus has answered GetConnectionUnixUser: the share
// is taken here, where the watch and subscription deliver, and the table work fills the
// place the registration kept.
void on_unix_user(GObject *source, GAsyncResult *result, gpointer data) {
    std::unique_ptr<Admission> admission(static_cast<Admission *>(data));
    auto connection = G_DBUS_CONNECTION(source);
    PendingRegistration &r = *admission->registration;
    g::Error error;
    g::Ptr<GVariant> reply(g_dbus_connection_call_finish(connection, result, error.out()));
    Reason refused;
    if (!reply || !g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(u)"))) {
        // The caller left already, or the bus would not say: nothing is taken.
        refused = Refusal{kFailed, "The bus did not tell the caller's Unix user"};
    } else {
        guint32 user = 0;
        g_variant_get(reply.get(), "(u)", &user);
        r.user = user;
        refused = take_share(r, connection, user);
    }
    if (refused) {
        refuse(r.invocation, *refused);
        wsa::service::fill_table_turn(admission->turn, {});
        return;
    }
    wsa::service::fill_table_turn(
        admission->turn, [pending = admission->registration] { register_in_turn(*pending); });
}

} // namespace

namespace wsa::service {

RuleTypeTexts extract_rule_type(const gchar *type, const gchar *options) {
    wsa::service::RuleTypeTexts texts;
    texts.name.reset(extract_string(type, " Name=\"", "\""));
    texts.options_type.reset(extract_string(options, "<", " "));
    // The section is the rest of the opening tag and the content, up to its end tag.
    if (g::Ptr<char> section{extract_string(type, "<tt:Parameters", "</tt:Parameters>")})
        texts.parameters_name.reset(extract_string(section.get(), " Name=\"", "\""));
    return texts;
}

gboolean handle_register_rule(Analytics *object, GDBusMethodInvocation *invocation,
                              const gchar *type, const gchar *options, const gchar *path,
                              const gchar *interface, gpointer) {
    const char *sender = g_dbus_method_invocation_get_sender(invocation);
    if (Reason refused = within_limits(sender, type, options, path))
        return refuse(invocation, *refused);
    RuleTypeTexts texts = extract_rule_type(type, options);
    // Texts without a Name or an options type are left unanswered: the binding then
    // answers with its not-implemented error, which is what providers are told to expect.
    if (!texts.name) {
        log_user("%sUnable to extract Name from rule type: %s", "", peer_text(type).c_str());
        return FALSE;
    }
    if (!texts.options_type) {
        log_user("%sUnable to extract type from rule options: %s", "", peer_text(options).c_str());
        return FALSE;
    }
    if (Reason refused = name_within_limits(texts.name.get()))
        return refuse(invocation, *refused);
    if (Reason refused = valid_interface(interface))
        return refuse(invocation, *refused);
    if (Reason refused = followable(sender, path, interface))
        return refuse(invocation, *refused);
    // The rest needs the caller's Unix user, which the bus is asked for without waiting,
    // and then the tables, which the host daemon may hold for a while: it keeps its place
    // in line now, waits its turn off the main loop and answers the call when it is done.
    auto pending = std::make_shared<PendingRegistration>(
        PendingRegistration{g::Ptr<Analytics>(static_cast<Analytics *>(g_object_ref(object))),
                            invocation, std::move(texts), type, options, sender, path, interface});
    auto *admission = new Admission{pending, take_table_turn()};
    g_dbus_connection_call(g_dbus_method_invocation_get_connection(invocation),
                           "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixUser", g_variant_new("(s)", sender),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_unix_user,
                           admission);
    return TRUE;
}

gboolean handle_deregister_rule(Analytics *object, GDBusMethodInvocation *invocation,
                                const gchar *type, gpointer) {
    // No registered Name is longer; the bound keeps a huge one off the tables' worker.
    if (Reason refused = name_within_limits(type))
        return refuse(invocation, *refused);
    struct Withdrawal {
        g::Ptr<Analytics> object;
        GDBusMethodInvocation *invocation; // answered exactly once, by the job
        std::string name;
    };
    auto pending = std::make_shared<Withdrawal>(Withdrawal{
        g::Ptr<Analytics>(static_cast<Analytics *>(g_object_ref(object))), invocation, type});
    queue_table_work([pending] {
        const char *name = pending->name.c_str();
        {
            CacheLock lock;
            const RuleProvider *provider = get_rule_provider(name);
            const char *sender = g_dbus_method_invocation_get_sender(pending->invocation);
            // Only the peer that registered a rule type may withdraw it.
            if (provider && g_strcmp0(provider->service, sender) != 0) {
                lock.unlock();
                refuse(pending->invocation,
                       Refusal{kAccessDenied,
                               "Rule type " + pending->name + " was registered by another peer"});
                return;
            }
            deregister_rule_provider(name);
        }
        analytics__complete_deregister_rule(pending->object.get(), pending->invocation);
    });
    return TRUE;
}

} // namespace wsa::service
