/* SPDX-License-Identifier: GPL-2.0-or-later */
// The reference provider's record of the rule calls it received (its GetCalls answer).
#pragma once

#include <gio/gio.h>
#include <string>
#include <vector>

namespace wsa::test {

/// One rule call with the geometry it carried (DeleteRules carries only its channel).
struct ProviderCall {
    std::string method;
    int channel, first, second, rotation;
};

/// The calls in a GetCalls reply "(a(siiii))", in the order received; empty for NULL.
std::vector<ProviderCall> provider_calls_from(GVariant *reply);

} // namespace wsa::test
