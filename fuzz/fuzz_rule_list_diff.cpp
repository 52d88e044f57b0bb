// SPDX-License-Identifier: GPL-2.0-or-later
// Any text as a rule list, parsed one child at a time as the library does and whole as it
// did before (tests/support/whole_document_parse.h): both must read or refuse it alike,
// make the same records in the same order and give the same lines.
#include "rules/rule_list.h"
#include "whole_document_parse.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> *lines_logged = nullptr;

// The level is not read: 256 is no enumerator of GLogLevelFlags.
void keep_line(const gchar *, GLogLevelFlags, const gchar *message, gpointer) {
    if (lines_logged)
        lines_logged->push_back(message);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool initialised = [] {
        g_log_set_default_handler(keep_line, nullptr);
        // A precondition failure inside the library is a bug: make it a crash.
        g_log_set_always_fatal(
            static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
        return true;
    }();
    (void)initialised;
    // A C caller's text ends at its first NUL.
    const std::string text(reinterpret_cast<const char *>(data),
                           strnlen(reinterpret_cast<const char *>(data), size));
    const gint32 channel = static_cast<gint32>(size % 4);
    const wsa::test::ParseOutcome reference =
        wsa::test::whole_document_parse(channel, text.c_str());

    std::vector<std::string> lines;
    std::vector<wsa::test::ParsedRecord> records;
    lines_logged = &lines;
    const bool read = wsa::rules::parse_rule_list(
        channel, text.c_str(),
        [&records](std::vector<wsa::rules::ParsedRule> &parsed, wsa::rules::RuleLines &) {
            for (const auto &rule : parsed)
                records.push_back(wsa::test::record_of(rule));
        });
    lines_logged = nullptr;
    if (read != reference.read || !(records == reference.records) ||
        lines != wsa::test::expected_lines(reference, channel))
        abort();
    return 0;
}
