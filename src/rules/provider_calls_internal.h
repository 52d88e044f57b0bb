// Provider calls the library makes itself.
#pragma once

#include "wsanalytics.h"

#include <cstddef>

namespace wsa::rules {

/// Hands a GetRules request (taken over) to the fetch queue. At most kMaxFetchesInFlight
/// run at once, each on a worker thread named after the method; the others start in the
/// order they were asked as earlier ones end. A request for a call that is already
/// running (same bus name, object, interface, method and channel) is not started twice:
/// it is kept, the newest one only, and started once the running call has stored its
/// answer. One that is still waiting for a slot takes the newer request's arguments.
void submit_get_rules(MethodCallRequest *request);

/// Makes the request's call and runs its callback; the request stays the caller's.
/// A call the bus refuses with LimitsExceeded is tried again after a short pause.
/// Returns the callback's result, 1 without a callback, 0 on failure.
int perform_call(MethodCallRequest *request);

/// perform_call for the fetch queue: a GetRules answer is stored only while the provider
/// that gave it still holds a registration (store_fetched_rules).
int perform_fetch(MethodCallRequest *request);

/// Frees a request and its arguments if they were never consumed.
void free_request(MethodCallRequest *request);

/// Every system bus lets a connection wait for 128 replies at a time, and all workers
/// share the library's connection; 64 leaves room for the host daemon's own calls.
inline constexpr std::size_t kMaxFetchesInFlight = 64;

/// Fetches running and waiting, for tests and the console.
struct FetchCounts {
    std::size_t running;
    std::size_t waiting;
};
FetchCounts fetch_counts();

} // namespace wsa::rules
