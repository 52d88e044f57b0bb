// SPDX-License-Identifier: LGPL-2.1-or-later
// The number of video sources and a source's current resolution. The capture-mode
// service lists one channel object per video source and the capture modes of each; the
// resolution library turns the current mode's resolution set into a resolution.
#include "common/bus_call.h"
#include "common/glib_ptr.h"
#include "common/log.h"
#include "video/source_count.h"
#include "wsanalytics-host.h"
#include "wsanalytics.h"

#include <atomic>

namespace {

using wsa::g::Ptr;

constexpr const char *kService = "com.vorn.CaptureMode1";
constexpr const char *kRootPath = "/com/vorn/CaptureMode1";
constexpr const char *kRootInterface = "com.vorn.CaptureMode1";
constexpr const char *kChannelInterface = "com.vorn.CaptureMode1.Channel";

Ptr<GVariant> get_channel_objects(GDBusConnection *bus) {
    return wsa::bus::call_or_log(bus, kService, kRootPath, kRootInterface, "GetChannelObjects",
                                 nullptr, "GetChannelObjects");
}

// GetCaptureModes answers with the list of modes first; whatever follows is not ours.
bool starts_with_modes(GVariant *reply) {
    if (!g_variant_is_of_type(reply, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(reply) == 0)
        return false;
    Ptr<GVariant> first(g_variant_get_child_value(reply, 0));
    return g_variant_is_of_type(first.get(), G_VARIANT_TYPE("aa{sv}"));
}

std::atomic<int> last_source_read{-1};

} // namespace

int wsa::video::last_known_source() noexcept {
    return last_source_read;
}

extern "C" {

WSA_EXPORT int get_number_of_video_sources(void) noexcept {
    auto bus = wsa::bus::system_or_log();
    if (!bus)
        return -1;
    auto reply = get_channel_objects(bus.get());
    if (!reply)
        return -1;
    if (!g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(ao)"))) {
        wsa::bus::log_unexpected_reply("GetChannelObjects", reply.get(), "(ao)");
        return -1;
    }
    // One channel object per video source; the highest index is one less than their
    // number, so an empty list gives -1 like a failure.
    Ptr<GVariant> paths(g_variant_get_child_value(reply.get(), 0));
    const int last = static_cast<int>(g_variant_n_children(paths.get())) - 1;
    last_source_read = last;
    return last;
}

WSA_EXPORT int get_resolution(gint32 *first, gint32 *second, int channel) noexcept {
    // A negative channel names no object; GLib would refuse the call with a critical.
    Ptr<char> path(g_strdup_printf("%s/%i", kRootPath, channel));
    if (!g_variant_is_object_path(path.get())) {
        wsa::log_user("%sInvalid video source channel: %d", "", channel);
        return 0;
    }

    auto bus = wsa::bus::system_or_log();
    if (!bus)
        return 0;
    // The channel objects are asked first, as for the count; their list is not used, but
    // a service that cannot give it is not asked for modes.
    if (!get_channel_objects(bus.get()))
        return 0;

    auto reply = wsa::bus::call_or_log(bus.get(), kService, path.get(), kChannelInterface,
                                       "GetCaptureModes", nullptr, "GetCaptureModes");
    if (!reply)
        return 0;
    if (!starts_with_modes(reply.get())) {
        wsa::bus::log_unexpected_reply("GetCaptureModes", reply.get(), "(aa{sv})");
        return 0;
    }

    Ptr<GVariant> modes(g_variant_get_child_value(reply.get(), 0));
    GVariantIter iter;
    g_variant_iter_init(&iter, modes.get());
    while (GVariant *next = g_variant_iter_next_value(&iter)) {
        Ptr<GVariant> mode(next);
        // A "current" of another type counts as not current.
        Ptr<GVariant> current(
            g_variant_lookup_value(mode.get(), "current", G_VARIANT_TYPE_BOOLEAN));
        if (!current || !g_variant_get_boolean(current.get()))
            continue;

        // The first current mode decides; later ones are not looked at.
        Ptr<GVariant> index(
            g_variant_lookup_value(mode.get(), "res_set_index", G_VARIANT_TYPE_UINT32));
        if (!index) {
            wsa::log_user("%s%s failed: %s", "", "GetCaptureModes",
                          "the current capture mode has no uint32 res_set_index");
            return 0;
        }
        libs_resolution_init(); // the resolution library wants this before every query
        get_max_resolution_r(first, second, g_variant_get_uint32(index.get()), channel);
        return 1;
    }
    return 0;
}

} // extern "C"
