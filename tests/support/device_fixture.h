/* SPDX-License-Identifier: GPL-2.0-or-later */
// The simulated device for the video geometry tests: a description of the test's own in a
// temporary folder, wsa-sim-device serving it on the private bus, and the resolution
// library and media configuration of this process reading the same device.
#pragma once

#include "bus_fixture.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wsa::test {

/// A temporary folder of the test's own, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    /// Writes `text` into the file `name` and returns its path.
    std::string write(const std::string &name, const std::string &text) const;

  private:
    std::string path_;
};

// Both stand-ins find their files through the environment, which is set before the bus
// fixture starts any thread.
class DeviceTest : public BusTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    /// Writes the device description, which the resolution library of this process reads.
    void describe(const std::string &description);
    /// Describes the example camera that the demo and the simulated camera show
    /// (sim/devices/two-source-camera.ini); false, with a failure, when it cannot be read.
    bool describe_example_camera();
    /// Starts wsa-sim-device on the description with `options` and waits until it serves.
    /// Unless the test wrote a media configuration of its own, the device writes one for
    /// its sources.
    void start_device(std::vector<std::string> options = {});
    /// Writes a media configuration of the test's own.
    void media_conf(const std::string &text);

    /// The calls the device's services received since the last look, "MEMBER PATH".
    std::vector<std::string> take_device_calls();
    /// The resolution library's calls since the last look, "init" or "query INDEX CHANNEL".
    std::string take_resolution_calls();
    /// Sets the rotation service's CurrentRotation on one channel object, as the device
    /// does when the camera turns.
    void set_current_rotation(int channel_object, int rotation);

  private:
    std::unique_ptr<TempDir> dir_;
    bool own_media_conf_ = false;
};

} // namespace wsa::test
