// SPDX-License-Identifier: GPL-2.0-or-later
// wsa-sim-onvif: a stand-in of the host daemon's analytics part. It links the library as
// the host daemon does, runs the GLib main loop in its main thread (analytics_init_dbus and
// analytics_close_dbus there), and serves the ONVIF Analytics service over HTTP from a
// bounded set of request threads. With --control it also keeps the host console's
// control socket, so that consoles attach (wsa-host --attach) to the library it runs.
#include "analytics_service.h"
#include "console.h"
#include "control.h"
#include "discovery.h"
#include "gsoap.h"
#include "http_server.h"
#include "linked_library.h"
#include "loop_gap.h"
#include "output.h"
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

struct Stopping {
    GMainLoop *loop;
    wsa::console::Session *session; // nullptr without --control
};

// The first signal stops; a second one, while the requests are let go, kills as by default.
gboolean on_signal(gpointer data) {
    auto *stopping = static_cast<Stopping *>(data);
    if (stopping->session)
        stopping->session->interrupt(); // also ends a console's wait-* command
    else
        g_main_loop_quit(stopping->loop);
    return G_SOURCE_REMOVE;
}

// Written whole under another name, then renamed: a reader never sees half.
void write_port_file(const char *file, int port) {
    const std::string partial = std::string(file) + ".partial";
    std::ofstream(partial) << port << "\n";
    g_rename(partial.c_str(), file);
}

} // namespace

int main(int argc, char **argv) {
    gchar *address = nullptr, *credentials_file = nullptr, *port_file = nullptr,
          *gap_file = nullptr, *memo_file = nullptr, *control = nullptr, *discovery = nullptr,
          *discovery_port_file = nullptr;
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
        {"queue", 0, 0, G_OPTION_ARG_INT, &queue, "Whole requests waiting beyond those (16)", "N"},
        {"max-body", 0, 0, G_OPTION_ARG_INT64, &max_body, "Largest request body (1 MiB)", "BYTES"},
        {"timeout", 0, 0, G_OPTION_ARG_INT, &timeout,
         "Receive and send time-out, the longest a whole request may take to arrive, and the "
         "longest a kept connection may idle (5 s)",
         "S"},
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
        owned_discovery_port_file(discovery_port_file);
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

    wsa::onvif::Credentials credentials;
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

    // The port first: a stand-in that cannot listen ends before it takes the library's
    // name or makes anything else.
    wsa::onvif::configure_service(credentials, wsa::onvif::ServiceOptions{wait_ms});
    wsa::onvif::HttpOptions http;
    http.address = address ? address : "127.0.0.1";
    http.port = port;
    http.threads = threads;
    http.queue = queue;
    http.max_body = static_cast<size_t>(max_body);
    http.timeout_s = timeout;
    wsa::onvif::HttpServer server;
    if (const std::string why = server.listen(http); !why.empty())
        return fprintf(stderr, "%s\n", why.c_str()), 1;

    // Discovery names the device service where the server listens; a server on every
    // address is named by the discovery address, which is the prober's way in.
    wsa::onvif::Discovery discoverer;
    if (discovery) {
        wsa::onvif::DiscoveryOptions options;
        const char *colon = strrchr(discovery, ':');
        options.address = colon ? std::string(discovery, size_t(colon - discovery)) : std::string();
        options.port = colon ? atoi(colon + 1) : -1;
        if (!colon || !*(colon + 1) || strspn(colon + 1, "0123456789") != strlen(colon + 1))
            return fprintf(stderr, "--discovery takes ADDR:PORT, not '%s'\n", discovery), 2;
        const bool everywhere = http.address == "0.0.0.0" || http.address.empty();
        options.device_host =
            (everywhere ? options.address : http.address) + ":" + std::to_string(server.port());
        options.group_on_isolated_loopback = discovery_group;
        if (const std::string why = discoverer.start(options); !why.empty())
            return fprintf(stderr, "--discovery: %s\n", why.c_str()), 1;
    }

    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);

    // The console drives the library this program links and started; it never starts it
    // again. Its socket is there before the library's name appears, as wsa-host's is.
    wsa::console::Library library;
    std::unique_ptr<wsa::console::Console> console;
    std::unique_ptr<wsa::console::Session> session;
    if (control) {
        library = wsa::console::linked_library();
        // An attached console sees the library's messages, as with wsa-host.
        wsa::console::install_log_handler();
        console = std::make_unique<wsa::console::Console>(library, wsa::console::Options{});
        session =
            std::make_unique<wsa::console::Session>(*console, loop, "wsa-sim-onvif", library.path);
        if (const std::string why = session->listen(control); !why.empty()) {
            fprintf(stderr, "wsa-sim-onvif: %s\n", why.c_str());
            session.reset();
            g_main_loop_unref(loop);
            return 1;
        }
    }
    analytics_init_dbus();
    // Requests are taken once the library runs; clients that came sooner wait in the
    // listen queue.
    server.serve(wsa::onvif::serve_connection);
    printf("serving the analytics service on http://%s:%d/onvif/analytics\n", http.address.c_str(),
           server.port());
    fflush(stdout);
    if (port_file)
        write_port_file(port_file, server.port());
    if (discovery) {
        printf("answering WS-Discovery probes on udp://%.*s:%d\n",
               int(strrchr(discovery, ':') - discovery), discovery, discoverer.port());
        fflush(stdout);
    }
    if (discovery_port_file)
        write_port_file(discovery_port_file, discoverer.port());
    if (session)
        session->accept();

    Stopping stopping{loop, session.get()};
    g_unix_signal_add(SIGINT, on_signal, &stopping);
    g_unix_signal_add(SIGTERM, on_signal, &stopping);
    // The main loop's longest gap: how late a 1 ms tick ran at worst (the benchmarks read
    // it to show that requests never hold the loop). Only with --gap-file: idle, the
    // program does not wake a thousand times a second.
    std::optional<wsa::host::LoopGap> gaps;
    if (gap_file)
        gaps.emplace();
    g_main_loop_run(loop);
    const gint64 longest_gap = gaps ? gaps->longest() : 0;
    gaps.reset();
    if (session)
        session->close();
    if (gap_file)
        std::ofstream(gap_file) << longest_gap << "\n";

    // Request threads may be waiting for the main loop: it runs until they are gone.
    struct Stop {
        wsa::onvif::HttpServer *server;
        GMainLoop *loop;
    } stop{&server, loop};
    GThread *stopper = g_thread_new(
        "stop",
        [](gpointer data) -> gpointer {
            auto *s = static_cast<Stop *>(data);
            s->server->stop();
            // An idle source, not g_main_context_invoke: before the main thread has entered
            // the loop below, the invoke would run the quit right here, and the loop would
            // then run for good.
            g_idle_add(
                [](gpointer l) {
                    g_main_loop_quit(static_cast<GMainLoop *>(l));
                    return G_SOURCE_REMOVE;
                },
                s->loop);
            return nullptr;
        },
        &stop);
    g_main_loop_run(loop);
    g_thread_join(stopper);
    discoverer.stop();
    // Every request thread has ended: what the memo keeps is what it keeps for good.
    if (memo_file)
        std::ofstream(memo_file) << wsa::onvif::rule_memo_report() << "\n";
    analytics_close_dbus();
    g_main_loop_unref(loop);
    return 0;
}
