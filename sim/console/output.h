/* SPDX-License-Identifier: GPL-2.0-or-later */
// The console's output: whole lines and aligned tables on standard output, and the log
// handler that shows every GLib message there with its level.
#pragma once

#include <glib.h>
#include <string>
#include <vector>

namespace wsa::console {

/// Writes `text` (one or more lines; a final line break is added when missing) at once,
/// so that messages logged from the library's worker threads never cut into it.
void print(const std::string &text);

/// Sends what print() writes to `fd` from now on (standard output by default), such as an
/// attached console's socket. A write that would block is dropped, so that a console that
/// stops reading never holds up the library's threads.
void set_output_fd(int fd);

/// Hands what print() writes to `display` instead, in the thread that calls this (the
/// main-loop thread): text printed from other threads is passed to it through the main
/// context. The line editor uses it to print above the line being typed.
void set_display(void (*display)(const std::string &text));

/// Installs the console's log handler: "[log LEVEL NAME] text" for every message of
/// every domain except debug and info. The library itself never installs one.
void install_log_handler();

/// How a message of `level` is labelled: "[log 256 user]", "[log 16 warning]", ...
std::string log_label(unsigned level, const char *domain);

/// `text` on one line: line breaks and tabs become spaces, invalid UTF-8 is replaced, and
/// a text longer than `limit` characters is cut with "...". A limit of 0 keeps it whole.
std::string one_line(const char *text, std::size_t limit = 0);

/// Columns separated by two spaces, each as wide as its widest cell; the last column is
/// not padded. Widths count characters, not bytes.
class Table {
  public:
    explicit Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    bool empty() const { return rows_.empty(); }
    std::string render() const;

  private:
    std::vector<std::string> headers_;
    std::vector<std::vector<std::string>> rows_;
};

/// Label and value pairs, the labels padded to one width.
std::string render_fields(const std::vector<std::pair<std::string, std::string>> &fields);

} // namespace wsa::console
