// SPDX-License-Identifier: GPL-2.0-or-later
// wsa-sim-onvif: a stand-in of the host daemon's analytics part. It links the library as
// the host daemon does, runs the GLib main loop in its main thread (analytics_init_dbus and
// analytics_close_dbus there), and serves the ONVIF Analytics service over HTTP behind
// lighttpd, from a bounded set of request threads. With --control it also keeps the host console's
// control socket, so that consoles attach (wsa-host --attach) to the library it runs.
#include "console.h"
#include "control.h"
#include "discovery.h"
#include "dispatcher.h"
#include "gsoap.h"
#include "http_server.h"
#include "linked_library.h"
#include "loop_gap.h"
#include "output.h"
#include "wsanalytics-kit.h"
#include "wsanalytics.h"
#include "wsse.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <memory>
#include <optional>

namespace {

// Written whole under another name, then renamed: a reader never sees half.
void write_port_file(const std::string &file, int port) {
    const std::string partial = file + ".partial";
    std::ofstream(partial) << port << "\n";
    g_rename(partial.c_str(), file.c_str());
}

// What the command line asks for.
struct Settings {
    wsa::onvif::HttpOptions http;
    wsa::onvif::Credentials credentials;
    int change_wait_ms = 5000;
    std::string port_file, gap_file, memo_file, control, discovery, discovery_port_file;
    bool discovery_group = false;
};

// The camera's ONVIF front as one object: it listens, starts the analytics service on
// this thread's main loop, serves until a signal, and lets everything go in order.
class OnvifCamera {
  public:
    explicit OnvifCamera(Settings &settings) : s_(settings) {}
    ~OnvifCamera() {
        if (loop_)
            g_main_loop_unref(loop_);
    }
    OnvifCamera(const OnvifCamera &) = delete;
    OnvifCamera &operator=(const OnvifCamera &) = delete;

    /// The exit status: 0 after a clean stop, 1 when something could not start, 2 for a
    /// setting that is wrong.
    int run() {
        // The port first: a stand-in that cannot listen ends before it takes the library's
        // name or makes anything else.
        if (const std::string why = server_.listen(s_.http); !why.empty())
            return fprintf(stderr, "%s\n", why.c_str()), 1;
        request_context_.credentials = &s_.credentials;
        if (wsa::onvif::prepare_context(server_.context(), &request_context_) != SOAP_OK)
            return fprintf(stderr, "cannot attach the analytics service\n"), 1;
        if (int e = start_discovery())
            return e;
        loop_ = g_main_loop_new(nullptr, FALSE);
        if (int e = open_console())
            return e;
        // The analytics service runs on this thread's main loop, which the program runs.
        wsanalytics_kit_options kit{};
        kit.change_wait_ms = s_.change_wait_ms;
        kit.authorize = [](struct soap *soap, void *) { return wsa::onvif::authorize(soap); };
        wsanalytics_kit_start(&kit);
        // Requests are taken once the library runs: lighttpd starts then, and clients that
        // came sooner wait in the listen queue.
        if (const std::string why =
                server_.serve([](struct soap *soap) { wsa::onvif::serve_connection(soap); });
            !why.empty()) {
            fprintf(stderr, "%s\n", why.c_str());
            stop();
            return 1;
        }
        announce();
        serve_until_signal();
        stop();
        return 0;
    }

  private:
    // Discovery names the device service where the server listens; a server on every
    // address is named by the discovery address, which is the prober's way in.
    int start_discovery() {
        if (s_.discovery.empty())
            return 0;
        wsa::onvif::DiscoveryOptions options;
        const size_t colon = s_.discovery.rfind(':');
        const std::string port =
            colon == std::string::npos ? std::string() : s_.discovery.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
            return fprintf(stderr, "--discovery takes ADDR:PORT, not '%s'\n", s_.discovery.c_str()),
                   2;
        options.address = s_.discovery.substr(0, colon);
        options.port = atoi(port.c_str());
        const bool everywhere = s_.http.address == "0.0.0.0" || s_.http.address.empty();
        options.device_host =
            (everywhere ? options.address : s_.http.address) + ":" + std::to_string(server_.port());
        options.group_on_isolated_loopback = s_.discovery_group;
        if (const std::string why = discoverer_.start(options); !why.empty())
            return fprintf(stderr, "--discovery: %s\n", why.c_str()), 1;
        return 0;
    }

    // The console drives the library this program links and started; it never starts it
    // again. Its socket is there before the library's name appears, as wsa-host's is.
    int open_console() {
        if (s_.control.empty())
            return 0;
        library_ = wsa::console::linked_library();
        // An attached console sees the library's messages, as with wsa-host.
        wsa::console::install_log_handler();
        console_ = std::make_unique<wsa::console::Console>(library_, wsa::console::Options{});
        session_ = std::make_unique<wsa::console::Session>(*console_, loop_, "wsa-sim-onvif",
                                                           library_.path);
        if (const std::string why = session_->listen(s_.control.c_str()); !why.empty()) {
            fprintf(stderr, "wsa-sim-onvif: %s\n", why.c_str());
            session_.reset();
            return 1;
        }
        return 0;
    }

    void announce() {
        printf("serving the analytics service on http://%s:%d/onvif/analytics\n",
               s_.http.address.c_str(), server_.port());
        fflush(stdout);
        if (!s_.port_file.empty())
            write_port_file(s_.port_file, server_.port());
        if (!s_.discovery.empty()) {
            printf("answering WS-Discovery probes on udp://%s:%d\n",
                   s_.discovery.substr(0, s_.discovery.rfind(':')).c_str(), discoverer_.port());
            fflush(stdout);
        }
        if (!s_.discovery_port_file.empty())
            write_port_file(s_.discovery_port_file, discoverer_.port());
        if (session_)
            session_->accept();
    }

    // The first signal stops; a second one, while the requests are let go, kills as by
    // default.
    static gboolean on_signal(gpointer data) {
        auto *self = static_cast<OnvifCamera *>(data);
        if (self->session_)
            self->session_->interrupt(); // also ends a console's wait-* command
        else
            g_main_loop_quit(self->loop_);
        return G_SOURCE_REMOVE;
    }

    void serve_until_signal() {
        g_unix_signal_add(SIGINT, on_signal, this);
        g_unix_signal_add(SIGTERM, on_signal, this);
        // The main loop's longest gap: how late a 1 ms tick ran at worst (the benchmarks
        // read it to show that requests never hold the loop). Only with --gap-file: idle,
        // the program does not wake a thousand times a second.
        std::optional<wsa::host::LoopGap> gaps;
        if (!s_.gap_file.empty())
            gaps.emplace();
        g_main_loop_run(loop_);
        const gint64 longest_gap = gaps ? gaps->longest() : 0;
        gaps.reset();
        if (session_)
            session_->close();
        if (!s_.gap_file.empty())
            std::ofstream(s_.gap_file) << longest_gap << "\n";
    }

    void stop() {
        // Request threads may be waiting for the main loop: it runs until they are gone.
        GThread *stopper = g_thread_new(
            "stop",
            [](gpointer data) -> gpointer {
                auto *self = static_cast<OnvifCamera *>(data);
                self->server_.stop();
                // An idle source, not g_main_context_invoke: before the main thread has
                // entered the loop below, the invoke would run the quit right here, and the
                // loop would then run for good.
                g_idle_add(
                    [](gpointer l) {
                        g_main_loop_quit(static_cast<GMainLoop *>(l));
                        return G_SOURCE_REMOVE;
                    },
                    self->loop_);
                return nullptr;
            },
            this);
        g_main_loop_run(loop_);
        g_thread_join(stopper);
        discoverer_.stop();
        // Every request thread has ended: what the memo keeps is what it keeps for good.
        if (!s_.memo_file.empty()) {
            wsanalytics_kit_memo held{};
            wsanalytics_kit_memo_held(&held);
            std::ofstream(s_.memo_file)
                << "sources=" << held.sources << " rules=" << held.rules
                << " text-bytes=" << held.text_bytes << " snapshots=" << held.snapshots << "\n";
        }
        wsanalytics_kit_stop();
    }

    Settings &s_;
    wsa::onvif::HttpServer server_;
    wsa::onvif::RequestContext request_context_;
    wsa::onvif::Discovery discoverer_;
    GMainLoop *loop_ = nullptr;
    wsa::console::Library library_;
    std::unique_ptr<wsa::console::Console> console_;
    std::unique_ptr<wsa::console::Session> session_;
};

// Reads the command line into `settings`; 0, or the exit status of a wrong one.
int parse_command_line(int argc, char **argv, Settings &settings) {
    gchar *address = nullptr, *credentials_file = nullptr, *port_file = nullptr,
          *gap_file = nullptr, *memo_file = nullptr, *control = nullptr, *discovery = nullptr,
          *discovery_port_file = nullptr, *lighttpd = nullptr, *http_log = nullptr,
          *http_pid_file = nullptr;
    gboolean discovery_group = FALSE;
    gchar **users = nullptr;
    gint port = 0, threads = 4, queue = 16, timeout = 5, wait_ms = 5000,
         remembered_tokens = int(wsa::onvif::Credentials::kDefaultRememberedTokens);
    gint64 max_body = 1 << 20;
    const GOptionEntry entries[] = {
        {"address", 0, 0, G_OPTION_ARG_STRING, &address, "Address to listen on (127.0.0.1)",
         "ADDR"},
        {"port", 0, 0, G_OPTION_ARG_INT, &port, "Port (0: any free one)", "PORT"},
        {"port-file", 0, 0, G_OPTION_ARG_FILENAME, &port_file, "Write the port here once listening",
         "FILE"},
        {"credentials", 0, 0, G_OPTION_ARG_FILENAME, &credentials_file,
         "USER:PASSWORD lines; without, every client is accepted", "FILE"},
        {"user", 0, 0, G_OPTION_ARG_STRING_ARRAY, &users, "One USER:PASSWORD", "PAIR"},
        {"remembered-tokens", 0, 0, G_OPTION_ARG_INT, &remembered_tokens,
         "Tokens remembered at once against replay; beyond, new ones are refused (16384)", "N"},
        {"threads", 0, 0, G_OPTION_ARG_INT, &threads, "Requests served at once (4)", "N"},
        {"queue", 0, 0, G_OPTION_ARG_INT, &queue,
         "Whole requests waiting beyond those; past them, 503 (16)", "N"},
        {"max-body", 0, 0, G_OPTION_ARG_INT64, &max_body,
         "Largest request body, rounded up to whole KiB; larger ones get 413 (1 MiB)", "BYTES"},
        {"timeout", 0, 0, G_OPTION_ARG_INT, &timeout,
         "How long a client may send or read nothing, and the longest a kept connection may "
         "idle (5 s)",
         "S"},
        {"lighttpd", 0, 0, G_OPTION_ARG_FILENAME, &lighttpd,
         "The web server in front of the service (lighttpd, on PATH or in /usr/sbin)", "PROGRAM"},
        {"http-log", 0, 0, G_OPTION_ARG_FILENAME, &http_log,
         "The web server's error log (by default its standard error, which is this program's)",
         "FILE"},
        {"http-pid-file", 0, 0, G_OPTION_ARG_FILENAME, &http_pid_file,
         "Where the web server writes its process id", "FILE"},
        {"gap-file", 0, 0, G_OPTION_ARG_FILENAME, &gap_file,
         "At exit, write the main loop's longest gap in microseconds here", "FILE"},
        {"memo-file", 0, 0, G_OPTION_ARG_FILENAME, &memo_file,
         "At exit, write what GetRules's memo of parsed rules keeps here", "FILE"},
        {"change-wait", 0, 0, G_OPTION_ARG_INT, &wait_ms,
         "How long an accepted change may take to show (5000 ms)", "MS"},
        {"control", 0, 0, G_OPTION_ARG_FILENAME, &control,
         "Take host console commands from consoles that attach to this socket (wsa-host "
         "--attach SOCKET), one at a time",
         "SOCKET"},
        {"discovery", 0, 0, G_OPTION_ARG_STRING, &discovery,
         "Answer directed WS-Discovery probes on this UDP loopback address and port (port 0: "
         "any free one), unicast to the sender; never announces itself, never sends to a "
         "multicast group (off by default)",
         "ADDR:PORT"},
        {"discovery-port-file", 0, 0, G_OPTION_ARG_FILENAME, &discovery_port_file,
         "Write the discovery port here once listening", "FILE"},
        {"discovery-group", 0, 0, G_OPTION_ARG_NONE, &discovery_group,
         "Also answer probes sent to the WS-Discovery group, joined on loopback only; refused "
         "unless the network namespace has nothing but loopback (unshare -n)",
         nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
    GOptionContext *context = g_option_context_new(
        "- the camera's ONVIF device, media and Analytics services (stand-in)");
    g_option_context_add_main_entries(context, entries, nullptr);
    GError *error = nullptr;
    const bool parsed = g_option_context_parse(context, &argc, &argv, &error);
    g_option_context_free(context);
    // Owned from here on, so that every way out frees them.
    const wsa::g::Ptr<char> owned_address(address), owned_credentials(credentials_file),
        owned_port_file(port_file), owned_gap_file(gap_file), owned_memo_file(memo_file),
        owned_control(control), owned_discovery(discovery),
        owned_discovery_port_file(discovery_port_file), owned_lighttpd(lighttpd),
        owned_http_log(http_log), owned_http_pid_file(http_pid_file);
    const wsa::g::Ptr<char *> owned_users(users);
    if (!parsed) {
        fprintf(stderr, "%s\n", error->message);
        g_error_free(error);
        return 2;
    }
    if (discovery_group && !discovery) {
        fprintf(stderr, "--discovery-group needs --discovery\n");
        return 2;
    }
    if (threads < 1 || queue < 0 || timeout < 1 || wait_ms < 1 || max_body < 1 ||
        remembered_tokens < 1) {
        fprintf(stderr, "--threads, --timeout, --change-wait, --max-body and "
                        "--remembered-tokens must be positive\n");
        return 2;
    }

    wsa::onvif::Credentials &credentials = settings.credentials;
    credentials.remember_at_most(size_t(remembered_tokens));
    if (credentials_file) {
        const std::string why = credentials.load_file(credentials_file);
        if (!why.empty())
            return fprintf(stderr, "%s\n", why.c_str()), 2;
    }
    for (gchar **u = users; u && *u; ++u) {
        const std::string why = credentials.add(*u);
        if (!why.empty())
            return fprintf(stderr, "--user: %s\n", why.c_str()), 2;
    }
    if (credentials.empty())
        printf("no credentials given: every client is accepted\n");

    settings.http.address = address ? address : "127.0.0.1";
    settings.http.port = port;
    settings.http.threads = threads;
    settings.http.queue = queue;
    settings.http.max_body = static_cast<size_t>(max_body);
    settings.http.timeout_s = timeout;
    if (lighttpd)
        settings.http.lighttpd = lighttpd;
    if (http_log)
        settings.http.error_log = http_log;
    if (http_pid_file)
        settings.http.pid_file = http_pid_file;
    settings.change_wait_ms = wait_ms;
    const auto text = [](const gchar *t) { return t ? std::string(t) : std::string(); };
    settings.port_file = text(port_file);
    settings.gap_file = text(gap_file);
    settings.memo_file = text(memo_file);
    settings.control = text(control);
    settings.discovery = text(discovery);
    settings.discovery_port_file = text(discovery_port_file);
    settings.discovery_group = discovery_group;
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Settings settings;
    if (int e = parse_command_line(argc, argv, settings))
        return e;
    OnvifCamera camera(settings);
    return camera.run();
}
