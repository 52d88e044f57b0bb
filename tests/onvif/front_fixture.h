/* SPDX-License-Identifier: GPL-2.0-or-later */
// The ONVIF stand-in alone on the simulated camera, for the families that need no rules:
// its port, its log (what it writes to stderr), and plain HTTP requests to it.
#pragma once

#include "device_fixture.h"

#include <arpa/inet.h>
#include <fstream>
#include <glib/gstdio.h>
#include <iterator>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace wsa::test {

struct FrontReply {
    int status = 0;
    std::string body;
    bool has(const std::string &text) const { return body.find(text) != std::string::npos; }
};

/// POSTs `body` on a connection of its own from the loopback address `from` and reads the
/// whole answer (the stand-in closes the connection after it).
inline FrontReply post_to(int port, const std::string &path, const std::string &body,
                          const char *from = "127.0.0.1", const std::string &headers = "") {
    FrontReply r;
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, from, &at.sin_addr);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&at), sizeof at), 0) << from;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{20, 0}; // only a bound on a broken stand-in; answers come at once
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string request =
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nContent-Type: application/soap+xml; charset=utf-8\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n" + headers + "Connection: close\r\n\r\n";
    std::string all;
    if (connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
        send(s, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size()) &&
        send(s, body.data(), body.size(), MSG_NOSIGNAL) == ssize_t(body.size())) {
        char buffer[8192];
        ssize_t n;
        while ((n = recv(s, buffer, sizeof buffer, 0)) > 0)
            all.append(buffer, size_t(n));
    }
    close(s);
    if (all.compare(0, 9, "HTTP/1.1 ") == 0)
        r.status = std::stoi(all.substr(9, 3));
    const auto end = all.find("\r\n\r\n");
    r.body = end == std::string::npos ? "" : all.substr(end + 4);
    return r;
}

class FrontTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(describe_example_camera());
        start_device();
    }

    // The stand-in ends cleanly when told to: a sanitizer's report in it fails the test.
    void TearDown() override {
        stop_front();
        DeviceTest::TearDown();
    }

    /// Starts the stand-in with `options`, its stderr into log(), and waits for its port.
    void start_front(std::vector<std::string> options) {
        const std::string base = g_getenv("WSA_SIM_MEDIA_CONF");
        const std::string port_file = base + ".port";
        log_file_ = base + ".log";
        std::vector<std::string> argv = {"/bin/sh",
                                         "-c",
                                         "exec \"$@\" 2>\"$WSA_FRONT_LOG\"",
                                         "sh",
                                         sim_program("onvif/wsa-sim-onvif"),
                                         "--port-file",
                                         port_file};
        argv.insert(argv.end(), options.begin(), options.end());
        front_ = &spawn(argv, "com.vorn.Onvif.Analytics1", {"WSA_FRONT_LOG=" + log_file_});
        ASSERT_TRUE(spin_until([&] { return g_file_test(port_file.c_str(), G_FILE_TEST_EXISTS); }));
        std::ifstream(port_file) >> port_;
        ASSERT_GT(port_, 0);
    }

    void stop_front() {
        if (!front_)
            return;
        const int status = front_->stop(10000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "wsa-sim-onvif ended with wait status " << status << "\n"
            << log_text();
        front_ = nullptr;
    }

    std::string log_text() const {
        std::ifstream in(log_file_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    /// The log's lines that hold `text`.
    std::vector<std::string> log_lines(const std::string &text) const {
        std::vector<std::string> found;
        std::istringstream in(log_text());
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }

    Process *front_ = nullptr;
    int port_ = 0;
    std::string log_file_;
};

} // namespace wsa::test
