// SPDX-License-Identifier: GPL-2.0-or-later
#include "module_types.h"

namespace wsa::host {

std::vector<std::optional<std::string>> module_type_slots(GDBusObjectManager *manager,
                                                          gchar **types) {
    guint slots = 0;
    if (manager) {
        GList *objects = g_dbus_object_manager_get_objects(manager);
        slots = g_list_length(objects);
        g_list_free_full(objects, g_object_unref);
    }
    std::vector<std::optional<std::string>> out;
    for (guint i = 0; types && i < slots; ++i) {
        if (types[i])
            out.emplace_back(types[i]);
        else
            out.emplace_back(std::nullopt);
        g_free(types[i]);
    }
    g_free(types);
    return out;
}

} // namespace wsa::host
