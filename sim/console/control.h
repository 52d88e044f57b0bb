/* SPDX-License-Identifier: GPL-2.0-or-later */
// Feeding the console its lines in the main-loop thread: from standard input, or from one
// console at a time attached at a control socket while the library keeps running. Shared
// by every program that runs the library and takes console commands; it needs no line
// editing (that belongs to the attaching side).
#pragma once

#include "console.h"

#include <gio/gio.h>
#include <string>

namespace wsa::console {

class Session {
  public:
    /// `program` prefixes the session's own messages ("wsa-host: console attached");
    /// `library_path` is the library's file, for an attached console's greeting.
    Session(Console &console, GMainLoop *loop, std::string program, std::string library_path);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    /// Takes the commands from standard input; its end, quit or a signal quit the loop.
    void read_standard_input();

    /// Makes the control socket at `path` (mode 0600, replacing what was there), so that
    /// whoever waits for the library's name may attach at once. Consoles are let in from
    /// accept() on. Returns what went wrong, or an empty text.
    std::string listen(const char *path);
    void accept();

    /// A signal: stops the console (a wait-* command that runs ends) and quits the loop.
    void interrupt();

    /// After the loop: a pending read ends, the socket goes, an attached console is
    /// detached. Main-loop thread, with the loop no longer running.
    void close();

  private:
    static void on_line(GObject *source, GAsyncResult *result, gpointer data);
    static gboolean on_incoming(GSocketService *, GSocketConnection *connection, GObject *,
                                gpointer data);
    void read_next();
    void detach();

    Console &console_;
    GMainLoop *loop_;
    std::string program_;
    std::string library_path_;
    GCancellable *cancellable_;
    GDataInputStream *input_ = nullptr;
    bool reading_ = false;
    // The attached console's connection; nullptr while the lines come from standard
    // input (whose end ends the program) or nobody is attached.
    GSocketConnection *attached_ = nullptr;
    bool signalled_ = false;
    GSocketService *service_ = nullptr;
    std::string socket_path_;
};

} // namespace wsa::console
