// Records every GLib log message of the test process with its level, so tests can assert
// exact texts and levels. Installed by tests only; the library never installs a handler.
#pragma once

#include <glib.h>
#include <string>
#include <vector>

namespace wsa::test {

// Levels as plain numbers: 256 lies outside GLogLevelFlags's enumerators.
inline constexpr unsigned kUser = 1u << G_LOG_LEVEL_USER_SHIFT; // 256
inline constexpr unsigned kWarning = G_LOG_LEVEL_WARNING;       // 16
inline constexpr unsigned kCritical = G_LOG_LEVEL_CRITICAL;

struct LogEntry {
    std::string domain; // empty for the library's own messages
    unsigned level;
    std::string message;
};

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
    /// The texts of the library's messages (no domain), in order.
    static std::vector<std::string> messages();
    /// Removes and returns every critical recorded so far; expected ones are asserted
    /// through this, and the fixture fails the test on any that remain.
    static std::vector<LogEntry> take_criticals();
    /// Every recorded entry as one readable block, for failure output.
    static std::string dump();
};

} // namespace wsa::test
