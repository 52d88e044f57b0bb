// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated device's capture-mode and rotation services, configured from a device
// description (see sim/README.md). One process serves both on the system bus, plus a
// small control object for tests. Options make the services misbehave on purpose.
//
//   wsa-sim-device --description FILE [--media-conf FILE] [--without NAME]...
//                  [--fail METHOD[=ERROR_NAME]]... [--reply METHOD=GVARIANT]...
#include "common/glib_ptr.h"

#include <cstdio>
#include <glib-unix.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using wsa::g::Ptr;

// When the record grows past this, filter() drops the older half.
constexpr std::size_t kMaxRecordedCalls = 100000;
constexpr const char *kCaptureModeName = "com.vorn.CaptureMode1";
constexpr const char *kCaptureModeRoot = "/com/vorn/CaptureMode1";
constexpr const char *kRotationName = "com.vorn.Rotation1";
constexpr const char *kRotationChannels = "/com/vorn/Rotation1/Channel";
constexpr const char *kRotationInterface = "com.vorn.Rotation1.Channel";
constexpr const char *kControlName = "com.vorn.SimDevice1";
constexpr const char *kControlPath = "/com/vorn/SimDevice1";

// GDBus checks incoming calls against this description, so the handlers below see just the
// methods, properties and argument types declared here. A new method needs an entry here as well
// as a handler.
constexpr const char *kIntrospection = R"(<node>
  <interface name="com.vorn.CaptureMode1">
    <method name="GetChannelObjects"><arg direction="out" type="ao" name="channels"/></method>
  </interface>
  <interface name="com.vorn.CaptureMode1.Channel">
    <method name="GetCaptureModes"><arg direction="out" type="aa{sv}" name="modes"/></method>
  </interface>
  <interface name="com.vorn.Rotation1.Channel">
    <property name="CurrentRotation" type="i" access="readwrite"/>
  </interface>
  <interface name="com.vorn.SimDevice1">
    <!-- Every call the services received since the last TakeCalls, oldest first, as
         "MEMBER OBJECT_PATH". -->
    <method name="TakeCalls"><arg direction="out" type="as" name="calls"/></method>
  </interface>
</node>)";

// res_set_index is reported to clients as given, even when it lies outside the described
// resolution sets; resolution is then empty.
struct Mode {
    guint32 res_set_index = 0;
    double max_fps = 0;
    std::string resolution; // of its resolution set, for the mode's name
};

// The position in Device::sources is the source's index. A current_mode of -1 equals no mode's
// position, so no mode is reported as current.
struct Source {
    std::vector<Mode> modes;
    int current_mode = -1;
    gint32 rotation = 0; // the rotation service's CurrentRotation
};

// The sources, failures and replies are filled before the filter is installed and the objects are
// registered. The worker thread then looks up the two maps without a lock, so their keys must not
// change while the services run.
struct Device {
    std::vector<Source> sources;
    std::map<std::string, std::string> failures;  // method -> D-Bus error name
    std::map<std::string, Ptr<GVariant>> replies; // method -> canned reply body
    GDBusConnection *bus = nullptr;

    std::mutex calls_lock; // the filter records from GDBus's worker thread
    std::vector<std::string> calls;
};

// Never destroyed: GDBus's worker thread may still run the filter while the process exits.
Device &device = *new Device;

// Returns false so that a caller can report and give up in one statement.
bool fail(const std::string &why) {
    std::fprintf(stderr, "wsa-sim-device: %s\n", why.c_str());
    return false;
}

std::string group_of(int index) {
    return "source " + std::to_string(index);
}

// With three resolution sets, "2@30" gives index 2, 30 frames per second and the text of the third
// set; "2" alone leaves max_fps at 0. Returns false when either number does not parse.
bool parse_mode(const char *text, const std::vector<std::string> &sets, Mode &mode) {
    // "RES_SET_INDEX@MAX_FPS" or just "RES_SET_INDEX"
    Ptr<char *> parts(g_strsplit(text, "@", 2));
    guint64 index = 0;
    if (!g_ascii_string_to_unsigned(parts.get()[0], 10, 0, G_MAXUINT32, &index, nullptr))
        return false;
    mode.res_set_index = guint32(index);
    if (parts.get()[1]) {
        char *end = nullptr;
        mode.max_fps = g_ascii_strtod(parts.get()[1], &end);
        // Refuses both an empty number ("2@") and trailing text ("2@30x").
        if (end == parts.get()[1] || *end)
            return false;
    }
    // An index without a set is accepted, so that a description can hold such a mode; its name
    // then starts with the "@".
    if (index < sets.size())
        mode.resolution = sets[index];
    return true;
}

// Appends the described sources to device.sources and stops at the first error, which it prints. A
// description without a "source 0" group loads as a device with no sources.
bool load_description(const char *path) {
    Ptr<GKeyFile> file(g_key_file_new());
    wsa::g::Error error;
    if (!g_key_file_load_from_file(file.get(), path, G_KEY_FILE_NONE, error.out()))
        return fail(std::string("cannot read ") + path + ": " + error.message());

    // Sources are numbered from 0 without gaps.
    for (int n = 0; g_key_file_has_group(file.get(), group_of(n).c_str()); ++n) {
        const std::string group = group_of(n);
        Source source;
        std::vector<std::string> sets;
        gsize count = 0;
        Ptr<char *> set_list(g_key_file_get_string_list(file.get(), group.c_str(), "ResolutionSets",
                                                        &count, nullptr));
        for (gsize i = 0; i < count; ++i)
            sets.emplace_back(set_list.get()[i]);
        // Cleared so that the second loop cannot run on the count of the resolution sets if the
        // CaptureModes key is missing.
        count = 0;
        Ptr<char *> mode_list(
            g_key_file_get_string_list(file.get(), group.c_str(), "CaptureModes", &count, nullptr));
        for (gsize i = 0; i < count; ++i) {
            Mode mode;
            if (!parse_mode(mode_list.get()[i], sets, mode))
                return fail("[" + group + "] CaptureModes: bad mode \"" + mode_list.get()[i] +
                            "\"");
            source.modes.push_back(mode);
        }
        // The key is looked up first to tell a missing one, which keeps the default, from a
        // malformed one, which is an error.
        if (g_key_file_has_key(file.get(), group.c_str(), "CurrentMode", nullptr)) {
            source.current_mode =
                g_key_file_get_integer(file.get(), group.c_str(), "CurrentMode", error.out());
            if (error)
                return fail("[" + group + "] CurrentMode: " + error.message());
        }
        if (g_key_file_has_key(file.get(), group.c_str(), "CurrentRotation", nullptr)) {
            source.rotation =
                g_key_file_get_integer(file.get(), group.c_str(), "CurrentRotation", error.out());
            if (error)
                return fail("[" + group + "] CurrentRotation: " + error.message());
        }
        device.sources.push_back(std::move(source));
    }
    return true;
}

// The host daemon's media configuration for the described sources: one video source
// group per token and one video analytics group per source index.
bool write_media_conf(const char *description, const char *out) {
    // The description is read a second time because Token and Rotation are not kept in
    // device.sources. The result of loading is not checked here: main() calls this after
    // load_description() has read the same file.
    Ptr<GKeyFile> in(g_key_file_new());
    g_key_file_load_from_file(in.get(), description, G_KEY_FILE_NONE, nullptr);
    Ptr<GKeyFile> conf(g_key_file_new());
    for (int n = 0; n < int(device.sources.size()); ++n) {
        const std::string group = group_of(n);
        Ptr<char> token(g_key_file_get_value(in.get(), group.c_str(), "Token", nullptr));
        Ptr<char> rotation(g_key_file_get_value(in.get(), group.c_str(), "Rotation", nullptr));
        const std::string analytics = "WS.ONVIF.Media.VideoAnalytics " + std::to_string(n);
        g_key_file_set_value(conf.get(), analytics.c_str(), "Name",
                             ("VideoAnalyticsConfig_" + std::to_string(n)).c_str());
        g_key_file_set_value(conf.get(), analytics.c_str(), "UseCount", "1");
        if (!token)
            continue; // an analytics configuration that belongs to no video source
        g_key_file_set_value(conf.get(), analytics.c_str(), "Token", token.get());
        // The group is named by the token, so sources with the same token share one group, and a
        // later Rotation replaces an earlier one.
        const std::string source = std::string("WS.ONVIF.Media.VideoSource ") + token.get();
        g_key_file_set_value(conf.get(), source.c_str(), "Name",
                             (std::string("VideoSourceConfig_") + token.get()).c_str());
        g_key_file_set_value(conf.get(), source.c_str(), "UseCount", "1");
        if (rotation)
            g_key_file_set_value(conf.get(), source.c_str(), "Rotation", rotation.get());
    }
    wsa::g::Error error;
    if (!g_key_file_save_to_file(conf.get(), out, error.out()))
        return fail(std::string("cannot write ") + out + ": " + error.message());
    return true;
}

// Both options split at the first "=", so the value may contain more of them. When a method is
// given twice, the last entry wins.
bool parse_faults(char **fails, char **replies) {
    for (char **f = fails; f && *f; ++f) {
        Ptr<char *> parts(g_strsplit(*f, "=", 2));
        // A bare METHOD gets the generic error; "GetCaptureModes=org.example.Error.Busy" would
        // name its own. The name is checked now because a D-Bus error message cannot be built with
        // an invalid one.
        const char *name = parts.get()[1] ? parts.get()[1] : "org.freedesktop.DBus.Error.Failed";
        if (!g_dbus_is_error_name(name))
            return fail(std::string("--fail ") + *f + ": not an error name");
        device.failures[parts.get()[0]] = name;
    }
    for (char **r = replies; r && *r; ++r) {
        Ptr<char *> parts(g_strsplit(*r, "=", 2));
        wsa::g::Error error;
        // Without "=" there is no body and the option is refused. The type is taken from the text
        // itself, and a message body has to be a tuple: "(5,)" passes, a plain "5" does not.
        Ptr<GVariant> body(
            parts.get()[1] ? g_variant_parse(nullptr, parts.get()[1], nullptr, nullptr, error.out())
                           : nullptr);
        if (!body || !g_variant_is_of_type(body.get(), G_VARIANT_TYPE_TUPLE))
            return fail(std::string("--reply ") + *r + ": the reply must be a GVariant tuple");
        device.replies[parts.get()[0]] = std::move(body);
    }
    return true;
}

// ---- Services ------------------------------------------------------------------------
// Every handler runs in the main context of the main thread.

Ptr<GVariant> capture_modes(const Source &source) {
    GVariantBuilder modes;
    g_variant_builder_init(&modes, G_VARIANT_TYPE("aa{sv}"));
    for (guint32 i = 0; i < source.modes.size(); ++i) {
        const Mode &mode = source.modes[i];
        GVariantBuilder entry;
        g_variant_builder_init(&entry, G_VARIANT_TYPE_VARDICT);
        // A mode's id is its position in the CaptureModes list, the same number that CurrentMode
        // refers to.
        g_variant_builder_add(&entry, "{sv}", "id", g_variant_new_uint32(i));
        g_variant_builder_add(&entry, "{sv}", "current",
                              g_variant_new_boolean(int(i) == source.current_mode));
        g_variant_builder_add(&entry, "{sv}", "res_set_index",
                              g_variant_new_uint32(mode.res_set_index));
        g_variant_builder_add(&entry, "{sv}", "max_fps", g_variant_new_double(mode.max_fps));
        Ptr<char> name(g_strdup_printf("%s@%g", mode.resolution.c_str(), mode.max_fps));
        g_variant_builder_add(&entry, "{sv}", "name", g_variant_new_string(name.get()));
        g_variant_builder_add_value(&modes, g_variant_builder_end(&entry));
    }
    // g_variant_new() empties the builder and returns a floating value; sinking it makes the
    // reference one that Ptr can own and release.
    return Ptr<GVariant>(g_variant_ref_sink(g_variant_new("(aa{sv})", &modes)));
}

// Serves the root object and the channel objects alike and tells them apart by the method. The
// root is registered with null data, so the data may be read as a source index just for
// GetCaptureModes.
void on_capture_mode_call(GDBusConnection *, const char *, const char *, const char *,
                          const char *method, GVariant *, GDBusMethodInvocation *invocation,
                          gpointer data) {
    if (g_strcmp0(method, "GetChannelObjects") == 0) {
        GVariantBuilder paths;
        g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
        for (size_t n = 0; n < device.sources.size(); ++n) {
            Ptr<char> child(g_strdup_printf("%s/%zu", kCaptureModeRoot, n));
            g_variant_builder_add(&paths, "o", child.get());
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ao)", &paths));
        return;
    }
    // The one other method declared for these interfaces is GetCaptureModes. The invocation holds
    // its own reference to the value, so the temporary Ptr may release its own.
    g_dbus_method_invocation_return_value(
        invocation, capture_modes(device.sources[GPOINTER_TO_INT(data)]).get());
}

// The data is the index from 0, although the object's path counts from 1.
GVariant *on_rotation_get(GDBusConnection *, const char *, const char *, const char *, const char *,
                          GError **, gpointer data) {
    return g_variant_new_int32(device.sources[GPOINTER_TO_SIZE(data)].rotation);
}

// Stores the new rotation and announces it, also when the value is the same as before. GDBus has
// already checked that the value is an int32.
gboolean on_rotation_set(GDBusConnection *bus, const char *, const char *path, const char *iface,
                         const char *property, GVariant *value, GError **, gpointer data) {
    device.sources[GPOINTER_TO_SIZE(data)].rotation = g_variant_get_int32(value);
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&changed, "{sv}", property, value);
    const char *const invalidated[] = {nullptr};
    // GDBus does not emit PropertiesChanged for properties served through a vtable, so it is sent
    // here. The new value travels in the signal and the list of invalidated properties stays
    // empty.
    g_dbus_connection_emit_signal(
        bus, nullptr, path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}^as)", iface, &changed, invalidated), nullptr);
    return TRUE;
}

// TakeCalls is the one method of the control interface, so the method name needs no check.
void on_control_call(GDBusConnection *, const char *, const char *, const char *, const char *,
                     GVariant *, GDBusMethodInvocation *invocation, gpointer) {
    GVariantBuilder calls;
    g_variant_builder_init(&calls, G_VARIANT_TYPE("as"));
    {
        // Copying and clearing under one lock means that a call recorded by the worker thread
        // meanwhile is neither lost nor returned twice; it lands in the next TakeCalls. The lock
        // is released before the answer is sent.
        std::lock_guard<std::mutex> lock(device.calls_lock);
        for (const auto &c : device.calls)
            g_variant_builder_add(&calls, "s", c.c_str());
        device.calls.clear();
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &calls));
}

// A faulty answer, sent from the main context: the filter may not send.
gboolean answer_faulty(gpointer data) {
    // Takes over the reference that filter() passed along, and releases it on return.
    Ptr<GDBusMessage> call(static_cast<GDBusMessage *>(data));
    const std::string method = g_dbus_message_get_member(call.get());
    Ptr<GDBusMessage> reply;
    auto failure = device.failures.find(method);
    // A method given to both --fail and --reply is answered with the error.
    if (failure != device.failures.end()) {
        reply.reset(g_dbus_message_new_method_error_literal(call.get(), failure->second.c_str(),
                                                            "Simulated failure"));
    } else {
        reply.reset(g_dbus_message_new_method_reply(call.get()));
        // filter() hands over a call when one of the two maps has its method, so here the entry
        // exists and the lookup inserts nothing. The message takes its own reference to the body,
        // so the same canned reply serves every later call.
        g_dbus_message_set_body(reply.get(), device.replies[method].get());
    }
    // The reply passes through filter() too, which lets it go because it is not incoming.
    g_dbus_connection_send_message(device.bus, reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
    return G_SOURCE_REMOVE;
}

// Runs in GDBus's worker thread: records every call on the services and takes over the
// ones that are to be answered wrongly.
GDBusMessage *filter(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer) {
    // Outgoing messages, replies and signals pass untouched.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    const char *iface = g_dbus_message_get_interface(message);
    // Calls on the control object are left out so that TakeCalls does not show up in its own
    // record and cannot be made to fail. The interface may be absent from a call; g_strcmp0()
    // accepts null, and such a call is recorded.
    if (g_strcmp0(iface, kControlName) == 0 || g_strcmp0(iface, "org.freedesktop.DBus.Peer") == 0)
        return message;
    const std::string method = wsa::g::str_or_empty(g_dbus_message_get_member(message));
    {
        std::lock_guard<std::mutex> lock(device.calls_lock);
        // An entry reads like "GetCaptureModes /com/vorn/CaptureMode1/0". Property access appears
        // under its D-Bus method, such as "Get" or "Set", with the path of the rotation channel.
        device.calls.push_back(method + " " +
                               wsa::g::str_or_empty(g_dbus_message_get_path(message)));
        // Tests take the record after each step; a camera left running keeps only the
        // latest calls.
        if (device.calls.size() > kMaxRecordedCalls)
            device.calls.erase(device.calls.begin(),
                               device.calls.begin() + device.calls.size() / 2);
    }
    // The match is by member name alone, whatever the object or interface, so a fault for "Get"
    // hits the property reads of every rotation channel.
    if (device.failures.count(method) || device.replies.count(method)) {
        g_idle_add(answer_faulty, message); // takes our reference along
        // Returning null makes GDBus drop the message, so the registered handler does not answer
        // it a second time.
        return nullptr;
    }
    return message;
}

// Registers the root, two objects for each source and the control object, and stops at the first
// failure. The vtables are static because GDBus uses them for as long as the objects are
// registered.
bool register_objects(GDBusConnection *bus, GDBusNodeInfo *node) {
    static const GDBusInterfaceVTable capture_mode = {on_capture_mode_call, nullptr, nullptr, {}};
    static const GDBusInterfaceVTable rotation = {nullptr, on_rotation_get, on_rotation_set, {}};
    static const GDBusInterfaceVTable control = {on_control_call, nullptr, nullptr, {}};
    // Registration returns an id above 0, or 0 on failure; fail() then prints the reason and
    // supplies the false.
    auto add = [&](const char *path, const char *iface, const GDBusInterfaceVTable *vtable,
                   gpointer data) {
        wsa::g::Error error;
        return g_dbus_connection_register_object(bus, path,
                                                 g_dbus_node_info_lookup_interface(node, iface),
                                                 vtable, data, nullptr, error.out()) != 0 ||
               fail(std::string("cannot register ") + path + ": " + error.message());
    };
    if (!add(kCaptureModeRoot, "com.vorn.CaptureMode1", &capture_mode, nullptr))
        return false;
    // Source 0 gets /com/vorn/CaptureMode1/0 and /com/vorn/Rotation1/Channel/1. Both carry the
    // index from 0 as their data, packed by the macro that their handler unpacks it with.
    for (size_t n = 0; n < device.sources.size(); ++n) {
        Ptr<char> modes_path(g_strdup_printf("%s/%zu", kCaptureModeRoot, n));
        // The rotation service counts its channels from 1.
        Ptr<char> rotation_path(g_strdup_printf("%s/%zu", kRotationChannels, n + 1));
        if (!add(modes_path.get(), "com.vorn.CaptureMode1.Channel", &capture_mode,
                 GINT_TO_POINTER(int(n))) ||
            !add(rotation_path.get(), kRotationInterface, &rotation, GSIZE_TO_POINTER(n)))
            return false;
    }
    return add(kControlPath, kControlName, &control, nullptr);
}

// Asks for the name and waits for the answer, so that names are owned in order.
bool own(GDBusConnection *bus, const char *name) {
    wsa::g::Error error;
    Ptr<GVariant> reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
    // Stays 0 when the call itself failed, which the check below treats like a refused name; the
    // error tells the two apart in the message.
    guint32 result = 0;
    if (reply)
        g_variant_get(reply.get(), "(u)", &result);
    if (result != 1) // primary owner
        return fail(std::string("cannot own ") + name + ": " +
                    (error ? error.message() : "the name is taken"));
    return true;
}

// The source removes itself, so each of the two signals is handled here once.
gboolean on_signal(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    return G_SOURCE_REMOVE;
}

} // namespace

// Exits with 2 for bad options or files, 1 when the bus, an object or a name cannot be had, and 0
// after a signal ended the loop.
int main(int argc, char **argv) {
    char *description = nullptr;
    char *media_conf = nullptr;
    char **without = nullptr;
    char **fails = nullptr;
    char **replies = nullptr;
    GOptionEntry entries[] = {
        {"description", 0, 0, G_OPTION_ARG_FILENAME, &description, "The device description",
         "FILE"},
        {"media-conf", 0, 0, G_OPTION_ARG_FILENAME, &media_conf,
         "Write the host daemon's media configuration for the device to FILE", "FILE"},
        {"without", 0, 0, G_OPTION_ARG_STRING_ARRAY, &without,
         "Do not own this service name (com.vorn.CaptureMode1 or com.vorn.Rotation1)", "NAME"},
        {"fail", 0, 0, G_OPTION_ARG_STRING_ARRAY, &fails,
         "Answer METHOD with an error (org.freedesktop.DBus.Error.Failed unless named)",
         "METHOD[=ERROR_NAME]"},
        {"reply", 0, 0, G_OPTION_ARG_STRING_ARRAY, &replies,
         "Answer METHOD with this reply body, in GVariant text form", "METHOD=GVARIANT"},
        {}};
    Ptr<GOptionContext> options(g_option_context_new("- the simulated device's services"));
    g_option_context_add_main_entries(options.get(), entries, nullptr);
    wsa::g::Error error;
    if (!g_option_context_parse(options.get(), &argc, &argv, error.out()) || !description) {
        std::fprintf(stderr, "wsa-sim-device: %s\n",
                     error ? error.message() : "--description FILE is required");
        return 2;
    }
    // The order matters: the media configuration is written for the sources that
    // load_description() has stored, and not before the fault options have proved valid.
    if (!load_description(description) || !parse_faults(fails, replies) ||
        (media_conf && !write_media_conf(description, media_conf)))
        return 2;
    // Leaving out a name does not leave out its objects: they are registered all the same, and
    // clients just do not find the service under its well-known name.
    auto skipped = [&](const char *name) {
        for (char **w = without; w && *w; ++w)
            if (g_strcmp0(*w, name) == 0)
                return true;
        return false;
    };

    Ptr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
    if (!bus) {
        std::fprintf(stderr, "wsa-sim-device: no system bus: %s\n", error.message());
        return 1;
    }
    // A borrowed pointer for answer_faulty(), set before the filter can queue the first faulty
    // answer.
    device.bus = bus.get();
    Ptr<GDBusNodeInfo> node(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
    // Installed before the names are requested, so that the first call a client makes to an owned
    // name is already recorded and can be faulted.
    g_dbus_connection_add_filter(bus.get(), filter, nullptr, nullptr);
    if (!register_objects(bus.get(), node.get()))
        return 1;
    // The control name comes last: once it is owned, the services are there too.
    if ((!skipped(kCaptureModeName) && !own(bus.get(), kCaptureModeName)) ||
        (!skipped(kRotationName) && !own(bus.get(), kRotationName)) ||
        !own(bus.get(), kControlName))
        return 1;

    // Uses the default main context, where GDBus dispatches the handlers and g_idle_add() queues
    // the faulty answers. Calls that arrive while the names are still being requested wait until
    // this loop runs.
    Ptr<GMainLoop> loop(g_main_loop_new(nullptr, FALSE));
    g_unix_signal_add(SIGINT, on_signal, loop.get());
    g_unix_signal_add(SIGTERM, on_signal, loop.get());
    g_main_loop_run(loop.get());

    // The option parser allocated these and leaves them to the caller; g_free() and g_strfreev()
    // accept null for options that were not given.
    g_free(description);
    g_free(media_conf);
    g_strfreev(without);
    g_strfreev(fails);
    g_strfreev(replies);
    return 0;
}
