// SPDX-License-Identifier: GPL-2.0-or-later
#include "line_editor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glib-unix.h>
#include <glib.h>
// readline's headers use FILE without including stdio.h.
#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

namespace wsa::console {
namespace {

// readline keeps one editing state per process; so does this.
struct Editor {
    std::vector<std::string> commands;
    void (*on_line)(const char *, void *) = nullptr;
    void *data = nullptr;
    guint watch = 0;
    bool in_handler = false; // a line runs: no prompt on the terminal
    bool started = false;
};
Editor editor;

gboolean on_input(gint, GIOCondition, gpointer) {
    rl_callback_read_char();
    return G_SOURCE_CONTINUE;
}

void watch_input() {
    if (!editor.watch)
        editor.watch = g_unix_fd_add(STDIN_FILENO, G_IO_IN, on_input, nullptr);
}

void on_readline(char *line) {
    // Nothing is read while the line runs; readline shows the prompt again afterwards.
    if (editor.watch) {
        g_source_remove(editor.watch);
        editor.watch = 0;
    }
    if (line && *line)
        add_history(line);
    editor.in_handler = true;
    editor.on_line(line, editor.data);
    editor.in_handler = false;
    const bool ended = line == nullptr;
    std::free(line);
    if (editor.started && !ended)
        watch_input();
}

char *next_command(const char *text, int state) {
    static std::size_t index;
    if (state == 0)
        index = 0;
    const std::size_t length = std::strlen(text);
    while (index < editor.commands.size()) {
        const std::string &name = editor.commands[index++];
        if (name.compare(0, length, text) == 0)
            return strdup(name.c_str()); // readline frees it with free()
    }
    return nullptr;
}

char **complete(const char *text, int start, int) {
    if (start != 0)
        return nullptr; // other words: readline's own completion of file names (@FILE)
    return rl_completion_matches(text, next_command);
}

} // namespace

void line_editor_start(const char *prompt, std::vector<std::string> commands,
                       void (*on_line)(const char *line, void *data), void *data) {
    editor.commands = std::move(commands);
    editor.on_line = on_line;
    editor.data = data;
    editor.started = true;
    rl_readline_name = "wsa-host";
    rl_attempted_completion_function = complete;
    // Signals are the main loop's (SIGINT and SIGTERM stop the console).
    rl_catch_signals = 0;
    rl_catch_sigwinch = 1;
    rl_callback_handler_install(prompt, on_readline);
    watch_input();
}

void line_editor_stop() {
    if (!editor.started)
        return;
    editor.started = false;
    if (editor.watch) {
        g_source_remove(editor.watch);
        editor.watch = 0;
    }
    rl_callback_handler_remove();
}

void line_editor_show(const std::string &text) {
    const bool prompt_shown = editor.started && !editor.in_handler;
    if (prompt_shown)
        rl_clear_visible_line();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (prompt_shown) {
        rl_on_new_line();
        rl_redisplay();
    }
}

} // namespace wsa::console
