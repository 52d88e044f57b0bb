// Provider calls the library makes itself.
#pragma once

#include "wsanalytics.h"

namespace wsa::rules {

/// Starts a "GetRules" worker on the request, which it takes over. When no thread can be
/// started the failure is logged and the request freed; returns whether it started.
bool start_get_rules_worker(MethodCallRequest *request);

} // namespace wsa::rules
