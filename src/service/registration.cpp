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
#include "service/call_refusals.h"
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

// A refusal the peer may repeat at will, in the main-loop thread: answered now, or kept
// for its turn when the peer repeats them faster than they are answered promptly. TRUE:
// the call is answered, or will be.
// The binding's not-implemented answer, kept for its turn.
struct KeptNotImplemented {
    GDBusMethodInvocation *invocation;
    void operator()() const {
        g_dbus_method_invocation_return_error(
            invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
            "Method %s is not implemented on interface %s",
            g_dbus_method_invocation_get_method_name(invocation),
            g_dbus_method_invocation_get_interface_name(invocation));
    }
};

// A withdrawal of a Name nobody holds, answered with success in its turn.
struct KeptWithdrawal {
    std::shared_ptr<Analytics> object;
    GDBusMethodInvocation *invocation;
    void operator()() const { analytics__complete_deregister_rule(object.get(), invocation); }
};

// A refusal kept for its turn.
struct KeptRefusal {
    GDBusMethodInvocation *invocation;
    Refusal refusal;
    void operator()() const { refuse(invocation, refusal); }
};

gboolean refuse_in_turn(GDBusMethodInvocation *invocation, const char *sender, Refusal refusal) {
    if (wsa::service::refuse_at_once(sender))
        return refuse(invocation, refusal);
    wsa::service::keep_refusal(sender, KeptRefusal{invocation, std::move(refusal)});
    return TRUE;
}

// Texts without a Name or an options type are left unanswered, so that the binding answers
// with its not-implemented error, which is what providers are told to expect; kept for
// their turn, they are answered with the same error.
gboolean not_implemented_in_turn(GDBusMethodInvocation *invocation, const char *sender) {
    if (wsa::service::refuse_at_once(sender))
        return FALSE;
    wsa::service::keep_refusal(sender, KeptNotImplemented{invocation});
    return TRUE;
}

constexpr const char *kTypeHeld = "com.vorn.Onvif.Analytics1.Error.TypeHeld";
constexpr const char *kTryAgain = "com.vorn.Onvif.Analytics1.Error.TryAgain";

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

// Another connection of the caller's own user holds the Name, or withdrew it a moment
// ago: most often the same app restarting without a gap, whose old connection is about
// to leave. Told apart from "already registered", which a provider takes as done.
Reason held_by_own_user(const char *name) {
    log_user("%sRule type with Name=%s already exists", "", peer_text(name).c_str());
    return Refusal{kTryAgain, "Type is held by another connection of your user: ask again once "
                              "it has left the bus"};
}

// Why a Name that another unique name holds, or is kept for, is refused to a caller of
// `user`.
Reason held_for(const char *name, std::optional<guint32> holder_user, guint32 user) {
    if (!holder_user)
        return already_registered(name);
    return *holder_user == user ? held_by_own_user(name) : held_by_another_user(name);
}

// The camera's own providers (root) take a Name from an app of another user, whether the
// app holds it or it is kept for the app: an app cannot keep the camera's types out by
// registering first, or again after every restart.
bool gives_way(std::optional<guint32> holder_user, guint32 user) {
    return user == wsa::service::kRootUser && holder_user &&
           *holder_user != wsa::service::kRootUser;
}

// Whether claim_name() only looks (the call is refused later anyway) or also takes the
// Name from a holder that has left the bus or gives way.
enum class Claim { look, take };

// The Name must be free, and not kept for another user's provider that left a moment ago
// or for another connection that withdrew it a moment ago. A provider that came back
// under a new unique name registers before its old name's disappearance has reached us:
// the old registration goes now, as its name watch would have removed it, so that the
// new one is not refused. The bus is asked without the lock.
Reason claim_name(const char *name, const char *sender, guint32 user, Claim how) {
    using namespace wsa::service;
    bool own = false;
    std::string holder; // a unique name other than the caller's that holds the Name
    {
        CacheLock lock;
        if (const RuleProvider *existing = get_rule_provider(name)) {
            own = !existing->service || g_strcmp0(existing->service, sender) == 0;
            if (!own)
                holder = existing->service;
        }
    }
    if (own)
        return already_registered(name);
    if (!holder.empty()) {
        const std::optional<guint32> holder_user = user_of_peer(holder.c_str());
        const bool gone = !has_owner(holder.c_str());
        if (!gone && !gives_way(holder_user, user))
            return held_for(name, holder_user, user);
        if (how == Claim::take) {
            {
                CacheLock lock;
                if (RuleProvider *existing = get_rule_provider(name);
                    existing && g_strcmp0(existing->service, holder.c_str()) == 0)
                    deregister_rule_provider(existing->name);
            }
            if (!gone)
                log_user("%sRule type with Name=%s of %s withdrawn: the camera's own provider "
                         "registers it",
                         "", peer_text(name).c_str(), holder.c_str());
            else if (holder_user)
                keep_names_for(*holder_user, {name});
        }
    }
    if (const std::optional<KeptFor> kept = name_kept_for(name)) {
        const bool ours = kept->service.empty() ? kept->user == user : kept->service == sender;
        if (!ours && !gives_way(kept->user, user))
            return held_for(name, kept->user, user);
    }
    return std::nullopt;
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
// A peer's first such call is logged, the later ones only counted.
Reason valid_interface(const char *sender, const char *interface) {
    if (g_dbus_is_interface_name(interface))
        return std::nullopt;
    std::string why = "Invalid interface name: " + peer_text(interface);
    if (wsa::service::first_refusal_of(sender, wsa::service::CallRefusal::invalid_interface))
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

// A refusal that a peer may repeat as often as it likes: its first of a kind is logged.
Reason limits_exceeded_once(const char *sender, wsa::service::CallRefusal kind, const char *why) {
    if (wsa::service::first_refusal_of(sender, kind))
        return limits_exceeded(why);
    return Refusal{kLimitsExceeded, why};
}

// What one peer may ask to keep: a bounded number of types, each with bounded texts.
// Rule descriptions and options are a few kilobytes; the bounds leave them ample room.
Reason within_limits(const char *sender, const char *type, const char *options, const char *path) {
    using namespace wsa::service;
    if (strlen(type) > kMaxTextBytes)
        return limits_exceeded_once(sender, CallRefusal::long_description,
                                    "The rule type description is longer than 65536 bytes");
    if (strlen(options) > kMaxTextBytes)
        return limits_exceeded_once(sender, CallRefusal::long_options,
                                    "The rule options are longer than 65536 bytes");
    if (types_of_peer(sender) >= kMaxTypesPerPeer)
        return limits_exceeded_once(sender, CallRefusal::beyond_types,
                                    "This peer holds 64 rule types already");
    if (strlen(path) > kMaxPathBytes)
        return limits_exceeded_once(sender, CallRefusal::long_path,
                                    "The object path is longer than 1024 bytes");
    return std::nullopt;
}

Reason name_within_limits(const char *sender, const char *name) {
    if (strlen(name) > wsa::service::kMaxNameBytes)
        return limits_exceeded_once(sender, wsa::service::CallRefusal::long_name,
                                    "The rule type Name is longer than 255 bytes");
    return std::nullopt;
}

// A provider whose RulesChanged cannot be subscribed to is refused, not followed in part.
Reason followable(const char *sender, const char *path, const char *interface) {
    if (wsa::service::rules_changed_rule_bytes(sender, path, interface) >
        wsa::service::kMaxMatchRuleBytes)
        return limits_exceeded_once(
            sender, wsa::service::CallRefusal::long_match_rule,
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
    std::string name, type, options, sender, path, interface;
    guint32 user = 0; // as the bus vouched for the caller
};

// Refuses the call and gives the reserved share back.
void refuse_registration(PendingRegistration &r, const Refusal &refusal) {
    wsa::service::release_type(r.sender.c_str(), r.path.c_str(), r.interface.c_str(),
                               wsa::service::text_bytes(r.type.c_str(), r.options.c_str(),
                                                        r.path.c_str(), r.interface.c_str()));
    refuse(r.invocation, refusal);
}

// Stores the record unless a registration of another peer took the Name since the claim
// (the tables are the peers' to share): then why the call is refused.
Reason store_claimed(PendingRegistration &r, UnstoredRecord &record) {
    std::optional<std::string> taken_by;
    Reason refused;
    {
        CacheLock lock;
        if (const RuleProvider *existing = get_rule_provider(r.name.c_str()))
            taken_by = g::str_or_empty(existing->service);
        else
            refused = store_record(record);
    }
    if (!taken_by)
        return refused;
    if (*taken_by == r.sender)
        return already_registered(r.name.c_str());
    return held_for(r.name.c_str(), wsa::service::user_of_peer(taken_by->c_str()), r.user);
}

// The table worker's part of a registration: claim, proxy, store, answer, fetch.
void register_in_turn(PendingRegistration &r) {
    if (Reason refused = claim_name(r.name.c_str(), r.sender.c_str(), r.user, Claim::take))
        return refuse_registration(r, *refused);
    UnstoredRecord record = build_record(r.texts, r.type.c_str(), r.options.c_str(),
                                         r.sender.c_str(), r.path.c_str(), r.interface.c_str());
    if (Reason refused = connect_proxy(record.get()))
        return refuse_registration(r, *refused);
    if (Reason refused = store_claimed(r, record)) {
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

// A registration whose interface no proxy or subscription can take: nothing was reserved
// for it. The Name is still checked first, as for every registration, without taking it
// from anyone.
void refuse_invalid_interface_in_turn(PendingRegistration &r) {
    Reason refused = claim_name(r.name.c_str(), r.sender.c_str(), r.user, Claim::look);
    if (!refused)
        refused = valid_interface(r.sender.c_str(), r.interface.c_str());
    refuse(r.invocation, *refused);
}

// A registration that waits for the bus to vouch for its caller's Unix user, holding its
// place in its peer's line.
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
    // A peer's refusals are logged once, and a user's once, however many connections its
    // apps open, and the refusals for all other users together once, however many users
    // there are.
    if (refused->beyond == wsa::service::Beyond::peer)
        return limits_exceeded_once(r.sender.c_str(), wsa::service::CallRefusal::beyond_types,
                                    refused->why);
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
        wsa::service::set_table_line_user(r.sender, user);
        if (!g_dbus_is_interface_name(r.interface.c_str())) {
            wsa::service::fill_table_turn(admission->turn, [pending = admission->registration] {
                refuse_invalid_interface_in_turn(*pending);
            });
            return;
        }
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

// A call with no place in its peer's line: too many of its peer's or its user's calls
// wait already.
Reason no_turn(const char *sender, const char *why) {
    return limits_exceeded_once(sender, wsa::service::CallRefusal::busy, why);
}

// A DeregisterRule of a Name that no record holds: answered with success, as ever; a
// peer's first is logged.
void no_such_provider(const char *sender, const char *name) {
    if (wsa::service::first_refusal_of(sender, wsa::service::CallRefusal::unknown_name))
        log_user("%sno such provider %s", "", peer_text(name).c_str());
}

Refusal another_peers(const std::string &name) {
    return Refusal{kAccessDenied, "Rule type " + name + " was registered by another peer"};
}

struct Withdrawal {
    g::Ptr<Analytics> object;
    GDBusMethodInvocation *invocation; // answered exactly once, by the job
    std::string name, sender;
};

// The table worker's part of a withdrawal. Only the peer that registered a rule type may
// withdraw it; the Name stays its connection's a moment, for a registration that follows.
void withdraw_in_turn(Withdrawal &w) {
    const std::optional<guint32> user = wsa::service::user_of_peer(w.sender.c_str());
    enum { withdrawn, unknown, not_its } outcome = withdrawn;
    {
        CacheLock lock;
        const RuleProvider *provider = get_rule_provider(w.name.c_str());
        if (!provider)
            outcome = unknown;
        else if (g_strcmp0(provider->service, w.sender.c_str()) != 0)
            outcome = not_its;
        else
            deregister_rule_provider(w.name.c_str());
    }
    switch (outcome) {
    case not_its:
        refuse(w.invocation, another_peers(w.name));
        return;
    case unknown:
        no_such_provider(w.sender.c_str(), w.name.c_str());
        break;
    case withdrawn:
        if (user)
            wsa::service::keep_withdrawn_name_for(w.name, *user, w.sender);
        break;
    }
    analytics__complete_deregister_rule(w.object.get(), w.invocation);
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
        return refuse_in_turn(invocation, sender, std::move(*refused));
    RuleTypeTexts texts = extract_rule_type(type, options);
    if (!texts.name) {
        if (first_refusal_of(sender, CallRefusal::no_name))
            log_user("%sUnable to extract Name from rule type: %s", "", peer_text(type).c_str());
        return not_implemented_in_turn(invocation, sender);
    }
    if (!texts.options_type) {
        if (first_refusal_of(sender, CallRefusal::no_options_type))
            log_user("%sUnable to extract type from rule options: %s", "",
                     peer_text(options).c_str());
        return not_implemented_in_turn(invocation, sender);
    }
    if (Reason refused = name_within_limits(sender, texts.name.get()))
        return refuse_in_turn(invocation, sender, std::move(*refused));
    if (Reason refused = followable(sender, path, interface))
        return refuse_in_turn(invocation, sender, std::move(*refused));
    // The rest needs the caller's Unix user, which the bus is asked for without waiting,
    // and then the tables, which the host daemon may hold for a while: it keeps its place
    // in its peer's line now, waits its turn off the main loop and answers the call when
    // it is done.
    const char *busy = nullptr;
    const std::optional<TableTurn> turn = take_table_turn(sender, &busy);
    if (!turn)
        return refuse_in_turn(invocation, sender, std::move(*no_turn(sender, busy)));
    std::string name = texts.name.get();
    auto pending = std::make_shared<PendingRegistration>(PendingRegistration{
        g::Ptr<Analytics>(static_cast<Analytics *>(g_object_ref(object))), invocation,
        std::move(texts), std::move(name), type, options, sender, path, interface});
    auto *admission = new Admission{pending, *turn};
    g_dbus_connection_call(g_dbus_method_invocation_get_connection(invocation),
                           "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixUser", g_variant_new("(s)", sender),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_unix_user,
                           admission);
    return TRUE;
}

gboolean handle_deregister_rule(Analytics *object, GDBusMethodInvocation *invocation,
                                const gchar *type, gpointer) {
    const char *sender = g_dbus_method_invocation_get_sender(invocation);
    // No registered Name is longer; the bound keeps a huge one off the tables' workers.
    if (Reason refused = name_within_limits(sender, type))
        return refuse_in_turn(invocation, sender, std::move(*refused));
    // A Name the caller holds no type of needs nothing of the tables: the peers'
    // bookkeeping answers at once, in the main loop, unless calls of the caller still wait
    // their turn (one of them may be registering that Name).
    if (!peer_has_table_work(sender)) {
        const std::optional<std::string> holder = holder_of_name(type);
        if (!holder) {
            no_such_provider(sender, type);
            if (refuse_at_once(sender)) {
                analytics__complete_deregister_rule(object, invocation);
                return TRUE;
            }
            // Answered with success as ever, in its turn.
            keep_refusal(sender, KeptWithdrawal{std::shared_ptr<Analytics>(
                                                    static_cast<Analytics *>(g_object_ref(object)),
                                                    g_object_unref),
                                                invocation});
            return TRUE;
        }
        if (*holder != sender)
            return refuse_in_turn(invocation, sender, another_peers(type));
    }
    const char *busy = nullptr;
    const std::optional<TableTurn> turn = take_table_turn(sender, &busy);
    if (!turn)
        return refuse_in_turn(invocation, sender, std::move(*no_turn(sender, busy)));
    auto pending = std::make_shared<Withdrawal>(
        Withdrawal{g::Ptr<Analytics>(static_cast<Analytics *>(g_object_ref(object))), invocation,
                   type, sender});
    fill_table_turn(*turn, [pending] { withdraw_in_turn(*pending); });
    return TRUE;
}

} // namespace wsa::service
