#include "common/dbus_util.h"

namespace wsa {

std::string remote_error_name_or_message(const GError *error) {
    if (!error)
        return "no reply";
    g::Ptr<char> name(g_dbus_error_get_remote_error(error));
    if (name)
        return name.get();
    return error->message ? error->message : "unknown error";
}

bool is_utf8(const char *text) noexcept {
    return text && g_utf8_validate(text, -1, nullptr);
}

bool is_path_element(const char *element) noexcept {
    if (!element || !*element)
        return false;
    for (const char *p = element; *p; ++p) {
        if (!g_ascii_isalnum(*p) && *p != '_')
            return false;
    }
    return true;
}

} // namespace wsa
