// SPDX-License-Identifier: GPL-2.0-or-later
// The analytics kit in the daemons that take it: wsa-sim-onvif (C, gSOAP's C runtime, its
// own GLib main loop, request threads) and the example daemon (C++, gSOAP's C++ runtime,
// one thread, the kit's own main loop), each with an interface header of its own that
// imports the kit's, and a C++ daemon whose interface declares ONVIF types of its own
// that takes the kit as a module. A stock client's session (python3-zeep) with and
// without a UsernameToken, read-your-writes, a modification that changes nothing, UTF-8
// names and the names refused.
#include "onvif_fixture.h"

namespace wsa::test {
namespace {

struct Daemon {
    const char *name;
    const char *program; // NULL: wsa-sim-onvif
};

// gtest prints a parameter by its bytes unless told how: the padding would be read.
void PrintTo(const Daemon &daemon, std::ostream *out) {
    *out << daemon.name;
}

class KitDaemonTest : public OnvifTest, public ::testing::WithParamInterface<Daemon> {
  protected:
    // Starts the daemon; `user` is "USER:PASSWORD" for a daemon that asks for a token.
    void start(const std::string &user = "") {
        std::vector<std::string> options;
        if (!user.empty())
            options = {"--user", user};
        if (!GetParam().program)
            start_onvif(options);
        else
            start_daemon(GetParam().program, options);
    }

    // Runs python3-zeep's session; `extra` are the script's further arguments.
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

TEST_P(KitDaemonTest, AZeepClientSessionWorksEndToEnd) {
    start();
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

// zeep's own UsernameToken (its nonce, its Created form, no mustUnderstand) on every
// request, and a request without one refused.
TEST_P(KitDaemonTest, AZeepClientWithAPasswordDigestIsLetIn) {
    TempDir dir;
    const std::string users = dir.write("users", "zeep:an0ther pass\n");
    start("zeep:an0ther pass");
    int tries = 0;
    wait_for_seed_rules([&] {
        return security_header("zeep", "an0ther pass",
                               "a zeep session, try " + std::to_string(++tries));
    });
    run_session({users});
}

TEST_P(KitDaemonTest, AChangeShowsInTheClientsNextRequestAndAnEqualModificationIsDoneAtOnce) {
    start();
    wait_for_seed_rules();
    // The very next request sees what the answer said was done.
    Reply r = post(port_, op("CreateRules", line_rule("Gate B")));
    EXPECT_EQ(r.status, 200) << r.body;
    r = post(port_, op("ModifyRules", line_rule("Gate B", "Left")));
    EXPECT_EQ(r.status, 200) << r.body;
    r = post(port_, op("GetRules"));
    EXPECT_TRUE(r.has("<tan:Rule Name=\"Gate B\" Type=\"tt:LineDetector\"><tt:Parameters>"
                      "<tt:SimpleItem Name=\"Direction\" Value=\"Left\"></tt:SimpleItem>"))
        << r.body;
    // The same Parameters again: nothing would show, so nothing is sent, and it is done.
    const size_t modifications = count_calls("ModifyRules");
    r = post(port_, op("ModifyRules", line_rule("Gate B", "Left")));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.has("<tan:ModifyRulesResponse></tan:ModifyRulesResponse>")) << r.body;
    EXPECT_EQ(count_calls("ModifyRules"), modifications);
    r = post(port_, op("DeleteRules", "<ns0:RuleName>Gate B</ns0:RuleName>"));
    EXPECT_EQ(r.status, 200) << r.body;
    r = post(port_, op("GetRules"));
    EXPECT_FALSE(r.has("Gate B")) << r.body;
}

TEST_P(KitDaemonTest, NamesBeyondAsciiComeBackExactly) {
    start();
    wait_for_seed_rules();
    // The longest Name the library keeps: 85 characters of three bytes each.
    std::string longest;
    for (int i = 0; i < 85; ++i)
        longest += "門";
    for (const std::string &name :
         {std::string("Einfahrt Süd"), std::string("入口"), std::string("Zone 中"), longest}) {
        SCOPED_TRACE(name);
        Reply r = post(port_, op("CreateRules", line_rule(name)));
        EXPECT_EQ(r.status, 200) << r.body;
        r = post(port_, op("GetRules"));
        EXPECT_TRUE(r.has("<tan:Rule Name=\"" + name + "\" Type=\"tt:LineDetector\">")) << r.body;
        r = post(port_, op("DeleteRules", "<ns0:RuleName>" + name + "</ns0:RuleName>"));
        EXPECT_EQ(r.status, 200) << r.body;
    }
    // What the library cannot keep is refused before any provider is called: markup, a
    // control character, a reference to NUL (no XML), a byte more than it caches.
    for (const std::string &name : {std::string("A &lt; B"), std::string("Bell&#7;"),
                                    std::string("Cut&#0;short"), longest + "x"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(post(port_, op("CreateRules", line_rule(name))).status, 400);
    }
    EXPECT_EQ(count_calls("CreateRules"), 4u);
}

INSTANTIATE_TEST_SUITE_P(Daemons, KitDaemonTest,
                         ::testing::Values(Daemon{"CStandIn", nullptr},
                                           Daemon{"CxxExample", WSA_EXAMPLE_GSOAP_DAEMON},
                                           Daemon{"CxxModule", WSA_KIT_MODULE_DAEMON}),
                         [](const auto &info) { return std::string(info.param.name); });

using KitModuleTest = OnvifTest;

// The module's daemon answers its own operations, of its own tt: namespace, and the kit's,
// on one connection one after the other, each under its own namespace table, and a fault
// of the kit's with its ter: subcodes declared.
TEST_F(KitModuleTest, TheDaemonsOwnServiceAndTheKitsShareAConnection) {
    start_daemon(WSA_KIT_MODULE_DAEMON);
    wait_for_seed_rules();
    const std::string device =
        soap("<d:GetDeviceInformation xmlns:d=\"http://www.onvif.org/ver10/device/wsdl\"/>");
    const int s = connect_to(port_);
    const auto exchange = [&](const std::string &body) {
        const std::string request = post_text(port_, body, "POST", "/onvif/device_service", false);
        EXPECT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        return read_one_reply(s);
    };
    Reply r = exchange(device);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.has("<tds:Manufacturer>Kit module test</tds:Manufacturer>")) << r.body;
    r = exchange(op("GetRules"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.has("xmlns:tt=\"http://www.onvif.org/ver10/schema\"")) << r.body;
    EXPECT_TRUE(r.has("Type=\"tt:LineDetector\"")) << r.body;
    r = exchange(op("GetServiceCapabilities", "", nullptr));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.has("<tan:Capabilities RuleSupport=\"true\"")) << r.body;
    r = exchange(device);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.has("<tds:Manufacturer>Kit module test</tds:Manufacturer>")) << r.body;
    // gSOAP ends a connection after a fault; the daemon's next one is served as before.
    r = exchange(op("GetRules", "", "7"));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(r.has("xmlns:ter=\"http://www.onvif.org/ver10/error\"")) << r.body;
    EXPECT_TRUE(r.has("<SOAP-ENV:Value>ter:NoConfig</SOAP-ENV:Value>")) << r.body;
    close(s);
    r = post(port_, device, "POST", "/onvif/device_service");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.has("<tds:Manufacturer>Kit module test</tds:Manufacturer>")) << r.body;
    // What neither dispatcher knows is the daemon's fault.
    r = post(port_, soap("<d:Reboot xmlns:d=\"http://www.onvif.org/ver10/device/wsdl\"/>"));
    expect_fault(r, 400, "Sender");
    EXPECT_TRUE(r.has("Method 'd:Reboot' not implemented")) << r.body;
}

} // namespace
} // namespace wsa::test
