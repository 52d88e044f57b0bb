// Rule provider registration: the RegisterRule and DeregisterRule handlers, the
// RulesChanged handler on every provider proxy and the provider's name watch. All of
// them run in the main-loop thread, the one that exported the Analytics object.
#include "service/registration.h"

#include "common/bus_call.h"
#include "common/cache_lock.h"
#include "common/glib_ptr.h"
#include "common/log.h"
#include "rules/provider_calls.h"
#include "rules/rule_cache_internal.h"

#include <memory>
#include <optional>
#include <string>

using wsa::log_user;
using wsa::log_warning;
namespace g = wsa::g;

namespace {

constexpr const char *kInvalidType = "com.vorn.Onvif.Analytics1.Error.InvalidType";

void on_provider_appeared(GDBusConnection *, const gchar *, const gchar *, gpointer) {}

// The provider's unique name left the bus: its rule type and every rule of it go. `name`
// is the stored record's own key, which deregistering frees along with this watch.
void on_provider_vanished(GDBusConnection *, const gchar *, gpointer name) {
    wsa::CacheLock lock;
    deregister_rule_provider(static_cast<const gchar *>(name));
}

// Every signal the provider's unique name emits from its object on its interface.
void on_provider_signal(GDBusProxy *, const gchar *, const gchar *signal, GVariant *parameters,
                        gpointer user_data) {
    const auto *provider = static_cast<const RuleProvider *>(user_data);
    wsa::CacheLock lock;
    if (g_strcmp0(signal, "RulesChanged") != 0)
        return;
    gint32 channel = 0;
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(i)")))
        g_variant_get(parameters, "(i)", &channel);
    // Only the signalled channel is stale. Its rules stay until the provider's answer
    // replaces them in one step (or the fetch fails and drops them), so that the host
    // daemon never answers from a channel caught between the two.
    wsa::rules::fetch_rules(provider, channel, wsa::rules::Fetch::after_change);
}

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
        log_user("%sRule type with Name=%s already exists", "", name);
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

// The proxy on the provider's object, its signals delivered to on_provider_signal.
Reason connect_proxy(RuleProvider *provider) {
    if (!g_dbus_is_interface_name(provider->interface)) {
        std::string why = std::string("Invalid interface name: ") + provider->interface;
        log_warning("%sError creating proxy: %s\n", "", why.c_str());
        return Refusal{kInvalidArgs, std::move(why)};
    }
    g::Error error;
    provider->proxy = g_dbus_proxy_new_for_bus_sync(
        G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr, provider->service,
        provider->object, provider->interface, nullptr, error.out());
    if (!provider->proxy) {
        log_warning("%sError creating proxy: %s\n", "", error.message());
        return Refusal{kFailed, error.message()};
    }
    g_signal_connect_data(provider->proxy, "g-signal", G_CALLBACK(on_provider_signal), provider,
                          nullptr, static_cast<GConnectFlags>(0));
    return std::nullopt;
}

// Into rule_provider_hash, then the watch on the provider's unique name. On success the
// record belongs to the table.
Reason store_record(UnstoredRecord &record) {
    if (!register_rule_provider(record.get())) {
        log_user("%sFailed to cache type", "");
        // A type without a Parameters name, say: the caller learns what is missing.
        if (const char *missing = wsa::rules::first_missing_field(record.get()))
            return Refusal{kInvalidArgs, missing};
        return Refusal{kFailed, "Failed to cache type"};
    }
    RuleProvider *provider = record.release();
    provider->watch_id =
        g_bus_watch_name(G_BUS_TYPE_SYSTEM, provider->service, G_BUS_NAME_WATCHER_FLAGS_NONE,
                         on_provider_appeared, on_provider_vanished, provider->name, nullptr);
    return std::nullopt;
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
    RuleTypeTexts texts = extract_rule_type(type, options);
    // Texts without a Name or an options type are left unanswered: the binding then
    // answers with its not-implemented error, which is what providers are told to expect.
    if (!texts.name) {
        log_user("%sUnable to extract Name from rule type: %s", "", type);
        return FALSE;
    }
    if (!texts.options_type) {
        log_user("%sUnable to extract type from rule options: %s", "", options);
        return FALSE;
    }
    const char *sender = g_dbus_method_invocation_get_sender(invocation);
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
