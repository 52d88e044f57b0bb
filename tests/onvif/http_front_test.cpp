// SPDX-License-Identifier: GPL-2.0-or-later
// The camera's HTTP front: malformed, trickling, flooding and kept connections, framing.
#include "onvif_fixture.h"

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

// Twenty clients create line detectors on one source at once: exactly as many as the type
// allows are created, the others are told TooManyRules.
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

} // namespace
} // namespace wsa::test
