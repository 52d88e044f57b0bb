// SPDX-License-Identifier: LGPL-2.1-or-later
// Creating, confirming and deleting analytics module instances. Create and delete ask the
// producer to change one channel entry; confirming reads the client's cache only.
#include "common/bus_call.h"
#include "common/dbus_util.h"
#include "common/glib_ptr.h"
#include "common/log.h"
#include "modules/module_channel.h"
#include "wsanalytics.h"

#include <cstring>
#include <string>

namespace {

using wsa::log_user;
using wsa::log_warning;
using wsa::modules::server_channel;
using wsa::modules::shown;
namespace g = wsa::g;

// Sends SetChannelsEnabled with the one entry (channel, enabled, token) and waits for the
// answer. False with `error` set when the call failed.
bool set_channels_enabled(GDBusProxy *proxy, gint32 channel, gboolean enabled, const char *token,
                          g::Error &error) {
    GVariantBuilder entries;
    g_variant_builder_init(&entries, G_VARIANT_TYPE("a(ibs)"));
    g_variant_builder_add(&entries, "(ibs)", channel, enabled, token);
    // The reply carries nothing we read; only whether the call failed counts.
    g::Ptr<GVariant> reply =
        wsa::bus::call(proxy, "SetChannelsEnabled", g_variant_new("(a(ibs))", &entries), error);
    return reply != nullptr;
}

// Why a token cannot go into a message, or NULL when it can: GLib refuses a string that
// is not UTF-8 with a critical and no message.
const char *unsendable_token(const char *token) {
    if (!token)
        return "no token given";
    if (!wsa::is_utf8(token))
        return "the token is not valid UTF-8";
    return nullptr;
}

} // namespace

extern "C" {

WSA_EXPORT gint wsanalytics_dbus_create_modules(const gchar *type, const gchar *token,
                                                gint32 index) noexcept {
    g::Ptr<GDBusProxy> proxy(module_dbus_client_get_type_proxy(type));
    if (!proxy) {
        log_warning("%sFailed to get proxy for type '%s'", "", shown(type));
        return 0;
    }
    auto channel = server_channel(index);
    if (!channel) {
        log_warning("%sFailed to call SetChannelsEnabled: %s", "",
                    "the video source index has no channel");
        return 0;
    }
    if (const char *reason = unsendable_token(token)) {
        log_warning("%sFailed to call SetChannelsEnabled: %s", "", reason);
        return 0;
    }
    g::Error error;
    if (!set_channels_enabled(proxy.get(), *channel, TRUE, token, error)) {
        log_warning("%sFailed to call SetChannelsEnabled: %s", "",
                    wsa::remote_error_name_or_message(error.get()).c_str());
        return 0;
    }
    return 1;
}

WSA_EXPORT gint wsanalytics_dbus_modify_modules(const gchar *type, const gchar *token,
                                                gint32 index) noexcept {
    g::Ptr<GDBusProxy> proxy(module_dbus_client_get_type_proxy(type));
    if (!proxy) {
        log_warning("%sFailed to get proxy for type '%s'", "", shown(type));
        return 0;
    }
    g::Ptr<GVariant> entries(g_dbus_proxy_get_cached_property(proxy.get(), "ChannelsEnabled"));
    if (!entries || !g_variant_is_of_type(entries.get(), G_VARIANT_TYPE("a(ibs)"))) {
        log_warning("%sModifyAnalyticsModules: Missing property 'ChannelsEnabled' on interface %s",
                    "", g_dbus_proxy_get_interface_name(proxy.get()));
        return 0;
    }
    auto wanted = server_channel(index);
    if (wanted && token && wsa::modules::find_entry(entries.get(), [&](const auto &e) {
            return e.channel == *wanted && e.enabled && std::strcmp(e.token, token) == 0;
        }))
        return 1;
    log_user("%sModifyAnalyticsModules: Module name does not exist", "");
    return 0;
}

WSA_EXPORT gint wsanalytics_dbus_delete_module(const gchar *token, gint32 index) noexcept {
    auto channel = server_channel(index);
    // A NULL token would admit any entry on the channel and so delete someone else's
    // instance; like a channel that cannot exist, it finds no instance.
    if (!channel || !token) {
        log_warning("%sFailed to get type of module '%s' on channel '%" G_GINT64_FORMAT "'", "",
                    shown(token), gint64(index) + 1);
        return 0;
    }
    // The call goes to the producer object whose entries hold the instance: a path built
    // from its published Name could name another producer, or none.
    wsa::modules::ModuleHolder holder = wsa::modules::find_module_holder(token, *channel);
    if (!holder.type) {
        log_warning("%sFailed to get type of module '%s' on channel '%d'", "", token, *channel);
        return 0;
    }
    if (!holder.proxy) {
        log_warning("%sFailed to get proxy for type '%s'", "", holder.type.get());
        return 0;
    }
    // Deleting sends the channel's entry disabled and without a token, never the
    // instance's own token.
    g::Error error;
    if (!set_channels_enabled(holder.proxy.get(), *channel, FALSE, "", error)) {
        log_warning("%sDeleteModules: %s.SetChannelsEnabled: %s", "", holder.type.get(),
                    wsa::remote_error_name_or_message(error.get()).c_str());
        return 0;
    }
    return 1;
}

} // extern "C"
