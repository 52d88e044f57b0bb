// SPDX-License-Identifier: GPL-2.0-or-later
#include "attach.h"

#include "common/glib_ptr.h"
#include "console.h"
#include "line_editor.h"

#include <cerrno>
#include <cstdio>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <glib-unix.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace wsa::console {
namespace {

// State that attach() shares with its GLib callbacks. One instance lives on the stack of attach()
// and reaches each callback as user data. The socket number is borrowed from the GSocketConnection
// there, so nothing here closes it.
struct Client {
    GMainLoop *loop;
    int socket;
    bool terminal;
    std::string partial; // output after its last line break
    int status = 0;
    guint input = 0; // the watch on standard input when it is not a terminal
};

// send() may accept fewer bytes than it was given, so the loop advances by what went out: with 10
// bytes and a first send of 4, the next one starts at offset 4 with 6 left. MSG_NOSIGNAL turns a
// vanished peer into a false return instead of a SIGPIPE that would end the process.
bool send_all(int fd, const char *data, std::size_t size) {
    while (size) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Output of the running console, shown whole lines at a time above the line being typed.
gboolean on_output(gint fd, GIOCondition, gpointer data) {
    auto *client = static_cast<Client *>(data);
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
        return G_SOURCE_CONTINUE;
    if (n <= 0) { // the running console closed the connection
        if (!client->partial.empty())
            line_editor_show(client->partial + "\n");
        g_main_loop_quit(client->loop);
        return G_SOURCE_REMOVE;
    }
    client->partial.append(buffer, static_cast<std::size_t>(n));
    // A read can end in the middle of a line. With "ab\ncd" the last break is at 2, so "ab\n" is
    // shown and "cd" waits in partial for the next read.
    const auto end = client->partial.rfind('\n');
    if (end != std::string::npos) {
        const std::string lines = client->partial.substr(0, end + 1);
        client->partial.erase(0, end + 1);
        if (client->terminal) {
            line_editor_show(lines);
        } else {
            std::fwrite(lines.data(), 1, lines.size(), stdout);
            std::fflush(stdout);
        }
    }
    return G_SOURCE_CONTINUE;
}

void on_line(const char *line, void *data) {
    auto *client = static_cast<Client *>(data);
    if (!line) { // Ctrl-D: detach; the running console closes once it has read the end
        line_editor_stop();
        std::fputc('\n', stdout);
        // Only the sending half closes. The loop keeps running so that on_output can still show
        // the remaining output, and it ends when the other side closes.
        shutdown(client->socket, SHUT_WR);
        return;
    }
    const std::string text = std::string(line) + "\n";
    if (!send_all(client->socket, text.data(), text.size()))
        g_main_loop_quit(client->loop);
}

// Standard input that is not a terminal (a script) goes across as it comes.
gboolean on_input(gint fd, GIOCondition, gpointer data) {
    auto *client = static_cast<Client *>(data);
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
        return G_SOURCE_CONTINUE;
    if (n <= 0 || !send_all(client->socket, buffer, static_cast<std::size_t>(n))) {
        shutdown(client->socket, SHUT_WR);
        // Returning G_SOURCE_REMOVE destroys this source, so its id is cleared first; otherwise
        // attach() would remove an id that no longer exists.
        client->input = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

gboolean on_signal(gpointer data) {
    g_main_loop_quit(static_cast<Client *>(data)->loop);
    // The source stays installed after the signal because attach() removes it by id once the loop
    // has ended.
    return G_SOURCE_CONTINUE;
}

} // namespace

int attach(const char *path) {
    g::Error error;
    g::Ptr<GSocketClient> socket_client(g_socket_client_new());
    g::Ptr<GSocketAddress> address(g_unix_socket_address_new(path));
    g::Ptr<GSocketConnection> connection(g_socket_client_connect(
        socket_client.get(), G_SOCKET_CONNECTABLE(address.get()), nullptr, error.out()));
    if (!connection) {
        std::fprintf(stderr, "wsa-host: cannot attach to %s: %s\n", path, error.message());
        return 1;
    }
    g::Ptr<GMainLoop> loop(g_main_loop_new(nullptr, FALSE));
    // The initialisers follow the field order of Client. Line editing needs both standard input
    // and standard output to be terminals; redirecting either one selects the plain copying path.
    Client client{loop.get(),
                  g_socket_get_fd(g_socket_connection_get_socket(connection.get())),
                  isatty(STDIN_FILENO) && isatty(STDOUT_FILENO),
                  {},
                  0,
                  0};
    const guint output = g_unix_fd_add(client.socket, G_IO_IN, on_output, &client);
    if (client.terminal) {
        std::vector<std::string> names = Console::command_names();
        line_editor_start("wsa> ", std::move(names), on_line, &client);
    } else {
        client.input = g_unix_fd_add(STDIN_FILENO, G_IO_IN, on_input, &client);
    }
    const guint sigint = g_unix_signal_add(SIGINT, on_signal, &client);
    const guint sigterm = g_unix_signal_add(SIGTERM, on_signal, &client);
    g_main_loop_run(loop.get());
    // Reached on each way out of the loop, including after on_line has already stopped the editor
    // and when none was started.
    line_editor_stop();
    g_source_remove(sigint);
    g_source_remove(sigterm);
    if (client.input)
        g_source_remove(client.input);
    (void)output; // removed itself at the end of the output, or goes with the process
    return client.status;
}

} // namespace wsa::console
