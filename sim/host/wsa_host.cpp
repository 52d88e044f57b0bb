// The host console: loads libwsanalytics with dlopen as the host daemon does, starts it
// from the main-loop thread and reads commands from standard input while the GLib main
// loop runs, so that registrations and refreshes happen live between commands. The end of
// the input, quit, SIGINT or SIGTERM stop the library and end the program.
//
//   wsa-host [--library PATH] [--echo] [--wait-limit MS] [LIBRARY]
#include "common/glib_ptr.h"
#include "console.h"
#include "library.h"
#include "output.h"

#include <cstdio>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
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
    bool prompt;
    bool reading = false;
};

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
        g_main_loop_quit(session->loop);
        return;
    }
    session->console->execute(std::string(line.get(), length));
    if (session->console->stopping())
        g_main_loop_quit(session->loop);
    else
        read_next(session);
}

void read_next(Session *session) {
    if (session->prompt)
        wsa::console::prompt();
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
    session->console->stop(); // also ends a wait-* command that is running
    g_main_loop_quit(session->loop);
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char **argv) {
    g::Ptr<char> library_option;
    gboolean echo = FALSE;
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
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
    std::unique_ptr<GOptionContext, decltype(&g_option_context_free)> context(
        g_option_context_new("[LIBRARY] - the host console of libwsanalytics"),
        g_option_context_free);
    g_option_context_add_main_entries(context.get(), entries, nullptr);
    g_option_context_set_description(
        context.get(),
        "Commands are read from standard input, one a line; type help for the list.");
    g::Error error;
    if (!g_option_context_parse(context.get(), &argc, &argv, error.out()) || argc > 2 ||
        wait_limit < 0) {
        std::fprintf(stderr, "wsa-host: %s\n",
                     error ? error.message() : "one LIBRARY at most, and a wait limit from 0");
        return 2;
    }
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
    g::Ptr<GInputStream> stdin_stream(g_unix_input_stream_new(STDIN_FILENO, FALSE));
    g::Ptr<GDataInputStream> input(g_data_input_stream_new(stdin_stream.get()));
    g_data_input_stream_set_newline_type(input.get(), G_DATA_STREAM_NEWLINE_TYPE_ANY);
    g::Ptr<GCancellable> cancellable(g_cancellable_new());
    Session session{&console, loop.get(), input.get(), cancellable.get(),
                    isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)};
    const guint sigint = g_unix_signal_add(SIGINT, on_signal, &session);
    const guint sigterm = g_unix_signal_add(SIGTERM, on_signal, &session);

    // As the host daemon: start from the thread that runs the main loop.
    lib.analytics_init_dbus();
    print("wsa-host: analytics started from " + lib.path);
    if (session.prompt)
        print("Type help for the commands; Ctrl-D or quit leaves.");
    read_next(&session);
    g_main_loop_run(loop.get());

    // A read still pending ends as cancelled; let it finish before its stream goes.
    g_cancellable_cancel(cancellable.get());
    while (session.reading)
        g_main_context_iteration(nullptr, TRUE);

    lib.analytics_close_dbus();
    print("wsa-host: analytics stopped");
    // Only now: without its sources a signal kills the process again, as by default.
    g_source_remove(sigint);
    g_source_remove(sigterm);
    // The library is linked with nodelete and stays loaded until the process ends.
    return console.errors() ? 3 : 0;
}
