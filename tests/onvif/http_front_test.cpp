// SPDX-License-Identifier: GPL-2.0-or-later
// The camera's HTTP front, lighttpd in front of the request threads: malformed, trickling,
// flooding and kept connections, framing, and what an attacker probes.
#include "onvif_fixture.h"

#include <fstream>
#include <sstream>

namespace wsa::test {
namespace {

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
// sent more than 64 KiB (which lighttpd keeps in a file), a whole request is answered at
// once, and each trickler is answered once it has sent the rest.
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

// Keep-alive, lighttpd's: a connection takes one request after another, pipelined ones too;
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
                       "<ns1:ElementItem Name=\"Segments\"><ns1:Polyline><ns1:Point x=\"0\" "
                       "y=\"0\"/><ns1:Point x=\"1\" y=\"0\"/><E xmlns=\"urn:a\" "
                       "xmlns:ns_=\"urn:b\" ns_:q=\"1\"/></ns1:Polyline></ns1:ElementItem>"
                       "</ns1:Parameters></ns0:Rule>"));
    EXPECT_EQ(r.status, 200) << r.body;
    r = post(port_, op("GetRules"));
    EXPECT_TRUE(r.has("Name=\"Trick\"") && r.has("Name=\"Entrance line\"")) << r.body;

    // Only POST is served, and the answer does not name the toolkit.
    EXPECT_EQ(post(port_, "", "HEAD").status, 405);
    EXPECT_EQ(post(port_, "", "OPTIONS").status, 405);
}

// A client that goes silent in the middle of its request holds a connection of the web
// server's, never a request thread, and is let go once it has been silent for the idle
// time-out.
TEST_F(OnvifTest, AClientSilentInTheMiddleOfItsRequestIsLetGo) {
    start_onvif({"--threads", "1", "--timeout", "1"});
    const std::string request = post_text(port_, op("GetServiceCapabilities", "", nullptr));
    const int s = connect_to(port_);
    ASSERT_EQ(send(s, request.data(), 40, MSG_NOSIGNAL), 40);
    EXPECT_EQ(post(port_, op("GetServiceCapabilities", "", nullptr)).status, 200);
    const Reply r = read_reply_by(s, g_get_monotonic_time() + 10 * G_USEC_PER_SEC);
    EXPECT_NE(r.status, 200);
    char c;
    EXPECT_EQ(recv(s, &c, 1, MSG_DONTWAIT), 0) << g_strerror(errno); // closed, not timed out
    close(s);
}

// Connections of the camera's port in CLOSE-WAIT: the client has ended and the camera has
// not closed its side.
size_t connections_in_close_wait(int port) {
    size_t found = 0;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const size_t colon = local.rfind(':');
            if (colon != std::string::npos &&
                std::stoi(local.substr(colon + 1), nullptr, 16) == port && state == "08")
                ++found;
        }
    }
    return found;
}

// What an attacker on the camera's network tries against its HTTP, each on a connection of
// its own and most followed on it by a good request: HTTP framed two ways, header names
// that a loose reader takes for framing ones, leftovers read as the next request, bare CRs,
// clients that end their side early. Each gets one answer of its own (or the connection's
// end), a smuggled request never runs, a good request after it is answered with its own
// answer, no connection is left in CLOSE-WAIT, and the one request thread is never held:
// every answer comes long before the time-out.
TEST_F(OnvifTest, HttpProbesGetOneAnswerEachAndHoldNothing) {
    start_onvif({"--threads", "1", "--queue", "4", "--timeout", "60"});
    wait_for_seed_rules();
    const std::string body = op("GetServiceCapabilities", "", nullptr);
    const std::string good = post_text(port_, body, "POST", "/onvif/analytics", false);
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    const std::string start = "POST /onvif/analytics HTTP/1.1\r\n";
    const std::string type = "Content-Type: application/soap+xml\r\n";
    const std::string host = "Host: 127.0.0.1\r\n";
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    const auto chunk = [](const std::string &data) {
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    };
    const auto sized = [](const std::string &data) {
        return "Content-Length: " + std::to_string(data.size()) + "\r\n\r\n" + data;
    };
    // A request hidden in another's body, which must never run.
    const std::string smuggled =
        "0\r\n\r\n" + post_text(port_, op("CreateRules", line_rule("Smuggled")), "POST",
                                "/onvif/analytics", false);
    const std::string not_soap = "<a></a>";
    const struct {
        const char *what;
        std::string request;
        int status;            // 0: the connection ends without an answer
        const char *why;       // in the answer's body
        bool ends_early;       // the client shuts its sending side after the request
        bool then_good = true; // a good request follows on the same connection
    } cases[] = {
        {"well framed", start + host + type + length + "\r\n" + body, 200,
         "GetServiceCapabilitiesResponse", false},
        {"chunked", start + host + type + chunked + "\r\n" + chunk(body) + "0\r\n\r\n", 200,
         "GetServiceCapabilitiesResponse", false},
        {"XML but no envelope, then the next request", start + host + type + sized(not_soap), 400,
         "The request is not a SOAP 1.2 envelope", false},
        {"XML but no envelope, ended early", start + host + type + sized(not_soap), 400,
         "The request is not a SOAP 1.2 envelope", true, false},
        {"Transfer_Encoding beside Content-Length, a request in the body",
         start + host + type + "Transfer_Encoding: chunked\r\n" + sized(smuggled), 400, nullptr,
         false},
        {"Content-Length and chunked, a request in the body",
         start + host + type + chunked + sized(smuggled), 400, nullptr, false},
        {"bodiless Transfer_Encoding",
         start + host + type + "Transfer_Encoding: chunked\r\n" + "Content-Length: 0\r\n\r\n", 400,
         nullptr, false},
        {"Content_Length beside the real one",
         start + host + type + "Content_Length: 1000\r\n" + length + "\r\n" + body, 200,
         "GetServiceCapabilitiesResponse", false},
        {"Content_Length alone", start + host + type + "Content_Length: 1000\r\n\r\n" + body, 411,
         "The request does not say its length", false, false},
        {"a quote in a header name",
         start + host + type + "Content-Length\"x: 1000\r\n" + length + "\r\n" + body, 400,
         "The request is not well-formed HTTP", false, false},
        {"a bare CR line", start + host + type + "\rX\r\n" + length + "\r\n" + body, 400,
         "The request is not well-formed HTTP", false, false},
        {"a bare CR in a value", start + host + type + "X-Note: a\rb\r\n" + length + "\r\n" + body,
         400, "The request is not well-formed HTTP", false, false},
        {"two lengths", start + host + type + length + "Content-Length: 5\r\n\r\n" + body, 400,
         "The request is not well-formed HTTP", false, false},
        {"length as a list", start + host + type + "Content-Length: 5, 5\r\n\r\n" + body, 400,
         "The request is not well-formed HTTP", false, false},
        {"space before the colon", start + host + type + "Content-Length : 5\r\n\r\n" + body, 400,
         "The request is not well-formed HTTP", false, false},
        {"another coding before chunked",
         start + host + type + "Transfer-Encoding: gzip\r\n" + chunked + "\r\n" + chunk(body) +
             "0\r\n\r\n",
         501, "The request asks for what the camera does not implement", false, false},
        {"no Host", start + type + length + "\r\n" + body, 400,
         "The request is not well-formed HTTP", false, false},
        {"two Hosts", start + host + "Host: 127.0.0.2\r\n" + type + length + "\r\n" + body, 400,
         "The request is not well-formed HTTP", false, false},
        {"a head too large",
         start + host + type + "X-Note: " + std::string(9000, 'n') + "\r\n" + length + "\r\n" +
             body,
         431, "The request's header fields are too large", false, false},
        {"a document type declaration",
         start + host + type + sized("<!DOCTYPE x [<!ENTITY a \"b\">]>" + body), 400,
         "A document type declaration is not accepted", false},
        {"chunked, ends before its last chunk",
         start + host + type + chunked + "\r\n" + chunk(body), 0, nullptr, true, false},
        {"ends before its length", start + host + type + length + "\r\n" + body.substr(0, 100), 0,
         nullptr, true, false},
        {"ends in its head", start + host, 0, nullptr, true, false},
        {"HEAD", "HEAD /onvif/analytics HTTP/1.1\r\n" + host + "\r\n", 405, nullptr, false},
        {"OPTIONS", "OPTIONS /onvif/analytics HTTP/1.1\r\n" + host + "\r\n", 405, nullptr, false},
        {"GET", "GET /onvif/device_service HTTP/1.1\r\n" + host + "\r\n", 405, nullptr, false},
        {"PUT", "PUT /onvif/analytics HTTP/1.1\r\n" + host + type + length + "\r\n" + body, 405,
         nullptr, false},
        {"DELETE", "DELETE /onvif/analytics HTTP/1.1\r\n" + host + "\r\n", 405, nullptr, false},
        {"another path", "POST /onvif/other HTTP/1.1\r\n" + host + type + length + "\r\n" + body,
         404, "The camera has no service at this address", false},
    };
    const size_t creates = count_calls("CreateRules");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int s = connect_to(port_);
        // Far sooner than the time-out: an answer that only comes then was held.
        const timeval wait{10, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        const std::string request = c.request + (c.then_good ? good : "");
        EXPECT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        if (c.ends_early)
            shutdown(s, SHUT_WR);
        Reply r = read_one_reply(s);
        EXPECT_EQ(r.status, c.status) << r.head << r.body;
        if (c.why) {
            EXPECT_TRUE(r.has(c.why)) << r.body;
        }
        EXPECT_EQ(r.head.find("Server:"), std::string::npos) << r.head;
        if (c.status == 405) {
            EXPECT_NE(r.head.find("\r\nAllow: POST\r\n"), std::string::npos) << r.head;
        }
        if (c.then_good && r.head.find("Connection: close") == std::string::npos) {
            // What follows on the connection is the good request's own answer, or its end.
            r = read_one_reply(s);
            if (r.status != 0) {
                EXPECT_EQ(r.status, 200) << r.body;
                EXPECT_TRUE(r.has("GetServiceCapabilitiesResponse")) << r.body;
            }
        }
        close(s);
        // Another client is served with its own answer.
        r = post(port_, body);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(r.has("GetServiceCapabilitiesResponse")) << r.body;
    }
    EXPECT_EQ(count_calls("CreateRules"), creates);
    EXPECT_FALSE(post(port_, op("GetRules")).has("Smuggled"));
    EXPECT_TRUE(spin_until([&] { return connections_in_close_wait(port_) == 0; }))
        << connections_in_close_wait(port_) << " connections in CLOSE-WAIT";
}

// A stream of bodies that are XML but no envelope never makes another client's answer
// about them: every good request between them gets its own answer.
TEST_F(OnvifTest, LeftoversNeverBecomeAnotherClientsRequest) {
    start_onvif({"--threads", "1"});
    const std::string bad = post_text(port_, "<a></a>", "POST", "/onvif/analytics", false);
    std::vector<int> bad_ones;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const int s = connect_to(port_);
        ASSERT_EQ(send(s, bad.data(), bad.size(), MSG_NOSIGNAL), ssize_t(bad.size()));
        bad_ones.push_back(s);
        const Reply r = post(port_, op("GetServiceCapabilities", "", nullptr));
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(r.has("GetServiceCapabilitiesResponse")) << r.body;
    }
    for (int s : bad_ones) {
        expect_fault(read_one_reply(s), 400, "Sender");
        close(s);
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

} // namespace
} // namespace wsa::test
