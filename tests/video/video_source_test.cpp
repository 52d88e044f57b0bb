// SPDX-License-Identifier: GPL-2.0-or-later
// The number of video sources and their resolution, from the simulated capture-mode
// service and resolution library.
#include "common/glib_ptr.h"
#include "device_fixture.h"
#include "wsanalytics.h"

#include <glib/gstdio.h>

namespace wsa::test {
namespace {

// Three sources whose current modes each use a different resolution set.
constexpr const char *kThreeSources = R"([device]
Name=Three-source test camera

[source 0]
ResolutionSets=2688x1512;1920x1080;1280x720
CaptureModes=0@30;1@60;2@60
CurrentMode=2

[source 1]
ResolutionSets=1920x1080;1280x720
CaptureModes=0@30;1@30
CurrentMode=0

[source 2]
ResolutionSets=3840x2160;2560x1440;1920x1080
CaptureModes=0@15;1@30;2@60
CurrentMode=1
)";

// For tests that need a body of their own; the count and mode-list tables have parameterized
// fixtures.
class VideoSources : public DeviceTest {};

struct CountCase {
    const char *name;
    const char *description;
    // An index, not a count: three objects give 2, one gives 0 and none gives -1.
    int highest;
};

void PrintTo(const CountCase &c, std::ostream *os) {
    *os << c.name;
}

class VideoSourceCount : public DeviceTest, public ::testing::WithParamInterface<CountCase> {};

// An empty list and a failed call both return -1. Only the log tells them apart, which is why the
// silence is checked along with the value.
TEST_P(VideoSourceCount, IsTheHighestChannelObjectIndex) {
    describe(GetParam().description);
    start_device();
    EXPECT_EQ(get_number_of_video_sources(), GetParam().highest);
    EXPECT_EQ(logged(), Logs{}); // an empty list is no failure to report
    // One listing is enough for the count; no channel object is asked for its modes.
    EXPECT_EQ(take_device_calls(),
              std::vector<std::string>{"GetChannelObjects /com/vorn/CaptureMode1"});
}

INSTANTIATE_TEST_SUITE_P(
    Lists, VideoSourceCount,
    ::testing::Values(CountCase{"ThreeObjects", kThreeSources, 2},
                      CountCase{"OneObject", "[source 0]\nResolutionSets=1920x1080\n", 0},
                      CountCase{"NoObject", "[device]\nName=Encoder without inputs\n", -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VideoSources, ResolutionOfTheCurrentModeFromTheChannelObject) {
    describe(kThreeSources);
    start_device();
    // Source 0 has CurrentMode=2, the third entry "2@60", so resolution set 2 is looked up for
    // channel 0 ("query 2 0") and gives 1280x720. Source 2 has CurrentMode=1, the entry "1@30", so
    // set 1 is looked up for channel 2 and gives 2560x1440.
    struct {
        int channel;
        gint32 first, second;
        const char *path, *query;
    } cases[] = {{0, 1280, 720, "/com/vorn/CaptureMode1/0", "init\nquery 2 0\n"},
                 {2, 2560, 1440, "/com/vorn/CaptureMode1/2", "init\nquery 1 2\n"}};
    for (const auto &c : cases) {
        // Names the channel in the message of any check that fails in this round.
        SCOPED_TRACE(c.channel);
        gint32 first = 0, second = 0;
        EXPECT_EQ(get_resolution(&first, &second, c.channel), 1);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
        // Taking the calls also empties the record, so each round is compared with its own two
        // calls only.
        EXPECT_EQ(take_device_calls(),
                  (std::vector<std::string>{"GetChannelObjects /com/vorn/CaptureMode1",
                                            std::string("GetCaptureModes ") + c.path}));
        EXPECT_EQ(take_resolution_calls(), c.query); // initialised before every query
    }
    EXPECT_EQ(logged(), Logs{});
}

TEST_F(VideoSources, FoundModeIsSuccessWhateverTheResolutionLibrarySays) {
    // The current mode names a resolution set the resolution library does not have.
    describe("[source 0]\nResolutionSets=1920x1080\nCaptureModes=0@30;4@30\nCurrentMode=1\n");
    start_device();
    // Values that no resolution has, and different from each other, so that a write to either
    // output would show.
    gint32 first = -7, second = -9;
    // CurrentMode=1 picks the entry "4@30", and set 4 does not exist. The 1 says that a current
    // mode was found, not that the outputs were filled: they keep what the caller put there.
    EXPECT_EQ(get_resolution(&first, &second, 0), 1);
    EXPECT_EQ(take_resolution_calls(), "init\nquery 4 0\n");
    EXPECT_EQ(first, -7);
    EXPECT_EQ(second, -9);
}

// Mode lists as a capture-mode service may send them.
struct ModesCase {
    const char *name;
    const char *reply; // GetCaptureModes's reply, in GVariant text form
    int result;
    // Empty when no usable mode was found; the library is then not even initialised.
    const char *resolution_calls;
    const char *message; // at level 256, or nullptr
};

void PrintTo(const ModesCase &c, std::ostream *os) {
    *os << c.name;
}

class CaptureModes : public DeviceTest, public ::testing::WithParamInterface<ModesCase> {};

TEST_P(CaptureModes, FirstCurrentModeDecides) {
    // Only the resolution sets matter here, as the mode list comes from the canned reply. Set 2 is
    // 1280x720, the one that every successful case selects.
    describe("[source 0]\nResolutionSets=2688x1512;1920x1080;1280x720\n");
    // The option carries the method name and its reply in one argument, joined by "=".
    start_device({"--reply", std::string("GetCaptureModes=") + GetParam().reply});
    gint32 first = -7, second = -9;
    EXPECT_EQ(get_resolution(&first, &second, 0), GetParam().result);
    EXPECT_EQ(take_resolution_calls(), GetParam().resolution_calls);
    if (GetParam().result == 0) { // untouched
        EXPECT_EQ(first, -7);
        EXPECT_EQ(second, -9);
    } else {
        EXPECT_EQ(first, 1280);
        EXPECT_EQ(second, 720);
    }
    EXPECT_EQ(logged(), (GetParam().message ? Logs{{kUser, GetParam().message}} : Logs{}));
}

// A list with no current mode is a valid answer and stays silent, while a current mode that cannot
// be used is reported. The index must be a uint32: a bare <2> is read as an int32 and refused,
// although the number is the same. Only the first reply value has to have the type aa{sv}; values
// after it are ignored.
INSTANTIATE_TEST_SUITE_P(
    Replies, CaptureModes,
    ::testing::Values(
        // Not current: FALSE, missing, not a boolean. The later current mode, which has no
        // index, is never looked at.
        ModesCase{"PassesOverModesNotCurrent",
                  "([{'current': <false>, 'res_set_index': <uint32 0>},"
                  " {'res_set_index': <uint32 1>},"
                  " {'current': <'true'>, 'res_set_index': <uint32 1>},"
                  " {'id': <uint32 3>, 'current': <true>, 'res_set_index': <uint32 2>},"
                  " {'current': <true>}],)",
                  1, "init\nquery 2 0\n", nullptr},
        ModesCase{"IgnoresFurtherReplyValues",
                  "([{'current': <true>, 'res_set_index': <uint32 2>}], 'sensor 0', 5)", 1,
                  "init\nquery 2 0\n", nullptr},
        ModesCase{"NoCurrentModeIsSilent", "([{'current': <false>, 'res_set_index': <uint32 0>}],)",
                  0, "", nullptr},
        ModesCase{"EmptyListIsSilent", "(@aa{sv} [],)", 0, "", nullptr},
        ModesCase{"CurrentModeWithoutIndex", "([{'current': <true>, 'max_fps': <30.0>}],)", 0, "",
                  "GetCaptureModes failed: the current capture mode has no uint32 res_set_index"},
        ModesCase{"CurrentModeWithSignedIndex", "([{'current': <true>, 'res_set_index': <2>}],)", 0,
                  "",
                  "GetCaptureModes failed: the current capture mode has no uint32 res_set_index"},
        ModesCase{"NotAModeList", "({'current': <true>, 'res_set_index': <uint32 2>},)", 0, "",
                  "GetCaptureModes failed: unexpected reply type (a{sv}), expected (aa{sv})"},
        ModesCase{"EmptyReply", "()", 0, "",
                  "GetCaptureModes failed: unexpected reply type (), expected (aa{sv})"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VideoSources, ChannelObjectsFailingStopBothQueries) {
    describe(kThreeSources);
    start_device({"--fail", "GetChannelObjects=com.vorn.CaptureMode1.Error.NotReady"});
    gint32 first = -7, second = -9;
    EXPECT_EQ(get_number_of_video_sources(), -1);
    // The resolution query lists the channel objects first too, so the same failure ends it before
    // any mode is asked for.
    EXPECT_EQ(get_resolution(&first, &second, 1), 0);
    EXPECT_EQ(first, -7);
    EXPECT_EQ(second, -9);
    const std::string failed = "GetChannelObjects failed: com.vorn.CaptureMode1.Error.NotReady";
    // The failure is not remembered: each query makes its own call and logs its own line.
    EXPECT_EQ(logged(), (Logs{{kUser, failed}, {kUser, failed}}));
    // No GetCaptureModes after the failure.
    EXPECT_EQ(take_device_calls(),
              (std::vector<std::string>{"GetChannelObjects /com/vorn/CaptureMode1",
                                        "GetChannelObjects /com/vorn/CaptureMode1"}));
    EXPECT_EQ(take_resolution_calls(), "");
}

TEST_F(VideoSources, MissingServiceIsNamedByItsError) {
    describe(kThreeSources);
    start_device({"--without", "com.vorn.CaptureMode1"});
    gint32 first = -7, second = -9;
    EXPECT_EQ(get_number_of_video_sources(), -1);
    EXPECT_EQ(get_resolution(&first, &second, 0), 0);
    const std::string failed =
        "GetChannelObjects failed: org.freedesktop.DBus.Error.ServiceUnknown";
    EXPECT_EQ(logged(), (Logs{{kUser, failed}, {kUser, failed}}));
    // With the service absent there is nobody to receive the calls, so none is recorded although
    // two queries were made.
    EXPECT_EQ(take_device_calls(), std::vector<std::string>{});
}

TEST_F(VideoSources, CaptureModesFailing) {
    describe(kThreeSources);
    start_device({"--fail", "GetCaptureModes"});
    gint32 first = -7, second = -9;
    // The listing succeeds here and the second call fails, so this covers the later of the two
    // exits.
    EXPECT_EQ(get_resolution(&first, &second, 2), 0);
    EXPECT_EQ(first, -7);
    EXPECT_EQ(logged(),
              (Logs{{kUser, "GetCaptureModes failed: org.freedesktop.DBus.Error.Failed"}}));
    // Without a mode there is no set index to look up, so the library is left alone.
    EXPECT_EQ(take_resolution_calls(), "");
}

TEST_F(VideoSources, ChannelObjectsOfAnotherType) {
    describe(kThreeSources);
    // The same kind of path, but sent as plain strings: the type is (as) where object paths (ao)
    // are expected.
    start_device({"--reply", "GetChannelObjects=(['/com/vorn/CaptureMode1/0'],)"});
    EXPECT_EQ(get_number_of_video_sources(), -1);
    EXPECT_EQ(
        logged(),
        (Logs{{kUser, "GetChannelObjects failed: unexpected reply type (as), expected (ao)"}}));
    // The resolution query does not read that list.
    LogCapture::clear();
    // The path is made from the channel number, so a listing that merely succeeds is enough.
    // Source 0 still resolves through its mode 2 to 1280x720.
    gint32 first = 0, second = 0;
    EXPECT_EQ(get_resolution(&first, &second, 0), 1);
    EXPECT_EQ(first, 1280);
    EXPECT_EQ(logged(), Logs{});
}

TEST_F(VideoSources, NegativeChannelMakesNoCall) {
    describe(kThreeSources);
    start_device();
    gint32 first = -7, second = -9;
    EXPECT_EQ(get_resolution(&first, &second, -1), 0);
    EXPECT_EQ(first, -7);
    EXPECT_EQ(second, -9);
    EXPECT_EQ(logged(), (Logs{{kUser, "Invalid video source channel: -1"}}));
    // The channel is checked before anything is sent, so even the listing is missing.
    EXPECT_EQ(take_device_calls(), std::vector<std::string>{});
    EXPECT_EQ(take_resolution_calls(), "");
}

TEST_F(VideoSources, ChannelTheDeviceDoesNotHave) {
    describe(kThreeSources);
    start_device();
    gint32 first = -7, second = -9;
    // The sources are 0 to 2. Channel 3 is not compared with the listing but asked for, and the
    // device's error is what ends the query.
    EXPECT_EQ(get_resolution(&first, &second, 3), 0);
    // An ASSERT, because the next check reads element 0 and must not run on an empty log.
    ASSERT_EQ(logged().size(), 1u) << LogCapture::dump();
    EXPECT_EQ(logged()[0],
              (std::pair<unsigned, std::string>{
                  kUser, "GetCaptureModes failed: org.freedesktop.DBus.Error.UnknownMethod"}));
    // The listing comes first in the record, so the last entry is the one that shows the path.
    EXPECT_EQ(take_device_calls().back(), "GetCaptureModes /com/vorn/CaptureMode1/3");
}

// The example camera that the demo shows, with the media configuration the device writes.
TEST_F(VideoSources, ExampleTwoSourceCamera) {
    ASSERT_TRUE(describe_example_camera());
    start_device();
    // Two sources, so the highest index is 1.
    EXPECT_EQ(get_number_of_video_sources(), 1);
    gint32 first = 0, second = 0;
    EXPECT_EQ(get_resolution(&first, &second, 0), 1);
    EXPECT_EQ(std::make_pair(first, second), std::make_pair(2688, 1520));
    // The outputs still hold the first source's size, so the new pair proves that this call wrote
    // both.
    EXPECT_EQ(get_resolution(&first, &second, 1), 1);
    EXPECT_EQ(std::make_pair(first, second), std::make_pair(1920, 1080));
    EXPECT_EQ(get_rotation_value(0), 180); // fixed in the media configuration
    EXPECT_EQ(get_rotation_value(1), 90);  // "auto": from the rotation service
    EXPECT_EQ(logged(), Logs{});
}

// A local failure carries no D-Bus error name; its message is shown instead.
TEST_F(VideoSources, LocalFailureShowsTheErrorMessage) {
    describe(kThreeSources);
    start_device();
    // Closed after the device has started, so the services are running and only this side's
    // connection is at fault.
    g_dbus_connection_close_sync(shared(), nullptr, nullptr);
    gint32 first = -7, second = -9;
    EXPECT_EQ(get_number_of_video_sources(), -1);
    EXPECT_EQ(get_resolution(&first, &second, 0), 0);
    const std::string failed = "GetChannelObjects failed: The connection is closed";
    EXPECT_EQ(logged(), (Logs{{kUser, failed}, {kUser, failed}}));
}

// No bus at all: every query reports the connection failure and gives its "unknown".
TEST(VideoGeometryWithoutBus, ReportsTheConnectionFailure) {
    // This test has no DeviceTest fixture, so it sets up the log capture and the environment by
    // itself.
    LogCapture::install();
    TempDir dir;
    // The address names a socket in the new folder that nothing creates, so connecting must fail.
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.file("no-bus")).c_str(), TRUE);
    // The rotation has to be "auto": a fixed value would be returned without any need for the bus.
    g_setenv("WSA_SIM_MEDIA_CONF",
             dir.write("media.conf", "[WS.ONVIF.Media.VideoAnalytics 0]\nToken=0\n"
                                     "[WS.ONVIF.Media.VideoSource 0]\nRotation=auto\n")
                 .c_str(),
             TRUE);
    // The expected text is taken from GLib at run time, so the test does not depend on its wording
    // or on the folder's name.
    g::Error error; // what GLib says about the missing socket
    g::Ptr<GDBusConnection> none(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
    ASSERT_FALSE(none);
    // The newline is part of this message, unlike the other expected lines here.
    const std::string failed = std::string("Failed to connect to DBus: ") + error.message() + "\n";

    gint32 first = -7, second = -9;
    EXPECT_EQ(get_number_of_video_sources(), -1);
    EXPECT_EQ(get_resolution(&first, &second, 0), 0);
    EXPECT_EQ(first, -7);
    // The configuration is complete, so this is the 0 of a failed service and not the -1 of a
    // missing entry.
    EXPECT_EQ(get_rotation_value(0), 0);
    // One connection failure for each of the three queries; the rotation query adds its general
    // warning after its own.
    EXPECT_EQ(logged(), (Logs{{kUser, failed},
                              {kUser, failed},
                              {kUser, failed},
                              {kWarning, "Could not get rotation value from rotation-service"}}));
    // A GLib critical here would point to a missing connection being used as if it were there.
    EXPECT_TRUE(LogCapture::take_criticals().empty()) << LogCapture::dump();
}

} // namespace
} // namespace wsa::test
