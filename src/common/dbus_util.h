// Checks and error texts shared by every family that talks to peers.
#pragma once

#include "common/glib_ptr.h"

#include <string>

namespace wsa {

/// The D-Bus name of a remote error; the error's own message when it carries none
/// (a local failure, a time-out, or an argument GLib refused).
std::string remote_error_name_or_message(const GError *error);

/// True when `text` is non-NULL valid UTF-8, so GLib accepts it in a message.
bool is_utf8(const char *text) noexcept;

/// True when `element` is one valid object-path element: non-empty, ASCII letters,
/// digits and underscore only. Such an element can never name a nested path.
bool is_path_element(const char *element) noexcept;

} // namespace wsa
