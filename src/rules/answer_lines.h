/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The lines the library logs about providers' answers (rules skipped, lists that do not
// parse or are refused, calls that fail), paced by the Unix user behind the provider: a
// burst of kAnswerLineBurst lines, then kAnswerLinesPerMinute; the lines left out are
// counted, and the count is logged in one line before the user's next line, so that no
// number of objects, signals or malformed answers makes the log grow faster than that.
#pragma once

#include <cstddef>
#include <glib.h>

namespace wsa::rules {

inline constexpr double kAnswerLineBurst = 100;
inline constexpr double kAnswerLinesPerMinute = 60;

/// Whose answer a line is about: the Unix user the bus vouched for behind the provider.
struct LineSource {
    guint32 user;
};

/// The source of an answer of the provider at the unique name `service`, or NULL when the
/// library follows no such name (its lines are then logged unpaced).
const LineSource *line_source_of(const char *service, LineSource &storage);

/// Logs one line at `level` (its format with the leading "%s") about an answer from
/// `source`, within its user's pace; with no source, as it stands. The level is a plain
/// number: 256 lies outside the values GLogLevelFlags can hold as a stored enum.
G_GNUC_PRINTF(3, 4)
void answer_line(const LineSource *source, int level, const char *format, ...);

/// Lines about the user's answers left out since the program started, for tests.
std::size_t answer_lines_left_out(guint32 user);

} // namespace wsa::rules
