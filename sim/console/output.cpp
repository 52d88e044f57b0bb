// SPDX-License-Identifier: GPL-2.0-or-later
#include "output.h"

#include "common/glib_ptr.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace wsa::console {
namespace {

// Guards standard output. The library logs from its GetRules worker threads, also while
// they hold rule_cache_mutex, so nothing may take that mutex while holding this one.
GMutex output_lock;
int output_fd = STDOUT_FILENO;    // under output_lock
bool output_fd_is_socket = false; // under output_lock
void (*display_hook)(const std::string &) = nullptr;
GThread *display_thread = nullptr;

// The caller holds output_lock. Standard output goes through stdio and may block, while a socket
// is written directly and may lose the rest of the text.
void write_out(const std::string &text) {
    if (!output_fd_is_socket) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        // MSG_DONTWAIT makes this one call non-blocking without changing the descriptor, and
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE. A short send is
        // continued: if 60 of 100 bytes are taken, the next round offers the other 40.
        const ssize_t n =
            send(output_fd, text.data() + done, text.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // full or gone: the console reads no more, the library goes on
        done += static_cast<std::size_t>(n);
    }
}

std::size_t width(const std::string &text) {
    return g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size()));
}

void pad(std::string &line, const std::string &cell, std::size_t to) {
    line += cell;
    // The subtraction is unsigned, so std::min keeps it from wrapping when the cell is wider than
    // the column: for a width of 5 and a cell of 8 characters it adds 5 - 5 = 0 spaces.
    line.append(to - std::min(to, width(cell)), ' ');
}

// Expects a single level bit; a combination of several bits falls to the default.
const char *level_name(unsigned level) {
    switch (level) {
    case G_LOG_LEVEL_ERROR:
        return "error";
    case G_LOG_LEVEL_CRITICAL:
        return "critical";
    case G_LOG_LEVEL_WARNING:
        return "warning";
    case G_LOG_LEVEL_MESSAGE:
        return "message";
    case G_LOG_LEVEL_INFO:
        return "info";
    case G_LOG_LEVEL_DEBUG:
        return "debug";
    default:
        return "user"; // levels from 1 << G_LOG_LEVEL_USER_SHIFT on are the program's own
    }
}

void on_log(const gchar *domain, GLogLevelFlags flags, const gchar *message, gpointer) {
    // The mask strips the fatal and recursion flags, which would otherwise keep level_name() from
    // matching.
    const unsigned level = flags & G_LOG_LEVEL_MASK;
    if (level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO))
        return;
    std::string text = message ? message : "";
    // Some of the library's formats end in a line break of their own.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    print(log_label(level, domain) + " " + text);
}

} // namespace

void print(const std::string &text) {
    std::string line = text;
    if (line.empty() || line.back() != '\n')
        line += '\n';
    // With a display set, the text goes there and neither output_lock nor output_fd is used.
    if (display_hook) {
        if (g_thread_self() == display_thread) {
            display_hook(line);
        } else { // the line editor is not thread-safe: its own thread prints
            // The caller's string is gone by the time the main context runs this, so the source
            // gets a copy of its own, which the destroy function deletes once the source is
            // removed.
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    display_hook(*static_cast<std::string *>(data));
                    return G_SOURCE_REMOVE;
                },
                new std::string(line),
                [](gpointer data) { delete static_cast<std::string *>(data); });
        }
        return;
    }
    g_mutex_lock(&output_lock);
    write_out(line);
    g_mutex_unlock(&output_lock);
}

void set_output_fd(int fd) {
    // What stdio still buffers belongs to standard output, so it is flushed before the switch.
    std::fflush(stdout);
    g_mutex_lock(&output_lock);
    output_fd = fd;
    output_fd_is_socket = fd != STDOUT_FILENO;
    g_mutex_unlock(&output_lock);
}

void set_display(void (*display)(const std::string &text)) {
    // Text from other threads is queued on the default main context, so the calling thread must be
    // the one that runs it.
    display_thread = g_thread_self();
    display_hook = display;
}

void install_log_handler() {
    g_log_set_default_handler(on_log, nullptr);
}

std::string log_label(unsigned level, const char *domain) {
    std::string label = "[log " + std::to_string(level) + " " + level_name(level);
    if (domain && *domain)
        label += std::string(" ") + domain;
    return label + "]";
}

// A null text gives an empty string. The dots come on top of the limit: with a limit of 3, "abcd"
// becomes "abc...", while "abc" stays whole because the loop ends before the check.
std::string one_line(const char *text, std::size_t limit) {
    if (!text)
        return {};
    // Stepping by g_utf8_next_char() needs valid UTF-8; a broken lead byte could carry it past the
    // terminator.
    g::Ptr<char> valid(g_utf8_make_valid(text, -1));
    std::string line;
    std::size_t count = 0;
    for (const char *p = valid.get(); *p; p = g_utf8_next_char(p)) {
        if (limit && count == limit) {
            line += "...";
            break;
        }
        const char *next = g_utf8_next_char(p);
        if (*p == '\n' || *p == '\r' || *p == '\t')
            line += ' ';
        else
            line.append(p, static_cast<std::size_t>(next - p));
        ++count;
    }
    return line;
}

std::string Table::render() const {
    std::vector<std::size_t> widths(headers_.size(), 0);
    for (std::size_t c = 0; c < headers_.size(); ++c)
        widths[c] = width(headers_[c]);
    // Headers set the number of columns: cells beyond them are ignored here and in render_row, and
    // a short row gets empty cells.
    for (const auto &row : rows_)
        for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c)
            widths[c] = std::max(widths[c], width(row[c]));

    auto render_row = [&](const std::vector<std::string> &row) {
        std::string line;
        for (std::size_t c = 0; c < widths.size(); ++c) {
            const std::string cell = c < row.size() ? row[c] : "";
            if (c + 1 == widths.size()) {
                line += cell;
            } else {
                pad(line, cell, widths[c]);
                line += "  ";
            }
        }
        // An empty last cell would leave the padding and separator of the columns before it at the
        // end of the line.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        return line + "\n";
    };
    std::string out = render_row(headers_);
    for (const auto &row : rows_)
        out += render_row(row);
    return out;
}

std::string render_fields(const std::vector<std::pair<std::string, std::string>> &fields) {
    std::size_t labels = 0;
    for (const auto &field : fields)
        labels = std::max(labels, width(field.first));
    std::string out;
    for (const auto &[label, value] : fields) {
        pad(out, label, labels);
        out += "  " + value + "\n";
    }
    return out;
}

} // namespace wsa::console
