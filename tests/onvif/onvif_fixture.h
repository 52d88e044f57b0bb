/* SPDX-License-Identifier: GPL-2.0-or-later */
// The ONVIF front's tests' fixture: the simulated camera, the reference provider and the
// metadata server on the private bus, a daemon that serves the analytics service through
// the analytics kit (wsa-sim-onvif, or another given to start_daemon), and SOAP requests
// with the prefixes that real clients choose.
#pragma once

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

constexpr const char *kProvider = "com.vorn.Analytics.ReferenceProvider1";
constexpr const char *kTan = "http://www.onvif.org/ver20/analytics/wsdl";
constexpr const char *kTt = "http://www.onvif.org/ver10/schema";

struct Reply {
    int status = 0;
    std::string head; // the status line and the headers
    std::string body;
    bool has(const std::string &text) const { return body.find(text) != std::string::npos; }
};

inline int connect_to(int port) {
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

inline Reply parse_reply(const std::string &all) {
    Reply r;
    if (all.compare(0, 9, "HTTP/1.1 ") == 0)
        r.status = std::stoi(all.substr(9, 3));
    const auto end = all.find("\r\n\r\n");
    r.head = all.substr(0, end);
    r.body = end == std::string::npos ? "" : all.substr(end + 4);
    return r;
}

// Reads a whole answer (the stand-in closes each connection after it).
inline Reply read_reply(int s) {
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
inline Reply read_reply_by(int s, gint64 deadline) {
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

inline std::string post_text(int port, const std::string &body, const char *method = "POST",
                             const char *path = "/onvif/analytics", bool close = true) {
    return std::string(method) + " " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\n"
           "Content-Type: application/soap+xml; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
}

// Sends a request on a connection of its own; the connection, for read_reply.
inline int send_post(int port, const std::string &body) {
    const int s = connect_to(port);
    const std::string request = post_text(port, body);
    EXPECT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    return s;
}

inline Reply post(int port, const std::string &body, const char *method = "POST",
                  const char *path = "/onvif/analytics") {
    const int s = connect_to(port);
    const std::string request = post_text(port, body, method, path);
    EXPECT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    return read_reply(s);
}

// Reads one answer of a kept connection, by its Content-Length; status 0 when the
// connection ended first.
inline Reply read_one_reply(int s) {
    std::string all;
    char c;
    while (all.find("\r\n\r\n") == std::string::npos && recv(s, &c, 1, 0) == 1)
        all += c;
    Reply r;
    const auto length_at = all.find("Content-Length: ");
    if (all.compare(0, 7, "HTTP/1.") != 0 || length_at == std::string::npos)
        return r;
    r.status = std::stoi(all.substr(9, 3));
    r.head = all;
    r.body.resize(std::stoul(all.substr(length_at + 16)));
    size_t got = 0;
    ssize_t n;
    while (got < r.body.size() && (n = recv(s, &r.body[got], r.body.size() - got, 0)) > 0)
        got += size_t(n);
    return r;
}

// A request as zeep writes it: ns0 for the service, ns1 for the schema.
inline std::string soap(const std::string &body, const std::string &header = "") {
    return std::string(
               "<?xml version='1.0' encoding='utf-8'?>\n"
               "<soap-env:Envelope xmlns:soap-env=\"http://www.w3.org/2003/05/soap-envelope\">") +
           (header.empty() ? "" : "<soap-env:Header>" + header + "</soap-env:Header>") +
           "<soap-env:Body>" + body + "</soap-env:Body></soap-env:Envelope>";
}

inline std::string op(const std::string &name, const std::string &inner = "",
                      const char *token = "0") {
    return soap("<ns0:" + name + " xmlns:ns0=\"" + kTan + "\" xmlns:ns1=\"" + kTt + "\">" +
                (token
                     ? std::string("<ns0:ConfigurationToken>") + token + "</ns0:ConfigurationToken>"
                     : "") +
                inner + "</ns0:" + name + ">");
}

inline std::string line_rule(const std::string &name, const std::string &direction = "Any") {
    return "<ns0:Rule Name=\"" + name +
           "\" Type=\"ns1:LineDetector\"><ns1:Parameters><ns1:SimpleItem Name=\"Direction\" "
           "Value=\"" +
           direction +
           "\"/><ns1:ElementItem Name=\"Segments\"><ns1:Polyline><ns1:Point x=\"-0.2\" "
           "y=\"0.1\"/><ns1:Point x=\"0.2\" y=\"0.1\"/></ns1:Polyline></ns1:ElementItem>"
           "</ns1:Parameters></ns0:Rule>";
}

// The fault's codes as gSOAP writes them ("SOAP-ENV:Sender", "ter:InvalidArgVal").
inline void expect_fault(const Reply &r, int status, const std::string &code,
                         const std::string &sub = "", const std::string &subsub = "") {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_TRUE(r.has("<SOAP-ENV:Value>SOAP-ENV:" + code + "</SOAP-ENV:Value>")) << r.body;
    if (!sub.empty()) {
        EXPECT_TRUE(r.has("<SOAP-ENV:Value>ter:" + sub + "</SOAP-ENV:Value>")) << r.body;
    }
    if (!subsub.empty()) {
        EXPECT_TRUE(r.has("<SOAP-ENV:Value>ter:" + subsub + "</SOAP-ENV:Value>")) << r.body;
    }
}

// Base64(SHA-1(nonce + created + password)), as a client computes it.
inline std::string security_header(const std::string &user, const std::string &password,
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
                << "the daemon ended with wait status " << status;
        }
        DeviceTest::TearDown();
    }

    virtual void start_providers() {
        spawn({sim_program("wsa-sim-provider"), "--seed"}, kProvider);
    }

    // Starts the stand-in and waits until it listens.
    void start_onvif(std::vector<std::string> options = {}) {
        start_daemon(sim_program("onvif/wsa-sim-onvif"), std::move(options));
    }

    // Starts a daemon that serves the analytics service through the kit, takes
    // --port-file FILE and takes the library's bus name, and waits until it listens.
    void start_daemon(const std::string &program, std::vector<std::string> options = {}) {
        port_file_ = std::string(g_getenv("WSA_SIM_MEDIA_CONF")) + ".port";
        std::vector<std::string> argv = {program, "--port-file", port_file_};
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

struct Script {
    int exit_code = -1; // -1: it did not exit (a signal)
    std::string output; // its standard output and error
};

inline Script run_script(std::vector<std::string> argv) {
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

// Checks answers against the ONVIF schemas with check_answers.py (python3-xmlschema
// loads them once for all): exit code 0 when every one is valid, 77 when the schemas or
// the checker are missing; the files it wrote are removed.
inline Script check_answers(const std::vector<std::string> &bodies) {
    if (!g_file_test(WSA_ONVIF_WSDL_DIR "/analytics.wsdl", G_FILE_TEST_EXISTS))
        return Script{77, "no service description at " WSA_ONVIF_WSDL_DIR};
    TempDir dir;
    std::vector<std::string> argv = {WSA_CHECK_ANSWERS, WSA_ONVIF_WSDL_DIR, dir.file("")};
    for (size_t i = 0; i < bodies.size(); ++i)
        argv.push_back(dir.write("answer-" + std::to_string(i + 1) + ".xml", bodies[i]));
    Script check = run_script(argv);
    for (size_t i = 0; i < bodies.size(); ++i)
        g_remove(dir.file("answer-" + std::to_string(i + 1) + ".xml").c_str());
    g_remove(dir.file("analytics-types.xsd").c_str());
    g_remove(dir.file("schema-namespace.xsd").c_str());
    return check;
}

} // namespace wsa::test
