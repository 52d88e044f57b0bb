// SPDX-License-Identifier: LGPL-2.1-or-later
#include "common/dbus_util.h"

#include <cstring>

namespace wsa {

std::string remote_error_name_or_message(const GError *error) {
    if (!error)
        return "no reply";
    // Null for an error that did not come from a peer; otherwise a new string, which the Ptr frees
    // once it is copied into the result.
    g::Ptr<char> name(g_dbus_error_get_remote_error(error));
    if (name)
        return name.get();
    return peer_text(error->message ? error->message : "unknown error");
}

std::string peer_text(const char *text) {
    if (!text)
        return "(null)";
    const std::size_t length = strlen(text);
    if (length <= kMaxPeerTextInLog)
        return text;
    std::size_t cut = kMaxPeerTextInLog;
    // With 300 bytes and a three-byte character at 255 to 257, byte 256 is a continuation byte, so
    // the cut moves to 255 and that character is left out whole.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut; // not inside a character
    return std::string(text, cut) + "... (" + std::to_string(length) + " bytes)";
}

bool is_utf8(const char *text) noexcept {
    return text && g_utf8_validate(text, -1, nullptr);
}

bool is_path_element(const char *element) noexcept {
    if (!element || !*element)
        return false;
    for (const char *p = element; *p; ++p) {
        // The ASCII test ignores the locale, so bytes from 0x80 up fail.
        if (!g_ascii_isalnum(*p) && *p != '_')
            return false;
    }
    return true;
}

} // namespace wsa
