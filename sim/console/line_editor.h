/* SPDX-License-Identifier: GPL-2.0-or-later */
// Line editing on the terminal for the console: history, completion of command names,
// and text that arrives while a line is being typed printed above it, the line kept.
#pragma once

#include <string>
#include <vector>

namespace wsa::console {

/// Reads lines from the terminal on standard input through the GLib main loop. `on_line`
/// runs in the main loop's thread with each line, or with nullptr at the end of the input
/// (Ctrl-D). While it runs, the editor reads nothing: a command that runs the main loop
/// never sees the next line early.
void line_editor_start(const char *prompt, std::vector<std::string> commands,
                       void (*on_line)(const char *line, void *data), void *data);

/// Gives the terminal back as it was found.
void line_editor_stop();

/// Prints `text` above the prompt and the line being typed, which stay as they were.
/// Main-loop thread only.
void line_editor_show(const std::string &text);

} // namespace wsa::console
