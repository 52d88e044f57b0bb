// SPDX-License-Identifier: GPL-2.0-or-later
// A video source's rotation: fixed in the host daemon's media configuration, or "auto"
// and then asked of the simulated rotation service.
#include "common/glib_ptr.h"
#include "device_fixture.h"
#include "wsanalytics.h"

#include <string>

namespace wsa::test {
namespace {

// Checks what get_rotation_value returns and logs for a source index. Each test writes a media
// configuration in which an analytics group's Token names a video source group, and that group's
// Rotation is a number or "auto". For "auto" the simulated device is described and started first,
// and the lookup asks the channel object numbered one above the token. The outcome is the
// rotation, -1 when the configuration lacks an entry, or 0 when the service gives no usable value.
constexpr const char *kNoRotation = "Could not get rotation value from rotation-service";

// Two sources; the rotation service's channel objects 1 and 2 report 90 and 180.
constexpr const char *kTwoSources = R"([source 0]
ResolutionSets=1920x1080
CurrentRotation=90

[source 1]
ResolutionSets=1920x1080
CurrentRotation=180
)";

// Video analytics configurations 0 and 1 for the video sources with `token0` and
// `token1`, both with the rotation text `rotation`.
std::string media(const std::string &rotation, const std::string &token0 = "0",
                  const std::string &token1 = "1") {
    return "[WS.ONVIF.Media.VideoAnalytics 0]\nName=VideoAnalyticsConfig_0\nToken=" + token0 +
           "\n\n[WS.ONVIF.Media.VideoAnalytics 1]\nName=VideoAnalyticsConfig_1\nToken=" + token1 +
           "\n\n[WS.ONVIF.Media.VideoSource " + token0 +
           "]\nName=VideoSourceConfig_0\nRotation=" + rotation +
           "\n\n[WS.ONVIF.Media.VideoSource " + token1 +
           "]\nName=VideoSourceConfig_1\nRotation=" + rotation + "\n";
}

// For tests that need a body of their own; the tables of cases run on separate parameterized
// fixtures.
class Rotation : public DeviceTest {};

// ---- Fixed rotations: no service is asked ----------------------------------------------

struct FixedCase {
    const char *text;
    int result;
    // The result alone does not show a failed conversion: "0" and "upside down" both give 0, and
    // only the second is warned about.
    bool convert_failed;
};

// GoogleTest finds this by the type's namespace and prints the text in place of raw bytes. The
// quotes keep the empty text visible.
void PrintTo(const FixedCase &c, std::ostream *os) {
    *os << '"' << c.text << '"';
}

class FixedRotation : public DeviceTest, public ::testing::WithParamInterface<FixedCase> {};

TEST_P(FixedRotation, IsTheConvertedText) {
    // The device is not started here, so the value has to come from the configuration alone.
    media_conf(media(GetParam().text));
    EXPECT_EQ(get_rotation_value(0), GetParam().result);
    // The whole log is compared, so an unexpected extra line fails the case as surely as a missing
    // one.
    EXPECT_EQ(logged(),
              (GetParam().convert_failed ? Logs{{kWarning, "Could not convert rotation value"}}
                                         : Logs{}));
}

// A text that is not an integer gives what string_to_gint made of it: the host daemon's
// stand-in takes the leading integer part.
INSTANTIATE_TEST_SUITE_P(Texts, FixedRotation,
                         ::testing::Values(FixedCase{"180", 180, false}, FixedCase{"0", 0, false},
                                           FixedCase{"-90", -90, false},
                                           FixedCase{"90deg", 90, true},
                                           FixedCase{"upside down", 0, true},
                                           FixedCase{"autoo", 0, true}, FixedCase{"", 0, true}));

// The index is matched against the number in the group's name, not the group's position: 3 finds
// the second group, whose token cam-d leads to 270. Tokens that are not integers pass without a
// warning here, because a fixed rotation needs no channel number.
TEST_F(Rotation, AnalyticsGroupIsFoundByTheSourceIndex) {
    media_conf("[WS.ONVIF.Media.VideoAnalytics 0]\nToken=cam-a\n"
               "[WS.ONVIF.Media.VideoAnalytics 3]\nToken=cam-d\n"
               "[WS.ONVIF.Media.VideoSource cam-a]\nRotation=90\n"
               "[WS.ONVIF.Media.VideoSource cam-d]\nRotation=270\n");
    EXPECT_EQ(get_rotation_value(0), 90);
    EXPECT_EQ(get_rotation_value(3), 270);
    // Two analytics groups exist, but none is numbered 1.
    EXPECT_EQ(get_rotation_value(1), -1);
    EXPECT_EQ(logged(), Logs{});
}

// A source the configuration does not describe gives -1, silently.
struct UnconfiguredCase {
    const char *name;
    const char *media_conf; // nullptr: no file at all
};

void PrintTo(const UnconfiguredCase &c, std::ostream *os) {
    *os << c.name;
}

class Unconfigured : public DeviceTest, public ::testing::WithParamInterface<UnconfiguredCase> {};

TEST_P(Unconfigured, GivesMinusOneSilently) {
    if (GetParam().media_conf)
        media_conf(GetParam().media_conf);
    // -1 marks a gap in the configuration, where a rotation service that fails gives 0 and a
    // warning.
    EXPECT_EQ(get_rotation_value(0), -1);
    EXPECT_EQ(logged(), Logs{});
}

// After the case with no file, the cases break the chain from index to analytics group, token,
// source group and rotation at one link each. In NoSourceGroup the token is 7 while only source 0
// is described, so falling back to the index would wrongly give 90.
INSTANTIATE_TEST_SUITE_P(
    Configurations, Unconfigured,
    ::testing::Values(UnconfiguredCase{"NoFile", nullptr},
                      UnconfiguredCase{"NoAnalyticsGroup",
                                       "[WS.ONVIF.Media.VideoAnalytics 1]\nToken=0\n"
                                       "[WS.ONVIF.Media.VideoSource 0]\nRotation=90\n"},
                      UnconfiguredCase{"NoToken", "[WS.ONVIF.Media.VideoAnalytics 0]\nName=VA\n"
                                                  "[WS.ONVIF.Media.VideoSource 0]\nRotation=90\n"},
                      UnconfiguredCase{"NoSourceGroup",
                                       "[WS.ONVIF.Media.VideoAnalytics 0]\nToken=7\n"
                                       "[WS.ONVIF.Media.VideoSource 0]\nRotation=90\n"},
                      UnconfiguredCase{"NoRotation", "[WS.ONVIF.Media.VideoAnalytics 0]\nToken=0\n"
                                                     "[WS.ONVIF.Media.VideoSource 0]\nName=VS\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- "auto": the rotation service ------------------------------------------------------

class AutoRotation : public DeviceTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(AutoRotation, AsksTheChannelObjectOfTheTokenPlusOne) {
    describe(kTwoSources);
    media_conf(media(GetParam()));
    start_device();
    EXPECT_EQ(get_rotation_value(0), 90);
    EXPECT_EQ(get_rotation_value(1), 180);
    // Tokens 0 and 1 become channel objects 1 and 2, with one Get for each lookup and no other
    // call to the device.
    EXPECT_EQ(take_device_calls(), (std::vector<std::string>{"Get /com/vorn/Rotation1/Channel/1",
                                                             "Get /com/vorn/Rotation1/Channel/2"}));
    EXPECT_EQ(logged(), Logs{});
}

// Letter case is ignored but the whole word must match: "autoo" above is treated as a number that
// does not convert.
INSTANTIATE_TEST_SUITE_P(LetterCase, AutoRotation, ::testing::Values("auto", "AUTO", "Auto"));

TEST_F(Rotation, SourceTokenNotTheIndexPicksItsChannelObject) {
    describe(kTwoSources);
    media_conf(media("auto", "1", "0")); // analytics 0 belongs to the source with token 1
    start_device();
    // Token 1 plus one is channel object 2, which reports 180. Using the index 0 in place of the
    // token would ask object 1 and give 90.
    EXPECT_EQ(get_rotation_value(0), 180);
    EXPECT_EQ(take_device_calls(), std::vector<std::string>{"Get /com/vorn/Rotation1/Channel/2"});
}

TEST_F(Rotation, FollowsTheServiceWhileItRuns) {
    describe(kTwoSources);
    media_conf(media("auto"));
    start_device();
    EXPECT_EQ(get_rotation_value(0), 90);
    // The first argument is the channel object's number, so 1 is the object behind token 0. The
    // next lookup must ask again, since a remembered answer would still be 90.
    set_current_rotation(1, 270); // the camera is turned
    EXPECT_EQ(get_rotation_value(0), 270);
    EXPECT_EQ(logged(), Logs{});
    set_current_rotation(1, -1); // the service's word for "unknown"
    EXPECT_EQ(get_rotation_value(0), 0);
    // The call itself succeeded, so there is no "CurrentRotation failed" line, only the general
    // warning.
    EXPECT_EQ(logged(), (Logs{{kWarning, kNoRotation}}));
}

struct ServiceFailureCase {
    const char *name;
    // Command line options for the simulated device, which make it fail a method, leave out a
    // service or send a given reply.
    std::vector<std::string> options;
    // The specific line expected ahead of the general warning that every case shares.
    const char *message;
};

void PrintTo(const ServiceFailureCase &c, std::ostream *os) {
    *os << c.name;
}

class RotationServiceFailure : public DeviceTest,
                               public ::testing::WithParamInterface<ServiceFailureCase> {};

TEST_P(RotationServiceFailure, GivesZero) {
    describe(kTwoSources);
    media_conf(media("auto"));
    start_device(GetParam().options);
    // The description gives this source 90, so a 0 shows that the failure decided the result.
    EXPECT_EQ(get_rotation_value(0), 0);
    EXPECT_EQ(logged(), (Logs{{kUser, GetParam().message}, {kWarning, kNoRotation}}));
}

// The first two cases fail the call and are reported by their D-Bus error name. The other three
// get a reply that is refused for its type, in two steps: (90,) has type (i) and lacks the
// variant, while (<uint32 90>,) has the variant but holds u where i is expected. The number is not
// converted, even though 90 would fit.
INSTANTIATE_TEST_SUITE_P(
    Services, RotationServiceFailure,
    ::testing::Values(
        ServiceFailureCase{"ErrorReply",
                           {"--fail", "Get=com.vorn.Rotation1.Error.NoSensor"},
                           "CurrentRotation failed: com.vorn.Rotation1.Error.NoSensor"},
        ServiceFailureCase{"MissingService",
                           {"--without", "com.vorn.Rotation1"},
                           "CurrentRotation failed: org.freedesktop.DBus.Error.ServiceUnknown"},
        ServiceFailureCase{"ReplyNotAVariant",
                           {"--reply", "Get=(90,)"},
                           "CurrentRotation failed: unexpected reply type (i), expected (v)"},
        ServiceFailureCase{"TextValue",
                           {"--reply", "Get=(<'90'>,)"},
                           "CurrentRotation failed: unexpected value type s, expected i"},
        ServiceFailureCase{"UnsignedValue",
                           {"--reply", "Get=(<uint32 90>,)"},
                           "CurrentRotation failed: unexpected value type u, expected i"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Rotation, LocalFailureShowsTheErrorMessage) {
    describe(kTwoSources);
    media_conf(media("auto"));
    start_device();
    // Closing this side of the connection makes the call fail locally, so there is no D-Bus error
    // name to show and GLib's own message appears.
    g_dbus_connection_close_sync(shared(), nullptr, nullptr);
    EXPECT_EQ(get_rotation_value(0), 0);
    EXPECT_EQ(logged(), (Logs{{kUser, "CurrentRotation failed: The connection is closed"},
                              {kWarning, kNoRotation}}));
}

// A token that is not an integer is still asked for, with the number string_to_gint gave
// ("1st" gives 1), and named after the call, before any failure of its own.
TEST_F(Rotation, TokenNotAnIntegerIsNamedAfterTheCall) {
    describe(kTwoSources);
    media_conf(media("auto", "1st"));
    start_device();
    // "1st" gives 1, and 1 plus one is channel object 2, hence 180. The odd token costs a warning
    // but not the answer.
    EXPECT_EQ(get_rotation_value(0), 180);
    EXPECT_EQ(take_device_calls(), std::vector<std::string>{"Get /com/vorn/Rotation1/Channel/2"});
    EXPECT_EQ(logged(), (Logs{{kWarning, "Invalid video source token: 1st"}}));

    // Without this the warning from the first lookup would still be in the log compared below.
    LogCapture::clear();
    // Object 2 is the one that token "1st" leads to; its -1 makes the lookup end without a value.
    set_current_rotation(2, -1);
    EXPECT_EQ(get_rotation_value(0), 0);
    EXPECT_EQ(logged(),
              (Logs{{kWarning, "Invalid video source token: 1st"}, {kWarning, kNoRotation}}));
}

TEST_F(Rotation, TokenNotAnIntegerAfterAFailedCall) {
    describe(kTwoSources);
    media_conf(media("auto", "1st"));
    start_device({"--fail", "Get"});
    EXPECT_EQ(get_rotation_value(0), 0);
    // Three lines in a fixed order: the failed call, the token that did not convert, then the
    // missing value.
    EXPECT_EQ(logged(), (Logs{{kUser, "CurrentRotation failed: org.freedesktop.DBus.Error.Failed"},
                              {kWarning, "Invalid video source token: 1st"},
                              {kWarning, kNoRotation}}));
}

// Channel objects count from 1: a token below -1 names none, and is refused without a
// call; -1 names /Channel/0; the largest token does not wrap.
TEST_F(Rotation, TokenNumbersAtTheEdgesOfThePath) {
    describe(kTwoSources);
    // Analytics groups 0, 1 and 2 lead to the tokens -2, -1 and 2147483647, so the index passed
    // below picks the edge being tried.
    media_conf("[WS.ONVIF.Media.VideoAnalytics 0]\nToken=-2\n"
               "[WS.ONVIF.Media.VideoAnalytics 1]\nToken=-1\n"
               "[WS.ONVIF.Media.VideoAnalytics 2]\nToken=2147483647\n"
               "[WS.ONVIF.Media.VideoSource -2]\nRotation=auto\n"
               "[WS.ONVIF.Media.VideoSource -1]\nRotation=auto\n"
               "[WS.ONVIF.Media.VideoSource 2147483647]\nRotation=auto\n");
    start_device();

    EXPECT_EQ(get_rotation_value(0), 0);
    // -2 plus one is -1, which cannot be part of the path, so the device must see nothing.
    EXPECT_EQ(take_device_calls(), std::vector<std::string>{});
    EXPECT_EQ(logged(),
              (Logs{{kWarning, "Invalid video source token: -2"}, {kWarning, kNoRotation}}));

    LogCapture::clear();
    EXPECT_EQ(get_rotation_value(1), 0);
    EXPECT_EQ(get_rotation_value(2), 0);
    // 2147483647 plus one is 2147483648, which no longer fits a gint32; the sum has to be made in
    // a wider type for this path to come out.
    EXPECT_EQ(take_device_calls(),
              (std::vector<std::string>{"Get /com/vorn/Rotation1/Channel/0",
                                        "Get /com/vorn/Rotation1/Channel/2147483648"}));
    // The device describes only channel objects 1 and 2, so both calls go out and are answered
    // with an error.
    const std::string unknown = "CurrentRotation failed: org.freedesktop.DBus.Error.UnknownMethod";
    EXPECT_EQ(
        logged(),
        (Logs{
            {kUser, unknown}, {kWarning, kNoRotation}, {kUser, unknown}, {kWarning, kNoRotation}}));
}

} // namespace
} // namespace wsa::test
