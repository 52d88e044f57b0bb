// SPDX-License-Identifier: GPL-2.0-or-later
// The host console: loads libwsanalytics with dlopen as the host daemon does, starts it
// from the main-loop thread and reads commands from standard input while the GLib main
// loop runs, so that registrations and refreshes happen live between commands. The end of
// the input, quit, SIGINT or SIGTERM stop the library and end the program.
//
//   wsa-host [--library PATH] [--echo] [--wait-limit MS] [LIBRARY]
//   wsa-host --control SOCKET [...]   keep the library running; consoles attach there
//   wsa-host --attach SOCKET          a console attached to that one
//
// With --control the commands come from one attached console at a time instead of
// standard input: the end of its input (or quit) detaches it and the library goes on.
#include "attach.h"
#include "common/glib_ptr.h"
#include "console.h"
#include "library.h"
#include "line_editor.h"
#include "output.h"

#include <cstdio>
#include <cstring>
#include <gio/gunixinputstream.h>
#include <gio/gunixsocketaddress.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <memory>
#include <unistd.h>

namespace {

using wsa::console::print;
namespace g = wsa::g;

// The reading side: one line is asked for at a time, and the next only once the console
// has run it, so a command that runs the main loop never sees the next line early.
struct Session {
    wsa::console::Console *console;
    GMainLoop *loop;
    GDataInputStream *input;
    GCancellable *cancellable;
    bool reading = false;
    // Where the lines come from when they end: nullptr for standard input, which ends the
    // program; else the attached console's connection, which only detaches.
    GSocketConnection *attached = nullptr;
    bool signalled = false;
    std::string console_library; // the library's file, for the greeting of an attached console
};

void detach(Session *session);

void read_next(Session *session);

void on_line(GObject *source, GAsyncResult *result, gpointer data) {
    auto *session = static_cast<Session *>(data);
    session->reading = false;
    gsize length = 0;
    g::Error error;
    g::Ptr<char> line(g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result,
                                                           &length, error.out()));
    if (!line) { // the end of the input, or the stop cancelled the read
        if (error && !g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
            print(std::string("wsa-host: cannot read the input: ") + error.message());
        if (session->attached)
            detach(session);
        else
            g_main_loop_quit(session->loop);
        return;
    }
    session->console->execute(std::string(line.get(), length));
    if (session->console->stopping() && session->attached && !session->signalled)
        detach(session);
    else if (session->console->stopping())
        g_main_loop_quit(session->loop);
    else
        read_next(session);
}

void read_next(Session *session) {
    session->reading = true;
    g_data_input_stream_read_line_async(session->input, G_PRIORITY_DEFAULT, session->cancellable,
                                        on_line, session);
}

// The library next to this program: ../lib when installed, ../src in the build tree. The
// name is resolved here, not by dlopen: under the sanitizers dlopen is called from their
// runtime, whose search path is not ours. Otherwise the dynamic linker's own search.
std::string default_library() {
    g::Ptr<char> self(g_file_read_link("/proc/self/exe", nullptr));
    if (self) {
        g::Ptr<char> dir(g_path_get_dirname(self.get()));
        for (const char *sibling : {WSA_INSTALL_LIBDIR, "src"}) {
            g::Ptr<char> built(
                g_build_filename(dir.get(), "..", sibling, WSA_LIBRARY_SONAME, nullptr));
            g::Ptr<char> path(g_canonicalize_filename(built.get(), nullptr));
            if (g_file_test(path.get(), G_FILE_TEST_EXISTS))
                return path.get();
        }
    }
    return WSA_LIBRARY_SONAME;
}

gboolean on_signal(gpointer data) {
    auto *session = static_cast<Session *>(data);
    session->signalled = true;
    session->console->stop(); // also ends a wait-* command that is running
    g_main_loop_quit(session->loop);
    return G_SOURCE_CONTINUE;
}

// ---- consoles attached through the control socket ---------------------------------------

void detach(Session *session) {
    wsa::console::set_output_fd(STDOUT_FILENO);
    g::Ptr<GSocketConnection> connection(session->attached);
    session->attached = nullptr;
    g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
    g_object_unref(session->input);
    session->input = nullptr;
    session->console->resume();
    print("wsa-host: console detached");
}

// Whoever may attach may do what the host daemon does with the library: the socket lies
// in a folder of the camera's own and answers only its own user (and root).
bool trusted(GSocketConnection *connection) {
    g::Ptr<GCredentials> peer(
        g_socket_get_credentials(g_socket_connection_get_socket(connection), nullptr));
    if (!peer)
        return false;
    const uid_t uid = g_credentials_get_unix_user(peer.get(), nullptr);
    return uid == getuid() || uid == 0;
}

void refuse(GSocketConnection *connection, const char *why) {
    GOutputStream *out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    g_output_stream_write_all(out, why, std::strlen(why), nullptr, nullptr, nullptr);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
}

gboolean on_incoming(GSocketService *, GSocketConnection *connection, GObject *, gpointer data) {
    auto *session = static_cast<Session *>(data);
    if (!trusted(connection)) {
        refuse(connection, "wsa-host: this console belongs to another user\n");
        return TRUE;
    }
    if (session->attached) {
        refuse(connection, "wsa-host: another console is attached\n");
        return TRUE;
    }
    session->attached = G_SOCKET_CONNECTION(g_object_ref(connection));
    session->input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
    g_data_input_stream_set_newline_type(session->input, G_DATA_STREAM_NEWLINE_TYPE_ANY);
    print("wsa-host: console attached");
    wsa::console::set_output_fd(g_socket_get_fd(g_socket_connection_get_socket(connection)));
    print("wsa-host: attached to analytics from " + session->console_library +
          "; the end of the input or quit detaches, the library goes on");
    read_next(session);
    return TRUE;
}

// ---- the terminal -----------------------------------------------------------------------

void on_edited_line(const char *line, void *data) {
    auto *session = static_cast<Session *>(data);
    if (!line) {
        print("");
        g_main_loop_quit(session->loop);
        return;
    }
    session->console->execute(line);
    if (session->console->stopping())
        g_main_loop_quit(session->loop);
}

} // namespace

int main(int argc, char **argv) {
    g::Ptr<char> library_option, control_option, attach_option;
    gboolean echo = FALSE, version = FALSE;
    gint wait_limit = 10000;
    GOptionEntry entries[] = {
        {"library", 'l', 0, G_OPTION_ARG_FILENAME, &library_option,
         "The library to load (default: $WSA_LIBRARY, else " WSA_LIBRARY_SONAME
         " beside this program's folder)",
         "PATH"},
        {"echo", 'e', 0, G_OPTION_ARG_NONE, &echo, "Print every command before its output",
         nullptr},
        {"wait-limit", 'w', 0, G_OPTION_ARG_INT, &wait_limit,
         "How long the wait-* commands wait (default 10000)", "MS"},
        {"control", 'c', 0, G_OPTION_ARG_FILENAME, &control_option,
         "Keep the library running and take commands from consoles that attach to this "
         "socket, one at a time, instead of standard input",
         "SOCKET"},
        {"attach", 'a', 0, G_OPTION_ARG_FILENAME, &attach_option,
         "Attach to the console that keeps the library running at SOCKET", "SOCKET"},
        {"version", 'V', 0, G_OPTION_ARG_NONE, &version, "Print the version and leave", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
    std::unique_ptr<GOptionContext, decltype(&g_option_context_free)> context(
        g_option_context_new("[LIBRARY] - the host console of libwsanalytics"),
        g_option_context_free);
    g_option_context_add_main_entries(context.get(), entries, nullptr);
    g_option_context_set_description(
        context.get(),
        "Commands are read from standard input, one a line; type help for the list.");
    g::Error error;
    if (!g_option_context_parse(context.get(), &argc, &argv, error.out())) {
        std::fprintf(stderr, "wsa-host: %s\nTry 'wsa-host --help' for the options.\n",
                     error.message());
        return 2;
    }
    if (argc > 2 || wait_limit < 0 || (attach_option && control_option)) {
        std::fprintf(stderr, "wsa-host: %s\nTry 'wsa-host --help' for the options.\n",
                     argc > 2         ? "one LIBRARY at most"
                     : wait_limit < 0 ? "the wait limit counts from 0"
                                      : "--attach and --control exclude each other");
        return 2;
    }
    if (version) {
        std::printf("wsa-host %s\n", WSA_VERSION);
        return 0;
    }
    if (attach_option)
        return wsa::console::attach(attach_option.get());

    std::string library = argc > 1                  ? argv[1]
                          : library_option          ? library_option.get()
                          : g_getenv("WSA_LIBRARY") ? g_getenv("WSA_LIBRARY")
                                                    : default_library();

    // The host daemon owns the log handlers; the library's messages show among the output.
    wsa::console::install_log_handler();

    wsa::console::Library lib;
    if (std::string problem = lib.load(library); !problem.empty()) {
        std::fprintf(stderr, "wsa-host: %s\n", problem.c_str());
        return 1;
    }

    wsa::console::Options options;
    options.echo = echo;
    options.wait_limit = wait_limit;
    wsa::console::Console console(lib, options);

    g::Ptr<GMainLoop> loop(g_main_loop_new(nullptr, FALSE));
    g::Ptr<GCancellable> cancellable(g_cancellable_new());
    const bool terminal = !control_option && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    Session session{&console, loop.get(), nullptr, cancellable.get(),
                    false,    nullptr,    false,   lib.path};
    const guint sigint = g_unix_signal_add(SIGINT, on_signal, &session);
    const guint sigterm = g_unix_signal_add(SIGTERM, on_signal, &session);

    // The control socket is there before the library's name appears, so whoever waits for
    // the name may attach at once.
    g::Ptr<GSocketService> service;
    if (control_option) {
        signal(SIGPIPE, SIG_IGN); // a console that goes away is a closed connection only
        g_unlink(control_option.get());
        service.reset(g_socket_service_new());
        g::Ptr<GSocketAddress> address(g_unix_socket_address_new(control_option.get()));
        const mode_t mask = umask(0077);
        const bool listening = g_socket_listener_add_address(
            G_SOCKET_LISTENER(service.get()), address.get(), G_SOCKET_TYPE_STREAM,
            G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, error.out());
        umask(mask);
        if (!listening) {
            std::fprintf(stderr, "wsa-host: cannot listen on %s: %s\n", control_option.get(),
                         error.message());
            return 1;
        }
        g_signal_connect(service.get(), "incoming", G_CALLBACK(on_incoming), &session);
    }

    // As the host daemon: start from the thread that runs the main loop.
    lib.analytics_init_dbus();
    print("wsa-host: analytics started from " + lib.path);
    if (control_option) {
        print(std::string("wsa-host: consoles attach at ") + control_option.get());
        g_socket_service_start(service.get());
    } else if (terminal) {
        print("Type help for the commands; Ctrl-D or quit leaves.");
        wsa::console::set_display(wsa::console::line_editor_show);
        wsa::console::line_editor_start("wsa> ", wsa::console::Console::command_names(),
                                        on_edited_line, &session);
    } else {
        g::Ptr<GInputStream> stdin_stream(g_unix_input_stream_new(STDIN_FILENO, FALSE));
        session.input = g_data_input_stream_new(stdin_stream.get());
        g_data_input_stream_set_newline_type(session.input, G_DATA_STREAM_NEWLINE_TYPE_ANY);
        read_next(&session);
    }
    g_main_loop_run(loop.get());

    // A read still pending ends as cancelled; let it finish before its stream goes.
    g_cancellable_cancel(cancellable.get());
    while (session.reading)
        g_main_context_iteration(nullptr, TRUE);
    wsa::console::line_editor_stop();
    if (service) {
        g_socket_service_stop(service.get());
        g_socket_listener_close(G_SOCKET_LISTENER(service.get()));
        g_unlink(control_option.get());
    }
    if (session.attached)
        detach(&session);
    if (session.input)
        g_object_unref(session.input);

    lib.analytics_close_dbus();
    print("wsa-host: analytics stopped");
    // Only now: without its sources a signal kills the process again, as by default.
    g_source_remove(sigint);
    g_source_remove(sigterm);
    // The library is linked with nodelete and stays loaded until the process ends.
    return console.errors() && !control_option ? 3 : 0;
}
