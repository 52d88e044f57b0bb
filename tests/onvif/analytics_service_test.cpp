// SPDX-License-Identifier: GPL-2.0-or-later
// The analytics service as the analytics kit serves it in wsa-sim-onvif: queries, changes,
// refusals, credentials, and stock clients' sessions (python3-zeep, python3-xmlschema).
#include "onvif_fixture.h"

namespace wsa::test {
namespace {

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
    // The metadata server keeps one entry per type and source.
    EXPECT_TRUE(r.has("<tt:AnalyticsModuleDescription Name=\"tt:CellMotionEngine\" "
                      "maxInstances=\"1\">"))
        << r.body;
    EXPECT_TRUE(
        r.has("<tt:AnalyticsModuleDescription Name=\"tt:ObjectDetector\" maxInstances=\"1\">"))
        << r.body;

    r = post(port_, op("GetAnalyticsModules"));
    EXPECT_TRUE(r.has("<tan:AnalyticsModule Name=\"MotionEngine_1\" Type=\"tt:CellMotionEngine\">"))
        << r.body;
    EXPECT_TRUE(r.has("Name=\"ObjectDetector_1\"")) << r.body;
    // Source 1's motion entry is disabled: not an instance.
    r = post(port_, op("GetAnalyticsModules", "", "1"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(r.has("MotionEngine_2")) << r.body;

    r = post(port_, op("GetSupportedMetadata", "<ns0:Type>ns1:ObjectDetector</ns0:Type>", nullptr));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.has("<tan:AnalyticsModule Type=\"tt:ObjectDetector\"><tan:SampleFrame "
                      "UtcTime=\"2024-05-14T09:30:00.040Z\" "))
        << r.body;
    EXPECT_TRUE(r.has("<tt:Type Likelihood=\"0.93\">Human</tt:Type>")) << r.body;
    EXPECT_FALSE(r.has("CellMotionEngine")) << r.body;
    // Every sample object lies in the top left quarter of the image (x to the right, y up).
    r = post(port_, op("GetSupportedMetadata", "", nullptr));
    size_t boxes = 0;
    for (size_t at = 0; (at = r.body.find("<tt:BoundingBox ", at)) != std::string::npos; ++at) {
        const std::string box = r.body.substr(at, r.body.find('>', at) - at);
        const auto edge = [&](const std::string &name) {
            const size_t v = box.find(name + "=\"") + name.size() + 2;
            return g_ascii_strtod(box.c_str() + v, nullptr);
        };
        EXPECT_TRUE(edge("left") >= -1 && edge("right") <= 0 && edge("bottom") >= 0 &&
                    edge("top") <= 1)
            << box;
        ++boxes;
    }
    EXPECT_EQ(boxes, 2u) << r.body;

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
              "<Point x=\"0\" y=\"0\"/>"))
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
        // An unknown type: each operation's own subcode.
        {op("GetRuleOptions", "<ns0:RuleType>ns1:NoSuchDetector</ns0:RuleType>"), 400, "Sender",
         "InvalidArgVal", "RuleNotExistent"},
        {op("GetAnalyticsModuleOptions", "<ns0:Type>ns1:Nothing</ns0:Type>"), 400, "Sender",
         "InvalidArgVal", "TypeNotExistent"},
        {op("GetSupportedMetadata", "<ns0:Type>ns1:Nothing</ns0:Type>", nullptr), 400, "Sender",
         "InvalidArgVal", "TypeNotExistent"},
        // One instance per type and source: a second would replace the first.
        {op("CreateAnalyticsModules", "<ns0:AnalyticsModule Name=\"Second motion\" "
                                      "Type=\"ns1:CellMotionEngine\"/>"),
         500, "Receiver", "Action", "TooManyModules"},
        {op("CreateAnalyticsModules",
            "<ns0:AnalyticsModule Name=\"D1\" Type=\"ns1:ObjectDetector\"/>"
            "<ns0:AnalyticsModule Name=\"D2\" Type=\"ns1:ObjectDetector\"/>",
            "1"),
         500, "Receiver", "Action", "TooManyModules"},
        // A parameter no module description names.
        {op("CreateAnalyticsModules",
            "<ns0:AnalyticsModule Name=\"D1\" Type=\"ns1:ObjectDetector\"><ns1:Parameters>"
            "<ns1:SimpleItem Name=\"Sensitivity\" Value=\"3\"/></ns1:Parameters>"
            "</ns0:AnalyticsModule>",
            "1"),
         400, "Sender", "InvalidArgVal", "InvalidModule"},
        // A disabled entry is no instance: Modify and Delete do not take it.
        {op("DeleteAnalyticsModules",
            "<ns0:AnalyticsModuleName>MotionEngine_2</ns0:AnalyticsModuleName>", "1"),
         400, "Sender", "InvalidArgVal", "NameNotExistent"},
        {op("ModifyAnalyticsModules",
            "<ns0:AnalyticsModule Name=\"MotionEngine_2\" "
            "Type=\"ns1:CellMotionEngine\"/>",
            "1"),
         400, "Sender", "InvalidArgVal", "NameNotExistent"},
        // Names the library cannot keep: markup, control characters, and more bytes than it
        // caches.
        {op("CreateRules", line_rule("A &lt; B")), 400, "Sender", "InvalidArgVal", "InvalidRule"},
        {op("CreateRules", line_rule("Tab&#9;here")), 400, "Sender", "InvalidArgVal",
         "InvalidRule"},
        {op("CreateRules", line_rule("Bell&#7;")), 400, "Sender", "InvalidArgVal", "InvalidRule"},
        // A reference to NUL is no XML (gSOAP would read the name as "Cut").
        {op("CreateRules", line_rule("Cut&#0;short")), 400, "Sender", "WellFormed", nullptr},
        {op("CreateRules", line_rule("Cut&#x00;short")), 400, "Sender", "WellFormed", nullptr},
        {op("CreateRules", line_rule(std::string(256, 'n'))), 400, "Sender", "InvalidArgVal",
         "InvalidRule"},
        {op("CreateAnalyticsModules",
            "<ns0:AnalyticsModule Name=\"M&#10;2\" Type=\"ns1:ObjectDetector\"/>", "1"),
         400, "Sender", "InvalidArgVal", "InvalidModule"},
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
    // XML that is no SOAP envelope is a message gSOAP does not serve: it is refused.
    const Reply no_envelope = post(port_, "<Envelope/>");
    expect_fault(no_envelope, 400, "Sender", "Tag");
    EXPECT_TRUE(no_envelope.has("The request is not a SOAP 1.2 envelope")) << no_envelope.body;
    // Nothing reached the provider, and the cache is as it was.
    EXPECT_EQ(count_calls("CreateRules"), 0u);
    EXPECT_EQ(count_calls("ModifyRules"), 0u);
    EXPECT_EQ(count_calls("DeleteRules"), 0u);
    const Reply r = post(port_, op("GetRules"));
    EXPECT_FALSE(r.has("Name=\"New\"")) << r.body;
    EXPECT_TRUE(r.has("Name=\"Lobby\"")) << r.body;
}

// `n` points of a polyline or polygon.
std::string points(int n) {
    std::string all;
    for (int i = 0; i < n; ++i)
        all += "<ns1:Point x=\"0." + std::to_string(i % 10) + "\" y=\"-0.5\"/>";
    return all;
}

std::string rule_with(const std::string &name, const std::string &type,
                      const std::string &parameters) {
    return "<ns0:Rule Name=\"" + name + "\" Type=\"ns1:" + type + "\"><ns1:Parameters>" +
           parameters + "</ns1:Parameters></ns0:Rule>";
}

std::string segments(const std::string &tree) {
    return "<ns1:ElementItem Name=\"Segments\">" + tree + "</ns1:ElementItem>";
}

std::string field(const std::string &tree) {
    return "<ns1:ElementItem Name=\"Field\">" + tree + "</ns1:ElementItem>";
}

// Every rule is checked against its type's description and options before any provider
// is called: one that does not fit refuses the whole request.
TEST_F(OnvifTest, ParametersAreCheckedAgainstTheDescriptionAndOptions) {
    start_onvif();
    wait_for_seed_rules();
    const std::string any = "<ns1:SimpleItem Name=\"Direction\" Value=\"Any\"/>";
    const std::string line = "<ns1:Polyline>" + points(2) + "</ns1:Polyline>";
    const struct {
        const char *why;
        std::string parameters;
        const char *type;
    } refused[] = {
        {"an item no description names",
         any + segments(line) + "<ns1:SimpleItem Name=\"Speed\" Value=\"3\"/>", "LineDetector"},
        {"not a tt:Direction",
         "<ns1:SimpleItem Name=\"Direction\" Value=\"Sideways\"/>" + segments(line),
         "LineDetector"},
        {"a polyline of 1 point", any + segments("<ns1:Polyline>" + points(1) + "</ns1:Polyline>"),
         "LineDetector"},
        {"a polyline of 3 points (2 to 2)",
         any + segments("<ns1:Polyline>" + points(3) + "</ns1:Polyline>"), "LineDetector"},
        {"a polygon for a polyline", any + segments("<ns1:Polygon>" + points(3) + "</ns1:Polygon>"),
         "LineDetector"},
        {"a point that is no number",
         any + segments("<ns1:Polyline><ns1:Point x=\"far\" y=\"0\"/>" + points(1) +
                        "</ns1:Polyline>"),
         "LineDetector"},
        {"no Segments (1 to 1)", any, "LineDetector"},
        {"Segments twice", any + segments(line) + segments(line), "LineDetector"},
        {"a simple item where an element item is described",
         "<ns1:SimpleItem Name=\"Segments\" Value=\"1\"/>", "LineDetector"},
        {"a polygon of 2 points", field("<ns1:Polygon>" + points(2) + "</ns1:Polygon>"),
         "FieldDetector"},
        {"a polygon of 11 points (3 to 10)", field("<ns1:Polygon>" + points(11) + "</ns1:Polygon>"),
         "FieldDetector"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.why);
        // Beside a good rule: the whole request is refused.
        expect_fault(post(port_, op("CreateRules",
                                    line_rule("Good") + rule_with("Bad", c.type, c.parameters))),
                     400, "Sender", "InvalidArgVal", "InvalidRule");
        const std::string seed = std::string(c.type) == "LineDetector" ? "Entrance line" : "Lobby";
        expect_fault(post(port_, op("ModifyRules", rule_with(seed, c.type, c.parameters))), 400,
                     "Sender", "InvalidArgVal", "InvalidRule");
    }
    EXPECT_EQ(count_calls("CreateRules"), 0u);
    EXPECT_EQ(count_calls("ModifyRules"), 0u);
    // What the options allow at their edges is taken.
    EXPECT_EQ(post(port_, op("CreateRules",
                             rule_with("Ten", "FieldDetector",
                                       field("<ns1:Polygon>" + points(10) + "</ns1:Polygon>")) +
                                 rule_with("Three", "FieldDetector",
                                           field("<ns1:Polygon>" + points(3) + "</ns1:Polygon>")) +
                                 rule_with("Left", "LineDetector",
                                           "<ns1:SimpleItem Name=\"Direction\" Value=\"Left\"/>" +
                                               segments(line))))
                  .status,
              200);
}

// The reference provider refuses on its own what it cannot use, whoever calls it.
TEST_F(OnvifTest, TheReferenceProviderRefusesGeometryAndDirectionsItCannotUse) {
    const std::string tt = std::string(" xmlns:tt=\"") + kTt + "\"";
    const std::string refused[] = {
        "<tt:Rule Name=\"P\" Type=\"tt:LineDetector\"" + tt +
            "><tt:Parameters><tt:ElementItem Name=\"Segments\"><tt:Polyline><tt:Point x=\"0\" "
            "y=\"0\"/></tt:Polyline></tt:ElementItem></tt:Parameters></tt:Rule>",
        "<tt:Rule Name=\"P\" Type=\"tt:LineDetector\"" + tt +
            "><tt:Parameters><tt:SimpleItem Name=\"Direction\" Value=\"Sideways\"/>"
            "</tt:Parameters></tt:Rule>",
        "<tt:Rule Name=\"P\" Type=\"tt:FieldDetector\"" + tt +
            "><tt:Parameters><tt:ElementItem Name=\"Field\"><tt:Polygon><tt:Point x=\"0\" "
            "y=\"0\"/><tt:Point x=\"1\" y=\"0\"/></tt:Polygon></tt:ElementItem></tt:Parameters>"
            "</tt:Rule>",
    };
    for (const auto &rule : refused) {
        SCOPED_TRACE(rule);
        g::Error error;
        g::Ptr<GVariant> reply(call(client(), kProvider, "/com/vorn/Analytics/ReferenceProvider1",
                                    "com.vorn.Analytics.ReferenceProvider1.Rules", "CreateRules",
                                    g_variant_new("(iiiis)", 0, 1920, 1080, 0, rule.c_str()),
                                    error.out()));
        EXPECT_FALSE(reply);
        EXPECT_TRUE(g_dbus_error_is_remote_error(error.get()));
    }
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

// A change that waits for its provider holds up only its own video source: a module
// change on the other source is answered meanwhile.
TEST_F(OnvifTest, AChangeWaitingOnOneSourceHoldsUpNoOtherSource) {
    start_onvif({"--change-wait", "60000"});
    wait_for_seed_rules();
    // The provider accepts, but its GetRules is held: the rule cannot show until released.
    control("SetDelay", g_variant_new("(su)", "GetRules", G_MAXUINT));
    const int waiting = send_post(port_, op("CreateRules", line_rule("Held"), "0"));
    ASSERT_TRUE(spin_until([&] { return count_calls("CreateRules") == 1; }));
    const int other = send_post(
        port_, op("CreateAnalyticsModules",
                  "<ns0:AnalyticsModule Name=\"Other\" Type=\"ns1:ObjectDetector\"/>", "1"));
    const Reply r = read_reply_by(other, g_get_monotonic_time() + 20 * G_USEC_PER_SEC);
    EXPECT_EQ(r.status, 200) << r.body;
    // The first is still waiting for its rule to show.
    pollfd answered{waiting, POLLIN, 0};
    EXPECT_EQ(poll(&answered, 1, 0), 0);
    control("ReleaseHeld", nullptr);
    EXPECT_EQ(read_reply(waiting).status, 200);
}

// A line rule whose polyline carries `extra` beside its two points.
std::string wide_line_rule(const std::string &name, const std::string &declarations,
                           const std::string &extra) {
    return "<ns0:Rule Name=\"" + name +
           "\" Type=\"ns1:LineDetector\"><ns1:Parameters><ns1:SimpleItem Name=\"Direction\" "
           "Value=\"Any\"/><ns1:ElementItem Name=\"Segments\"><ns1:Polyline" +
           declarations + "><ns1:Point x=\"-0.2\" y=\"0.1\"/><ns1:Point x=\"0.2\" y=\"0.1\"/>" +
           extra + "</ns1:Polyline></ns1:ElementItem></ns1:Parameters></ns0:Rule>";
}

// One long namespace declared on a parent and used by many children reaches the provider
// declared once, as sent, not once per child.
TEST_F(OnvifTest, WhatAProviderIsGivenIsNoLargerThanWhatWasSent) {
    start_onvif();
    wait_for_seed_rules();
    std::string children;
    for (int i = 0; i < 600; ++i)
        children += "<v:c/>";
    const std::string request =
        op("CreateRules",
           wide_line_rule("Wide", " xmlns:v=\"urn:" + std::string(8000, 'v') + "\"", children));
    Reply r = post(port_, request);
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 2000);
    // The rules the provider holds for video source 0, as it answers the service.
    g::Error error;
    g::Ptr<GVariant> reply(call(client(), kProvider, "/com/vorn/Analytics/ReferenceProvider1",
                                "com.vorn.Analytics.ReferenceProvider1.Rules", "GetRules",
                                g_variant_new("(iiii)", 0, 1920, 1080, 0), error.out()));
    ASSERT_TRUE(reply) << error.message();
    const gchar *held = "";
    g_variant_get(reply.get(), "(&s)", &held);
    const std::string stored = held;
    EXPECT_NE(stored.find("Name=\"Wide\""), std::string::npos);
    EXPECT_LT(stored.size(), request.size() * 2) << stored.substr(0, 600);
    r = post(port_, op("GetRules"));
    EXPECT_TRUE(r.has("Name=\"Wide\"")) << r.body.substr(0, 2000);
    EXPECT_LT(r.body.size(), request.size() * 2);
}

// The library reads back at most 4 MiB of one provider's rules for a source: a rule that
// would take the list past that is refused before the provider is called, and the
// source's rules stay listed.
TEST_F(OnvifTest, ARuleThatWouldTakeTheSourcesListPastWhatIsReadBackIsRefused) {
    start_onvif({"--max-body", "8388608"});
    wait_for_seed_rules();
    const auto note = [](size_t bytes) {
        return "<v:note xmlns:v=\"urn:notes\">" + std::string(bytes, 'n') + "</v:note>";
    };
    Reply r = post(port_, op("CreateRules", wide_line_rule("Big", "", note(2500000))));
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 2000);
    r = post(port_, op("CreateRules", wide_line_rule("Bigger", "", note(2000000))));
    expect_fault(r, 500, "Receiver", "Action", "TooManyRules");
    EXPECT_EQ(count_calls("CreateRules"), 1u);
    r = post(port_, op("GetRules"));
    EXPECT_TRUE(r.has("Name=\"Big\"") && r.has("Name=\"Entrance line\"")) << r.body.substr(0, 2000);
}

// A vendor's rule type in a namespace of its own, declared in its description as a vendor
// provider registers it: a client's QName names it by that namespace, whatever prefix the
// client picks, and answers declare the namespace of the prefix they write.
class VendorTypeTest : public OnvifTest {
  protected:
    static constexpr const char *kVendor = "urn:example:vendor:analytics";
    void start_providers() override {
        spawn({sim_program("wsa-sim-provider"), "--seed", "--types", "line", "--name-prefix", "vnd",
               "--name-namespace", kVendor},
              kProvider);
    }
};

TEST_F(VendorTypeTest, AVendorsTypeIsMatchedAndAnsweredByItsNamespace) {
    start_onvif();
    ASSERT_TRUE(spin_until([&] { return post(port_, op("GetRules")).has("vnd Entrance line"); }));
    Reply r = post(port_, op("GetSupportedRules"));
    EXPECT_TRUE(r.has("Name=\"vnd:LineDetector\"")) << r.body;
    EXPECT_TRUE(r.has(std::string("xmlns:vnd=\"") + kVendor + "\"")) << r.body;
    // The options name the type by the vendor's prefix, which stays declared on them.
    r = post(port_, op("GetRuleOptions"));
    const size_t options = r.body.find("<tan:RuleOptions ");
    ASSERT_NE(options, std::string::npos) << r.body;
    const std::string options_tag = r.body.substr(options, r.body.find('>', options) - options);
    EXPECT_NE(options_tag.find("RuleType=\"vnd:LineDetector\""), std::string::npos) << options_tag;
    EXPECT_NE(options_tag.find(std::string("xmlns:vnd=\"") + kVendor + "\""), std::string::npos)
        << options_tag;

    // The client's own prefix for the vendor's namespace.
    r = post(port_,
             op("CreateRules", "<ns0:Rule Name=\"Fence\" Type=\"v:LineDetector\" xmlns:v=\"" +
                                   std::string(kVendor) +
                                   "\"><ns1:Parameters><ns1:ElementItem Name=\"Segments\">"
                                   "<ns1:Polyline><ns1:Point x=\"0\" y=\"0\"/><ns1:Point "
                                   "x=\"1\" y=\"0\"/></ns1:Polyline></ns1:ElementItem>"
                                   "</ns1:Parameters></ns0:Rule>"));
    EXPECT_EQ(r.status, 200) << r.body;
    // The same local name in ONVIF's namespace is another type.
    expect_fault(post(port_, op("CreateRules", line_rule("Not vendor"))), 400, "Sender",
                 "InvalidArgVal", "InvalidRule");

    // GetRules writes the Type with a prefix that the rule's element declares as the
    // vendor's namespace.
    r = post(port_, op("GetRules"));
    const size_t start = r.body.find("<tan:Rule Name=\"Fence\"");
    ASSERT_NE(start, std::string::npos) << r.body;
    const std::string tag = r.body.substr(start, r.body.find('>', start) - start);
    const size_t type = tag.find(" Type=\"");
    ASSERT_NE(type, std::string::npos) << tag;
    const size_t colon = tag.find(':', type);
    const std::string prefix = tag.substr(type + 7, colon - type - 7);
    EXPECT_EQ(tag.substr(colon, 13), ":LineDetector") << tag;
    EXPECT_NE(tag.find(" xmlns:" + prefix + "=\"" + kVendor + "\""), std::string::npos) << tag;

    // Every prefix the vendor's texts use is declared where it is used.
    const Script check = check_answers({post(port_, op("GetSupportedRules")).body,
                                        post(port_, op("GetRuleOptions")).body, r.body});
    if (check.exit_code == 77)
        GTEST_SKIP() << check.output;
    EXPECT_EQ(check.exit_code, 0) << check.output;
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
    const Reply r =
        post(port_, op("CreateRules",
                       line_rule("Kept out") +
                           rule_with("Refused field", "FieldDetector",
                                     field("<ns1:Polygon>" + points(3) + "</ns1:Polygon>"))));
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
TEST_F(OnvifTest, AnswersAreValidAgainstTheServiceDescription) {
    start_onvif();
    wait_for_seed_rules();
    const std::string requests[] = {
        op("GetServiceCapabilities", "", nullptr),
        op("GetSupportedRules"),
        op("GetRuleOptions"),
        op("CreateRules", line_rule("Checked") + line_rule("入口")),
        op("GetRuleOptions", "<ns0:RuleType>ns1:FieldDetector</ns0:RuleType>"),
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
    std::vector<std::string> answers;
    for (const auto &request : requests) {
        SCOPED_TRACE(request);
        const Reply r = post(port_, request);
        EXPECT_EQ(r.status, 200) << r.body;
        answers.push_back(r.body);
    }
    // python3-xmlschema checks them all in one run (loading the schemas takes seconds).
    const Script check = check_answers(answers);
    if (check.exit_code == 77)
        GTEST_SKIP() << check.output;
    EXPECT_EQ(check.exit_code, 0) << check.output;
}

// A provider that answers after the library's call time-out (25 s) made the change all the
// same: once it shows, the client is told it is made. One that never answers leaves the
// outcome unknown, and the fault says so rather than that the provider refused.
TEST_F(OnvifTest, AProviderThatAnswersAfterTheCallsTimeOutHasMadeTheChange) {
    start_onvif();
    wait_for_seed_rules();
    control("SetDelay", g_variant_new("(su)", "CreateRules", 26000u));
    const int late = send_post(port_, op("CreateRules", line_rule("Late")));
    const Reply r = read_reply_by(late, g_get_monotonic_time() + 40 * G_USEC_PER_SEC);
    close(late);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(post(port_, op("GetRules")).has("<tan:Rule Name=\"Late\"")) << r.body;
}

TEST_F(OnvifTest, AProviderThatNeverAnswersLeavesTheOutcomeUnknown) {
    start_onvif({"--change-wait", "300"});
    wait_for_seed_rules();
    control("SetDelay", g_variant_new("(su)", "CreateRules", G_MAXUINT));
    const int held = send_post(port_, op("CreateRules", line_rule("Held")));
    const Reply r = read_reply_by(held, g_get_monotonic_time() + 40 * G_USEC_PER_SEC);
    close(held);
    expect_fault(r, 500, "Receiver", "Action");
    EXPECT_TRUE(r.has("The rule provider did not answer within 25 s, and the change did not "
                      "show within 300 ms: whether it is made is not known"))
        << r.body;
    control("ReleaseHeld", nullptr);
}

} // namespace
} // namespace wsa::test
