// What the module registry's two files share.
#pragma once

#include <glib.h>
#include <optional>

namespace wsa::modules {

inline constexpr const char *kProducerInterface = "com.vorn.MetadataServer1.Producer";

/// The metadata server's channel for a video source index (index + 1), or nothing for
/// the one index whose channel an int32 cannot hold.
std::optional<gint32> server_channel(gint32 index) noexcept;

/// A string for a message: "(null)" in place of NULL.
const char *shown(const char *text) noexcept;

} // namespace wsa::modules
