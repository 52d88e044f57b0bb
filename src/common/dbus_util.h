/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Checks and error texts shared by every family that talks to peers.
#pragma once

#include "common/glib_ptr.h"

#include <cstddef>
#include <string>

namespace wsa {

/// The D-Bus name of a remote error; the error's own message when it carries none
/// (a local failure, a time-out, or an argument GLib refused), cut as peer_text() cuts.
std::string remote_error_name_or_message(const GError *error);

/// The most bytes of a peer's text that go into one log line.
inline constexpr std::size_t kMaxPeerTextInLog = 256;

/// A peer's text as a log line shows it: whole when it is short, else its first bytes (cut
/// where a UTF-8 character begins) and how long it was, so that a peer cannot make the
/// log grow by more than a bounded amount per message. NULL shows as "(null)".
std::string peer_text(const char *text);

/// True when `text` is non-NULL valid UTF-8, so GLib accepts it in a message.
bool is_utf8(const char *text) noexcept;

/// True when `element` is one valid object-path element: non-empty, ASCII letters,
/// digits and underscore only. Such an element can never name a nested path.
bool is_path_element(const char *element) noexcept;

} // namespace wsa
