// SPDX-License-Identifier: GPL-2.0-or-later
// The camera's discovery port is its own: another local program cannot bind it beside the
// camera, whatever socket options it sets, and so cannot take the probes meant for it.
#include "front_fixture.h"

#include <cerrno>
#include <cstring>

namespace wsa::test {
namespace {

class DiscoveryPortTest : public FrontTest {};

TEST_F(DiscoveryPortTest, ASecondSocketCannotBindTheDiscoveryPort) {
    const std::string file = std::string(g_getenv("WSA_SIM_MEDIA_CONF")) + ".discovery";
    start_front({"--discovery", "127.0.0.1:0", "--discovery-port-file", file});
    ASSERT_TRUE(spin_until([&] { return g_file_test(file.c_str(), G_FILE_TEST_EXISTS); }));
    int port = 0;
    std::ifstream(file) >> port;
    ASSERT_GT(port, 0);

    const struct {
        const char *what;
        int option; // 0: none
        in_addr_t address;
    } cases[] = {
        {"plain", 0, INADDR_LOOPBACK},
        {"SO_REUSEADDR", SO_REUSEADDR, INADDR_LOOPBACK},
        {"SO_REUSEPORT", SO_REUSEPORT, INADDR_LOOPBACK},
        {"SO_REUSEADDR on every address", SO_REUSEADDR, INADDR_ANY},
    };
    for (const auto &c : cases) {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        const int one = 1;
        if (c.option) {
            ASSERT_EQ(setsockopt(s, SOL_SOCKET, c.option, &one, sizeof one), 0);
        }
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port));
        at.sin_addr.s_addr = htonl(c.address);
        const int bound = bind(s, reinterpret_cast<sockaddr *>(&at), sizeof at);
        const int error = errno;
        close(s);
        EXPECT_EQ(bound, -1) << c.what;
        EXPECT_EQ(error, EADDRINUSE) << c.what << ": " << strerror(error);
    }

    // The camera still answers a directed probe on it.
    const int prober = socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{20, 0}; // only a bound on a broken stand-in; answers come at once
    setsockopt(prober, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string probe =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
        "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"><s:Header><a:Action "
        "s:mustUnderstand=\"1\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>"
        "<a:MessageID>urn:uuid:0e5f1d3a-7c2b-4e8f-9a61-2b3c4d5e6f70</a:MessageID><a:ReplyTo>"
        "<a:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address>"
        "</a:ReplyTo><a:To s:mustUnderstand=\"1\">urn:schemas-xmlsoap-org:ws:2005:04:discovery"
        "</a:To></s:Header><s:Body><d:Probe "
        "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
        "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><d:Types>dn:NetworkVideoTransmitter"
        "</d:Types></d:Probe></s:Body></s:Envelope>";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(
        sendto(prober, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
        ssize_t(probe.size()));
    std::string answer(65536, '\0');
    const ssize_t n = recv(prober, &answer[0], answer.size(), 0);
    close(prober);
    answer.resize(n > 0 ? size_t(n) : 0);
    EXPECT_NE(answer.find("<wsa5:RelatesTo>urn:uuid:0e5f1d3a-7c2b-4e8f-9a61-2b3c4d5e6f70"
                          "</wsa5:RelatesTo>"),
              std::string::npos)
        << answer;
    EXPECT_NE(answer.find("<wsdd:XAddrs>http://127.0.0.1:" + std::to_string(port_) +
                          "/onvif/device_service</wsdd:XAddrs>"),
              std::string::npos)
        << answer;
}

} // namespace
} // namespace wsa::test
