/* SPDX-License-Identifier: GPL-2.0-or-later */
// The analytics module types as a host reads them from the library.
#pragma once

#include <gio/gio.h>
#include <optional>
#include <string>
#include <vector>

namespace wsa::host {

/// Takes the vector module_registry_get_all_types() returned and gives its slots in order,
/// releasing it. The vector has one slot per object of `manager` (the library's
/// module_manager), and a slot is empty (nullopt) when that object's Name could not be
/// read, so g_strfreev() would stop early. Call it in the main-loop thread, before that
/// loop runs again: the object list may change then.
std::vector<std::optional<std::string>> module_type_slots(GDBusObjectManager *manager,
                                                          gchar **types);

} // namespace wsa::host
