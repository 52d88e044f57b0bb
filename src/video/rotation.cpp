// SPDX-License-Identifier: LGPL-2.1-or-later
// A video source's rotation. The host daemon's media configuration fixes it as a number
// or says "auto"; for "auto" the rotation service tells the current one.
#include "common/bus_call.h"
#include "common/glib_ptr.h"
#include "common/log.h"
#include "video/rotation_lookup.h"
#include "wsanalytics-host.h"
#include "wsanalytics.h"

namespace wsa::g {
template <> struct Free<ws_conf_grp> { // the host daemon allocates group handles with GLib
    void operator()(ws_conf_grp *group) const noexcept { g_free(group); }
};
} // namespace wsa::g

namespace {

using wsa::g::Ptr;

constexpr const char *kMediaConf = "/etc/ws/onvif/media/media.conf";
constexpr const char *kAnalyticsGroup = "WS.ONVIF.Media.VideoAnalytics";
constexpr const char *kSourceGroup = "WS.ONVIF.Media.VideoSource";

constexpr const char *kService = "com.vorn.Rotation1";
constexpr const char *kChannelPath = "/com/vorn/Rotation1/Channel";
constexpr const char *kChannelInterface = "com.vorn.Rotation1.Channel";
constexpr const char *kProperty = "CurrentRotation";

// True when the key exists. Whatever the host daemon stored is taken over, so nothing
// leaks; a value it did not store counts as a missing key.
bool read_value(ws_conf *conf, ws_conf_grp *group, const char *key, Ptr<char> &out) {
    char *value = nullptr;
    const int found = ws_conf_get_str_value(conf, group, key, &value);
    out.reset(value);
    return found && value;
}

// The source's "Rotation" text and its video source token, from the host daemon's media
// configuration; false when the configuration does not describe the source.
bool read_rotation_text(int channel, Ptr<char> &token, Ptr<char> &rotation) {
    ws_conf *conf = ws_conf_get(kMediaConf, 0); // the host daemon's, never released here
    // The video analytics configuration of source N has the token N.
    char analytics_token[64];
    g_snprintf(analytics_token, sizeof analytics_token, "%d", channel);
    Ptr<ws_conf_grp> analytics(ws_conf_find_grp_by_token(conf, kAnalyticsGroup, analytics_token));
    if (!analytics || !read_value(conf, analytics.get(), "Token", token))
        return false;
    Ptr<ws_conf_grp> source(ws_conf_find_grp_by_token(conf, kSourceGroup, token.get()));
    return source && read_value(conf, source.get(), "Rotation", rotation);
}

// The end of a lookup that got no rotation from the service: 0, after naming the token
// when it was at fault.
int no_rotation(const char *token, bool bad_token) {
    if (bad_token)
        wsa::log_warning("Invalid video source token: %s", token);
    wsa::log_warning("Could not get rotation value from rotation-service");
    return 0;
}

} // namespace

namespace wsa::video {

RotationLookup::RotationLookup(int channel) noexcept {
    Ptr<char> rotation;
    if (!read_rotation_text(channel, token_, rotation)) {
        result_ = -1;
        return;
    }
    if (g_ascii_strcasecmp(rotation.get(), "auto") != 0) {
        result_ = string_to_gint(rotation.get(), &error_);
        convert_failed_ = error_ != 0;
        return;
    }

    // The rotation service's channel objects count from 1: the token's number plus 1. A
    // token that is not an integer is still asked for with the number it gave.
    const gint number = string_to_gint(token_.get(), &error_);
    // Wide enough that the largest token cannot overflow; a token below -1 forms no path.
    Ptr<char> path(g_strdup_printf("%s/%" G_GINT64_FORMAT, kChannelPath, gint64(number) + 1));
    if (!g_variant_is_object_path(path.get())) {
        path_failed_ = true;
        return;
    }
    Ptr<GDBusConnection> bus = wsa::bus::system(bus_error_);
    if (!bus)
        return;
    // The reply comes to a context of this lookup's own, which finish() runs in the
    // calling thread; the call holds the connection for as long as it needs it, so ours
    // goes right after the call.
    context_.reset(g_main_context_new());
    g_main_context_push_thread_default(context_.get());
    g_dbus_connection_call(bus.get(), kService, path.get(), "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", kChannelInterface, kProperty), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_reply, this);
    g_main_context_pop_thread_default(context_.get());
}

RotationLookup::~RotationLookup() {
    wait_for_reply(); // the call points at this lookup until it has answered
}

void RotationLookup::on_reply(GObject *source, GAsyncResult *result, gpointer self) {
    auto *lookup = static_cast<RotationLookup *>(self);
    lookup->reply_.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result,
                                                       lookup->call_error_.out()));
    lookup->answered_ = true;
}

void RotationLookup::wait_for_reply() noexcept {
    if (!context_)
        return;
    g_main_context_push_thread_default(context_.get());
    while (!answered_)
        g_main_context_iteration(context_.get(), TRUE);
    g_main_context_pop_thread_default(context_.get());
    context_.reset();
}

int RotationLookup::finish() noexcept {
    if (result_) {
        if (convert_failed_)
            wsa::log_warning("Could not convert rotation value");
        return *result_;
    }
    const char *token = token_.get();
    if (path_failed_)
        return no_rotation(token, true);
    if (bus_error_) {
        wsa::bus::log_no_bus(bus_error_);
        return no_rotation(token, error_ != 0);
    }
    wait_for_reply();
    return from_reply();
}

// The rotation service's answer, logged as a failure where it carries no rotation.
int RotationLookup::from_reply() noexcept {
    const char *token = token_.get();
    if (!reply_) {
        wsa::bus::log_call_failure(kProperty, call_error_);
        return no_rotation(token, error_ != 0);
    }
    if (!g_variant_is_of_type(reply_.get(), G_VARIANT_TYPE("(v)"))) {
        wsa::bus::log_unexpected_reply(kProperty, reply_.get(), "(v)");
        return no_rotation(token, error_ != 0);
    }
    Ptr<GVariant> boxed(g_variant_get_child_value(reply_.get(), 0));
    Ptr<GVariant> value(g_variant_get_variant(boxed.get()));
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32)) {
        wsa::log_user("%s%s failed: unexpected value type %s, expected i", "", kProperty,
                      g_variant_get_type_string(value.get()));
        return no_rotation(token, error_ != 0);
    }

    const gint32 rotation = g_variant_get_int32(value.get());
    if (error_)
        wsa::log_warning("Invalid video source token: %s", token);
    if (rotation == -1) { // the service's word for "no rotation known"
        wsa::log_warning("Could not get rotation value from rotation-service");
        return 0;
    }
    return rotation;
}

} // namespace wsa::video

extern "C" {

WSA_EXPORT int get_rotation_value(int channel) noexcept {
    return wsa::video::RotationLookup(channel).finish();
}

} // extern "C"
