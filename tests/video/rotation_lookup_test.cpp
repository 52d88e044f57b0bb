// SPDX-License-Identifier: GPL-2.0-or-later
// A rotation asked ahead of the resolution: the rotation service's Get goes out at once,
// its answer is taken afterwards, and the lookup's messages follow whatever the caller
// logged in between, as when the two are asked one after the other.
#include "device_fixture.h"
#include "video/rotation_lookup.h"
#include "wsanalytics.h"

#include <string>
#include <utility>
#include <vector>

namespace wsa::test {
namespace {

constexpr const char *kOneSource = R"([source 0]
ResolutionSets=1920x1080
CaptureModes=0@30
CurrentMode=0
CurrentRotation=90
)";

constexpr const char *kAuto = "[WS.ONVIF.Media.VideoAnalytics 0]\nToken=0\n"
                              "[WS.ONVIF.Media.VideoSource 0]\nRotation=auto\n";

constexpr const char *kNoRotation = "Could not get rotation value from rotation-service";

class RotationAhead : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        describe(kOneSource);
        media_conf(kAuto);
    }
};

TEST_F(RotationAhead, IsAskedBeforeTheResolutionAndTakenAfterIt) {
    start_device();
    video::RotationLookup lookup(0);
    gint32 first = 0, second = 0;
    EXPECT_EQ(get_resolution(&first, &second, 0), 1);
    EXPECT_EQ(lookup.finish(), 90);
    EXPECT_EQ(std::make_pair(first, second), std::make_pair(1920, 1080));
    EXPECT_EQ(take_device_calls(),
              (std::vector<std::string>{"Get /com/vorn/Rotation1/Channel/1",
                                        "GetChannelObjects /com/vorn/CaptureMode1",
                                        "GetCaptureModes /com/vorn/CaptureMode1/0"}));
    EXPECT_EQ(logged(), Logs{});
}

TEST_F(RotationAhead, ItsMessagesComeAfterTheResolutions) {
    start_device({"--fail", "Get", "--fail", "GetChannelObjects"});
    video::RotationLookup lookup(0);
    gint32 first = 7, second = 7;
    EXPECT_EQ(get_resolution(&first, &second, 0), 0);
    EXPECT_EQ(lookup.finish(), 0);
    EXPECT_EQ(std::make_pair(first, second), std::make_pair(7, 7));
    EXPECT_EQ(logged(),
              (Logs{{kUser, "GetChannelObjects failed: org.freedesktop.DBus.Error.Failed"},
                    {kUser, "CurrentRotation failed: org.freedesktop.DBus.Error.Failed"},
                    {kWarning, kNoRotation}}));
}

// Whatever stops a lookup early, its answer goes with it: the next one gets its own.
TEST_F(RotationAhead, ALookupDroppedUnfinishedTakesItsAnswerAlong) {
    start_device();
    { video::RotationLookup dropped(0); }
    set_current_rotation(1, 270);
    EXPECT_EQ(get_rotation_value(0), 270);
    EXPECT_EQ(take_device_calls(), (std::vector<std::string>{"Get /com/vorn/Rotation1/Channel/1",
                                                             "Set /com/vorn/Rotation1/Channel/1",
                                                             "Get /com/vorn/Rotation1/Channel/1"}));
    EXPECT_EQ(logged(), Logs{});
}

} // namespace
} // namespace wsa::test
