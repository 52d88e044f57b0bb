// SPDX-License-Identifier: GPL-2.0-or-later
// The device and media services through which stock clients find the analytics service.
#include "onvif_fixture.h"

namespace wsa::test {
namespace {

TEST_F(OnvifTest, AStockClientFindsTheAnalyticsServiceAndItsTokens) {
    TempDir dir;
    start_onvif({"--credentials", dir.write("users", "admin:s3cret pass\n")});
    int tries = 0;
    const auto token = [&] {
        return security_header("admin", "s3cret pass",
                               "a stock client, try " + std::to_string(++tries));
    };
    wait_for_seed_rules(token);
    const auto device = [&](const std::string &operation, const std::string &header,
                            const char *ns = "http://www.onvif.org/ver10/device/wsdl",
                            const char *path = "/onvif/device_service") {
        std::string body = soap("<d:" + operation + " xmlns:d=\"" + ns + "\"/>", header);
        return post(port_, body, "POST", path);
    };
    Reply r = device("GetSystemDateAndTime", "");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.has("<tt:UTCDateTime><tt:Time><tt:Hour>")) << r.body;
    expect_fault(device("GetCapabilities", ""), 400, "Sender", "NotAuthorized");
    const std::string here = "http://127.0.0.1:" + std::to_string(port_);
    r = device("GetCapabilities", token());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.has("<tt:Analytics><tt:XAddr>" + here +
                      "/onvif/analytics</tt:XAddr>"
                      "<tt:RuleSupport>true</tt:RuleSupport><tt:AnalyticsModuleSupport>true"))
        << r.body;
    EXPECT_TRUE(r.has("<tt:Device><tt:XAddr>" + here + "/onvif/device_service</tt:XAddr>"))
        << r.body;
    r = post(port_,
             soap("<d:GetServices xmlns:d=\"http://www.onvif.org/ver10/device/wsdl\">"
                  "<d:IncludeCapability>true</d:IncludeCapability></d:GetServices>",
                  token()),
             "POST", "/onvif/device_service");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.has("<tds:Service><tds:Namespace>http://www.onvif.org/ver20/analytics/wsdl"
                      "</tds:Namespace><tds:XAddr>" +
                      here +
                      "/onvif/analytics</tds:XAddr>"
                      "<tds:Capabilities><tan:Capabilities RuleSupport=\"true\""))
        << r.body;
    r = device("GetDeviceInformation", token());
    EXPECT_TRUE(r.has("<tds:Model>Simulated camera</tds:Model>")) << r.body;
    r = device("GetScopes", token());
    EXPECT_TRUE(r.has("<tt:ScopeItem>onvif://www.onvif.org/type/video_analytics</tt:ScopeItem>"))
        << r.body;
    r = device("GetProfiles", token(), "http://www.onvif.org/ver10/media/wsdl",
               "/onvif/media_service");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.has("<tt:VideoAnalyticsConfiguration token=\"0\">")) << r.body;
    EXPECT_TRUE(r.has("<tt:VideoAnalyticsConfiguration token=\"1\">")) << r.body;
    r = device("GetVideoAnalyticsConfigurations", token(), "http://www.onvif.org/ver10/media/wsdl",
               "/onvif/media_service");
    EXPECT_TRUE(r.has("<trt:Configurations token=\"1\">")) << r.body;
    // The token the media service named, on the analytics service.
    const auto with_token = [&](std::string request) {
        request.insert(request.find("<soap-env:Body>"),
                       "<soap-env:Header>" + token() + "</soap-env:Header>");
        return request;
    };
    r = post(port_, with_token(op("CreateRules", line_rule("Found"), "1")));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(post(port_, with_token(op("GetRules", "", "1"))).has("Name=\"Found\""));
}

// ---- WS-Discovery on loopback ----------------------------------------------------------
// A discovery client's socket: probes to the camera's discovery port, answers back to it.

} // namespace
} // namespace wsa::test
