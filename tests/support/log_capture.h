/* SPDX-License-Identifier: GPL-2.0-or-later */
// Records every GLib log message of the test process with its level, so tests can assert
// exact texts and levels. Installed by tests only; the library never installs a handler.
#pragma once

#include <glib.h>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wsa::test {

// Levels as plain numbers: 256 lies outside GLogLevelFlags's enumerators.
inline constexpr unsigned kUser = 1u << G_LOG_LEVEL_USER_SHIFT; // 256
inline constexpr unsigned kWarning = G_LOG_LEVEL_WARNING;       // 16

struct LogEntry {
    std::string domain; // empty for the library's own messages
    unsigned level;
    std::string message;
};

/// The library's messages (no log domain) as (level, text): in the order they were logged,
/// or as a set where GetRules workers log in the order they happen to end.
using Logs = std::vector<std::pair<unsigned, std::string>>;
using LogSet = std::multiset<std::pair<unsigned, std::string>>;

class LogCapture {
  public:
    static void install();
    static void clear();
    static std::vector<LogEntry> entries();
    /// Messages with no log domain at `level` whose text is exactly `message`.
    static int count(unsigned level, const std::string &message);
    static bool contains(unsigned level, const std::string &message) {
        return count(level, message) > 0;
    }
    /// Removes and returns every critical recorded so far; expected ones are asserted
    /// through this, and the fixture fails the test on any that remain.
    static std::vector<LogEntry> take_criticals();
    /// Every recorded entry as one readable block, for failure output.
    static std::string dump();
};

/// The library's messages since the last clear, in order.
Logs logged();
/// The same, in any order.
LogSet logged_unordered();
/// Warnings (16), or messages at the first user level (256), with these texts, in order.
Logs warnings(const std::vector<std::string> &texts);
Logs users(const std::vector<std::string> &texts);

} // namespace wsa::test
