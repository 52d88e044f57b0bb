// SPDX-License-Identifier: LGPL-2.1-or-later
// A video source's rotation. The host daemon's media configuration fixes it as a number
// or says "auto"; for "auto" the rotation service tells the current one.
#include "common/bus_call.h"
#include "common/glib_ptr.h"
#include "common/log.h"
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

// The end of a lookup that got no rotation from the service: 0, after naming the token
// when it was at fault.
int no_rotation(const char *token, bool bad_token) {
    if (bad_token)
        wsa::log_warning("Invalid video source token: %s", token);
    wsa::log_warning("Could not get rotation value from rotation-service");
    return 0;
}

// The rotation service's current rotation for the video source `token`. Its channel
// objects count from 1: the token's number plus 1. `error` is the lookup's conversion
// flag; a token that is not an integer is still asked for with the number it gave.
int rotation_from_service(const char *token, int &error) {
    const gint number = string_to_gint(token, &error);
    // Wide enough that the largest token cannot overflow; a token below -1 forms no path.
    Ptr<char> path(g_strdup_printf("%s/%" G_GINT64_FORMAT, kChannelPath, gint64(number) + 1));
    if (!g_variant_is_object_path(path.get()))
        return no_rotation(token, true);

    Ptr<GVariant> reply;
    {
        auto bus = wsa::bus::system_or_log();
        if (!bus)
            return no_rotation(token, error != 0);
        reply = wsa::bus::call_or_log(
            bus.get(), kService, path.get(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kChannelInterface, kProperty), kProperty);
    } // the connection goes right after the call
    if (!reply)
        return no_rotation(token, error != 0);
    if (!g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(v)"))) {
        wsa::bus::log_unexpected_reply(kProperty, reply.get(), "(v)");
        return no_rotation(token, error != 0);
    }
    Ptr<GVariant> boxed(g_variant_get_child_value(reply.get(), 0));
    Ptr<GVariant> value(g_variant_get_variant(boxed.get()));
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32)) {
        wsa::log_user("%s%s failed: unexpected value type %s, expected i", "", kProperty,
                      g_variant_get_type_string(value.get()));
        return no_rotation(token, error != 0);
    }

    const gint32 rotation = g_variant_get_int32(value.get());
    if (error)
        wsa::log_warning("Invalid video source token: %s", token);
    if (rotation == -1) { // the service's word for "no rotation known"
        wsa::log_warning("Could not get rotation value from rotation-service");
        return 0;
    }
    return rotation;
}

} // namespace

extern "C" {

WSA_EXPORT int get_rotation_value(int channel) noexcept {
    int error = 0;                              // set once: each lookup converts one text at most
    ws_conf *conf = ws_conf_get(kMediaConf, 0); // the host daemon's, never released here

    // The video analytics configuration of source N has the token N.
    char analytics_token[64];
    g_snprintf(analytics_token, sizeof analytics_token, "%d", channel);
    Ptr<ws_conf_grp> analytics(ws_conf_find_grp_by_token(conf, kAnalyticsGroup, analytics_token));
    if (!analytics)
        return -1;
    Ptr<char> token;
    if (!read_value(conf, analytics.get(), "Token", token))
        return -1;
    Ptr<ws_conf_grp> source(ws_conf_find_grp_by_token(conf, kSourceGroup, token.get()));
    if (!source)
        return -1;
    Ptr<char> rotation;
    if (!read_value(conf, source.get(), "Rotation", rotation))
        return -1;

    if (g_ascii_strcasecmp(rotation.get(), "auto") != 0) {
        const gint value = string_to_gint(rotation.get(), &error);
        if (error)
            wsa::log_warning("Could not convert rotation value");
        return value;
    }
    return rotation_from_service(token.get(), error);
}

} // extern "C"
