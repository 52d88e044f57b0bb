// SPDX-License-Identifier: GPL-2.0-or-later
#include "log_capture.h"

#include <mutex>

namespace wsa::test {
namespace {

// Never destroyed: a library worker that ends while the process exits may still log.
std::mutex &g_mutex = *new std::mutex;
// Guarded by g_mutex, because library workers log from their own threads.
std::vector<LogEntry> &g_entries = *new std::vector<LogEntry>;

// The mask drops GLib's fatal and recursion flags, so a fatal critical (8 | 2 = 10) is stored as
// 8, while user level 256 is kept. A null domain becomes empty, the mark by which the library's
// own messages are found.
void record(const char *domain, unsigned level, const char *message) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_entries.push_back(
        {domain ? domain : "", level & unsigned(G_LOG_LEVEL_MASK), message ? message : ""});
}

// Does not pass the message to GLib's default handler, which would hand it to the writer function
// and have it recorded twice.
void on_log(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
    record(domain, unsigned(level), message);
}

GLogWriterOutput on_structured(GLogLevelFlags level, const GLogField *fields, gsize n, gpointer) {
    const char *domain = nullptr;
    const char *message = nullptr;
    // Structured messages carry their fields in no fixed order, so all are looked through.
    for (gsize i = 0; i < n; ++i) {
        if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0)
            domain = static_cast<const char *>(fields[i].value);
        else if (g_strcmp0(fields[i].key, "MESSAGE") == 0)
            message = static_cast<const char *>(fields[i].value);
    }
    record(domain, unsigned(level), message);
    return G_LOG_WRITER_HANDLED;
}

} // namespace

void LogCapture::install() {
    static std::once_flag once;
    // GLib allows the writer function to be set only once per process; later calls to install just
    // clear the entries.
    std::call_once(once, [] {
        g_log_set_default_handler(on_log, nullptr);
        g_log_set_writer_func(on_structured, nullptr, nullptr);
    });
    clear();
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_entries.clear();
}

std::vector<LogEntry> LogCapture::entries() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_entries;
}

int LogCapture::count(unsigned level, const std::string &message) {
    std::lock_guard<std::mutex> lock(g_mutex);
    int n = 0;
    // Each full match adds 1; an entry that has a domain is not counted, even with the same text.
    for (const auto &e : g_entries)
        n += e.domain.empty() && e.level == level && e.message == message;
    return n;
}

std::vector<LogEntry> LogCapture::take_criticals() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Splits and swaps under one lock, so a message logged meanwhile is not lost. Errors count as
    // criticals here, the rest keep their order, and a second call returns only what came since.
    std::vector<LogEntry> criticals, rest;
    for (auto &e : g_entries)
        (e.level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR) ? criticals : rest).push_back(e);
    g_entries.swap(rest);
    return criticals;
}

std::string LogCapture::dump() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string out;
    // A warning without a domain reads "[- 16] text".
    for (const auto &e : g_entries)
        out += "  [" + (e.domain.empty() ? std::string("-") : e.domain) + " " +
               std::to_string(e.level) + "] " + e.message + "\n";
    return out;
}

Logs logged() {
    Logs out;
    // Walks a copy, so the mutex is not held during the loop.
    for (const auto &e : LogCapture::entries())
        if (e.domain.empty())
            out.emplace_back(e.level, e.message);
    return out;
}

LogSet logged_unordered() {
    const Logs in_order = logged();
    // A multiset keeps repeats: the same warning logged twice does not equal one.
    return LogSet(in_order.begin(), in_order.end());
}

Logs warnings(const std::vector<std::string> &texts) {
    Logs out;
    for (const auto &t : texts)
        out.emplace_back(kWarning, t);
    return out;
}

Logs users(const std::vector<std::string> &texts) {
    Logs out;
    for (const auto &t : texts)
        out.emplace_back(kUser, t);
    return out;
}

} // namespace wsa::test
