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
#include "control.h"
#include "library.h"
#include "line_editor.h"
#include "output.h"

#include <cstdio>
#include <glib-unix.h>
#include <memory>
#include <unistd.h>

namespace {

namespace g = wsa::g;
using wsa::console::print;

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
    static_cast<wsa::console::Session *>(data)->interrupt();
    return G_SOURCE_CONTINUE;
}

// ---- the terminal -----------------------------------------------------------------------

struct Terminal {
    wsa::console::Console *console;
    GMainLoop *loop;
};

void on_edited_line(const char *line, void *data) {
    auto *terminal = static_cast<Terminal *>(data);
    if (!line) {
        print("");
        g_main_loop_quit(terminal->loop);
        return;
    }
    terminal->console->execute(line);
    if (terminal->console->stopping())
        g_main_loop_quit(terminal->loop);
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
    const bool terminal = !control_option && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    wsa::console::Session session(console, loop.get(), "wsa-host", lib.path);
    Terminal edited{&console, loop.get()};
    const guint sigint = g_unix_signal_add(SIGINT, on_signal, &session);
    const guint sigterm = g_unix_signal_add(SIGTERM, on_signal, &session);

    // The control socket is there before the library's name appears, so whoever waits for
    // the name may attach at once.
    if (control_option) {
        if (std::string problem = session.listen(control_option.get()); !problem.empty()) {
            std::fprintf(stderr, "wsa-host: %s\n", problem.c_str());
            return 1;
        }
    }

    // As the host daemon: start from the thread that runs the main loop.
    lib.analytics_init_dbus();
    print("wsa-host: analytics started from " + lib.path);
    if (control_option) {
        session.accept();
    } else if (terminal) {
        print("Type help for the commands; Ctrl-D or quit leaves.");
        wsa::console::set_display(wsa::console::line_editor_show);
        wsa::console::line_editor_start("wsa> ", wsa::console::Console::command_names(),
                                        on_edited_line, &edited);
    } else {
        session.read_standard_input();
    }
    g_main_loop_run(loop.get());

    session.close();
    wsa::console::line_editor_stop();

    lib.analytics_close_dbus();
    print("wsa-host: analytics stopped");
    // Only now: without its sources a signal kills the process again, as by default.
    g_source_remove(sigint);
    g_source_remove(sigterm);
    // The library is linked with nodelete and stays loaded until the process ends.
    return console.errors() && !control_option ? 3 : 0;
}
