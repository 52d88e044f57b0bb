// SPDX-License-Identifier: GPL-2.0-or-later
// The camera's WS-Discovery port: directed probes, what is never answered, floods.
#include "onvif_fixture.h"

namespace wsa::test {
namespace {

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
         probe("urn:uuid:c6", "", "ONVIF://WWW.onvif.org/type/video_analytics/", rfc3986), true},
        {"half a segment", probe("urn:uuid:c7", "", "onvif://www.onvif.org/typ"), false},
        {"a scope and one the camera lacks",
         probe("urn:uuid:c8", "",
               "onvif://www.onvif.org/type/video_analytics onvif://www.onvif.org/Profile/S"),
         false},
        {"strcmp0, exact",
         probe("urn:uuid:c9", "", "onvif://www.onvif.org/type/video_analytics", strcmp0), true},
        {"strcmp0, a prefix", probe("urn:uuid:c10", "", "onvif://www.onvif.org/type", strcmp0),
         false},
        {"an unknown rule",
         probe("urn:uuid:c11", "", "onvif://www.onvif.org/type/video_analytics", "urn:x"), false},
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

} // namespace
} // namespace wsa::test
