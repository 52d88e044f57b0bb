// SPDX-License-Identifier: GPL-2.0-or-later
// The camera an app of another Unix user (nobody) floods: the example two-source camera on
// a private bus whose policy lets nobody register rule types and lets root call the
// flooder's objects, with the library started in this process as the host daemon starts
// it. Running the flooder as nobody needs root; why_not says why the camera is not ready.
#pragma once

#include "bus_fixture.h"
#include "common/glib_ptr.h"
#include "other_user.h"
#include "wsanalytics.h"

#include <glib/gstdio.h>
#include <memory>
#include <string>
#include <vector>

namespace wsa::bench {

struct FloodCamera {
    test::OtherUser nobody;
    test::PolicyConfig config;
    test::PrivateBus bus;
    std::unique_ptr<test::Process> device;
    std::string media_conf;
    std::string why_not; // "" when ready

    /// `on_message` takes every message logged from the library's start on.
    explicit FloodCamera(GLogFunc on_message) {
        why_not = nobody.unavailable(test::sim_program("wsa-sim-flooder"));
        if (!why_not.empty())
            return;
        const std::string description = std::string(WSA_SIM_DEVICES) + "/two-source-camera.ini";
        g::Ptr<char> dir(g_dir_make_tmp("wsa-flood-XXXXXX", nullptr));
        media_conf = std::string(dir.get()) + "/media.conf";
        g_setenv("WSA_SIM_DEVICE", description.c_str(), TRUE);
        g_setenv("WSA_SIM_MEDIA_CONF", media_conf.c_str(), TRUE);
        const std::string file = config.write(
            WSA_BUS_CONFIG, "  <policy user=\"nobody\">\n"
                            "    <allow send_destination=\"com.vorn.Onvif.Analytics1\"\n"
                            "           send_interface=\"com.vorn.Onvif.Analytics1\" "
                            "send_member=\"RegisterRule\"/>\n"
                            "  </policy>\n"
                            "  <policy user=\"root\">\n"
                            "    <allow send_interface=\"com.vorn.Flood1.Rules\"/>\n"
                            "  </policy>\n");
        if (!config.written() || !bus.start(file)) {
            why_not = "no private bus";
            return;
        }
        g::Ptr<GDBusConnection> shared(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
        g_dbus_connection_set_exit_on_close(shared.get(), FALSE);
        device = std::make_unique<test::Process>(
            std::vector<std::string>{test::sim_program("wsa-sim-device"), "--description",
                                     description, "--media-conf", media_conf});
        if (!test::spin_until([] { return get_number_of_video_sources() == 1; }, 10000)) {
            why_not = "the device does not answer";
            return;
        }
        g_log_set_default_handler(on_message, nullptr);
        analytics_init_dbus();
        if (!test::spin_until([] { return analytics_interface != nullptr; }, 10000))
            why_not = "the library does not start";
    }
    ~FloodCamera() {
        analytics_close_dbus();
        device.reset();
        bus.stop();
        g::Ptr<char> dir(g_path_get_dirname(media_conf.c_str()));
        g_remove(media_conf.c_str());
        g_rmdir(dir.get());
    }
    FloodCamera(const FloodCamera &) = delete;
    FloodCamera &operator=(const FloodCamera &) = delete;
};

} // namespace wsa::bench
