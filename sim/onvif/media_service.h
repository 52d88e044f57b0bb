/* SPDX-License-Identifier: GPL-2.0-or-later */
// The media service's facts that the device service repeats: its address and the
// capabilities GetServices lists beside the ones it answers itself.
#pragma once

#include <string>

namespace wsa::onvif {

inline constexpr const char *kMediaServicePath = "/onvif/media_service";

/// The content of the media service's Capabilities element (its ProfileCapabilities and
/// StreamingCapabilities).
std::string media_capabilities();

} // namespace wsa::onvif
