// SPDX-License-Identifier: LGPL-2.1-or-later
// refusals_mutex guards the peers' notes; it is taken for moments, by the main-loop
// thread and the table workers, never across a call or another lock.
#include "service/call_refusals.h"

#include "common/dbus_util.h"
#include "common/log.h"
#include "common/thread_safety.h"

#include <string>
#include <unordered_map>

namespace wsa::service {
namespace {

struct Noted {
    unsigned logged = 0;     // a bit per kind of refusal logged
    std::size_t counted = 0; // refused without a line
};

Mutex refusals_mutex;
// Lives as long as the process, like the tables; bounded by kMaxPeersRemembered.
std::unordered_map<std::string, Noted> *const
    noted WSA_PT_GUARDED_BY(refusals_mutex) = new std::unordered_map<std::string, Noted>;

bool is_power_of_base(std::size_t n) {
    while (n >= kRefusalSummaryBase && n % kRefusalSummaryBase == 0)
        n /= kRefusalSummaryBase;
    return n == 1;
}

} // namespace

bool first_refusal_of(const char *peer, CallRefusal kind) {
    const std::string name = peer ? peer : "";
    std::size_t counted = 0;
    {
        Lock lock(refusals_mutex);
        auto found = noted->find(name);
        if (found == noted->end()) {
            if (noted->size() >= kMaxPeersRemembered)
                noted->clear();
            found = noted->emplace(name, Noted{}).first;
        }
        const unsigned bit = 1u << unsigned(kind);
        if (!(found->second.logged & bit)) {
            found->second.logged |= bit;
            return true;
        }
        counted = ++found->second.counted;
    }
    if (counted >= kRefusalSummaryBase && is_power_of_base(counted))
        log_user("%s%zu refused calls of %s not logged", "", counted, peer_text(peer).c_str());
    return false;
}

std::size_t refusals_not_logged(const char *peer) {
    Lock lock(refusals_mutex);
    auto found = noted->find(peer ? peer : "");
    return found == noted->end() ? 0 : found->second.counted;
}

} // namespace wsa::service
