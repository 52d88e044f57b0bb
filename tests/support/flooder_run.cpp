// SPDX-License-Identifier: GPL-2.0-or-later
#include "flooder_run.h"

#include "bus_fixture.h"

#include <sstream>

namespace wsa::test {

// Drives a flooder child, run as another user, over its pipes. The start method reads its standard
// output line by line and records the counts until the line "done"; leave closes its standard
// input, waits and checks the exit status. A child still held at destruction is killed and waited
// for, while after leave there is nothing left to stop.
FlooderRun::~FlooderRun() {
    if (process_) {
        g_subprocess_force_exit(process_.get());
        g_subprocess_wait(process_.get(), nullptr, nullptr);
    }
}

std::string FlooderRun::start(const OtherUser &user, const std::string &program,
                              const std::vector<std::string> &args, int timeout_ms) {
    g::Error error;
    process_ = user.start(program, args,
                          static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                        G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                          error);
    if (!process_)
        return std::string("cannot start the flooder: ") + error.message();
    g::Ptr<GDataInputStream> out(
        g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_.get())));
    const gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    for (;;) {
        // The callback fills this in from the main context; done is separate from text because a
        // finished read can also give null.
        struct Line {
            bool done = false;
            char *text = nullptr;
        } line;
        g_data_input_stream_read_line_async(
            out.get(), G_PRIORITY_DEFAULT, nullptr,
            [](GObject *source, GAsyncResult *result, gpointer data) {
                auto *line = static_cast<Line *>(data);
                line->text = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source),
                                                                  result, nullptr, nullptr);
                line->done = true;
            },
            &line);
        // The deadline covers the whole run, not one line: with 60000 ms allowed and 45 seconds
        // gone, this wait is given 15000 ms.
        const int left_ms = int(std::max<gint64>(0, deadline - g_get_monotonic_time()) / 1000);
        if (!spin_until([&] { return line.done; }, left_ms)) {
            g_subprocess_force_exit(process_.get());
            // The pending read still points at line on this stack frame. Killing the child ends
            // its output and so completes the read, and spinning lets the callback run before the
            // frame goes.
            spin_until([&] { return line.done; }, 5000);
            g::Ptr<char>(line.text);
            return "the flooder hangs";
        }
        g::Ptr<char> text(line.text);
        // Null means the output ended, or could not be read, before "done" came.
        if (!text)
            return "the flooder ended before it was done";
        if (g_str_equal(text.get(), "done"))
            return "";
        // A line "refused NAME 12" stores 12 under NAME, replacing an earlier count for it. Lines
        // with another first word are passed over.
        std::istringstream words(text.get());
        std::string word, name;
        int count = 0;
        words >> word;
        if (word == "registered")
            words >> flood_.registered;
        else if (word == "signalled")
            words >> flood_.signalled;
        else if (word == "refused" && (words >> name >> count))
            flood_.refused[name] = count;
    }
}

bool FlooderRun::leave() {
    if (!process_)
        return false;
    g_output_stream_close(g_subprocess_get_stdin_pipe(process_.get()), nullptr, nullptr);
    // The order matters: the exit status may be asked for only once the child has ended by
    // exiting, not by a signal.
    const bool ended = g_subprocess_wait(process_.get(), nullptr, nullptr) &&
                       g_subprocess_get_if_exited(process_.get()) &&
                       g_subprocess_get_exit_status(process_.get()) == 0;
    process_.reset();
    return ended;
}

} // namespace wsa::test
