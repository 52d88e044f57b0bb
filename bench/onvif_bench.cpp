// SPDX-License-Identifier: GPL-2.0-or-later
// The ONVIF stand-in beside its baselines, in one run:
//   BM_GetRules/N                 wsa-sim-onvif, N rules cached on the configuration's source
//   BM_BaselineGetRules/N         the same generated gSOAP daemon without the library
//                                 (onvif_baseline), answering a prepared typed response of
//                                 the same N rules
//   BM_CreateRulesUntilShown/R    CreateRules of one rule through wsa-sim-onvif, which
//                                 answers once the change shows (read-your-writes), on a
//                                 source whose rotation the configuration fixes (R=0) or
//                                 the rotation service tells (R=1, "auto")
//   BM_ProviderCreatePlusGetRules the provider's own CreateRules round trip on the bus plus
//                                 one GetRules round trip to wsa-sim-onvif
//   BM_GetRulesClients            GetRules of 100 rules from 1 and from 8 clients at once
// With --daemon=example the daemon under test is the example gSOAP daemon
// (examples/gsoap-daemon: C++, gSOAP's C++ runtime, one thread, the analytics kit) and the
// baseline the same daemon's generated code answering a prepared typed response
// (kit_baseline); run it with --benchmark_filter=GetRules/ (one thread serves one kept
// connection at a time: BM_GetRulesClients/threads:8 would wait on the time-outs).
// Each client keeps its connection alive between requests, as stock clients do; the stand-in
// and its baseline are both served behind lighttpd, which keeps it (the example daemon and
// its baseline as gSOAP does). At the end it prints the stand-in's longest main-loop gap
// over all the runs. On a shared machine compare medians of interleaved runs:
//   onvif_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//               --benchmark_report_aggregates_only=true
#include "bus_fixture.h"
#include "common/glib_ptr.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <fstream>
#include <glib/gstdio.h>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using wsa::test::PrivateBus;
using wsa::test::Process;
namespace g = wsa::g;

constexpr const char *kProvider = "com.vorn.Analytics.ReferenceProvider1";

// The daemon under test and its baseline (--daemon=example: the example daemon).
bool example_daemon = false;

std::string post_text(const std::string &operation) {
    const std::string body =
        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>" + operation +
        "</s:Body></s:Envelope>";
    return "POST /onvif/analytics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
           "application/soap+xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string request_text(const std::string &token) {
    return post_text("<ns0:GetRules xmlns:ns0=\"http://www.onvif.org/ver20/analytics/wsdl\">"
                     "<ns0:ConfigurationToken>" +
                     token + "</ns0:ConfigurationToken></ns0:GetRules>");
}

const std::string kLineParameters =
    "<tt:Parameters><tt:SimpleItem Name=\"Direction\" Value=\"Any\"/><tt:ElementItem "
    "Name=\"Segments\"><tt:Polyline><tt:Point x=\"-0.5\" y=\"0.0\"/><tt:Point x=\"0.5\" "
    "y=\"0.0\"/></tt:Polyline></tt:ElementItem></tt:Parameters>";

std::string change_text(const char *operation, const std::string &items,
                        const std::string &token = "2") {
    return post_text(std::string("<tan:") + operation +
                     " xmlns:tan=\"http://www.onvif.org/ver20/analytics/wsdl\" "
                     "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tan:ConfigurationToken>" +
                     token + "</tan:ConfigurationToken>" + items + "</tan:" + operation + ">");
}

// One client's connection, kept alive between its requests as stock clients keep theirs,
// and opened again when the server has closed it (gSOAP closes after 100 requests).
class Client {
  public:
    explicit Client(int port) : port_(port) {}
    ~Client() { drop(); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // The whole answer, "" on failure (failure() then says why).
    std::string answer(const std::string &request) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool reused = socket_ >= 0;
            if (!reused && !open())
                return "";
            std::string all;
            if (send(socket_, request.data(), request.size(), MSG_NOSIGNAL) ==
                    ssize_t(request.size()) &&
                read_answer(all))
                return all;
            failure_ = all.empty() ? std::string("no answer: ") + g_strerror(errno)
                                   : "an answer cut short: " + all.substr(0, all.find('\r'));
            drop();
            if (!reused)
                return "";
        }
        return "";
    }
    const std::string &failure() const { return failure_; }

  private:
    bool open() {
        socket_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(socket_, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0)
            return true;
        failure_ = std::string("cannot connect: ") + g_strerror(errno);
        drop();
        return false;
    }
    void drop() {
        if (socket_ >= 0)
            close(socket_);
        socket_ = -1;
    }
    // Reads one answer: its header, then as many body bytes as it declares.
    bool read_answer(std::string &all) {
        char buffer[65536];
        size_t header_end = std::string::npos, length = 0;
        while (header_end == std::string::npos || all.size() < header_end + length) {
            const ssize_t n = recv(socket_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            all.append(buffer, size_t(n));
            if (header_end != std::string::npos ||
                (header_end = all.find("\r\n\r\n")) == std::string::npos)
                continue;
            header_end += 4;
            const std::string header =
                g::Ptr<char>(g_ascii_strdown(all.c_str(), gssize(header_end))).get();
            const size_t field = header.find("\r\ncontent-length:");
            if (field == std::string::npos)
                return false;
            length = size_t(g_ascii_strtoull(header.c_str() + field + 17, nullptr, 10));
            if (header.find("\r\nconnection: close") != std::string::npos)
                closing_ = true;
        }
        if (std::exchange(closing_, false))
            drop();
        return true;
    }

    int port_;
    int socket_ = -1;
    bool closing_ = false;
    std::string failure_;
};

// The simulated camera with the stand-in: source 0 holds 100 rules, source 1 1000; 2 and 3
// stay empty for the changes, 3 with its rotation from the rotation service.
struct Camera {
    PrivateBus bus;
    std::vector<std::unique_ptr<Process>> processes;
    std::string dir;
    int port = 0;
    int baseline_port = 0;
    bool ready = false;
    g::Ptr<GDBusConnection> connection;

    Camera() {
        dir = g::Ptr<char>(g_dir_make_tmp("wsa-onvif-bench-XXXXXX", nullptr)).get();
        std::ofstream description(dir + "/device.ini");
        description << "[device]\nName=Bench camera\n";
        for (int s = 0; s < 4; ++s)
            description << "[source " << s << "]\nResolutionSets=1920x1080\nCaptureModes=0@30\n"
                        << "CurrentMode=0\nCurrentRotation=0\nToken=" << s
                        << "\nRotation=" << (s == 3 ? "auto" : "0") << "\n";
        description.close();
        g_setenv("WSA_SIM_DEVICE", (dir + "/device.ini").c_str(), TRUE);
        g_setenv("WSA_SIM_MEDIA_CONF", (dir + "/media.conf").c_str(), TRUE);
        if (!bus.start(WSA_BUS_CONFIG))
            return;
        const std::string sim = WSA_SIM_DIR;
        processes.push_back(std::make_unique<Process>(
            std::vector<std::string>{sim + "/wsa-sim-device", "--description", dir + "/device.ini",
                                     "--media-conf", dir + "/media.conf"}));
        processes.push_back(std::make_unique<Process>(
            std::vector<std::string>{sim + "/wsa-sim-provider", "--types", "line"}));
        if (example_daemon)
            processes.push_back(std::make_unique<Process>(
                std::vector<std::string>{WSA_EXAMPLE_DAEMON, "--port-file", dir + "/port"}));
        else
            processes.push_back(std::make_unique<Process>(std::vector<std::string>{
                sim + "/onvif/wsa-sim-onvif", "--threads", "8", "--port-file", dir + "/port",
                "--gap-file", dir + "/gap"}));
        processes.push_back(std::make_unique<Process>(std::vector<std::string>{
            example_daemon ? WSA_KIT_BASELINE : WSA_ONVIF_BASELINE, dir + "/baseline-port"}));
        for (const auto &[file, into] :
             {std::pair{"/port", &port}, {"/baseline-port", &baseline_port}}) {
            if (!wsa::test::spin_until(
                    [&] { return g_file_test((dir + file).c_str(), G_FILE_TEST_EXISTS); }, 10000))
                return;
            std::ifstream(dir + file) >> *into;
        }
        connection.reset(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
        GDBusConnection *bus_connection = connection.get();
        // The provider registers once it sees the service; then its rules are set and
        // announced, and the stand-in is asked until it answers with all of them.
        for (const auto &[channel, count] : std::map<int, int>{{0, 100}, {1, 1000}}) {
            std::string rules;
            for (int i = 0; i < count; ++i)
                rules += "<tt:Rule Name=\"Line " + std::to_string(i) +
                         "\" Type=\"tt:LineDetector\">" + kLineParameters + "</tt:Rule>";
            const std::string ns = "xmlns:tt=\"http://www.onvif.org/ver10/schema\"";
            rules = "<tt:RuleList " + ns + ">" + rules + "</tt:RuleList>";
            const auto control = [&](const char *method, GVariant *args) {
                g::Ptr<GVariant> r(g_dbus_connection_call_sync(
                    bus_connection, kProvider, "/com/vorn/Analytics/ReferenceProvider1",
                    "com.vorn.Analytics.ReferenceProvider1.Control", method, args, nullptr,
                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
                return r != nullptr;
            };
            if (!wsa::test::spin_until(
                    [&] {
                        return control("SetRawRuleList",
                                       g_variant_new("(is)", channel, rules.c_str()));
                    },
                    10000))
                return;
            const std::string request = request_text(std::to_string(channel));
            Client client(port);
            const std::string last = "Name=\"Line " + std::to_string(count - 1) + "\"";
            if (!wsa::test::spin_until(
                    [&] {
                        control("EmitRulesChanged", g_variant_new("(iu)", channel, 1u));
                        return client.answer(request).size() > size_t(count) * 200;
                    },
                    20000))
                return;
        }
        ready = true;
    }
    ~Camera() {
        processes.clear(); // the stand-in first: it writes its gap at exit
        std::ifstream gap(dir + "/gap");
        long long us = -1;
        if (gap >> us)
            printf("wsa-sim-onvif main loop: longest gap %.1f ms over all runs\n", us / 1000.0);
        bus.stop();
        for (const char *f : {"/device.ini", "/media.conf", "/port", "/baseline-port", "/gap"})
            g_remove((dir + f).c_str());
        g_rmdir(dir.c_str());
    }
};

Camera &camera() {
    static Camera c;
    return c;
}

void BM_GetRules(benchmark::State &state) {
    Camera &c = camera();
    if (!c.ready) {
        state.SkipWithError("the simulated camera did not come up");
        return;
    }
    const std::string request = request_text(state.range(0) == 1000 ? "1" : "0");
    Client client(c.port);
    for (auto _ : state)
        if (const std::string a = client.answer(request); a.size() < size_t(state.range(0)) * 200) {
            state.SkipWithError(("no answer of all the rules: " +
                                 (a.empty() ? client.failure() : a.substr(0, a.find('\r'))))
                                    .c_str());
            break;
        }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetRules)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BaselineGetRules(benchmark::State &state) {
    Camera &c = camera();
    if (!c.ready) {
        state.SkipWithError("the simulated camera did not come up");
        return;
    }
    const std::string request = request_text(state.range(0) == 1000 ? "1" : "0");
    Client client(c.baseline_port);
    for (auto _ : state)
        if (const std::string a = client.answer(request); a.size() < size_t(state.range(0)) * 200) {
            state.SkipWithError(("no answer of all the rules: " +
                                 (a.empty() ? client.failure() : a.substr(0, a.find('\r'))))
                                    .c_str());
            break;
        }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineGetRules)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One rule created on source 2 (or 3) and deleted again, outside the measured time.
void BM_CreateRulesUntilShown(benchmark::State &state) {
    Camera &c = camera();
    if (!c.ready) {
        state.SkipWithError("the simulated camera did not come up");
        return;
    }
    const std::string token = state.range(0) == 1 ? "3" : "2";
    const std::string create = change_text("CreateRules",
                                           "<tan:Rule Name=\"Bench\" Type=\"tt:LineDetector\">" +
                                               kLineParameters + "</tan:Rule>",
                                           token);
    const std::string remove =
        change_text("DeleteRules", "<tan:RuleName>Bench</tan:RuleName>", token);
    Client client(c.port);
    for (auto _ : state) {
        if (client.answer(create).empty()) {
            state.SkipWithError("no answer");
            break;
        }
        state.PauseTiming();
        client.answer(remove);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CreateRulesUntilShown)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ProviderCreatePlusGetRules(benchmark::State &state) {
    Camera &c = camera();
    if (!c.ready) {
        state.SkipWithError("the simulated camera did not come up");
        return;
    }
    const std::string rule =
        "<tt:Rule Name=\"Bench\" Type=\"tt:LineDetector\">" + kLineParameters + "</tt:Rule>";
    const std::string get = request_text("2");
    Client client(c.port);
    const auto provider = [&](const char *method, GVariant *args) {
        g::Ptr<GVariant> r(g_dbus_connection_call_sync(
            c.connection.get(), kProvider, "/com/vorn/Analytics/ReferenceProvider1",
            "com.vorn.Analytics.ReferenceProvider1.Rules", method, args, nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
        return r != nullptr;
    };
    for (auto _ : state) {
        if (!provider("CreateRules", g_variant_new("(iiiis)", 2, 1920, 1080, 0, rule.c_str()))) {
            state.SkipWithError("the provider refused");
            break;
        }
        benchmark::DoNotOptimize(client.answer(get).size());
        state.PauseTiming();
        // Deleted on the provider, and gone from the cache before the next round.
        provider("DeleteRules",
                 g_variant_new("(i^as)", 2, std::vector<const char *>{"Bench", nullptr}.data()));
        wsa::test::spin_until(
            [&] { return client.answer(get).find("Name=\"Bench\"") == std::string::npos; }, 5000);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ProviderCreatePlusGetRules)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_GetRulesClients(benchmark::State &state) {
    Camera &c = camera();
    if (!c.ready) {
        state.SkipWithError("the simulated camera did not come up");
        return;
    }
    const std::string request = request_text("0");
    Client client(c.port); // one connection for each client thread
    for (auto _ : state)
        if (const std::string a = client.answer(request); a.size() < 100 * 200) {
            state.SkipWithError(("no answer of all the rules: " +
                                 (a.empty() ? client.failure() : a.substr(0, a.find('\r'))))
                                    .c_str());
            break;
        }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetRulesClients)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--daemon=example")
            example_daemon = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0; // the camera goes with the statics and reports the gap
}
