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

#include <cstring>
#include <memory>
#include <optional>
#include <string>

using wsa::log_user;
using wsa::log_warning;
using wsa::peer_text;
namespace g = wsa::g;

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

// The Name must be free. A provider that came back under a new unique name registers
// before its old name's disappearance has reached us: the old registration goes now, as
// its name watch would have removed it, so that the new one is not refused.
Reason claim_name(const char *name, const char *sender) {
    if (RuleProvider *existing = get_rule_provider(name);
        existing && g_strcmp0(existing->service, sender) != 0 && !has_owner(existing->service))
        deregister_rule_provider(existing->name);
    if (get_rule_provider(name)) {
        log_user("%sRule type with Name=%s already exists", "", peer_text(name).c_str());
        return Refusal{kInvalidType, "Type is already registered"};
    }
    return std::nullopt;
}

UnstoredRecord build_record(wsa::service::RuleTypeTexts &texts, const gchar *type,
                            const gchar *options, const gchar *sender, const gchar *path,
                            const gchar *interface) {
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

// The proxy on the provider's object, for the calls the host daemon makes through it.
Reason connect_proxy(RuleProvider *provider) {
    if (!g_dbus_is_interface_name(provider->interface)) {
        std::string why = "Invalid interface name: " + peer_text(provider->interface);
        log_warning("%sError creating proxy: %s\n", "", why.c_str());
        return Refusal{kInvalidArgs, std::move(why)};
    }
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

// Into rule_provider_hash, then followed: the provider's unique name watched, its object
// subscribed to. On success the record belongs to the table.
Reason store_record(UnstoredRecord &record) WSA_REQUIRES(wsa::rule_cache) {
    if (!register_rule_provider(record.get())) {
        log_user("%sFailed to cache type", "");
        // A type without a Parameters name, say: the caller learns what is missing.
        if (const char *missing = wsa::rules::first_missing_field(record.get()))
            return Refusal{kInvalidArgs, missing};
        return Refusal{kFailed, "Failed to cache type"};
    }
    wsa::service::follow_provider(record.release());
    return std::nullopt;
}

// What one peer may ask to keep: a bounded number of types, each with bounded texts.
// Rule descriptions and options are a few kilobytes; the bound leaves them ample room.
constexpr std::size_t kMaxTextBytes = 64 * 1024;

Reason within_limits(const char *sender, const gchar *type, const gchar *options)
    WSA_REQUIRES(wsa::rule_cache) {
    const char *why = nullptr;
    if (strlen(type) > kMaxTextBytes)
        why = "The rule type description is longer than 65536 bytes";
    else if (strlen(options) > kMaxTextBytes)
        why = "The rule options are longer than 65536 bytes";
    else if (wsa::service::types_of_peer(sender) >= wsa::service::kMaxTypesPerPeer)
        why = "This peer holds 64 rule types already";
    if (!why)
        return std::nullopt;
    log_user("%sRule type refused: %s", "", why);
    return Refusal{kLimitsExceeded, why};
}

// The highest video source index, or -1 (logged) when the device cannot tell.
int last_video_source() {
    const int last = get_number_of_video_sources();
    if (last == -1)
        log_user("%sFailed to retrive number of video sources", "");
    return last;
}

} // namespace

namespace wsa::service {

RuleTypeTexts extract_rule_type(const gchar *type, const gchar *options) {
    RuleTypeTexts texts;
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
    CacheLock lock;
    const char *sender = g_dbus_method_invocation_get_sender(invocation);
    if (Reason refused = within_limits(sender, type, options))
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
    if (Reason refused = claim_name(texts.name.get(), sender))
        return refuse(invocation, *refused);
    UnstoredRecord record = build_record(texts, type, options, sender, path, interface);
    if (Reason refused = connect_proxy(record.get()))
        return refuse(invocation, *refused);
    const RuleProvider *stored = record.get();
    if (Reason refused = store_record(record))
        return refuse(invocation, *refused);
    // The caller hears of success only once the record is stored and watched, so a
    // provider never holds a success reply for a registration that does not exist.
    analytics__complete_register_rule(object, invocation);
    const int last_channel = last_video_source();
    if (last_channel == -1)
        return TRUE; // registered, with no rules asked for
    // The requests' geometry queries need not hold the lock. The record stays valid
    // without it: records are removed only by the DeregisterRule handler and the name
    // watch, which run in this thread and cannot run before this handler returns.
    lock.unlock();
    for (int channel = 0; channel <= last_channel; ++channel)
        wsa::rules::fetch_rules(stored, channel, wsa::rules::Fetch::asked);
    return TRUE;
}

gboolean handle_deregister_rule(Analytics *object, GDBusMethodInvocation *invocation,
                                const gchar *type, gpointer) {
    {
        CacheLock lock;
        const RuleProvider *provider = get_rule_provider(type);
        const char *sender = g_dbus_method_invocation_get_sender(invocation);
        // Only the peer that registered a rule type may withdraw it.
        if (provider && g_strcmp0(provider->service, sender) != 0)
            return refuse(invocation,
                          Refusal{kAccessDenied, std::string("Rule type ") + type +
                                                     " was registered by another peer"});
        deregister_rule_provider(type);
    }
    analytics__complete_deregister_rule(object, invocation);
    return TRUE;
}

} // namespace wsa::service
