// SPDX-License-Identifier: LGPL-2.1-or-later
// The pace of lines about answers. lines_mutex guards the users' paces; nothing is logged
// under it, so a log handler that waits costs no other thread its turn.
#include "rules/answer_lines.h"

#include "common/log.h"
#include "common/thread_safety.h"
#include "rules/rule_cache_internal.h"

#include <algorithm>
#include <cstdarg>
#include <unordered_map>

namespace wsa::rules {
namespace {

struct UserLines {
    double allowance = kAnswerLineBurst;
    gint64 at = 0;             // when the allowance was last brought up to date
    std::size_t left_out = 0;  // since the last line logged
    std::size_t ever_left = 0; // since the program started
};

Mutex lines_mutex;
std::unordered_map<guint32, UserLines> *const
    users WSA_PT_GUARDED_BY(lines_mutex) = new std::unordered_map<guint32, UserLines>;

// Whether the user may have one more line now; when it may, `left_out` tells how many
// were left out before it.
bool take_line(guint32 user, std::size_t &left_out) {
    const gint64 now = g_get_monotonic_time();
    Lock lock(lines_mutex);
    UserLines &mine = (*users)[user];
    if (mine.at)
        mine.allowance = std::min(kAnswerLineBurst,
                                  mine.allowance + double(now - mine.at) * kAnswerLinesPerMinute /
                                                       double(60 * G_USEC_PER_SEC));
    mine.at = now;
    if (mine.allowance < 1) {
        ++mine.left_out;
        ++mine.ever_left;
        return false;
    }
    mine.allowance -= 1;
    left_out = mine.left_out;
    mine.left_out = 0;
    return true;
}

} // namespace

const LineSource *line_source_of(const char *service, LineSource &storage) {
    return user_of_service(service, &storage.user) ? &storage : nullptr;
}

void answer_line(const LineSource *source, int level, const char *format, ...) {
    std::size_t left_out = 0;
    if (source && !take_line(source->user, left_out))
        return;
    if (left_out)
        log_user("%sLines about rule lists of user %u: %zu more left out", "", source->user,
                 left_out);
    va_list args;
    va_start(args, format);
    g_logv(nullptr, static_cast<GLogLevelFlags>(level), format, args);
    va_end(args);
}

std::size_t answer_lines_left_out(guint32 user) {
    Lock lock(lines_mutex);
    auto found = users->find(user);
    return found == users->end() ? 0 : found->second.ever_left;
}

} // namespace wsa::rules
