// SPDX-License-Identifier: GPL-2.0-or-later
// What the ONVIF stand-in's memory of WS-Security tokens costs, as resident memory of the
// stand-in (VmRSS) before and after a run of requests from one client that knows one
// account's password, each request on a stand-in of its own started for it:
//   BM_TokensLetIn/N          N good tokens with nonces of 64 bytes (the longest taken):
//                             every one is remembered until the memory is full (16384)
//   BM_LongNonceTokens/N      N tokens with a right digest over a nonce of 700 kB
//   BM_NoCredentials/N        the baseline: the same N requests, tokens and all, to the
//                             stand-in without credentials, which checks none; what it
//                             grows is what serving them costs
// Counters: rss_before and rss_after (MiB), grown_per_request (kB) and let_in (requests
// answered 200). Each run's first request, before rss_before, is a token too: at the
// memory's bound, let_in is one short of it. WSA_BENCH_ONVIF names another build's
// wsa-sim-onvif to measure instead (it takes the same options).
#include "bus_fixture.h"
#include "common/glib_ptr.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fstream>
#include <glib/gstdio.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using wsa::test::PrivateBus;
using wsa::test::Process;
namespace g = wsa::g;

constexpr const char *kPassword = "s3cret pass";

std::string base64(const std::string &bytes) {
    return g::Ptr<char>(
               g_base64_encode(reinterpret_cast<const guchar *>(bytes.data()), bytes.size()))
        .get();
}

// GetDeviceInformation with a UsernameToken over `nonce`, its digest right.
std::string request_with_token(const std::string &nonce) {
    GDateTime *now = g_date_time_new_now_utc();
    const g::Ptr<char> created(g_date_time_format(now, "%Y-%m-%dT%H:%M:%SZ"));
    g_date_time_unref(now);
    const std::string digested = nonce + created.get() + kPassword;
    guint8 digest[20];
    gsize length = sizeof digest;
    GChecksum *sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, reinterpret_cast<const guchar *>(digested.data()), digested.size());
    g_checksum_get_digest(sha1, digest, &length);
    g_checksum_free(sha1);
    const std::string body =
        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header><wsse:Security "
        "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
        "oasis-200401-wss-wssecurity-secext-1.0.xsd\" xmlns:wsu=\"http://docs.oasis-open.org/"
        "wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\"><wsse:UsernameToken>"
        "<wsse:Username>admin</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/"
        "wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
        base64(std::string(reinterpret_cast<char *>(digest), length)) +
        "</wsse:Password><wsse:Nonce>" + base64(nonce) + "</wsse:Nonce><wsu:Created>" +
        created.get() +
        "</wsu:Created></wsse:UsernameToken></wsse:Security></s:Header><s:Body>"
        "<tds:GetDeviceInformation xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>"
        "</s:Body></s:Envelope>";
    return "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
           "application/soap+xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A client that keeps its connection between requests, and opens another when the stand-in
// closed it. Returns the answer's status, 0 when none came.
class Client {
  public:
    explicit Client(int port) : port_(port) {}
    ~Client() { drop(); }
    int status_of(const std::string &request) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (socket_ < 0 && !open())
                return 0;
            std::string all;
            if (send(socket_, request.data(), request.size(), MSG_NOSIGNAL) ==
                    ssize_t(request.size()) &&
                read_answer(all))
                return std::stoi(all.substr(9, 3));
            drop();
        }
        return 0;
    }

  private:
    bool open() {
        socket_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(socket_, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0)
            return true;
        drop();
        return false;
    }
    void drop() {
        if (socket_ >= 0)
            close(socket_);
        socket_ = -1;
    }
    bool read_answer(std::string &all) {
        char buffer[16384];
        size_t end = std::string::npos, length = 0;
        while (end == std::string::npos || all.size() < end + length) {
            const ssize_t n = recv(socket_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            all.append(buffer, size_t(n));
            if (end != std::string::npos || (end = all.find("\r\n\r\n")) == std::string::npos)
                continue;
            end += 4;
            const std::string head = g::Ptr<char>(g_ascii_strdown(all.c_str(), gssize(end))).get();
            const size_t field = head.find("\r\ncontent-length:");
            if (field == std::string::npos)
                return false;
            length = size_t(g_ascii_strtoull(head.c_str() + field + 17, nullptr, 10));
            if (head.find("\r\nconnection: close") != std::string::npos)
                closing_ = true;
        }
        if (closing_) {
            closing_ = false;
            drop();
        }
        return true;
    }
    int port_;
    int socket_ = -1;
    bool closing_ = false;
};

double rss_mib(GPid pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

// The private bus and the simulated camera; a stand-in for each run.
struct Camera {
    PrivateBus bus;
    std::unique_ptr<Process> device;
    std::string dir;
    bool ready = false;

    Camera() {
        dir = g::Ptr<char>(g_dir_make_tmp("wsa-wsse-bench-XXXXXX", nullptr)).get();
        std::ofstream(dir + "/device.ini")
            << "[device]\nName=Bench camera\n[source 0]\nResolutionSets=1920x1080\n"
               "CaptureModes=0@30\nCurrentMode=0\nCurrentRotation=0\nToken=0\nRotation=0\n";
        std::ofstream(dir + "/users") << "admin:" << kPassword << "\n";
        g_setenv("WSA_SIM_DEVICE", (dir + "/device.ini").c_str(), TRUE);
        g_setenv("WSA_SIM_MEDIA_CONF", (dir + "/media.conf").c_str(), TRUE);
        if (!bus.start(WSA_BUS_CONFIG))
            return;
        device = std::make_unique<Process>(
            std::vector<std::string>{std::string(WSA_SIM_DIR) + "/wsa-sim-device", "--description",
                                     dir + "/device.ini", "--media-conf", dir + "/media.conf"});
        ready = true;
    }
    ~Camera() {
        device.reset();
        bus.stop();
        for (const char *f : {"/device.ini", "/media.conf", "/users", "/port"})
            g_remove((dir + f).c_str());
        g_rmdir(dir.c_str());
    }

    // A stand-in of its own, and its port (0 when it did not start).
    std::unique_ptr<Process> front(bool credentials, int &port) {
        const char *other = g_getenv("WSA_BENCH_ONVIF");
        std::vector<std::string> argv = {other ? other
                                               : std::string(WSA_SIM_DIR) + "/onvif/wsa-sim-onvif",
                                         "--port-file", dir + "/port"};
        if (credentials)
            argv.insert(argv.end(), {"--credentials", dir + "/users"});
        g_remove((dir + "/port").c_str());
        auto process = std::make_unique<Process>(argv);
        port = 0;
        if (wsa::test::spin_until(
                [&] { return g_file_test((dir + "/port").c_str(), G_FILE_TEST_EXISTS); }, 10000))
            std::ifstream(dir + "/port") >> port;
        return process;
    }
};

Camera &camera() {
    static Camera c;
    return c;
}

// A nonce of `size` bytes that no other call gives.
std::string nonce_of(size_t size) {
    static unsigned long made = 0;
    std::string n = "nonce " + std::to_string(++made) + " ";
    n.resize(size, '.');
    return n;
}

void run(benchmark::State &state, bool credentials, size_t nonce_bytes) {
    if (!camera().ready) {
        state.SkipWithError("no private bus");
        return;
    }
    const auto count = size_t(state.range(0));
    int let_in = 0;
    double before = 0, after = 0;
    for (auto _ : state) {
        int port = 0;
        const auto front = camera().front(credentials, port);
        if (port == 0) {
            state.SkipWithError("wsa-sim-onvif did not start");
            return;
        }
        Client client(port);
        client.status_of(request_with_token(nonce_of(16))); // the first answer's cost apart
        before = rss_mib(front->pid());
        let_in = 0;
        for (size_t i = 0; i < count; ++i)
            let_in += client.status_of(request_with_token(nonce_of(nonce_bytes))) == 200;
        after = rss_mib(front->pid());
    }
    state.counters["rss_before"] = before;
    state.counters["rss_after"] = after;
    state.counters["grown_per_request"] = (after - before) * 1024.0 / double(count);
    state.counters["let_in"] = let_in;
}

void BM_TokensLetIn(benchmark::State &state) {
    run(state, true, 64);
}
void BM_LongNonceTokens(benchmark::State &state) {
    run(state, true, 700 * 1024);
}
void BM_NoCredentials(benchmark::State &state) {
    run(state, false, state.range(1));
}

BENCHMARK(BM_TokensLetIn)
    ->Arg(1000)
    ->Arg(16384)
    ->Arg(30000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoCredentials)
    ->Args({1000, 64})
    ->Args({30000, 64})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongNonceTokens)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoCredentials)->Args({60, 700 * 1024})->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
