// SPDX-License-Identifier: GPL-2.0-or-later
#include "control.h"

#include "common/glib_ptr.h"
#include "output.h"

#include <csignal>
#include <cstring>
#include <gio/gunixinputstream.h>
#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wsa::console {
namespace {

// Whoever may attach may do what the host daemon does with the library: the socket lies
// in a folder of the camera's own and answers only its own user (and root).
bool trusted(GSocketConnection *connection) {
    // The kernel reports the peer's user for a Unix socket, so the caller cannot choose it. If the
    // credentials can't be read, the answer is no.
    g::Ptr<GCredentials> peer(
        g_socket_get_credentials(g_socket_connection_get_socket(connection), nullptr));
    if (!peer)
        return false;
    const uid_t uid = g_credentials_get_unix_user(peer.get(), nullptr);
    return uid == getuid() || uid == 0;
}

// Writes synchronously and ignores failures: the connection is dropped either way. The reference
// stays with the caller.
void refuse(GSocketConnection *connection, const std::string &why) {
    GOutputStream *out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    g_output_stream_write_all(out, why.data(), why.size(), nullptr, nullptr, nullptr);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
}

} // namespace

// The loop is stored without taking a reference, so it must outlive the session.
Session::Session(Console &console, GMainLoop *loop, std::string program, std::string library_path)
    : console_(console), loop_(loop), program_(std::move(program)),
      library_path_(std::move(library_path)), cancellable_(g_cancellable_new()) {}

// A pending read holds both this session and the cancellable, so close() has to finish it before
// anything is released.
Session::~Session() {
    close();
    g_object_unref(cancellable_);
}

// One line is asked for at a time, and the next only once the console has run it, so a
// command that runs the main loop never sees the next line early.
void Session::read_next() {
    // Stays true until on_line runs; close() relies on it to know whether a callback is still to
    // come.
    reading_ = true;
    g_data_input_stream_read_line_async(input_, G_PRIORITY_DEFAULT, cancellable_, on_line, this);
}

void Session::on_line(GObject *source, GAsyncResult *result, gpointer data) {
    auto *self = static_cast<Session *>(data);
    // Cleared before anything else, so that detach() below, or a close() waiting on the flag,
    // finds no read pending.
    self->reading_ = false;
    gsize length = 0;
    g::Error error;
    g::Ptr<char> line(g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result,
                                                           &length, error.out()));
    if (!line) { // the end of the input, or close() cancelled the read
        // close() is waiting for this callback and does the detaching and releasing itself, so
        // nothing is touched here.
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
            return;
        if (error)
            print(self->program_ + ": cannot read the input: " + error.message());
        // End of input from an attached console ends only that attachment; on standard input it
        // ends the program's loop.
        if (self->attached_)
            self->detach();
        else
            g_main_loop_quit(self->loop_);
        return;
    }
    // The explicit length keeps zero bytes within a line.
    self->console_.execute(std::string(line.get(), length));
    // A quit typed by an attached console only detaches it, and the loop goes on for the next one.
    // After interrupt(), signalled_ is set, so the same check falls through and the loop ends.
    if (self->console_.stopping() && self->attached_ && !self->signalled_)
        self->detach();
    else if (self->console_.stopping())
        g_main_loop_quit(self->loop_);
    else
        self->read_next();
}

void Session::read_standard_input() {
    // The data stream keeps its own reference, so this one may go at return. FALSE leaves the
    // descriptor open when the stream is closed.
    g::Ptr<GInputStream> stdin_stream(g_unix_input_stream_new(STDIN_FILENO, FALSE));
    input_ = g_data_input_stream_new(stdin_stream.get());
    g_data_input_stream_set_newline_type(input_, G_DATA_STREAM_NEWLINE_TYPE_ANY);
    read_next();
}

std::string Session::listen(const char *path) {
    signal(SIGPIPE, SIG_IGN); // a console that goes away is a closed connection only
    // Binding fails if the path already exists, as it does when an earlier run left its socket
    // behind.
    g_unlink(path);
    service_ = g_socket_service_new();
    g::Ptr<GSocketAddress> address(g_unix_socket_address_new(path));
    g::Error error;
    // The socket file gets its mode at bind: 0777 masked by 0077 gives 0700. The mask is
    // process-wide, so it is put back right after, on failure too.
    const mode_t mask = umask(0077);
    const bool listening = g_socket_listener_add_address(
        G_SOCKET_LISTENER(service_), address.get(), G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT,
        nullptr, nullptr, error.out());
    umask(mask);
    if (!listening)
        return std::string("cannot listen on ") + path + ": " + error.message();
    // Set only on success: close() unlinks the path only if it is not empty, while service_ is
    // released in both cases.
    socket_path_ = path;
    g_signal_connect(service_, "incoming", G_CALLBACK(on_incoming), this);
    return {};
}

void Session::accept() {
    print(program_ + ": consoles attach at " + socket_path_);
    g_socket_service_start(service_);
}

gboolean Session::on_incoming(GSocketService *, GSocketConnection *connection, GObject *,
                              gpointer data) {
    auto *self = static_cast<Session *>(data);
    if (!trusted(connection)) {
        refuse(connection, self->program_ + ": this console belongs to another user\n");
        return TRUE;
    }
    if (self->attached_) {
        refuse(connection, self->program_ + ": another console is attached\n");
        return TRUE;
    }
    // The signal only lends the connection; this reference keeps it open until detach().
    self->attached_ = G_SOCKET_CONNECTION(g_object_ref(connection));
    self->input_ = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
    g_data_input_stream_set_newline_type(self->input_, G_DATA_STREAM_NEWLINE_TYPE_ANY);
    // The order matters: this line goes to the previous output, the next print to the console that
    // has just attached.
    print(self->program_ + ": console attached");
    set_output_fd(g_socket_get_fd(g_socket_connection_get_socket(connection)));
    print(self->program_ + ": attached to analytics from " + self->library_path_ +
          "; the end of the input or quit detaches, the library goes on");
    self->read_next();
    return TRUE;
}

// Must run with no read pending, since it releases the stream. Output moves back first, so that
// the last message is not written to a closed descriptor.
void Session::detach() {
    set_output_fd(STDOUT_FILENO);
    // Takes over the reference from on_incoming and drops it at return.
    g::Ptr<GSocketConnection> connection(attached_);
    attached_ = nullptr;
    g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
    g_object_unref(input_);
    input_ = nullptr;
    // Without this, the quit that led here would still count as a stop after the next console's
    // first command.
    console_.resume();
    print(program_ + ": console detached");
}

// signalled_ makes on_line end the loop even with a console attached, stop() marks the console as
// stopping for a command still running, and the quit covers a loop that is idle.
void Session::interrupt() {
    signalled_ = true;
    console_.stop();
    g_main_loop_quit(loop_);
}

// May run twice, as the destructor calls it again: each member is cleared once released.
// Cancelling is final, so the session cannot read afterwards.
void Session::close() {
    // A read still pending ends as cancelled; let it finish before its stream goes.
    g_cancellable_cancel(cancellable_);
    while (reading_)
        g_main_context_iteration(nullptr, TRUE);
    if (service_) {
        g_socket_service_stop(service_);
        g_socket_listener_close(G_SOCKET_LISTENER(service_));
        g_object_unref(service_);
        service_ = nullptr;
        if (!socket_path_.empty())
            g_unlink(socket_path_.c_str());
    }
    // Comes after the service has stopped, so no new console can take the freed place. It also
    // clears input_, which leaves the block below for standard input.
    if (attached_)
        detach();
    if (input_) {
        g_object_unref(input_);
        input_ = nullptr;
    }
}

} // namespace wsa::console
