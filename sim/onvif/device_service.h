/* SPDX-License-Identifier: GPL-2.0-or-later */
// The device service's facts that other parts of the camera repeat: the scopes that
// GetScopes lists are the ones a ProbeMatch announces.
#pragma once

#include <string>
#include <vector>

namespace wsa::onvif {

inline constexpr const char *kDeviceServicePath = "/onvif/device_service";

/// The camera's ONVIF scopes, all fixed.
const std::vector<std::string> &device_scopes();

} // namespace wsa::onvif
