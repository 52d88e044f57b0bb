/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the module registry's two files share.
#pragma once

#include "common/glib_ptr.h"

#include <gio/gio.h>
#include <optional>

namespace wsa::modules {

inline constexpr const char *kProducerInterface = "com.vorn.MetadataServer1.Producer";

/// The metadata server's channel for a video source index (index + 1), or nothing for
/// the one index whose channel an int32 cannot hold.
std::optional<gint32> server_channel(gint32 index) noexcept;

/// One ChannelsEnabled entry "(ibs)": a module instance on a channel (counted from 1).
struct ChannelEntry {
    gint32 channel;
    gboolean enabled;
    const gchar *token; // borrowed from the entries
};

/// The first entry of an "a(ibs)" value, in order, for which `match(entry)` holds.
template <typename Match>
std::optional<ChannelEntry> find_entry(GVariant *entries, const Match &match) {
    GVariantIter iter;
    g_variant_iter_init(&iter, entries);
    ChannelEntry entry{};
    while (g_variant_iter_next(&iter, "(ib&s)", &entry.channel, &entry.enabled, &entry.token))
        if (match(entry))
            return entry;
    return std::nullopt;
}

/// The producer that holds a module instance, as a search of the client's objects found
/// it: its published Name and the Producer interface of that very object. A producer's
/// Name need not match its object path, so calls about the instance go to `proxy`, never
/// to a path formed from `type`.
struct ModuleHolder {
    g::Ptr<char> type;        // empty when no producer holds the instance or its Name is unreadable
    g::Ptr<GDBusProxy> proxy; // empty whenever `type` is
};

/// The first producer in the client's object list with an entry of `token` on `channel`
/// (from 1), enabled or not. Logs when there is none, or when its Name cannot be read.
ModuleHolder find_module_holder(const gchar *token, gint32 channel);

/// A string for a message: "(null)" in place of NULL.
const char *shown(const char *text) noexcept;

} // namespace wsa::modules
