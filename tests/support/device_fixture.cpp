// SPDX-License-Identifier: GPL-2.0-or-later
#include "device_fixture.h"

#include "common/glib_ptr.h"
#include "sim_resolution.h"

#include <fstream>
#include <glib/gstdio.h>

namespace wsa::test {

// Runs the simulated device on the private bus from files in a temporary folder. SetUp makes the
// folder and exports both file paths before the bus starts; a test then writes the description,
// and start_device launches the device on it. A test's own media configuration has to be written
// before start_device, which looks at the flag that media_conf sets. Calls to the running device
// go through the fixture's client connection.
TempDir::TempDir() {
    g::Error error;
    g::Ptr<char> dir(g_dir_make_tmp("wsa-video-XXXXXX", error.out()));
    EXPECT_TRUE(dir) << error.message();
    if (dir)
        path_ = dir.get();
}

TempDir::~TempDir() {
    // An empty path means the folder was never made. Otherwise the entries go first, because
    // g_rmdir removes only an empty folder.
    if (path_.empty())
        return;
    if (GDir *dir = g_dir_open(path_.c_str(), 0, nullptr)) {
        while (const char *name = g_dir_read_name(dir))
            g_remove(file(name).c_str());
        g_dir_close(dir);
    }
    g_rmdir(path_.c_str());
}

std::string TempDir::write(const std::string &name, const std::string &text) const {
    const std::string path = file(name);
    // The temporary stream is flushed and closed at the end of this statement, so a reader given
    // the path finds the whole text.
    std::ofstream(path) << text;
    return path;
}

void DeviceTest::SetUp() {
    dir_ = std::make_unique<TempDir>();
    g_setenv("WSA_SIM_DEVICE", dir_->file("device.ini").c_str(), TRUE);
    g_setenv("WSA_SIM_MEDIA_CONF", dir_->file("media.conf").c_str(), TRUE);
    BusTest::SetUp();
    g_free(sim_resolution_take_calls()); // earlier tests in this process do not count
}

void DeviceTest::TearDown() {
    BusTest::TearDown(); // stops the device first
    // The folder goes only after the device, which is started on files inside it.
    dir_.reset();
}

void DeviceTest::describe(const std::string &description) {
    dir_->write("device.ini", description);
}

bool DeviceTest::describe_example_camera() {
    gchar *text = nullptr;
    const bool read =
        g_file_get_contents(WSA_SIM_DEVICES "/two-source-camera.ini", &text, nullptr, nullptr);
    // Takes charge of the buffer whether or not the read worked; after a failure it is null and
    // nothing is described.
    g::Ptr<char> owned(text);
    EXPECT_TRUE(read) << "cannot read " WSA_SIM_DEVICES "/two-source-camera.ini";
    if (read)
        describe(owned.get());
    return read;
}

void DeviceTest::media_conf(const std::string &text) {
    dir_->write("media.conf", text);
    own_media_conf_ = true;
}

void DeviceTest::start_device(std::vector<std::string> options) {
    std::vector<std::string> argv = {sim_program("wsa-sim-device"), "--description",
                                     dir_->file("device.ini")};
    // With --media-conf the device writes this file itself, which would replace the one a test
    // wrote through media_conf.
    if (!own_media_conf_)
        argv.insert(argv.end(), {"--media-conf", dir_->file("media.conf")});
    argv.insert(argv.end(), options.begin(), options.end());
    spawn(argv, "com.vorn.SimDevice1");
}

std::vector<std::string> DeviceTest::take_device_calls() {
    g::Error error;
    // A failed call fails the test and gives an empty list, the same value as when no calls were
    // received.
    g::Ptr<GVariant> reply(call(client(), "com.vorn.SimDevice1", "/com/vorn/SimDevice1",
                                "com.vorn.SimDevice1", "TakeCalls", nullptr, error.out()));
    EXPECT_TRUE(reply) << error.message();
    std::vector<std::string> calls;
    if (!reply)
        return calls;
    // The reply is a tuple whose first child is the array of strings.
    g::Ptr<GVariant> list(g_variant_get_child_value(reply.get(), 0));
    for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
        const char *c = nullptr;
        // "&s" lends a pointer into the list, so the text is copied into the vector while the list
        // is still held.
        g_variant_get_child(list.get(), i, "&s", &c);
        calls.emplace_back(c);
    }
    return calls;
}

std::string DeviceTest::take_resolution_calls() {
    g::Ptr<char> calls(sim_resolution_take_calls());
    return calls.get();
}

void DeviceTest::set_current_rotation(int channel_object, int rotation) {
    g::Ptr<char> path(g_strdup_printf("/com/vorn/Rotation1/Channel/%d", channel_object));
    g::Error error;
    // Properties.Set takes interface, property and a variant. Channel object 2 with rotation 90
    // sets CurrentRotation to int32 90 on /com/vorn/Rotation1/Channel/2.
    g::Ptr<GVariant> reply(call(client(), "com.vorn.Rotation1", path.get(),
                                "org.freedesktop.DBus.Properties", "Set",
                                g_variant_new("(ssv)", "com.vorn.Rotation1.Channel",
                                              "CurrentRotation", g_variant_new_int32(rotation)),
                                error.out()));
    EXPECT_TRUE(reply) << error.message();
}

} // namespace wsa::test
