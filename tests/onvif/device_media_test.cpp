// SPDX-License-Identifier: GPL-2.0-or-later
// The device and media services through which stock clients find the analytics service,
// tried as ONVIF's conformance cases and a VMS on connect try them, every answer checked
// against the services' descriptions where they are present.
#include "onvif_fixture.h"

#include <map>
#include <set>

namespace wsa::test {
namespace {

constexpr const char *kTds = "http://www.onvif.org/ver10/device/wsdl";
constexpr const char *kTrt = "http://www.onvif.org/ver10/media/wsdl";

struct Service {
    const char *ns, *path;
};
const Service device_service{kTds, "/onvif/device_service"};
const Service media_service{kTrt, "/onvif/media_service"};
const Service analytics_service{kTan, "/onvif/analytics"};

// One operation's request as a client writes it: `inner` is its elements, prefixed d:.
std::string request(const Service &service, const std::string &operation,
                    const std::string &inner = "", const std::string &header = "") {
    return soap("<d:" + operation + " xmlns:d=\"" + service.ns + "\">" + inner +
                    "</d:" + operation + ">",
                header);
}

Reply ask(int port, const Service &service, const std::string &operation,
          const std::string &inner = "", const std::string &header = "") {
    return post(port, request(service, operation, inner, header), "POST", service.path);
}

// Every piece of `text` that follows `before`, up to the next `after`, in order.
std::vector<std::string> all_between(const std::string &text, const std::string &before,
                                     const std::string &after) {
    std::vector<std::string> found;
    for (size_t at = text.find(before); at != std::string::npos; at = text.find(before, at)) {
        at += before.size();
        const size_t end = text.find(after, at);
        if (end == std::string::npos)
            break;
        found.push_back(text.substr(at, end - at));
        at = end;
    }
    return found;
}

std::string first_between(const std::string &text, const std::string &before,
                          const std::string &after) {
    const auto found = all_between(text, before, after);
    return found.empty() ? "" : found[0];
}

// The attributes of a start tag's text, by name, without the namespace declarations.
std::map<std::string, std::string> attributes(const std::string &tag) {
    std::map<std::string, std::string> found;
    for (size_t at = tag.find("=\""); at != std::string::npos; at = tag.find("=\"", at)) {
        const size_t name = tag.rfind(' ', at) + 1;
        const size_t end = tag.find('"', at + 2);
        if (end == std::string::npos)
            break;
        const std::string key = tag.substr(name, at - name);
        if (key.compare(0, 6, "xmlns:") != 0)
            found[key] = tag.substr(at + 2, end - at - 2);
        at = end;
    }
    return found;
}

// The Name of each start tag that begins with `start` ("<tt:Rule ").
std::vector<std::string> names_of(const std::string &text, const std::string &start) {
    std::vector<std::string> names;
    for (const auto &tag : all_between(text, start, ">"))
        names.push_back(attributes(tag)["Name"]);
    return names;
}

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
    expect_fault(device("GetDeviceInformation", ""), 400, "Sender", "NotAuthorized");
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

// With credentials configured, what ONVIF's access classes answer without them (a
// client's first calls, from which it learns the clock and how to log in) is answered
// without a token; everything else asks for one.
TEST_F(OnvifTest, PreAuthenticationOperationsNeedNoCredentials) {
    TempDir dir;
    start_onvif({"--credentials", dir.write("users", "admin:s3cret pass\n")});
    const struct {
        const Service &service;
        const char *operation;
        std::string inner;
        bool pre_auth;
    } cases[] = {
        {device_service, "GetSystemDateAndTime", "", true},
        {device_service, "GetServices", "<d:IncludeCapability>true</d:IncludeCapability>", true},
        {device_service, "GetServiceCapabilities", "", true},
        {device_service, "GetCapabilities", "<d:Category>All</d:Category>", true},
        {device_service, "GetHostname", "", true},
        {media_service, "GetServiceCapabilities", "", true},
        {analytics_service, "GetServiceCapabilities", "", true},
        {device_service, "GetDeviceInformation", "", false},
        {device_service, "GetScopes", "", false},
        {device_service, "GetNetworkInterfaces", "", false},
        {media_service, "GetProfiles", "", false},
        {media_service, "GetProfile", "<d:ProfileToken>Profile_0</d:ProfileToken>", false},
        {media_service, "GetVideoSources", "", false},
        {media_service, "GetVideoAnalyticsConfigurations", "", false},
        {media_service, "GetStreamUri", "<d:ProfileToken>Profile_0</d:ProfileToken>", false},
        {analytics_service, "GetRules", "<d:ConfigurationToken>0</d:ConfigurationToken>", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.service.path) + " " + c.operation);
        const Reply r = ask(port_, c.service, c.operation, c.inner);
        if (c.pre_auth) {
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_TRUE(r.has(std::string(c.operation) + "Response")) << r.body;
        } else {
            expect_fault(r, 400, "Sender", "NotAuthorized");
        }
    }
}

// A table of conformance cases: each operation a client calls on connect, its faults with
// their subcodes, and what its answer must and must not hold.
TEST_F(OnvifTest, DeviceAndMediaOperationsAnswerAsOnvifAsks) {
    start_onvif();
    wait_for_seed_rules();
    const auto profile = [](const char *token) {
        return std::string("<d:ProfileToken>") + token + "</d:ProfileToken>";
    };
    const auto configuration = [](const char *token) {
        return std::string("<d:ConfigurationToken>") + token + "</d:ConfigurationToken>";
    };
    const char *stream = "<d:StreamSetup><t:Stream xmlns:t=\"http://www.onvif.org/ver10/schema\">"
                         "RTP-Unicast</t:Stream></d:StreamSetup>";
    const struct {
        const char *what;
        const Service &service;
        const char *operation;
        std::string inner;
        int status;                     // 200, or a fault's
        std::vector<std::string> codes; // the fault's code and subcodes
        std::vector<std::string> holds, lacks;
    } cases[] = {
        {"services without capabilities",
         device_service,
         "GetServices",
         "<d:IncludeCapability>false</d:IncludeCapability>",
         200,
         {},
         {"<tds:Namespace>http://www.onvif.org/ver10/media/wsdl</tds:Namespace>"},
         {"Capabilities"}},
        {"services with capabilities",
         device_service,
         "GetServices",
         "<d:IncludeCapability>true</d:IncludeCapability>",
         200,
         {},
         {"<tds:Capabilities><tds:Capabilities><tds:Network ",
          "<trt:Capabilities><trt:ProfileCapabilities MaximumNumberOfProfiles=\"2\"/>",
          "NoRTSPStreaming=\"true\"", "<tds:Capabilities><tan:Capabilities RuleSupport=\"true\""},
         {"<tds:Capabilities/>", "<trt:Capabilities/>"}},
        {"the device's capabilities",
         device_service,
         "GetServiceCapabilities",
         "",
         200,
         {},
         {"<tds:Capabilities><tds:Network ", "UsernameToken=\"true\"", "HttpDigest=\"false\"",
          "<tds:System "},
         {}},
        {"the media's capabilities",
         media_service,
         "GetServiceCapabilities",
         "",
         200,
         {},
         {"<trt:Capabilities><trt:ProfileCapabilities ", "RTP_RTSP_TCP=\"false\""},
         {}},
        {"the scopes claim no profile",
         device_service,
         "GetScopes",
         "",
         200,
         {},
         {"onvif://www.onvif.org/type/video_analytics"},
         {"/Profile/"}},
        {"the host name",
         device_service,
         "GetHostname",
         "",
         200,
         {},
         {"<tt:FromDHCP>false</tt:FromDHCP><tt:Name>"},
         {}},
        {"loopback, the camera's one interface",
         device_service,
         "GetNetworkInterfaces",
         "",
         200,
         {},
         {"<tds:NetworkInterfaces token=\"lo\"><tt:Enabled>true</tt:Enabled>",
          "<tt:Address>127.0.0.1</tt:Address><tt:PrefixLength>8</tt:PrefixLength>"},
         {}},
        {"a profile",
         media_service,
         "GetProfile",
         profile("Profile_1"),
         200,
         {},
         {"<trt:Profile token=\"Profile_1\">",
          "<tt:VideoSourceConfiguration token=\"VideoSourceConfig_1\">",
          "<tt:SourceToken>VideoSource_1</tt:SourceToken>",
          "<tt:VideoAnalyticsConfiguration token=\"1\">"},
         {}},
        {"no such profile",
         media_service,
         "GetProfile",
         profile("Profile_7"),
         400,
         {"Sender", "InvalidArgVal", "NoProfile"},
         {},
         {}},
        {"a configuration token is no profile token",
         media_service,
         "GetProfile",
         profile("1"),
         400,
         {"Sender", "InvalidArgVal", "NoProfile"},
         {},
         {}},
        {"the video sources",
         media_service,
         "GetVideoSources",
         "",
         200,
         {},
         {"<trt:VideoSources token=\"VideoSource_0\">",
          "<trt:VideoSources token=\"VideoSource_1\">", "<tt:Resolution><tt:Width>"},
         {}},
        {"the video source configurations",
         media_service,
         "GetVideoSourceConfigurations",
         "",
         200,
         {},
         {"<trt:Configurations token=\"VideoSourceConfig_0\">",
          "<trt:Configurations token=\"VideoSourceConfig_1\">", "<tt:Bounds x=\"0\" y=\"0\" "},
         {}},
        {"a video source configuration",
         media_service,
         "GetVideoSourceConfiguration",
         configuration("VideoSourceConfig_0"),
         200,
         {},
         {"<trt:Configuration token=\"VideoSourceConfig_0\">"},
         {}},
        {"no such video source configuration",
         media_service,
         "GetVideoSourceConfiguration",
         configuration("VideoSourceConfig_7"),
         400,
         {"Sender", "InvalidArgVal", "NoConfig"},
         {},
         {}},
        {"an analytics configuration",
         media_service,
         "GetVideoAnalyticsConfiguration",
         configuration("0"),
         200,
         {},
         {"<trt:Configuration token=\"0\">", "<tt:RuleEngineConfiguration><tt:Rule ",
          "Name=\"Entrance line\" Type=\"tt:LineDetector\"><tt:Parameters><tt:SimpleItem "
          "Name=\"Direction\" Value=\"Any\">",
          "<tt:AnalyticsEngineConfiguration><tt:AnalyticsModule "},
         {}},
        {"no such analytics configuration",
         media_service,
         "GetVideoAnalyticsConfiguration",
         configuration("7"),
         400,
         {"Sender", "InvalidArgVal", "NoConfig"},
         {},
         {}},
        {"a stream, which the camera has not",
         media_service,
         "GetStreamUri",
         stream + profile("Profile_0"),
         500,
         {"Receiver", "Action", "IncompleteConfiguration"},
         {},
         {}},
        {"a stream of no profile",
         media_service,
         "GetStreamUri",
         stream + profile("Profile_7"),
         400,
         {"Sender", "InvalidArgVal", "NoProfile"},
         {},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Reply r = ask(port_, c.service, c.operation, c.inner);
        if (c.codes.empty()) {
            EXPECT_EQ(r.status, c.status) << r.body;
        } else {
            expect_fault(r, c.status, c.codes[0], c.codes[1], c.codes[2]);
        }
        for (const auto &text : c.holds)
            EXPECT_TRUE(r.has(text)) << "no " << text << " in " << r.body;
        for (const auto &text : c.lacks)
            EXPECT_FALSE(r.has(text)) << text << " in " << r.body;
    }
}

// What GetServices lists of each service is what the service answers itself, and the
// older GetCapabilities names the same addresses.
TEST_F(OnvifTest, EachServiceTellsTheCapabilitiesGetServicesLists) {
    start_onvif();
    const std::string services =
        ask(port_, device_service, "GetServices", "<d:IncludeCapability>true</d:IncludeCapability>")
            .body;
    const std::string device = ask(port_, device_service, "GetServiceCapabilities").body;
    const std::string media = ask(port_, media_service, "GetServiceCapabilities").body;
    const std::string analytics = ask(port_, analytics_service, "GetServiceCapabilities").body;
    const std::string listed_device =
        first_between(services, "<tds:Capabilities><tds:Capabilities>", "</tds:Capabilities>");
    EXPECT_FALSE(listed_device.empty()) << services;
    EXPECT_NE(device.find("<tds:Capabilities>" + listed_device + "</tds:Capabilities>"),
              std::string::npos)
        << device;
    const std::string listed_media =
        first_between(services, "<trt:Capabilities>", "</trt:Capabilities>");
    EXPECT_FALSE(listed_media.empty()) << services;
    EXPECT_NE(media.find("<trt:Capabilities>" + listed_media + "</trt:Capabilities>"),
              std::string::npos)
        << media;
    const auto listed_analytics = attributes(first_between(services, "<tan:Capabilities ", ">"));
    EXPECT_EQ(listed_analytics.size(), 6u) << services;
    EXPECT_EQ(listed_analytics, attributes(first_between(analytics, "<tan:Capabilities ", ">")))
        << analytics;
    const std::string capabilities =
        ask(port_, device_service, "GetCapabilities", "<d:Category>All</d:Category>").body;
    const auto listed = all_between(services, "<tds:XAddr>", "<");
    EXPECT_EQ(listed.size(), 3u) << services;
    std::set<std::string> older;
    for (const auto &address : all_between(capabilities, "<tt:XAddr>", "<"))
        older.insert(address);
    EXPECT_EQ(older, std::set<std::string>(listed.begin(), listed.end())) << capabilities;
}

// Every profile is complete: its video source configuration names a video source that
// GetVideoSources lists, and each analytics configuration shows the modules and rules
// that the analytics service lists for its token.
TEST_F(OnvifTest, ProfilesAndAnalyticsConfigurationsAreComplete) {
    start_onvif();
    wait_for_seed_rules();
    ASSERT_EQ(post(port_, op("CreateRules", line_rule("Second line"), "1")).status, 200);
    const std::string profiles = ask(port_, media_service, "GetProfiles").body;
    const auto sources = all_between(ask(port_, media_service, "GetVideoSources").body,
                                     "<trt:VideoSources token=\"", "\"");
    const auto source_configurations =
        all_between(ask(port_, media_service, "GetVideoSourceConfigurations").body,
                    "<trt:Configurations token=\"", "\"");
    EXPECT_EQ(all_between(profiles, "<tt:SourceToken>", "<"), sources) << profiles;
    EXPECT_EQ(all_between(profiles, "<tt:VideoSourceConfiguration token=\"", "\""),
              source_configurations)
        << profiles;
    const std::string configurations =
        ask(port_, media_service, "GetVideoAnalyticsConfigurations").body;
    const auto tokens = all_between(configurations, "<trt:Configurations token=\"", "\"");
    EXPECT_EQ(all_between(profiles, "<tt:VideoAnalyticsConfiguration token=\"", "\""), tokens);
    ASSERT_EQ(tokens.size(), 2u) << configurations;
    size_t modules_listed = 0; // the second source's one module is disabled: none listed
    for (const auto &token : tokens) {
        SCOPED_TRACE("token " + token);
        const std::string one =
            first_between(configurations, "<trt:Configurations token=\"" + token + "\">",
                          "</trt:Configurations>");
        const auto rules =
            names_of(post(port_, op("GetRules", "", token.c_str())).body, "<tan:Rule ");
        const auto modules =
            names_of(post(port_, op("GetAnalyticsModules", "", token.c_str())).body,
                     "<tan:AnalyticsModule ");
        EXPECT_FALSE(rules.empty());
        modules_listed += modules.size();
        EXPECT_EQ(names_of(one, "<tt:Rule "), rules) << one;
        EXPECT_EQ(names_of(one, "<tt:AnalyticsModule "), modules) << one;
    }
    EXPECT_GT(modules_listed, 0u) << configurations;
    EXPECT_NE(configurations.find("Name=\"Second line\""), std::string::npos);
}

// A vendor's rule in an analytics configuration keeps its Type's namespace: each rule is
// written whole, with the declarations it uses.
class VendorRulesInMediaTest : public OnvifTest {
  protected:
    static constexpr const char *kVendor = "urn:example:vendor:analytics";
    void start_providers() override {
        spawn({sim_program("wsa-sim-provider"), "--seed", "--types", "line", "--name-prefix", "vnd",
               "--name-namespace", kVendor},
              kProvider);
    }
};

TEST_F(VendorRulesInMediaTest, AnAnalyticsConfigurationDeclaresAVendorsRuleType) {
    start_onvif();
    ASSERT_TRUE(spin_until([&] { return post(port_, op("GetRules")).has("vnd Entrance line"); }));
    const Reply r = ask(port_, media_service, "GetVideoAnalyticsConfiguration",
                        "<d:ConfigurationToken>0</d:ConfigurationToken>");
    std::string tag;
    for (const auto &t : all_between(r.body, "<tt:Rule ", ">"))
        if (attributes(t)["Name"] == "vnd Entrance line")
            tag = t;
    ASSERT_FALSE(tag.empty()) << r.body;
    const std::string type = attributes(tag)["Type"];
    const std::string prefix = type.substr(0, type.find(':'));
    EXPECT_EQ(type, prefix + ":LineDetector") << tag;
    EXPECT_NE((" " + tag).find(" xmlns:" + prefix + "=\"" + kVendor + "\""), std::string::npos)
        << tag;
}

// The service addresses follow the client's Host header; a Host without a port gets the
// port the request arrived on.
TEST_F(OnvifTest, ServiceAddressesCarryThePortTheRequestArrivedOn) {
    start_onvif();
    const std::string port = std::to_string(port_);
    const struct {
        std::string host, address;
    } cases[] = {
        {"127.0.0.1", "http://127.0.0.1:" + port},
        {"camera.local", "http://camera.local:" + port},
        {"127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"[::1]", "http://[::1]:" + port},
        {"[::1]:81", "http://[::1]:81"},
    };
    const std::string body =
        request(device_service, "GetServices", "<d:IncludeCapability>false</d:IncludeCapability>");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        const int s = connect_to(port_);
        const std::string text = "POST /onvif/device_service HTTP/1.1\r\nHost: " + c.host +
                                 "\r\nContent-Type: application/soap+xml; charset=utf-8\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                 body;
        ASSERT_EQ(send(s, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
        const Reply r = read_reply(s);
        EXPECT_EQ(all_between(r.body, "<tds:XAddr>", "</tds:XAddr>"),
                  (std::vector<std::string>{c.address + "/onvif/device_service",
                                            c.address + "/onvif/media_service",
                                            c.address + "/onvif/analytics"}))
            << r.body;
    }
}

TEST_F(OnvifTest, DeviceAndMediaAnswersAreValidAgainstTheServiceDescriptions) {
    if (!g_file_test(WSA_ONVIF_WSDL_DIR "/devicemgmt.wsdl", G_FILE_TEST_EXISTS) ||
        !g_file_test(WSA_ONVIF_WSDL_DIR "/media.wsdl", G_FILE_TEST_EXISTS))
        GTEST_SKIP() << "no device and media service descriptions at " << WSA_ONVIF_WSDL_DIR;
    TempDir dir;
    start_onvif();
    wait_for_seed_rules();
    const std::string vendor_module =
        "<ns0:AnalyticsModule Name=\"M2\" Type=\"ns1:ObjectDetector\"><ns1:Parameters/>"
        "</ns0:AnalyticsModule>";
    ASSERT_EQ(post(port_, op("CreateAnalyticsModules", vendor_module, "1")).status, 200);
    const struct {
        const Service &service;
        const char *operation;
        std::string inner;
    } requests[] = {
        {device_service, "GetServices", "<d:IncludeCapability>true</d:IncludeCapability>"},
        {device_service, "GetServices", "<d:IncludeCapability>false</d:IncludeCapability>"},
        {device_service, "GetServiceCapabilities", ""},
        {device_service, "GetCapabilities", "<d:Category>All</d:Category>"},
        {device_service, "GetSystemDateAndTime", ""},
        {device_service, "GetDeviceInformation", ""},
        {device_service, "GetScopes", ""},
        {device_service, "GetHostname", ""},
        {device_service, "GetNetworkInterfaces", ""},
        {media_service, "GetServiceCapabilities", ""},
        {media_service, "GetProfiles", ""},
        {media_service, "GetProfile", "<d:ProfileToken>Profile_0</d:ProfileToken>"},
        {media_service, "GetVideoSources", ""},
        {media_service, "GetVideoSourceConfigurations", ""},
        {media_service, "GetVideoSourceConfiguration",
         "<d:ConfigurationToken>VideoSourceConfig_1</d:ConfigurationToken>"},
        {media_service, "GetVideoAnalyticsConfigurations", ""},
        {media_service, "GetVideoAnalyticsConfiguration",
         "<d:ConfigurationToken>1</d:ConfigurationToken>"},
    };
    std::vector<std::string> argv = {WSA_CHECK_ANSWERS, WSA_ONVIF_WSDL_DIR, dir.file("")};
    int n = 0;
    for (const auto &r : requests) {
        SCOPED_TRACE(std::string(r.service.path) + " " + r.operation);
        const Reply answer = ask(port_, r.service, r.operation, r.inner);
        EXPECT_EQ(answer.status, 200) << answer.body;
        argv.push_back(dir.write("answer-" + std::to_string(++n) + ".xml", answer.body));
    }
    const Script check = run_script(argv);
    if (check.exit_code == 77)
        GTEST_SKIP() << "python3-xmlschema is not installed";
    EXPECT_EQ(check.exit_code, 0) << check.output;
    for (int i = 1; i <= n; ++i)
        g_remove(dir.file("answer-" + std::to_string(i) + ".xml").c_str());
    for (const char *file : {"devicemgmt-types.xsd", "media-types.xsd", "schema-namespace.xsd"})
        g_remove(dir.file(file).c_str());
}

} // namespace
} // namespace wsa::test
