// SPDX-License-Identifier: GPL-2.0-or-later
// The ONVIF stand-in driven over HTTP as clients drive it: the simulated camera, the
// reference provider and the metadata server on the private bus, and SOAP requests with
// the prefixes that real clients choose.
#include "common/glib_ptr.h"
#include "device_fixture.h"
#include "other_user.h"
#include "provider_calls.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <glib/gstdio.h>
#include <iterator>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace wsa::test {
namespace {

constexpr const char *kProvider = "com.vorn.Analytics.ReferenceProvider1";
constexpr const char *kTan = "http://www.onvif.org/ver20/analytics/wsdl";
constexpr const char *kTt = "http://www.onvif.org/ver10/schema";

struct Reply {
    int status = 0;
    std::string head; // the status line and the headers
    std::string body;
    bool has(const std::string &text) const { return body.find(text) != std::string::npos; }
};

int connect_to(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{20, 0}; // only a bound on a broken stand-in; answers come at once
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    return s;
}

Reply parse_reply(const std::string &all) {
    Reply r;
    if (all.compare(0, 9, "HTTP/1.1 ") == 0)
        r.status = std::stoi(all.substr(9, 3));
    const auto end = all.find("\r\n\r\n");
    r.head = all.substr(0, end);
    r.body = end == std::string::npos ? "" : all.substr(end + 4);
    return r;
}

// Reads a whole answer (the stand-in closes each connection after it).
Reply read_reply(int s) {
    std::string all;
    char buffer[8192];
    ssize_t n;
    while ((n = recv(s, buffer, sizeof buffer, 0)) > 0)
        all.append(buffer, static_cast<size_t>(n));
    close(s);
    return parse_reply(all);
}

// Reads an answer until the stand-in ends its side of the connection, by the deadline
// (monotonic µs); the client keeps its side open. Status 0 when the side did not end.
Reply read_reply_by(int s, gint64 deadline) {
    std::string all;
    char buffer[8192];
    for (gint64 left; (left = deadline - g_get_monotonic_time()) > 0;) {
        pollfd ready{s, POLLIN, 0};
        if (poll(&ready, 1, int(left / 1000) + 1) <= 0)
            break;
        const ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0)
            return parse_reply(all);
        all.append(buffer, static_cast<size_t>(n));
    }
    return Reply{};
}

std::string post_text(int port, const std::string &body, const char *method = "POST",
                      const char *path = "/onvif/analytics", bool close = true) {
    return std::string(method) + " " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\n"
           "Content-Type: application/soap+xml; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
}

// Sends a request on a connection of its own; the connection, for read_reply.
int send_post(int port, const std::string &body) {
    const int s = connect_to(port);
    const std::string request = post_text(port, body);
    EXPECT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    return s;
}

Reply post(int port, const std::string &body, const char *method = "POST",
           const char *path = "/onvif/analytics") {
    const int s = connect_to(port);
    const std::string request = post_text(port, body, method, path);
    EXPECT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    return read_reply(s);
}

// Reads one answer of a kept connection, by its Content-Length; status 0 when the
// connection ended first.
Reply read_one_reply(int s) {
    std::string all;
    char c;
    while (all.find("\r\n\r\n") == std::string::npos && recv(s, &c, 1, 0) == 1)
        all += c;
    Reply r;
    const auto length_at = all.find("Content-Length: ");
    if (all.compare(0, 9, "HTTP/1.1 ") != 0 || length_at == std::string::npos)
        return r;
    r.status = std::stoi(all.substr(9, 3));
    r.body.resize(std::stoul(all.substr(length_at + 16)));
    size_t got = 0;
    ssize_t n;
    while (got < r.body.size() && (n = recv(s, &r.body[got], r.body.size() - got, 0)) > 0)
        got += size_t(n);
    return r;
}

// A request as zeep writes it: ns0 for the service, ns1 for the schema.
std::string soap(const std::string &body, const std::string &header = "") {
    return std::string(
               "<?xml version='1.0' encoding='utf-8'?>\n"
               "<soap-env:Envelope xmlns:soap-env=\"http://www.w3.org/2003/05/soap-envelope\">") +
           (header.empty() ? "" : "<soap-env:Header>" + header + "</soap-env:Header>") +
           "<soap-env:Body>" + body + "</soap-env:Body></soap-env:Envelope>";
}

std::string op(const std::string &name, const std::string &inner = "", const char *token = "0") {
    return soap("<ns0:" + name + " xmlns:ns0=\"" + kTan + "\" xmlns:ns1=\"" + kTt + "\">" +
                (token
                     ? std::string("<ns0:ConfigurationToken>") + token + "</ns0:ConfigurationToken>"
                     : "") +
                inner + "</ns0:" + name + ">");
}

std::string line_rule(const std::string &name, const std::string &direction = "Any") {
    return "<ns0:Rule Name=\"" + name +
           "\" Type=\"ns1:LineDetector\"><ns1:Parameters><ns1:SimpleItem Name=\"Direction\" "
           "Value=\"" +
           direction +
           "\"/><ns1:ElementItem Name=\"Segments\"><ns1:Polyline><ns1:Point x=\"-0.2\" "
           "y=\"0.1\"/><ns1:Point x=\"0.2\" y=\"0.1\"/></ns1:Polyline></ns1:ElementItem>"
           "</ns1:Parameters></ns0:Rule>";
}

// The fault's codes as gSOAP writes them ("SOAP-ENV:Sender", "ter:InvalidArgVal").
void expect_fault(const Reply &r, int status, const std::string &code, const std::string &sub = "",
                  const std::string &subsub = "") {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_TRUE(r.has("<SOAP-ENV:Value>SOAP-ENV:" + code + "</SOAP-ENV:Value>")) << r.body;
    if (!sub.empty()) {
        EXPECT_TRUE(r.has("<SOAP-ENV:Value>ter:" + sub + "</SOAP-ENV:Value>")) << r.body;
    }
    if (!subsub.empty()) {
        EXPECT_TRUE(r.has("<SOAP-ENV:Value>ter:" + subsub + "</SOAP-ENV:Value>")) << r.body;
    }
}

class OnvifTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(describe_example_camera());
        start_device();
        spawn({sim_program("wsa-sim-metadata"), "--description", g_getenv("WSA_SIM_DEVICE")},
              "com.vorn.MetadataServer1");
        start_providers();
    }

    // The stand-in ends cleanly when told to: exit status 0, so that a sanitizer's report
    // in it (a leak, a race) fails the test as one in the test itself does.
    void TearDown() override {
        if (onvif_) {
            const int status = onvif_->stop(10000);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "wsa-sim-onvif ended with wait status " << status;
        }
        DeviceTest::TearDown();
    }

    virtual void start_providers() {
        spawn({sim_program("wsa-sim-provider"), "--seed"}, kProvider);
    }

    // Starts the stand-in and waits until it serves the provider's example rules.
    void start_onvif(std::vector<std::string> options = {}) {
        port_file_ = std::string(g_getenv("WSA_SIM_MEDIA_CONF")) + ".port";
        std::vector<std::string> argv = {sim_program("onvif/wsa-sim-onvif"), "--port-file",
                                         port_file_};
        argv.insert(argv.end(), options.begin(), options.end());
        onvif_ = &spawn(argv, "com.vorn.Onvif.Analytics1");
        ASSERT_TRUE(
            spin_until([&] { return g_file_test(port_file_.c_str(), G_FILE_TEST_EXISTS); }));
        std::ifstream(port_file_) >> port_;
        ASSERT_GT(port_, 0);
    }

    // `header` gives each try its own header (a token is good once).
    void wait_for_seed_rules(const std::function<std::string()> &header = {}) {
        ASSERT_TRUE(spin_until([&] {
            const Reply r = post(port_, op_with_header("GetRules", "", header ? header() : ""));
            return r.has("Name=\"Entrance line\"") && r.has("Name=\"Lobby\"");
        }));
    }

    std::string op_with_header(const std::string &name, const std::string &inner,
                               const std::string &header) {
        if (header.empty())
            return op(name, inner);
        std::string text = op(name, inner);
        const std::string at = "<soap-env:Body>";
        text.insert(text.find(at), "<soap-env:Header>" + header + "</soap-env:Header>");
        return text;
    }

    std::vector<ProviderCall> provider_calls(const char *provider = kProvider) {
        g::Error error;
        g::Ptr<GVariant> reply(call(client(), provider, "/com/vorn/Analytics/ReferenceProvider1",
                                    "com.vorn.Analytics.ReferenceProvider1.Control", "GetCalls",
                                    nullptr, error.out()));
        EXPECT_TRUE(reply) << error.message();
        return provider_calls_from(reply.get());
    }

    size_t count_calls(const std::string &method, const char *provider = kProvider) {
        size_t n = 0;
        for (const auto &c : provider_calls(provider))
            n += c.method == method;
        return n;
    }

    void control(const char *method, GVariant *args) {
        g::Error error;
        g::Ptr<GVariant> reply(call(client(), kProvider, "/com/vorn/Analytics/ReferenceProvider1",
                                    "com.vorn.Analytics.ReferenceProvider1.Control", method, args,
                                    error.out()));
        ASSERT_TRUE(reply) << error.message();
    }

    std::string port_file_;
    int port_ = 0;
    Process *onvif_ = nullptr;
};

TEST_F(OnvifTest, QueriesAnswerFromRegisteredTypesCacheAndModules) {
    start_onvif();
    wait_for_seed_rules();

    Reply r = post(port_, op("GetServiceCapabilities", "", nullptr));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.has("<tan:Capabilities RuleSupport=\"true\" AnalyticsModuleSupport=\"true\""));

    r = post(port_, op("GetSupportedRules"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.has("<tt:RuleDescription Name=\"tt:LineDetector\" maxInstances=\"8\"")) << r.body;
    EXPECT_TRUE(r.has("<tt:RuleDescription Name=\"tt:FieldDetector\"")) << r.body;

    // Filtered by a type named with the client's own prefix.
    r = post(port_, op("GetRuleOptions", "<ns0:RuleType xmlns:sch=\"" + std::string(kTt) +
                                             "\">sch:FieldDetector</ns0:RuleType>"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.has("<tan:RuleOptions ")) << r.body;
    EXPECT_TRUE(
        r.has("Name=\"Field\" RuleType=\"tt:FieldDetector\" minOccurs=\"1\" maxOccurs=\"1\""))
        << r.body;
    EXPECT_FALSE(r.has("LineDetector")) << r.body;

    r = post(port_, op("GetRules"));
    EXPECT_TRUE(r.has("<tan:Rule Name=\"Entrance line\" Type=\"tt:LineDetector\"><tt:Parameters>"
                      "<tt:SimpleItem Name=\"Direction\" Value=\"Any\"></tt:SimpleItem>"))
        << r.body;

    r = post(port_, op("GetSupportedAnalyticsModules"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.has("<tt:AnalyticsModuleDescription Name=\"tt:CellMotionEngine\">")) << r.body;
    EXPECT_TRUE(r.has("<tt:AnalyticsModuleDescription Name=\"tt:ObjectDetector\">")) << r.body;

    r = post(port_, op("GetAnalyticsModules"));
    EXPECT_TRUE(r.has("<tan:AnalyticsModule Name=\"MotionEngine_1\" Type=\"tt:CellMotionEngine\">"))
        << r.body;
    EXPECT_TRUE(r.has("Name=\"ObjectDetector_1\"")) << r.body;

    r = post(port_, op("GetSupportedMetadata", "<ns0:Type>ns1:ObjectDetector</ns0:Type>", nullptr));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.has("<tan:AnalyticsModule Type=\"tt:ObjectDetector\"><tan:SampleFrame "
                      "UtcTime=\"2024-05-14T09:30:00.040Z\" "))
        << r.body;
    EXPECT_TRUE(r.has("<tt:Type Likelihood=\"0.93\">Human</tt:Type>")) << r.body;
    EXPECT_FALSE(r.has("CellMotionEngine")) << r.body;

    r = post(port_, op("GetAnalyticsModuleOptions", "<ns0:Type>ns1:CellMotionEngine</ns0:Type>"));
    EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(OnvifTest, RuleChangesShowInTheNextGetRules) {
    start_onvif();
    wait_for_seed_rules();

    // Create, with the schema namespace as the default namespace of the parameters: the
    // element items' trees keep the client's form, declared once.
    Reply r = post(port_, op("CreateRules", line_rule("Gate A") +
                                                "<ns0:Rule Name=\"Yard\" Type=\"x:FieldDetector\" "
                                                "xmlns:x=\"" +
                                                kTt + "\"><Parameters xmlns=\"" + kTt +
                                                "\"><ElementItem Name=\"Field\"><Polygon><Point "
                                                "x=\"0\" y=\"0\"/><Point x=\"1\" y=\"0\"/><Point "
                                                "x=\"0\" y=\"1\"/></Polygon></ElementItem>"
                                                "</Parameters></ns0:Rule>"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.has("<tan:CreateRulesResponse></tan:CreateRulesResponse>")) << r.body;
    r = post(port_, op("GetRules"));
    EXPECT_TRUE(r.has("<tan:Rule Name=\"Gate A\" Type=\"tt:LineDetector\"><tt:Parameters>"
                      "<tt:SimpleItem Name=\"Direction\" Value=\"Any\"></tt:SimpleItem>"))
        << r.body;
    EXPECT_TRUE(
        r.has("<tan:Rule Name=\"Yard\" Type=\"tt:FieldDetector\"><tt:Parameters>"
              "<tt:ElementItem Name=\"Field\"><Polygon xmlns=\"http://www.onvif.org/ver10/schema\">"
              "<Point x=\"0\" y=\"0\"></Point>"))
        << r.body;

    r = post(port_, op("ModifyRules", line_rule("Gate A", "Left")));
    EXPECT_EQ(r.status, 200) << r.body;
    r = post(port_, op("GetRules"));
    EXPECT_TRUE(r.has("<tan:Rule Name=\"Gate A\" Type=\"tt:LineDetector\"><tt:Parameters>"
                      "<tt:SimpleItem Name=\"Direction\" Value=\"Left\"></tt:SimpleItem>"))
        << r.body;

    r = post(port_, op("DeleteRules", "<ns0:RuleName>Gate A</ns0:RuleName>"
                                      "<ns0:RuleName>Yard</ns0:RuleName>"));
    EXPECT_EQ(r.status, 200) << r.body;
    r = post(port_, op("GetRules"));
    EXPECT_FALSE(r.has("Gate A")) << r.body;
    EXPECT_FALSE(r.has("Yard")) << r.body;
    EXPECT_TRUE(r.has("Entrance line")) << r.body;

    // The other video source is its own configuration.
    r = post(port_, op("CreateRules", line_rule("Second"), "1"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(post(port_, op("GetRules", "", "1")).has("Name=\"Second\""));
    EXPECT_FALSE(post(port_, op("GetRules", "", "0")).has("Name=\"Second\""));
}

TEST_F(OnvifTest, RefusalsAreStandardFaultsAndChangeNothing) {
    start_onvif();
    wait_for_seed_rules();
    std::string nine;
    for (int i = 0; i < 9; ++i)
        nine += line_rule("Many " + std::to_string(i));
    // An element with more attributes than any message needs (gSOAP's parser takes time
    // quadratic in them) is refused before it is parsed.
    std::string flood = op("GetRules");
    std::string attributes;
    for (int i = 0; i < 300; ++i)
        attributes += " a" + std::to_string(i) + "=\"1\"";
    flood.insert(flood.find("<ns0:ConfigurationToken>"), "<ns0:X" + attributes + "/>");
    const struct {
        std::string request;
        int status;
        const char *code, *sub, *subsub;
    } cases[] = {
        {op("GetRules", "", "7"), 400, "Sender", "InvalidArgVal", "NoConfig"},
        {op("GetRules", "", "00"), 400, "Sender", "InvalidArgVal", "NoConfig"},
        {op("CreateRules", line_rule("X"), "2"), 400, "Sender", "InvalidArgVal", "NoConfig"},
        {op("CreateRules", "<ns0:Rule Name=\"X\" Type=\"ns1:NoSuchDetector\"/>"), 400, "Sender",
         "InvalidArgVal", "InvalidRule"},
        // The right local name in another namespace is another type.
        {op("CreateRules", "<ns0:Rule Name=\"X\" Type=\"v:LineDetector\" xmlns:v=\"urn:vendor\"/>"),
         400, "Sender", "InvalidArgVal", "InvalidRule"},
        {op("CreateRules", line_rule("New") + line_rule("Entrance line")), 400, "Sender",
         "InvalidArgVal", "RuleAlreadyExistent"},
        {op("CreateRules", line_rule("Twice") + line_rule("Twice")), 400, "Sender", "InvalidArgVal",
         "InvalidRule"},
        {op("ModifyRules", line_rule("Entrance line") + line_rule("Nowhere")), 400, "Sender",
         "InvalidArgVal", "RuleNotExistent"},
        {op("DeleteRules",
            "<ns0:RuleName>Lobby</ns0:RuleName><ns0:RuleName>Nowhere</ns0:RuleName>"),
         400, "Sender", "InvalidArgVal", "RuleNotExistent"},
        {op("CreateRules", nine), 500, "Receiver", "Action", "TooManyRules"},
        {op("CreateAnalyticsModules", "<ns0:AnalyticsModule Name=\"MotionEngine_1\" "
                                      "Type=\"ns1:CellMotionEngine\"/>"),
         400, "Sender", "InvalidArgVal", "NameAlreadyExistent"},
        {op("CreateAnalyticsModules", "<ns0:AnalyticsModule Name=\"M\" Type=\"ns1:Nothing\"/>"),
         400, "Sender", "InvalidArgVal", "InvalidModule"},
        {op("DeleteAnalyticsModules", "<ns0:AnalyticsModuleName>None</ns0:AnalyticsModuleName>"),
         400, "Sender", "InvalidArgVal", "NameNotExistent"},
        {op("ModifyAnalyticsModules", "<ns0:AnalyticsModule Name=\"ObjectDetector_1\" "
                                      "Type=\"ns1:CellMotionEngine\"/>"),
         400, "Sender", "InvalidArgVal", "NameNotExistent"},
        {op("GetRuleOptions", "<ns0:RuleType>ns1:NoSuchDetector</ns0:RuleType>"), 400, "Sender",
         "InvalidArgVal", "InvalidRule"},
        {op("GetSomething"), 500, "Receiver", "ActionNotSupported", nullptr},
        {soap("<ns0:GetRules xmlns:ns0=\"urn:other\"/>"), 500, "Receiver", "ActionNotSupported",
         nullptr},
        {"<soap-env:Envelope "
         "xmlns:soap-env=\"http://www.w3.org/2003/05/soap-envelope\"><soap-env:Body>"
         "<tan:GetRules xmlns:tan=\"" +
             std::string(kTan) + "\"></soap-env:Body>",
         400, "Sender", "WellFormed", nullptr},
        {"<!DOCTYPE x [<!ENTITY a \"b\">]>" + op("GetRules"), 400, "Sender", "WellFormed", nullptr},
        {flood, 400, "Sender", "WellFormed", nullptr},
        {op_with_header("GetRules", "",
                        "<h:Trace xmlns:h=\"urn:trace\" soap-env:mustUnderstand=\"true\"/>"),
         500, "MustUnderstand", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        expect_fault(post(port_, c.request), c.status, c.code, c.sub ? c.sub : "",
                     c.subsub ? c.subsub : "");
    }
    // XML that is no SOAP envelope is a message gSOAP does not serve: the connection ends
    // without an answer.
    EXPECT_EQ(post(port_, "<Envelope/>").status, 0);
    // Nothing reached the provider, and the cache is as it was.
    EXPECT_EQ(count_calls("CreateRules"), 0u);
    EXPECT_EQ(count_calls("ModifyRules"), 0u);
    EXPECT_EQ(count_calls("DeleteRules"), 0u);
    const Reply r = post(port_, op("GetRules"));
    EXPECT_FALSE(r.has("Name=\"New\"")) << r.body;
    EXPECT_TRUE(r.has("Name=\"Lobby\"")) << r.body;
}

TEST_F(OnvifTest, ProviderRefusalAndAChangeThatNeverShowsAreFaults) {
    start_onvif({"--change-wait", "300"});
    wait_for_seed_rules();
    control("SetFailure",
            g_variant_new("(ss)", "CreateRules", "org.freedesktop.DBus.Error.Failed"));
    expect_fault(post(port_, op("CreateRules", line_rule("Refused"))), 400, "Sender",
                 "InvalidArgVal", "InvalidRule");
    control("SetFailure", g_variant_new("(ss)", "CreateRules", ""));
    // The provider accepts, but its GetRules never answers: the change cannot show.
    control("SetDelay", g_variant_new("(su)", "GetRules", G_MAXUINT));
    const Reply r = post(port_, op("CreateRules", line_rule("Unseen")));
    expect_fault(r, 500, "Receiver", "Action");
    EXPECT_TRUE(r.has("did not show within 300 ms")) << r.body;
    control("ReleaseHeld", nullptr);
}

// Line detectors from one provider, field detectors from another that refuses new rules.
class TwoProvidersTest : public OnvifTest {
  protected:
    void start_providers() override {
        spawn({sim_program("wsa-sim-provider"), "--seed", "--types", "line"}, kProvider);
        spawn({sim_program("wsa-sim-provider"), "--seed", "--types", "field", "--bus-name", kField,
               "--fail", "CreateRules=org.freedesktop.DBus.Error.Failed"},
              kField);
    }
    static constexpr const char *kField = "com.vorn.Analytics.ReferenceProvider1.Field";

    // The field provider lists a rule named "Shared name" on channel 0 and signals it; waits
    // until GetRules shows it.
    void field_lists_shared_name() {
        const std::string field =
            std::string("<tt:RuleList xmlns:tt=\"") + kTt +
            "\"><tt:Rule Name=\"Shared name\" Type=\"tt:FieldDetector\"><tt:Parameters/>"
            "</tt:Rule></tt:RuleList>";
        for (const auto &[method, args] :
             {std::pair{"SetRawRuleList", g_variant_new("(is)", 0, field.c_str())},
              {"EmitRulesChanged", g_variant_new("(iu)", 0, 1u)}}) {
            g::Error error;
            g::Ptr<GVariant> reply(call(client(), kField, "/com/vorn/Analytics/ReferenceProvider1",
                                        "com.vorn.Analytics.ReferenceProvider1.Control", method,
                                        args, error.out()));
            ASSERT_TRUE(reply) << error.message();
        }
        ASSERT_TRUE(spin_until([&] {
            return post(port_, op("GetRules"))
                .has("Name=\"Shared name\" Type=\"tt:FieldDetector\"");
        }));
    }
};

TEST_F(TwoProvidersTest, ABatchOverTwoProvidersIsUndoneWhenTheSecondRefuses) {
    start_onvif();
    wait_for_seed_rules();
    const Reply r = post(
        port_, op("CreateRules", line_rule("Kept out") +
                                     "<ns0:Rule Name=\"Refused field\" Type=\"ns1:FieldDetector\">"
                                     "<ns1:Parameters/></ns0:Rule>"));
    expect_fault(r, 400, "Sender", "InvalidArgVal", "InvalidRule");
    // The first provider took its rule and was told to delete it again.
    EXPECT_EQ(count_calls("CreateRules"), 1u);
    EXPECT_EQ(count_calls("DeleteRules"), 1u);
    EXPECT_EQ(count_calls("CreateRules", kField), 1u);
    const Reply rules = post(port_, op("GetRules"));
    EXPECT_FALSE(rules.has("Kept out")) << rules.body;
    EXPECT_FALSE(rules.has("Refused field")) << rules.body;
    EXPECT_TRUE(rules.has("Name=\"Lobby\"")) << rules.body;
}

// Read-your-writes waits for the client's own rule: another app's rule of the same Name
// that shows meanwhile (of another type, from another provider) is not taken for it.
TEST_F(TwoProvidersTest, AChangeShowsOnlyAsTheRuleSentFromTheProviderItWentTo) {
    start_onvif({"--change-wait", "3000"});
    wait_for_seed_rules();
    // The line provider takes the rule but its list is not fetched while it holds GetRules.
    control("SetDelay", g_variant_new("(su)", "GetRules", G_MAXUINT));
    const int creating = send_post(port_, op("CreateRules", line_rule("Shared name")));
    ASSERT_TRUE(spin_until([&] { return count_calls("CreateRules") == 1; }));
    // Meanwhile the field provider lists a rule of that Name, and the library caches it.
    ASSERT_NO_FATAL_FAILURE(field_lists_shared_name());
    const Reply r = read_reply(creating);
    expect_fault(r, 500, "Receiver", "Action");
    EXPECT_TRUE(r.has("did not show within 3000 ms")) << r.body;
    control("ReleaseHeld", nullptr);
}

// Field detectors from an app that runs as another user (nobody, with the policy such an
// app ships), which answers with the rule names clients create.
class OtherUsersAppTest : public TwoProvidersTest {
  protected:
    std::string bus_config() override {
        return config_.write(TwoProvidersTest::bus_config(), nobody_provider_policy());
    }
    void start_providers() override {
        if (const std::string why = nobody_.unavailable(sim_program("wsa-sim-provider"));
            !why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(config_.written()) << "the bus runs without the app's policy";
        spawn({sim_program("wsa-sim-provider"), "--seed", "--types", "line"}, kProvider);
        g::Error error;
        app_ = nobody_.start(sim_program("wsa-sim-provider"),
                             {"--seed", "--types", "field", "--bus-name", kField},
                             G_SUBPROCESS_FLAGS_NONE, error);
        ASSERT_TRUE(app_) << error.message();
        ASSERT_TRUE(wait_for_owner(kField));
    }
    void TearDown() override {
        TwoProvidersTest::TearDown();
        if (app_) {
            g_subprocess_force_exit(app_.get());
            g_subprocess_wait(app_.get(), nullptr, nullptr);
        }
    }

    OtherUser nobody_;
    PolicyConfig config_;
    g::Ptr<GSubprocess> app_;
};

// The app lists a rule of the Name a client is creating before the provider's list shows
// it: the client's rule takes the Name, the create is answered success, and GetRules shows
// the client's rule.
TEST_F(OtherUsersAppTest, AClientsCreateTakesTheNameFromTheApp) {
    start_onvif({"--change-wait", "10000"});
    wait_for_seed_rules();
    control("SetDelay", g_variant_new("(su)", "GetRules", G_MAXUINT));
    const int creating = send_post(port_, op("CreateRules", line_rule("Shared name")));
    ASSERT_TRUE(spin_until([&] { return count_calls("CreateRules") == 1; }));
    ASSERT_NO_FATAL_FAILURE(field_lists_shared_name());
    control("SetDelay", g_variant_new("(su)", "GetRules", 0u));
    control("ReleaseHeld", nullptr);
    const Reply r = read_reply(creating);
    EXPECT_EQ(r.status, 200) << r.body;
    const Reply rules = post(port_, op("GetRules"));
    EXPECT_TRUE(rules.has("Name=\"Shared name\" Type=\"tt:LineDetector\"")) << rules.body;
    EXPECT_FALSE(rules.has("Type=\"tt:FieldDetector\"><tt:Parameters/>")) << rules.body;
}

// A prefix bound only on the provider's list cannot stand in an answer: the rule is left out.
TEST_F(OnvifTest, ARuleWithMalformedParametersIsLeftOutOfGetRules) {
    start_onvif();
    wait_for_seed_rules();
    control(
        "SetRawRuleList",
        g_variant_new("(is)", 1,
                      "<tt:RuleList xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
                      "xmlns:v=\"urn:vendor\"><tt:Rule Name=\"Broken\" "
                      "Type=\"tt:LineDetector\"><tt:Parameters><tt:ElementItem Name=\"Segments\">"
                      "<v:Extra/></tt:ElementItem></tt:Parameters>"
                      "</tt:Rule>"
                      "<tt:Rule Name=\"Fine\" Type=\"tt:LineDetector\"><tt:Parameters>"
                      "<tt:SimpleItem Name=\"Direction\" Value=\"Any\"/></tt:Parameters>"
                      "</tt:Rule></tt:RuleList>"));
    control("EmitRulesChanged", g_variant_new("(iu)", 1, 1u));
    Reply r;
    ASSERT_TRUE(spin_until([&] {
        r = post(port_, op("GetRules", "", "1"));
        return r.has("Name=\"Fine\"");
    })) << r.body;
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.has("Broken")) << r.body;
}

// Parameters that held well and then name an element by a prefix bound only on the
// provider's list ("vv") leave the rule out; sound again, it is back.
TEST_F(OnvifTest, ARuleWhoseParametersTurnMalformedIsLeftOutOfTheNextGetRules) {
    start_onvif();
    wait_for_seed_rules();
    const std::string item = "<tt:SimpleItem Name=\"Direction\" Value=\"Any\"/>";
    const auto list = [&](const char *middle_prefix) {
        return "<tt:RuleList xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
               "xmlns:vv=\"urn:vendor\"><tt:Rule Name=\"Steady\" Type=\"tt:LineDetector\">"
               "<tt:Parameters>" +
               item + "<tt:ElementItem Name=\"Segments\"><" + middle_prefix + ":Extra/>" +
               "</tt:ElementItem>" + item +
               "</tt:Parameters></tt:Rule><tt:Rule Name=\"Fine\" Type=\"tt:LineDetector\">"
               "<tt:Parameters>" +
               item + "</tt:Parameters></tt:Rule></tt:RuleList>";
    };
    const auto answer_after = [&](const char *middle_prefix, bool steady) {
        control("SetRawRuleList", g_variant_new("(is)", 1, list(middle_prefix).c_str()));
        control("EmitRulesChanged", g_variant_new("(iu)", 1, 1u));
        Reply r;
        EXPECT_TRUE(spin_until([&] {
            r = post(port_, op("GetRules", "", "1"));
            return r.status == 200 && r.has("Name=\"Fine\"") && r.has("Name=\"Steady\"") == steady;
        })) << middle_prefix
            << ": " << r.body;
    };
    answer_after("tt", true);
    answer_after("vv", false);
    answer_after("tt", true);
}

// GetRules's memo of parsed rules keeps one snapshot for each video source it was asked
// about, the size of what is cached there now, however many rules came and went before;
// clients that ask meanwhile, several at once, get every rule cached.
TEST_F(OnvifTest, GetRulesKeepsNothingOfTheRulesThatWentAway) {
    const std::string memo_file = std::string(g_getenv("WSA_SIM_MEDIA_CONF")) + ".memo";
    start_onvif({"--memo-file", memo_file});
    wait_for_seed_rules();
    std::atomic<bool> changing{true};
    std::atomic<int> short_answers{0};
    std::vector<std::thread> askers;
    // Ends the askers on every way out, a failed assertion's too.
    struct Join {
        std::atomic<bool> &changing;
        std::vector<std::thread> &askers;
        ~Join() {
            changing = false;
            for (auto &t : askers)
                if (t.joinable())
                    t.join();
        }
    } join{changing, askers};
    for (int i = 0; i < 3; ++i)
        askers.emplace_back([&] {
            while (changing) {
                const Reply r = post(port_, op("GetRules"));
                short_answers += r.status != 200 || !r.has("Name=\"Entrance line\"");
            }
        });
    for (int round = 0; round < 60; ++round) {
        const std::string name = "Passing " + std::to_string(round);
        ASSERT_EQ(post(port_, op("CreateRules", line_rule(name))).status, 200);
        ASSERT_TRUE(post(port_, op("GetRules")).has("Name=\"" + name + "\""));
        ASSERT_EQ(
            post(port_, op("DeleteRules", "<ns0:RuleName>" + name + "</ns0:RuleName>")).status,
            200);
        ASSERT_FALSE(post(port_, op("GetRules")).has("Name=\"" + name + "\""));
    }
    changing = false;
    for (auto &t : askers)
        t.join();
    EXPECT_EQ(short_answers.load(), 0);
    const Reply now = post(port_, op("GetRules"));
    size_t cached = 0;
    for (size_t at = 0; (at = now.body.find("<tan:Rule ", at)) != std::string::npos; ++at)
        ++cached;
    ASSERT_GT(cached, 0u) << now.body;

    const int status = onvif_->stop(10000);
    onvif_ = nullptr;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string held;
    std::getline(std::ifstream(memo_file), held);
    g_remove(memo_file.c_str());
    size_t sources = 0, rules = 0, bytes = 0, snapshots = 0;
    ASSERT_EQ(sscanf(held.c_str(), "sources=%zu rules=%zu text-bytes=%zu snapshots=%zu", &sources,
                     &rules, &bytes, &snapshots),
              4)
        << held;
    EXPECT_EQ(sources, 1u) << held;
    EXPECT_EQ(snapshots, 1u) << held;
    EXPECT_EQ(rules, cached) << held;
    EXPECT_LT(bytes, cached * 1024) << held; // each example rule's texts are far shorter
}

TEST_F(OnvifTest, ModuleChangesShowInTheNextGetAnalyticsModules) {
    start_onvif();
    Reply r = post(port_, op("CreateAnalyticsModules",
                             "<ns0:AnalyticsModule Name=\"Motion_2\" "
                             "Type=\"ns1:CellMotionEngine\"/>",
                             "1"));
    EXPECT_EQ(r.status, 200) << r.body;
    r = post(port_, op("GetAnalyticsModules", "", "1"));
    EXPECT_TRUE(r.has("<tan:AnalyticsModule Name=\"Motion_2\" Type=\"tt:CellMotionEngine\">"))
        << r.body;
    r = post(port_, op("ModifyAnalyticsModules",
                       "<ns0:AnalyticsModule Name=\"Motion_2\" "
                       "Type=\"ns1:CellMotionEngine\"/>",
                       "1"));
    EXPECT_EQ(r.status, 200) << r.body;
    r = post(port_, op("DeleteAnalyticsModules",
                       "<ns0:AnalyticsModuleName>Motion_2</ns0:AnalyticsModuleName>", "1"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(post(port_, op("GetAnalyticsModules", "", "1")).has("Motion_2"));
}

// Base64(SHA-1(nonce + created + password)), as a client computes it.
std::string security_header(const std::string &user, const std::string &password,
                            const std::string &nonce, bool must_understand = true) {
    GDateTime *now = g_date_time_new_now_utc();
    g::Ptr<char> created(g_date_time_format(now, "%Y-%m-%dT%H:%M:%SZ"));
    g_date_time_unref(now);
    GChecksum *sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, reinterpret_cast<const guchar *>(nonce.data()), nonce.size());
    g_checksum_update(sha1, reinterpret_cast<const guchar *>(created.get()), strlen(created.get()));
    g_checksum_update(sha1, reinterpret_cast<const guchar *>(password.data()), password.size());
    guint8 digest[20];
    gsize length = sizeof digest;
    g_checksum_get_digest(sha1, digest, &length);
    g_checksum_free(sha1);
    g::Ptr<char> digest64(g_base64_encode(digest, length));
    g::Ptr<char> nonce64(
        g_base64_encode(reinterpret_cast<const guchar *>(nonce.data()), nonce.size()));
    return std::string(
               "<wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
               "oasis-200401-wss-wssecurity-secext-1.0.xsd\" xmlns:wsu=\"http://"
               "docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\"") +
           (must_understand ? " xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
                              "e:mustUnderstand=\"1\""
                            : "") +
           "><wsse:UsernameToken><wsse:Username>" + user +
           "</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
           digest64.get() + "</wsse:Password><wsse:Nonce>" + nonce64.get() +
           "</wsse:Nonce><wsu:Created>" + created.get() +
           "</wsu:Created></wsse:UsernameToken></wsse:Security>";
}

TEST_F(OnvifTest, CredentialsAskForAValidDigestToken) {
    TempDir dir;
    start_onvif({"--credentials", dir.write("users", "# operators\nadmin:s3cret pass\n")});
    int tries = 0;
    wait_for_seed_rules([&] {
        return security_header("admin", "s3cret pass",
                               "a first nonce, try " + std::to_string(++tries));
    });

    expect_fault(post(port_, op("GetRules")), 400, "Sender", "NotAuthorized");
    expect_fault(post(port_, op_with_header("GetRules", "",
                                            security_header("admin", "wrong", "the second nonce"))),
                 400, "Sender", "NotAuthorized");
    expect_fault(
        post(port_, op_with_header("GetRules", "",
                                   security_header("nobody", "s3cret pass", "the third nonce!"))),
        400, "Sender", "NotAuthorized");
    const std::string once = security_header("admin", "s3cret pass", "the fourth nonce");
    EXPECT_EQ(post(port_, op_with_header("GetRules", "", once)).status, 200);
    // The same token again is a replay, and so is the same nonce spelt another way (its
    // last character's unused bits changed: the same bytes); a nonce that is not Base64 or
    // holds nothing is refused.
    expect_fault(post(port_, op_with_header("GetRules", "", once)), 400, "Sender", "NotAuthorized");
    std::string respelt = once;
    respelt.replace(respelt.find("dGhlIGZvdXJ0aCBub25jZQ=="), 24, "dGhlIGZvdXJ0aCBub25jZR==");
    expect_fault(post(port_, op_with_header("GetRules", "", respelt)), 400, "Sender",
                 "NotAuthorized");
    for (const char *nonce : {"<wsse:Nonce></wsse:Nonce>", "<wsse:Nonce>b.jQ=</wsse:Nonce>"}) {
        std::string bad = security_header("admin", "s3cret pass", "the sixth nonce!");
        const size_t at = bad.find("<wsse:Nonce>");
        bad.replace(at, bad.find("</wsse:Nonce>") + 13 - at, nonce);
        expect_fault(post(port_, op_with_header("GetRules", "", bad)), 400, "Sender",
                     "NotAuthorized");
    }
    EXPECT_EQ(post(port_, op_with_header(
                              "GetRules", "",
                              security_header("admin", "s3cret pass", "the fifth nonce!", false)))
                  .status,
              200);
}

TEST_F(OnvifTest, BadRequestsAndBusyTimesGetClearAnswers) {
    start_onvif({"--threads", "1", "--queue", "0", "--max-body", "4096", "--timeout", "1"});
    wait_for_seed_rules();
    // A client that sends nothing holds no request thread: another is answered meanwhile,
    // and the silent one is let go after the time-out, unanswered.
    const int silent = connect_to(port_);
    EXPECT_EQ(post(port_, op("GetServiceCapabilities", "", nullptr)).status, 200);
    EXPECT_EQ(read_reply(silent).status, 0);

    // The one thread waits for a provider that holds its CreateRules: a second client is
    // told at once that the service is busy.
    control("SetDelay", g_variant_new("(su)", "CreateRules", G_MAXUINT));
    const int held = send_post(port_, op("CreateRules", line_rule("Held")));
    ASSERT_TRUE(spin_until([&] { return count_calls("CreateRules") == 1; }));
    const Reply busy = post(port_, op("GetServiceCapabilities", "", nullptr));
    expect_fault(busy, 503, "Receiver");
    EXPECT_TRUE(busy.has("Too many clients at once")) << busy.body;
    control("ReleaseHeld", nullptr);
    EXPECT_EQ(read_reply(held).status, 200);

    expect_fault(post(port_, std::string(5000, ' ') + op("GetRules")), 413, "Sender");
    expect_fault(post(port_, "", "GET"), 405, "Sender");
    // Nothing of it troubled the service.
    EXPECT_EQ(post(port_, op("GetServiceCapabilities", "", nullptr)).status, 200);
}

// Refused clients that keep their side of the connection open hold nobody up: a flood
// of them, more than the service sees out at once, is answered 503 within the time-out,
// and a whole request that comes after them is answered too.
TEST_F(OnvifTest, AFloodOfRefusedClientsThatStayConnectedHoldsNobodyUp) {
    start_onvif({"--threads", "1", "--queue", "0", "--timeout", "5"});
    wait_for_seed_rules();
    control("SetDelay", g_variant_new("(su)", "CreateRules", G_MAXUINT));
    const int held = send_post(port_, op("CreateRules", line_rule("Held")));
    ASSERT_TRUE(spin_until([&] { return count_calls("CreateRules") == 1; }));
    std::vector<int> flood;
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    for (int i = 0; i < 48; ++i)
        flood.push_back(send_post(port_, op("GetServiceCapabilities", "", nullptr)));
    for (size_t i = 0; i < flood.size(); ++i) {
        SCOPED_TRACE(i);
        const Reply r = read_reply_by(flood[i], deadline);
        expect_fault(r, 503, "Receiver");
        EXPECT_TRUE(r.has("Too many clients at once")) << r.body;
    }
    control("ReleaseHeld", nullptr);
    EXPECT_EQ(read_reply(held).status, 200);
    const int other = send_post(port_, op("GetServiceCapabilities", "", nullptr));
    const Reply r = read_reply_by(other, g_get_monotonic_time() + 5 * G_USEC_PER_SEC);
    EXPECT_EQ(r.status, 200) << r.body;
    close(other);
    for (int s : flood)
        close(s);
}

// Clients that trickle their requests hold no request thread, however many they are:
// with twenty of them (as many as the threads and the queue together), four of which have
// sent more than the service reads ahead, a whole request is answered at once, and each
// trickler is answered once it has sent the rest.
TEST_F(OnvifTest, TricklingClientsLeaveTheThreadsToRequestsThatArriveWhole) {
    start_onvif({"--timeout", "60"}); // nobody is cut off while the test runs
    const std::string small = post_text(port_, op("GetServiceCapabilities", "", nullptr));
    const std::string large =
        post_text(port_, std::string(100000, ' ') + op("GetServiceCapabilities", "", nullptr));
    struct Trickler {
        int socket;
        const std::string *request;
        size_t sent;
    };
    std::vector<Trickler> tricklers;
    for (int i = 0; i < 20; ++i) {
        const std::string &request = i < 4 ? large : small;
        const size_t first = i < 4 ? 70000 : 20;
        const int s = connect_to(port_);
        ASSERT_EQ(send(s, request.data(), first, MSG_NOSIGNAL), ssize_t(first));
        tricklers.push_back({s, &request, first});
    }
    // Connections are accepted in the order they came: the tricklers are all the
    // service's before this request.
    const Reply r = post(port_, op("GetServiceCapabilities", "", nullptr));
    EXPECT_EQ(r.status, 200) << r.body;
    for (auto &t : tricklers) {
        ASSERT_EQ(send(t.socket, t.request->data() + t.sent, 1, MSG_NOSIGNAL), 1);
        ++t.sent;
    }
    for (auto &t : tricklers) {
        const size_t rest = t.request->size() - t.sent;
        ASSERT_EQ(send(t.socket, t.request->data() + t.sent, rest, MSG_NOSIGNAL), ssize_t(rest));
        EXPECT_EQ(read_reply(t.socket).status, 200);
    }
}

// gSOAP's keep-alive: a connection takes one request after another, pipelined ones too;
// between requests it holds no thread (the one thread answers another client while it
// idles). The idle time-out is long here, so that a slow run never closes the connection
// between two of the test's requests.
TEST_F(OnvifTest, KeptConnectionsTakeMoreRequestsAndHoldNoThreadBetweenThem) {
    start_onvif({"--threads", "1", "--timeout", "60"});
    const std::string request = post_text(port_, op("GetServiceCapabilities", "", nullptr), "POST",
                                          "/onvif/analytics", false);
    const int kept = connect_to(port_);
    ASSERT_EQ(send(kept, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    Reply r = read_one_reply(kept);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.has("GetServiceCapabilitiesResponse")) << r.body;
    EXPECT_EQ(post(port_, op("GetServiceCapabilities", "", nullptr)).status, 200);
    const std::string two = request + request;
    ASSERT_EQ(send(kept, two.data(), two.size(), MSG_NOSIGNAL), ssize_t(two.size()));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        r = read_one_reply(kept);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(r.has("GetServiceCapabilitiesResponse")) << r.body;
    }
    close(kept);
}

// A kept connection that stays idle is let go after the time-out: nothing more comes, and
// the read ends.
TEST_F(OnvifTest, AnIdleKeptConnectionIsLetGo) {
    start_onvif({"--threads", "1", "--timeout", "1"});
    const std::string request = post_text(port_, op("GetServiceCapabilities", "", nullptr), "POST",
                                          "/onvif/analytics", false);
    const int kept = connect_to(port_);
    ASSERT_EQ(send(kept, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    EXPECT_EQ(read_one_reply(kept).status, 200);
    EXPECT_EQ(read_reply(kept).status, 0);
    close(kept);
}

// A client that sends on after its answer, on a connection the camera ends, still reads the
// whole answer and then the connection's end, never a reset; meanwhile the one thread that
// answered it serves the next client.
TEST_F(OnvifTest, AClientThatSendsOnAfterItsAnswerReadsItWhole) {
    // The parting connection is kept for the time-out: long enough for any slow run.
    start_onvif({"--threads", "1", "--timeout", "60"});
    const int s = send_post(port_, op("GetSupportedRules"));
    char first;
    ASSERT_EQ(recv(s, &first, 1, MSG_PEEK), 1); // the answer has begun: the request is read
    const std::string more = "<more/>" + std::string(4096, ' ');
    ASSERT_EQ(send(s, more.data(), more.size(), MSG_NOSIGNAL), ssize_t(more.size()));
    EXPECT_EQ(post(port_, op("GetServiceCapabilities", "", nullptr)).status, 200);
    ASSERT_EQ(send(s, more.data(), more.size(), MSG_NOSIGNAL), ssize_t(more.size()))
        << g_strerror(errno);
    std::string all;
    char buffer[8192];
    ssize_t n;
    while ((n = recv(s, buffer, sizeof buffer, 0)) > 0)
        all.append(buffer, size_t(n));
    EXPECT_EQ(n, 0) << g_strerror(errno);
    close(s);
    const Reply r = parse_reply(all);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.has("</SOAP-ENV:Envelope>")) << r.body;
    EXPECT_TRUE(r.head.find("Content-Length: " + std::to_string(r.body.size()) + "\r") !=
                std::string::npos)
        << r.head;
}

// What gSOAP's generated code understands is understood (WS-Addressing headers marked
// mustUnderstand), a QName that echoes GetSupportedRules' tt: without declaring it means
// ONVIF's namespace, and what the library cannot keep is refused before any provider
// hears of it; whatever a client's Parameters declare, the source stays readable.
TEST_F(OnvifTest, FriendlyWhereItCostsNothingStrictWhereItMust) {
    start_onvif();
    wait_for_seed_rules();
    const std::string addressing =
        "<wsa5:Action xmlns:wsa5=\"http://www.w3.org/2005/08/addressing\" "
        "soap-env:mustUnderstand=\"1\">http://www.onvif.org/ver20/analytics/wsdl/GetRules"
        "</wsa5:Action><wsa5:To xmlns:wsa5=\"http://www.w3.org/2005/08/addressing\" "
        "soap-env:mustUnderstand=\"1\">http://127.0.0.1/onvif/analytics</wsa5:To>";
    Reply r = post(port_, op_with_header("GetRules", "", addressing));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.has("Name=\"Lobby\"")) << r.body;

    std::string undeclared = line_rule("Plain tt");
    undeclared.replace(undeclared.find("ns1:LineDetector"), 16, "tt:LineDetector");
    r = post(port_, op("CreateRules", undeclared));
    EXPECT_EQ(r.status, 200) << r.body;
    std::string other = line_rule("Other prefix");
    other.replace(other.find("ns1:LineDetector"), 16, "zz:LineDetector");
    expect_fault(post(port_, op("CreateRules", other)), 400, "Sender", "InvalidArgVal",
                 "InvalidRule");

    const size_t creates = count_calls("CreateRules");
    for (const char *name : {"Salt &amp; pepper", "a &lt;b&gt;", "say &quot;hi&quot;", "it&apos;s"})
        expect_fault(post(port_, op("CreateRules", line_rule(name))), 400, "Sender",
                     "InvalidArgVal", "InvalidRule");
    EXPECT_EQ(count_calls("CreateRules"), creates);

    // A name is taken as sent: padded, it is created and deleted under that name.
    r = post(port_, op("CreateRules", line_rule(" padded ")));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(post(port_, op("GetRules")).has("Name=\" padded \""));
    r = post(port_, op("DeleteRules", "<ns0:RuleName> padded </ns0:RuleName>"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(post(port_, op("GetRules")).has("padded"));

    // One prefix declared twice on the way to the provider would leave the source
    // unreadable; the generated writer declares each once.
    r = post(port_, op("CreateRules",
                       "<ns0:Rule Name=\"Trick\" Type=\"ns1:LineDetector\"><ns1:Parameters>"
                       "<ns1:ElementItem Name=\"Segments\"><E xmlns=\"urn:a\" xmlns:ns_=\"urn:b\" "
                       "ns_:q=\"1\"/></ns1:ElementItem></ns1:Parameters></ns0:Rule>"));
    EXPECT_EQ(r.status, 200) << r.body;
    r = post(port_, op("GetRules"));
    EXPECT_TRUE(r.has("Name=\"Trick\"") && r.has("Name=\"Entrance line\"")) << r.body;

    // Only POST is served, and the answer does not name the toolkit.
    EXPECT_EQ(post(port_, "", "HEAD").status, 405);
    EXPECT_EQ(post(port_, "", "OPTIONS").status, 405);
}

// Twenty clients create line detectors on one source at once: exactly as many as the type
// allows are created, the others are told TooManyRules.
TEST_F(OnvifTest, ThePerSourceLimitHoldsUnderConcurrentCreates) {
    start_onvif({"--threads", "20", "--queue", "20"});
    wait_for_seed_rules();
    const auto line_detectors = [&] {
        const Reply r = post(port_, op("GetRules", "", "1"));
        size_t n = 0;
        for (size_t at = 0; (at = r.body.find("Type=\"tt:LineDetector\"", at)) != std::string::npos;
             ++at)
            ++n;
        return n;
    };
    // The example rules of source 1 are cached too before they are counted.
    ASSERT_TRUE(spin_until(
        [&] { return post(port_, op("GetRules", "", "1")).has("Name=\"Entrance line\""); }));
    const size_t before = line_detectors();
    ASSERT_LT(before, 8u);
    std::vector<std::thread> clients;
    std::vector<int> status(20);
    for (int i = 0; i < 20; ++i)
        clients.emplace_back([&, i] {
            status[i] =
                post(port_, op("CreateRules", line_rule("Racer " + std::to_string(i)), "1")).status;
        });
    for (auto &c : clients)
        c.join();
    EXPECT_EQ(size_t(std::count(status.begin(), status.end(), 200)), 8 - before);
    EXPECT_EQ(size_t(std::count(status.begin(), status.end(), 500)), 12 + before);
    EXPECT_EQ(line_detectors(), 8u);
}

// A client that trickles its request, each byte well within the per-read time-out, is cut
// off once the whole request has taken the time-out: the bound is on the request, not on
// each read, so slow clients cannot hold the request threads for as long as they trickle.
TEST_F(OnvifTest, ATricklingRequestIsCutOffAtTheTimeOut) {
    start_onvif({"--timeout", "1"});
    const std::string body = op("GetServiceCapabilities", "", nullptr);
    const std::string request = "POST /onvif/analytics HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/soap+xml\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    const int s = connect_to(port_);
    // 50 bytes of the request, one each 100 ms: five seconds in all, if the server let it.
    bool cut_off = false;
    for (size_t i = 0; i < 50 && !cut_off; ++i) {
        cut_off = send(s, request.data() + i, 1, MSG_NOSIGNAL) != 1;
        char c;
        if (!cut_off && recv(s, &c, 1, MSG_DONTWAIT) == 0)
            cut_off = true; // the server closed its side
        g_usleep(100000);
    }
    close(s);
    EXPECT_TRUE(cut_off);
}

// HTTP/1.1 framing that a proxy and the service could read two ways is refused with 400,
// and so is a request that its client ends before it is whole (the client shuts down its
// sending side where the request stops), however large.
TEST_F(OnvifTest, AmbiguousHttpFramingIsRefused) {
    start_onvif();
    const std::string body = op("GetServiceCapabilities", "", nullptr);
    const std::string large_body = std::string(100000, ' ') + body;
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    const std::string start = "POST /onvif/analytics HTTP/1.1\r\n";
    const std::string type = "Content-Type: application/soap+xml\r\nConnection: close\r\n";
    const std::string host = "Host: 127.0.0.1\r\n";
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    const auto chunk = [](const std::string &data) {
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    };
    const struct {
        const char *what;
        std::string head;
        std::string body;
        int status;
        const char *why;
        bool ends_early;
        bool head_only = false; // an answer without a body
    } cases[] = {
        {"well framed", start + host + type + length, body, 200, nullptr, false},
        {"two lengths", start + host + type + length + "Content-Length: 5\r\n", body, 400,
         "Ambiguous HTTP framing: More than one Content-Length", false},
        {"length and chunked", start + host + type + length + chunked, body, 400,
         "Ambiguous HTTP framing: Content-Length beside Transfer-Encoding", false},
        {"length as a list", start + host + type + "Content-Length: 5, 5\r\n", body, 400,
         "Ambiguous HTTP framing: A Content-Length that is not a number", false},
        {"space before the colon", start + host + type + "Content-Length : 5\r\n", body, 400,
         "Ambiguous HTTP framing: Whitespace before a header's colon", false},
        {"another coding before chunked",
         start + host + type + "Transfer-Encoding: gzip\r\n" + chunked, chunk(body) + "0\r\n\r\n",
         400, "Ambiguous HTTP framing: A transfer coding other than chunked", false},
        {"no Host", start + type + length, body, 400, "Ambiguous HTTP framing: No Host header",
         false},
        {"two Hosts", start + host + "Host: 127.0.0.2\r\n" + type + length, body, 400,
         "Ambiguous HTTP framing: More than one Host header", false},
        {"folded header", start + host + "X-Note: one\r\n two\r\n" + type + length, body, 400,
         "A header line is folded", false},
        {"folded with a tab", start + host + type + "X-Note: one\r\n\ttwo\r\n" + length, body, 400,
         "A header line is folded", false},
        {"chunked", start + host + type + chunked, chunk(body) + "0\r\n\r\n", 200, nullptr, false},
        {"chunked, ends before its last chunk", start + host + type + chunked, chunk(body), 400,
         "The chunked body ends before its last chunk", true},
        {"large and chunked, ends before its last chunk", start + host + type + chunked,
         chunk(large_body), 400, "The chunked body ends before its last chunk", true},
        {"large and chunked, ends inside its chunk", start + host + type + chunked,
         chunk(large_body).substr(0, 90000), 400, "The chunked body ends before its last chunk",
         true},
        {"ends before its length", start + host + type + length, body.substr(0, 100), 400,
         "The request ends before its message does", true},
        {"ends in its head", start + host, "", 400, "The request ends before its message does",
         true},
        {"HEAD", "HEAD /onvif/analytics HTTP/1.1\r\n" + host, "", 405, nullptr, false, true},
        {"OPTIONS", "OPTIONS /onvif/analytics HTTP/1.1\r\n" + host, "", 405, nullptr, false},
        {"GET", "GET /onvif/device_service HTTP/1.1\r\n" + host, "", 405, nullptr, false},
        {"PUT", "PUT /onvif/analytics HTTP/1.1\r\n" + host + type + length, body, 405, nullptr,
         false},
        {"DELETE", "DELETE /onvif/analytics HTTP/1.1\r\n" + host, "", 405, nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int s = connect_to(port_);
        const std::string request =
            c.head + (c.body.empty() && c.ends_early ? "" : "\r\n") + c.body;
        EXPECT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        if (c.ends_early)
            shutdown(s, SHUT_WR);
        const Reply r = read_reply(s);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.why) {
            EXPECT_TRUE(r.has(c.why)) << r.body;
        }
        if (c.status == 405) {
            EXPECT_TRUE((r.head + "\r\n").find("\r\nAllow: POST\r\n") != std::string::npos)
                << r.head;
        }
        if (c.head_only) {
            EXPECT_EQ(r.body, "");
            EXPECT_EQ(r.head.find("Content-Length"), std::string::npos) << r.head;
        }
    }
}

// A client that waits to be told to go on before it sends its body ("Expect:
// 100-continue", as curl and .NET's clients send it) is told so once its head has
// arrived, and only once.
TEST_F(OnvifTest, AClientThatAsksToGoOnIsToldOnce) {
    start_onvif();
    const std::string body = op("GetServiceCapabilities", "", nullptr);
    const std::string head = "POST /onvif/analytics HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/soap+xml\r\nExpect: 100-continue\r\n"
                             "Connection: close\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    const int s = connect_to(port_);
    ASSERT_EQ(send(s, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string got(go_on.size(), '\0');
    size_t have = 0;
    ssize_t n;
    while (have < got.size() && (n = recv(s, &got[have], got.size() - have, 0)) > 0)
        have += size_t(n);
    EXPECT_EQ(got.substr(0, have), go_on);
    ASSERT_EQ(send(s, body.data(), body.size(), MSG_NOSIGNAL), ssize_t(body.size()));
    const Reply r = read_reply(s);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.has("GetServiceCapabilitiesResponse")) << r.body;
}

// What a stock client's session does, given only the camera's host and port: the clock
// without credentials, the services' addresses from the device service, the configuration
// tokens from the media service, then the analytics service at the address it was given.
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
class Prober {
  public:
    explicit Prober(int port) : port_(port), s_(socket(AF_INET, SOCK_DGRAM, 0)) {
        timeval tv{20, 0}; // only a bound on a broken stand-in; answers come at once
        setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Prober() { close(s_); }
    Prober(const Prober &) = delete;
    Prober &operator=(const Prober &) = delete;
    bool send(const std::string &datagram) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sendto(s_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to),
                      sizeof to) == ssize_t(datagram.size());
    }
    void wait_at_most(int ms) const {
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    /// The next answer, "" when none came within the bound.
    std::string receive() const {
        std::string answer(65536, '\0');
        const ssize_t n = recv(s_, &answer[0], answer.size(), 0);
        answer.resize(n > 0 ? size_t(n) : 0);
        return answer;
    }

  private:
    int port_;
    int s_;
};

// A listener on loopback that a message's ReplyTo or FaultTo names: nothing may connect.
class Elsewhere {
  public:
    Elsewhere() : s_(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        EXPECT_EQ(bind(s_, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
        EXPECT_EQ(listen(s_, 4), 0);
        getsockname(s_, reinterpret_cast<sockaddr *>(&at), &size);
        port_ = ntohs(at.sin_port);
    }
    ~Elsewhere() { close(s_); }
    Elsewhere(const Elsewhere &) = delete;
    Elsewhere &operator=(const Elsewhere &) = delete;
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    bool connected() const {
        const int c = accept(s_, nullptr, nullptr);
        if (c >= 0)
            close(c);
        return c >= 0;
    }

  private:
    int s_;
    int port_ = 0;
};

// A Probe as ONVIF clients send it: WS-Addressing 2004/08 with mustUnderstand headers.
std::string probe(const std::string &id, const std::string &types, const std::string &scopes = "",
                  const std::string &match_by = "", const std::string &header = "") {
    const std::string d = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"><s:Header>"
           "<a:Action s:mustUnderstand=\"1\">" +
           d + "/Probe</a:Action><a:MessageID>" + id +
           "</a:MessageID><a:ReplyTo><a:Address>http://schemas.xmlsoap.org/ws/2004/08/"
           "addressing/role/anonymous</a:Address></a:ReplyTo>" +
           header +
           "<a:To s:mustUnderstand=\"1\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>"
           "</s:Header><s:Body><d:Probe xmlns:d=\"" +
           d +
           "\" xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" "
           "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><d:Types>" +
           types + "</d:Types>" +
           (scopes.empty()
                ? ""
                : "<d:Scopes" + (match_by.empty() ? "" : " MatchBy=\"" + match_by + "\"") + ">" +
                      scopes + "</d:Scopes>") +
           "</d:Probe></s:Body></s:Envelope>";
}

std::string between(const std::string &text, const std::string &open, const std::string &close) {
    const size_t at = text.find(open);
    if (at == std::string::npos)
        return "";
    const size_t end = text.find(close, at + open.size());
    return end == std::string::npos ? "" : text.substr(at + open.size(), end - at - open.size());
}

class DiscoveryTest : public OnvifTest {
  protected:
    void start_discovery(std::vector<std::string> options = {}) {
        const std::string file = std::string(g_getenv("WSA_SIM_MEDIA_CONF")) + ".discovery";
        options.insert(options.end(),
                       {"--discovery", "127.0.0.1:0", "--discovery-port-file", file});
        start_onvif(options);
        ASSERT_TRUE(spin_until([&] { return g_file_test(file.c_str(), G_FILE_TEST_EXISTS); }));
        std::ifstream(file) >> discovery_port_;
        ASSERT_GT(discovery_port_, 0);
    }
    int discovery_port_ = 0;
};

TEST_F(DiscoveryTest, AProbeIsAnsweredToItsSenderWithTheDeviceServiceAddress) {
    start_discovery();
    Prober prober(discovery_port_);
    const std::string id = "urn:uuid:6b0a2c1e-0d6f-4a7b-9a55-1f3c2d4e5f60";
    EXPECT_TRUE(prober.send(probe(id, "dn:NetworkVideoTransmitter")));
    const std::string answer = prober.receive();
    ASSERT_FALSE(answer.empty());
    // ONVIF discovery's addressing, as the probe spoke it.
    EXPECT_NE(answer.find("xmlns:wsa5=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""),
              std::string::npos)
        << answer;
    EXPECT_EQ(between(answer, "<wsa5:RelatesTo>", "</wsa5:RelatesTo>"), id);
    EXPECT_EQ(between(answer, "<wsa5:Action SOAP-ENV:mustUnderstand=\"true\">", "</wsa5:Action>"),
              "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches");
    EXPECT_EQ(between(answer, "<wsdd:Types>", "</wsdd:Types>"),
              "dn:NetworkVideoTransmitter tds:Device");
    const std::string xaddr = between(answer, "<wsdd:XAddrs>", "</wsdd:XAddrs>");
    EXPECT_EQ(xaddr, "http://127.0.0.1:" + std::to_string(port_) + "/onvif/device_service");
    EXPECT_EQ(between(answer, "<wsdd:MetadataVersion>", "</wsdd:MetadataVersion>"), "1");
    const std::string endpoint = between(answer, "<wsa5:Address>", "</wsa5:Address>");
    EXPECT_TRUE(
        g_regex_match_simple("^urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                             "[0-9a-f]{12}$",
                             endpoint.c_str(), GRegexCompileFlags(0), GRegexMatchFlags(0)))
        << endpoint;

    // The scopes are the ones GetScopes lists, and the address is the device service's.
    const Reply scopes =
        post(port_, soap("<d:GetScopes xmlns:d=\"http://www.onvif.org/ver10/device/wsdl\"/>"),
             "POST", "/onvif/device_service");
    std::string listed;
    for (size_t at = 0; (at = scopes.body.find("<tt:ScopeItem>", at)) != std::string::npos;) {
        const std::string item =
            between(scopes.body.substr(at), "<tt:ScopeItem>", "</tt:ScopeItem>");
        listed += (listed.empty() ? "" : " ") + item;
        at += item.size();
    }
    EXPECT_FALSE(listed.empty()) << scopes.body;
    EXPECT_EQ(between(answer, "<wsdd:Scopes>", "</wsdd:Scopes>"), listed);

    // The camera answers again with the same endpoint reference.
    EXPECT_TRUE(prober.send(probe("urn:uuid:6b0a2c1e-0d6f-4a7b-9a55-1f3c2d4e5f61", "")));
    EXPECT_EQ(between(prober.receive(), "<wsa5:Address>", "</wsa5:Address>"), endpoint);
}

// Every datagram below is taken in the order sent, so once the last one is answered, all
// before it have been: what was not answered by then never will be.
TEST_F(DiscoveryTest, OnlyProbesThatFitAreAnsweredAndOnlyToTheirSender) {
    const Elsewhere elsewhere;
    const std::string reply_to = elsewhere.address() + "replies";
    start_discovery();

    const std::string rfc3986 = "http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc3986";
    const std::string strcmp0 = "http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0";
    const std::string big(9000, ' ');
    const auto with = [](std::string text, const std::string &from, const std::string &to) {
        return text.replace(text.find(from), from.size(), to);
    };
    const std::string anonymous = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
    const std::string unaddressed = probe("urn:uuid:c14", "");
    const size_t header = unaddressed.find("<s:Header>");
    const struct {
        const char *what;
        std::string datagram;
        bool answered;
    } cases[] = {
        {"no types", probe("urn:uuid:c0", ""), true},
        {"both types", probe("urn:uuid:c1", "tds:Device dn:NetworkVideoTransmitter"), true},
        {"another type", probe("urn:uuid:c2", "dn:NetworkVideoDisplay"), false},
        {"our type and another", probe("urn:uuid:c3", "tds:Device dn:NetworkVideoDisplay"), false},
        {"our type's name in another namespace",
         with(probe("urn:uuid:c4", "x:NetworkVideoTransmitter"), "<d:Types>",
              "<d:Types xmlns:x=\"urn:example:cameras\">"),
         false},
        {"a scope's segments", probe("urn:uuid:c5", "", "onvif://www.onvif.org/type"), true},
        {"authority in any case, a trailing slash",
         probe("urn:uuid:c6", "", "ONVIF://WWW.onvif.org/Profile/T/", rfc3986), true},
        {"half a segment", probe("urn:uuid:c7", "", "onvif://www.onvif.org/typ"), false},
        {"a scope and one the camera lacks",
         probe("urn:uuid:c8", "",
               "onvif://www.onvif.org/Profile/T onvif://www.onvif.org/Profile/S"),
         false},
        {"strcmp0, exact", probe("urn:uuid:c9", "", "onvif://www.onvif.org/Profile/T", strcmp0),
         true},
        {"strcmp0, a prefix", probe("urn:uuid:c10", "", "onvif://www.onvif.org/Profile", strcmp0),
         false},
        {"an unknown rule", probe("urn:uuid:c11", "", "onvif://www.onvif.org/Profile/T", "urn:x"),
         false},
        {"oversize", probe("urn:uuid:c12", "dn:NetworkVideoTransmitter" + big), false},
        {"a document type",
         with(probe("urn:uuid:c13", ""), "<s:Envelope",
              "<!DOCTYPE s:Envelope [<!ENTITY e \"x\">]><s:Envelope"),
         false},
        // gSOAP would answer it with a fault; nothing but a ProbeMatches is sent.
        {"a header that does not parse",
         with(probe("urn:uuid:c17", ""), "</a:Address></a:ReplyTo>",
              "</a:Action></a:Address></a:ReplyTo>"),
         false},
        // wsaapi refuses it with a fault that it would send to the ReplyTo.
        {"no Action, ReplyTo elsewhere",
         with(with(probe("urn:uuid:c18", ""), anonymous, reply_to),
              "<a:Action s:mustUnderstand=\"1\">http://schemas.xmlsoap.org/ws/2005/04/discovery/"
              "Probe</a:Action>",
              ""),
         false},
        {"no addressing",
         unaddressed.substr(0, header) +
             unaddressed.substr(unaddressed.find("</s:Header>") + strlen("</s:Header>")),
         false},
        {"WS-Addressing 2005/08",
         with(probe("urn:uuid:c16", ""),
              "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"",
              "xmlns:a=\"http://www.w3.org/2005/08/addressing\""),
         true},
        {"ReplyTo and FaultTo elsewhere",
         with(probe("urn:uuid:c15", "", "", "",
                    "<a:FaultTo><a:Address>" + reply_to + "</a:Address></a:FaultTo>"),
              anonymous, reply_to),
         true},
    };
    Prober prober(discovery_port_);
    std::set<std::string> expected;
    for (const auto &c : cases) {
        EXPECT_TRUE(prober.send(c.datagram));
        if (c.answered)
            expected.insert(between(c.datagram, "<a:MessageID>", "</a:MessageID>"));
    }
    // Which case an unexpected answer or a missing one is.
    const auto what = [&](const std::set<std::string> &ids) {
        std::string out;
        for (const auto &c : cases)
            if (ids.count(between(c.datagram, "<a:MessageID>", "</a:MessageID>")))
                out += std::string(c.what) + "; ";
        return out;
    };
    const std::string last = "urn:uuid:last";
    EXPECT_TRUE(prober.send(probe(last, "dn:NetworkVideoTransmitter")));
    expected.insert(last);
    std::set<std::string> answered;
    for (std::string id; id != last;) {
        const std::string answer = prober.receive();
        ASSERT_FALSE(answer.empty())
            << "no answer to the last probe"
            << (elsewhere.connected() ? "; the front connected to the ReplyTo" : "");
        id = between(answer, "<wsa5:RelatesTo>", "</wsa5:RelatesTo>");
        answered.insert(id);
    }
    std::set<std::string> wrong;
    std::set_symmetric_difference(answered.begin(), answered.end(), expected.begin(),
                                  expected.end(), std::inserter(wrong, wrong.end()));
    EXPECT_TRUE(wrong.empty()) << what(wrong);
    EXPECT_FALSE(elsewhere.connected()) << "the answer went to the ReplyTo";
}

// Over HTTP, gSOAP takes WS-Discovery's messages as one-way ones: 202 and nothing else,
// wherever their ReplyTo points.
TEST_F(DiscoveryTest, DiscoveryMessagesOverHttpAreAcceptedAndNeverFollowed) {
    const Elsewhere elsewhere;
    start_discovery();
    const std::string reply_to = elsewhere.address();
    std::string request = probe("urn:uuid:http-1", "dn:NetworkVideoTransmitter");
    const std::string anonymous = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
    request.replace(request.find(anonymous), anonymous.size(), reply_to);
    const Reply r = post(port_, request, "POST", "/onvif/device_service");
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(elsewhere.connected()) << "the front connected to the ReplyTo";
}

// Refused before the front serves anything, with its word and its exit status.
TEST_F(DiscoveryTest, TheDiscoveryPortTakesOnlyALoopbackAddress) {
    const std::string loopback_only = "the discovery port takes an IPv4 loopback address "
                                      "(127.0.0.0/8), not ";
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string message;
    };
    std::vector<Case> cases = {
        {{"--discovery", "192.0.2.1:3702"}, 1, "--discovery: " + loopback_only + "'192.0.2.1'\n"},
        {{"--discovery", "0.0.0.0:3702"}, 1, "--discovery: " + loopback_only + "'0.0.0.0'\n"},
        {{"--discovery", "239.255.255.250:3702"},
         1,
         "--discovery: " + loopback_only + "'239.255.255.250'\n"},
        {{"--discovery", "localhost:3702"}, 1, "--discovery: " + loopback_only + "'localhost'\n"},
        {{"--discovery", "127.0.0.1"}, 2, "--discovery takes ADDR:PORT, not '127.0.0.1'\n"},
        {{"--discovery-group"}, 2, "--discovery-group needs --discovery\n"},
    };
    // The group is refused wherever another interface could carry what is sent.
    bool other_interfaces = false;
    struct if_nameindex *all = if_nameindex();
    for (struct if_nameindex *i = all; all && i->if_index != 0; ++i)
        other_interfaces = other_interfaces || strcmp(i->if_name, "lo") != 0;
    if_freenameindex(all);
    if (other_interfaces)
        cases.push_back({{"--discovery", "127.0.0.1:0", "--discovery-group"},
                         1,
                         "--discovery: --discovery-group needs a network namespace with nothing "
                         "but loopback (unshare -n)\n"});
    for (const auto &c : cases) {
        std::vector<std::string> argv = {sim_program("onvif/wsa-sim-onvif"), "--port", "0"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        gchar *err = nullptr;
        gint status = 0;
        g::Error error;
        ASSERT_TRUE(g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                                 nullptr, nullptr, &err, &status, error.out()))
            << error.message();
        const g::Ptr<char> owned(err);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status)
            << c.options.back() << ": wait status " << status;
        EXPECT_EQ(std::string(err), c.message);
    }
}

TEST_F(DiscoveryTest, AFloodOfDatagramsLeavesProbesAnswered) {
    start_discovery();
    {
        // Far more than the socket's queue holds; the kernel drops the rest.
        const Prober flood(discovery_port_);
        const std::string junk = "<s:Envelope xmlns:s=\"urn:x\">" + std::string(4000, ' ');
        for (int i = 0; i < 20000; ++i)
            flood.send(junk);
    }
    // A probe sent while the queue is full is lost as any datagram may be: the client
    // probes again, as discovery clients do, until answered.
    Prober prober(discovery_port_);
    prober.wait_at_most(100);
    bool answered = false;
    const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    for (int i = 0; !answered && g_get_monotonic_time() < deadline; ++i) {
        EXPECT_TRUE(prober.send(probe("urn:uuid:after-" + std::to_string(i), "")));
        answered = !prober.receive().empty();
    }
    EXPECT_TRUE(answered);
    const Reply r =
        post(port_, soap("<d:GetScopes xmlns:d=\"http://www.onvif.org/ver10/device/wsdl\"/>"),
             "POST", "/onvif/device_service");
    EXPECT_EQ(r.status, 200) << r.body;
}

// ---- Answers against the service description ------------------------------------------

struct Script {
    int exit_code = -1; // -1: it did not exit (a signal)
    std::string output; // its standard output and error
};

Script run_script(std::vector<std::string> argv) {
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    gchar *out = nullptr, *err = nullptr;
    gint status = 0;
    g::Error error;
    Script s;
    if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                      &status, error.out())) {
        s.output = error.message();
        return s;
    }
    g::Ptr<char> output(out), errors(err);
    s.output = std::string(output.get()) + errors.get();
    if (WIFEXITED(status))
        s.exit_code = WEXITSTATUS(status);
    return s;
}

TEST_F(OnvifTest, AnswersAreValidAgainstTheServiceDescription) {
    if (!g_file_test(WSA_ONVIF_WSDL_DIR "/analytics.wsdl", G_FILE_TEST_EXISTS))
        GTEST_SKIP() << "no service description at " << WSA_ONVIF_WSDL_DIR;
    TempDir dir;
    start_onvif();
    wait_for_seed_rules();
    const std::string requests[] = {
        op("GetServiceCapabilities", "", nullptr),
        op("GetSupportedRules"),
        op("GetRuleOptions"),
        op("CreateRules", line_rule("Checked")),
        op("GetRules"),
        op("ModifyRules", line_rule("Checked", "Right")),
        op("DeleteRules", "<ns0:RuleName>Checked</ns0:RuleName>"),
        op("GetSupportedAnalyticsModules"),
        op("GetAnalyticsModules"),
        op("CreateAnalyticsModules",
           "<ns0:AnalyticsModule Name=\"M2\" Type=\"ns1:ObjectDetector\"><ns1:Parameters/>"
           "</ns0:AnalyticsModule>",
           "1"),
        op("ModifyAnalyticsModules",
           "<ns0:AnalyticsModule Name=\"M2\" Type=\"ns1:ObjectDetector\"><ns1:Parameters/>"
           "</ns0:AnalyticsModule>",
           "1"),
        op("DeleteAnalyticsModules", "<ns0:AnalyticsModuleName>M2</ns0:AnalyticsModuleName>", "1"),
        op("GetAnalyticsModuleOptions"),
        op("GetSupportedMetadata", "", nullptr),
    };
    std::vector<std::string> argv = {WSA_CHECK_ANSWERS, WSA_ONVIF_WSDL_DIR, dir.file("")};
    int n = 0;
    for (const auto &request : requests) {
        SCOPED_TRACE(request);
        const Reply r = post(port_, request);
        EXPECT_EQ(r.status, 200) << r.body;
        argv.push_back(dir.write("answer-" + std::to_string(++n) + ".xml", r.body));
    }
    // python3-xmlschema checks them all in one run (loading the schemas takes seconds).
    const Script check = run_script(argv);
    if (check.exit_code == 77)
        GTEST_SKIP() << "python3-xmlschema is not installed";
    EXPECT_EQ(check.exit_code, 0) << check.output;
    // A file of the checker's own for each answer checked, and its two schema files.
    for (int i = 1; i <= n; ++i)
        g_remove(dir.file("answer-" + std::to_string(i) + ".xml").c_str());
    g_remove(dir.file("analytics-types.xsd").c_str());
    g_remove(dir.file("schema-namespace.xsd").c_str());
}

// A client of its own kind: python3-zeep loads the service description, writes requests
// with its own prefixes and reads every answer against the schemas.
class ZeepTest : public OnvifTest {
  protected:
    // Runs the client's session; `extra` are the script's further arguments.
    void run_session(const std::vector<std::string> &extra = {}) {
        if (!g_file_test(WSA_ONVIF_WSDL_DIR "/analytics.wsdl", G_FILE_TEST_EXISTS))
            GTEST_SKIP() << "no service description at " << WSA_ONVIF_WSDL_DIR;
        std::vector<std::string> argv = {WSA_ZEEP_CLIENT, WSA_ONVIF_WSDL_DIR,
                                         std::to_string(port_)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        session_ = run_script(argv);
        if (session_.exit_code == 77)
            GTEST_SKIP() << "python3-zeep is not installed";
        EXPECT_EQ(session_.exit_code, 0) << session_.output;
    }
    Script session_;
};

TEST_F(ZeepTest, AZeepClientSessionWorksEndToEnd) {
    start_onvif();
    wait_for_seed_rules();
    run_session();
    if (IsSkipped())
        return;
    // The client's rule reached the provider, on its video source, once per change; the
    // refused requests did not.
    std::vector<std::string> changes;
    for (const auto &c : provider_calls()) {
        if (c.method != "GetRules")
            changes.push_back(c.method + " " + std::to_string(c.channel));
    }
    EXPECT_EQ(changes,
              (std::vector<std::string>{"CreateRules 0", "ModifyRules 0", "DeleteRules 0"}))
        << session_.output;
}

// zeep's own UsernameToken (its nonce, its Created form, no mustUnderstand) on every request.
TEST_F(ZeepTest, AZeepClientWithAPasswordDigestIsLetIn) {
    TempDir dir;
    const std::string users = dir.write("users", "zeep:an0ther pass\n");
    start_onvif({"--credentials", users});
    int tries = 0;
    wait_for_seed_rules([&] {
        return security_header("zeep", "an0ther pass",
                               "a zeep session, try " + std::to_string(++tries));
    });
    run_session({users});
}

} // namespace
} // namespace wsa::test
