// SPDX-License-Identifier: LGPL-2.1-or-later
// reservations_mutex guards the kept Names; it is taken for moments, by the table
// workers, never across a call or another lock.
#include "service/type_reservations.h"

#include "common/thread_safety.h"

#include <unordered_map>

namespace wsa::service {
namespace {

struct Kept {
    KeptFor whom;
    gint64 until_us = 0; // monotonic
};

Mutex reservations_mutex;
// Lives as long as the process, like the tables. A Name's entry goes when it is looked at
// after its time, or when it is kept anew, so there are never more entries than Names
// that providers held.
std::unordered_map<std::string, Kept> *const
    kept WSA_PT_GUARDED_BY(reservations_mutex) = new std::unordered_map<std::string, Kept>;

// Forgets every Name whose time is up, when there are many to look at.
void expire_locked(gint64 now) WSA_REQUIRES(reservations_mutex) {
    for (auto it = kept->begin(); it != kept->end();)
        it = it->second.until_us <= now ? kept->erase(it) : std::next(it);
}

} // namespace

void keep_names_for(guint32 user, const std::vector<std::string> &names) {
    const gint64 now = g_get_monotonic_time();
    Lock lock(reservations_mutex);
    if (kept->size() >= 1024)
        expire_locked(now);
    for (const auto &name : names)
        (*kept)[name] = Kept{{user, {}}, now + kReservationGraceSeconds * G_USEC_PER_SEC};
}

void keep_withdrawn_name_for(const std::string &name, guint32 user, const std::string &service) {
    const gint64 now = g_get_monotonic_time();
    Lock lock(reservations_mutex);
    if (kept->size() >= 1024)
        expire_locked(now);
    (*kept)[name] = Kept{{user, service}, now + kWithdrawalGraceSeconds * G_USEC_PER_SEC};
}

std::optional<KeptFor> name_kept_for(const std::string &name) {
    Lock lock(reservations_mutex);
    auto found = kept->find(name);
    if (found == kept->end())
        return std::nullopt;
    if (found->second.until_us <= g_get_monotonic_time()) {
        kept->erase(found);
        return std::nullopt;
    }
    return found->second.whom;
}

} // namespace wsa::service
