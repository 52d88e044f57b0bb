// Rule provider registration: the RegisterRule and DeregisterRule handlers, the
// RulesChanged handler on every provider proxy and the provider's name watch. All of
// them run in the main-loop thread, the one that exported the Analytics object.
#include "service/registration.h"

#include "common/cache_lock.h"
#include "common/glib_ptr.h"
#include "common/log.h"
#include "rules/rule_cache_internal.h"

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
    auto *provider = static_cast<RuleProvider *>(user_data);
    wsa::CacheLock lock;
    if (g_strcmp0(signal, "RulesChanged") != 0)
        return;
    gint32 channel = 0;
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(i)")))
        g_variant_get(parameters, "(i)", &channel);
    // Only the signalled channel is stale; the type's rules on other channels stay.
    wsa::rules::remove_rules_with_type_on_channel(provider->name, channel);
    wsanalytics_dbus_get_rules(provider, channel);
}

// Whether a unique name is still on the bus; a failed question counts as yes, so that
// nothing is removed on a guess.
bool has_owner(const char *name) {
    g::Error error;
    g::Ptr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
    if (!bus || !name || !g_dbus_is_name(name))
        return true;
    g::Ptr<GVariant> reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, error.out()));
    gboolean owned = TRUE;
    if (reply)
        g_variant_get(reply.get(), "(b)", &owned);
    return owned;
}

// A record that was never stored: proxy and signal connection go with it, and its name,
// which only a stored record hands to the table.
void discard(RuleProvider *provider) {
    g_free(provider->name);
    provider->name = nullptr;
    free_ruleprovider(provider);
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
    g::Ptr<char> &name = texts.name;
    g::Ptr<char> &options_type = texts.options_type;
    g::Ptr<char> &parameters_name = texts.parameters_name;
    if (!name) {
        log_user("%sUnable to extract Name from rule type: %s", "", type);
        return FALSE;
    }
    if (!options_type) {
        log_user("%sUnable to extract type from rule options: %s", "", options);
        return FALSE;
    }

    const char *sender = g_dbus_method_invocation_get_sender(invocation);
    if (RuleProvider *existing = get_rule_provider(name.get());
        existing && g_strcmp0(existing->service, sender) != 0 && !has_owner(existing->service)) {
        // A provider that came back under a new unique name registers before its old
        // name's disappearance has reached us: the old registration goes now, as its name
        // watch would have removed it, so that the new one is not refused.
        deregister_rule_provider(existing->name);
    }
    if (get_rule_provider(name.get())) {
        log_user("%sRule type with Name=%s already exists", "", name.get());
        g_dbus_method_invocation_return_dbus_error(invocation, kInvalidType,
                                                   "Type is already registered");
        return TRUE;
    }

    auto *provider = g_new0(RuleProvider, 1);
    provider->type = g_strdup(type);
    provider->options = g_strdup(options);
    provider->service = g_strdup(sender);
    provider->object = g_strdup(path);
    provider->interface = g_strdup(interface);
    provider->name = name.release();
    provider->parameters_name = parameters_name.release();
    provider->options_type = options_type.release();

    // The caller hears of success only once the record is stored, so a provider never
    // holds a success reply for a registration that does not exist.
    if (!g_dbus_is_interface_name(interface)) {
        g::Ptr<char> why(g_strdup_printf("Invalid interface name: %s", interface));
        log_warning("%sError creating proxy: %s\n", "", why.get());
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.InvalidArgs", why.get());
        discard(provider);
        return TRUE;
    }
    g::Error error;
    provider->proxy = g_dbus_proxy_new_for_bus_sync(
        G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr, provider->service,
        provider->object, provider->interface, nullptr, error.out());
    if (!provider->proxy) {
        log_warning("%sError creating proxy: %s\n", "", error.message());
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   error.message());
        discard(provider);
        return TRUE;
    }
    g_signal_connect_data(provider->proxy, "g-signal", G_CALLBACK(on_provider_signal), provider,
                          nullptr, static_cast<GConnectFlags>(0));

    if (!register_rule_provider(provider)) {
        log_user("%sFailed to cache type", "");
        // A type without a Parameters name, say: the caller learns what is missing.
        if (const char *missing = wsa::rules::first_missing_field(provider))
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.InvalidArgs", missing);
        else
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.Failed", "Failed to cache type");
        discard(provider);
        return TRUE;
    }
    // Stored: from here on the record belongs to rule_provider_hash.
    provider->watch_id =
        g_bus_watch_name(G_BUS_TYPE_SYSTEM, provider->service, G_BUS_NAME_WATCHER_FLAGS_NONE,
                         on_provider_appeared, on_provider_vanished, provider->name, nullptr);
    analytics__complete_register_rule(object, invocation);

    const int last_channel = get_number_of_video_sources();
    if (last_channel == -1) {
        log_user("%sFailed to retrive number of video sources", "");
        return TRUE;
    }
    lock.unlock();

    // Sound without the lock: records are removed only by the DeregisterRule handler and
    // the name watch, which run in this thread and cannot run before we return.
    for (int channel = 0; channel <= last_channel; ++channel)
        wsanalytics_dbus_get_rules(provider, channel);
    return TRUE;
}

gboolean handle_deregister_rule(Analytics *object, GDBusMethodInvocation *invocation,
                                const gchar *type, gpointer) {
    {
        CacheLock lock;
        const RuleProvider *provider = get_rule_provider(type);
        const char *sender = g_dbus_method_invocation_get_sender(invocation);
        // Only the peer that registered a rule type may withdraw it.
        if (provider && g_strcmp0(provider->service, sender) != 0) {
            g::Ptr<char> why(g_strdup_printf("Rule type %s was registered by another peer", type));
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.AccessDenied", why.get());
            return TRUE;
        }
        deregister_rule_provider(type);
    }
    analytics__complete_deregister_rule(object, invocation);
    return TRUE;
}

} // namespace wsa::service
