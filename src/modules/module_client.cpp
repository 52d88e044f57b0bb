// SPDX-License-Identifier: LGPL-2.1-or-later
// Client of the metadata server's producer objects. Every producer is one analytics
// module type; its ChannelsEnabled entries are the module instances of that type. The
// queries answer from the client's property cache alone and send nothing to the server.
#include "common/dbus_util.h"
#include "common/glib_ptr.h"
#include "common/log.h"
#include "common/thread_safety.h"
#include "modules/module_channel.h"
#include "wsanalytics.h"

#include <cstring>

extern "C" {
// Written only by module_dbus_client_init and module_dbus_client_teardown, under
// client_mutex.
WSA_EXPORT GDBusObjectManager *module_manager = nullptr;
}

namespace wsa::modules {

std::optional<gint32> server_channel(gint32 index) noexcept {
    // The metadata server counts channels from 1; the last index has no channel.
    if (index == G_MAXINT32)
        return std::nullopt;
    return index + 1;
}

const char *shown(const char *text) noexcept {
    return text ? text : "(null)";
}

} // namespace wsa::modules

namespace {

using wsa::log_warning;
using wsa::modules::ChannelEntry;
using wsa::modules::kProducerInterface;
using wsa::modules::shown;
namespace g = wsa::g;

constexpr const char *kBusName = "com.vorn.MetadataServer1";
constexpr const char *kManagerPath = "/com/vorn/MetadataServer1/Producers";
const GVariantType *const kEntriesType = G_VARIANT_TYPE("a(ibs)");

// The host daemon's request threads query while its main-loop thread may stop the
// service. Each query holds a use of the client; teardown takes the client away from new
// queries and then waits for the uses still running, so that no query ever works on a
// released client and the client is released in the thread that made it, where its
// signals are delivered. A query reads the client's cache only and never waits for the
// main loop, so teardown waits no longer than the queries already running.
wsa::Mutex client_mutex;
GCond client_unused;
guint client_uses WSA_GUARDED_BY(client_mutex) = 0;

// One query's use of the client: NULL when there is none, and every query then gives its
// not-found result.
class ClientUse {
  public:
    ClientUse() noexcept {
        wsa::Lock lock(client_mutex);
        client_ = module_manager;
        if (client_)
            ++client_uses;
    }
    ~ClientUse() {
        if (!client_)
            return;
        wsa::Lock lock(client_mutex);
        if (--client_uses == 0)
            g_cond_broadcast(&client_unused);
    }
    ClientUse(const ClientUse &) = delete;
    ClientUse &operator=(const ClientUse &) = delete;
    GDBusObjectManager *get() const noexcept { return client_; }

  private:
    GDBusObjectManager *client_;
};

// The key of one search over the producer objects; it borrows its strings.
struct ProducerFilter {
    const gchar *name;   // the producer's Name, or NULL for any producer
    const gchar *token;  // the entry's token, or NULL for any token
    gint32 channel;      // the entry's channel, from 1
    gint32 enabled_only; // non-zero: the entry must be enabled
};

// The client's objects at the moment of the call, each holding a reference, released
// before the use of the client ends. Empty when there is no client.
class ObjectList {
  public:
    ObjectList() noexcept
        : head_(use_.get() ? g_dbus_object_manager_get_objects(use_.get()) : nullptr) {}
    ~ObjectList() { g_list_free_full(head_, g_object_unref); }
    ObjectList(const ObjectList &) = delete;
    ObjectList &operator=(const ObjectList &) = delete;
    GList *head() const noexcept { return head_; }

  private:
    ClientUse use_; // made first, ended last
    GList *head_;
};

// The producer object's path for a type name, or NULL when the name is not one path
// element: type names come from ONVIF clients, and "a/b" or "../x" must never name
// another object.
g::Ptr<char> producer_path(const char *type) {
    if (!wsa::is_path_element(type))
        return nullptr;
    return g::Ptr<char>(g_strdup_printf("%s/%s", kManagerPath, type));
}

// A new reference to the Producer interface of the object at the type's path, or NULL.
GDBusProxy *type_proxy(const char *type) {
    g::Ptr<char> path = producer_path(type);
    ClientUse client;
    if (!client.get() || !path)
        return nullptr;
    g::Ptr<GDBusObject> object(g_dbus_object_manager_get_object(client.get(), path.get()));
    if (!object)
        return nullptr;
    g::Ptr<GDBusInterface> iface(g_dbus_object_get_interface(object.get(), kProducerInterface));
    if (!iface || !G_IS_DBUS_PROXY(iface.get()))
        return nullptr;
    return G_DBUS_PROXY(iface.release());
}

// A new reference to the cached value of one property of the object's Producer
// interface, or NULL. The server is a peer like any other: a value of another type than
// the property's counts as no value, so no caller ever unpacks it wrongly.
GVariant *get_producer_property(GDBusObject *object, const char *property,
                                const GVariantType *type) {
    g::Ptr<GDBusInterface> iface(g_dbus_object_get_interface(object, kProducerInterface));
    if (!iface || !G_IS_DBUS_PROXY(iface.get())) {
        log_warning("%sFailed to get proxy for interface '%s'", "", kProducerInterface);
        return nullptr;
    }
    g::Ptr<GVariant> value(g_dbus_proxy_get_cached_property(G_DBUS_PROXY(iface.get()), property));
    if (!value || !g_variant_is_of_type(value.get(), type)) {
        log_warning("%sFailed to get cached property '%s'", "", property);
        return nullptr;
    }
    return value.release();
}

g::Ptr<char> producer_name(GDBusObject *object) {
    g::Ptr<GVariant> name(get_producer_property(object, "Name", G_VARIANT_TYPE_STRING));
    if (!name)
        return nullptr;
    return g::Ptr<char>(g_variant_dup_string(name.get(), nullptr));
}

// The comparison function of g_list_find_custom over the client's objects: 0 when the
// object has an entry that passes the filter, -1 otherwise.
gint match_producer(gconstpointer object_ptr, gconstpointer filter_ptr) {
    auto *object = G_DBUS_OBJECT(const_cast<gpointer>(object_ptr));
    const auto *filter = static_cast<const ProducerFilter *>(filter_ptr);
    if (filter->name) {
        g::Ptr<GVariant> name(get_producer_property(object, "Name", G_VARIANT_TYPE_STRING));
        if (!name || std::strcmp(g_variant_get_string(name.get(), nullptr), filter->name) != 0)
            return -1;
    }
    g::Ptr<GVariant> entries(get_producer_property(object, "ChannelsEnabled", kEntriesType));
    if (!entries)
        return -1;
    auto match = wsa::modules::find_entry(entries.get(), [filter](const ChannelEntry &e) {
        return e.channel == filter->channel &&
               (!filter->token || std::strcmp(e.token, filter->token) == 0) &&
               (!filter->enabled_only || e.enabled);
    });
    return match ? 0 : -1;
}

GList *find_producer(GList *from, const ProducerFilter &filter) {
    return g_list_find_custom(from, &filter, match_producer);
}

// The record of the producer's first entry on the channel, enabled or not; NULL when
// its Name or entries cannot be read.
ModuleConfig *first_module_on_channel(GDBusObject *object, gint32 wanted) {
    g::Ptr<char> name = producer_name(object);
    if (!name)
        return nullptr;
    g::Ptr<GVariant> entries(get_producer_property(object, "ChannelsEnabled", kEntriesType));
    if (!entries)
        return nullptr;
    auto first = wsa::modules::find_entry(
        entries.get(), [wanted](const ChannelEntry &e) { return e.channel == wanted; });
    return first ? module_config_new(name.get(), first->token, "") : nullptr;
}

} // namespace

namespace wsa::modules {

ModuleHolder find_module_holder(const gchar *token, gint32 channel) {
    ObjectList objects;
    GList *found = find_producer(objects.head(), {nullptr, token, channel, 0});
    if (!found) {
        log_warning("%sFailed to find module '%s' on channel '%d'", "", shown(token), channel);
        return {};
    }
    auto *object = G_DBUS_OBJECT(found->data);
    ModuleHolder holder;
    holder.type = producer_name(object);
    if (!holder.type)
        return {};
    // The interface reference outlives the object list: it keeps its own.
    g::Ptr<GDBusInterface> iface(g_dbus_object_get_interface(object, kProducerInterface));
    if (iface && G_IS_DBUS_PROXY(iface.get()))
        holder.proxy.reset(G_DBUS_PROXY(iface.release()));
    return holder;
}

} // namespace wsa::modules

extern "C" {

WSA_EXPORT ModuleConfig *module_config_new(const gchar *name, const gchar *token,
                                           const gchar *extra) noexcept {
    auto *config = g_new0(ModuleConfig, 1);
    config->name = g_strdup(name);
    config->token = g_strdup(token);
    config->extra = g_strdup(extra);
    return config;
}

WSA_EXPORT void module_config_free(ModuleConfig *config) noexcept {
    if (!config)
        return;
    g_free(config->name);
    g_free(config->token);
    g_free(config->extra);
    g_free(config);
}

WSA_EXPORT gint module_dbus_client_init(void) noexcept {
    // A second start without a stop replaces the client instead of leaking it.
    module_dbus_client_teardown();
    g::Error error;
    GDBusObjectManager *client = g_dbus_object_manager_client_new_for_bus_sync(
        G_BUS_TYPE_SYSTEM, G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_NONE, kBusName, kManagerPath, nullptr,
        nullptr, nullptr, nullptr, error.out());
    {
        wsa::Lock lock(client_mutex);
        module_manager = client;
    }
    if (!client) {
        log_warning("%sFailed to initialize ObjectManagerClient for metadatad producers: %s", "",
                    error.message());
        return 0;
    }
    return 1;
}

WSA_EXPORT void module_dbus_client_teardown(void) noexcept {
    GDBusObjectManager *client = nullptr;
    {
        wsa::Lock lock(client_mutex);
        client = module_manager;
        module_manager = nullptr;
        // Queries that began before see their client to their end; later ones see none.
        while (client_uses)
            g_cond_wait(&client_unused, client_mutex.native());
    }
    if (client)
        g_object_unref(client);
}

WSA_EXPORT gint module_dbus_client_contains_module(const gchar *type, const gchar *token,
                                                   gint32 channel) noexcept {
    ObjectList objects;
    return find_producer(objects.head(), {type, token, channel, 0}) != nullptr;
}

WSA_EXPORT gchar *module_dbus_client_get_module_type(const gchar *token, gint32 channel) noexcept {
    return wsa::modules::find_module_holder(token, channel).type.release();
}

WSA_EXPORT GDBusProxy *module_dbus_client_get_type_proxy(const gchar *type) noexcept {
    return type_proxy(type);
}

WSA_EXPORT GList *module_dbus_client_get_modules_with_channel(gint32 channel,
                                                              gint enabled_only) noexcept {
    ObjectList objects;
    const ProducerFilter filter{nullptr, nullptr, channel, enabled_only};
    GList *modules = nullptr;
    // Each search resumes after the previous hit, so every producer adds one record at
    // most, in the order of the client's object list.
    for (GList *hit = find_producer(objects.head(), filter); hit;
         hit = find_producer(hit->next, filter)) {
        if (ModuleConfig *config = first_module_on_channel(G_DBUS_OBJECT(hit->data), channel))
            modules = g_list_prepend(modules, config);
    }
    return g_list_reverse(modules);
}

WSA_EXPORT gint module_dbus_client_contains_type(const gchar *type) noexcept {
    g::Ptr<char> path = producer_path(type);
    ClientUse client;
    if (!client.get() || !path)
        return 0;
    g::Ptr<GDBusObject> object(g_dbus_object_manager_get_object(client.get(), path.get()));
    return object != nullptr;
}

WSA_EXPORT gchar **module_dbus_client_get_all_types(void) noexcept {
    ObjectList objects;
    auto *types = g_new0(gchar *, g_list_length(objects.head()) + 1);
    // An object whose Name cannot be read keeps its slot, empty.
    gsize slot = 0;
    for (GList *l = objects.head(); l; l = l->next, ++slot)
        types[slot] = producer_name(G_DBUS_OBJECT(l->data)).release();
    return types;
}

WSA_EXPORT gchar *module_dbus_client_get_sample_frame(const gchar *type) noexcept {
    g::Ptr<GDBusProxy> proxy(module_dbus_client_get_type_proxy(type));
    if (!proxy) {
        log_warning("%sFailed to get proxy for type '%s'", "", shown(type));
        return nullptr;
    }
    g::Ptr<GVariant> frame(g_dbus_proxy_get_cached_property(proxy.get(), "SampleFrameXML"));
    if (!frame || !g_variant_is_of_type(frame.get(), G_VARIANT_TYPE_STRING))
        return nullptr;
    return g_variant_dup_string(frame.get(), nullptr);
}

WSA_EXPORT gint module_registry_contains_module(const gchar *type, const gchar *token,
                                                gint32 index) noexcept {
    auto channel = wsa::modules::server_channel(index);
    return channel ? module_dbus_client_contains_module(type, token, *channel) : 0;
}

WSA_EXPORT GList *module_registry_get_all_modules_with_token(gint32 index) noexcept {
    auto channel = wsa::modules::server_channel(index);
    return channel ? module_dbus_client_get_modules_with_channel(*channel, 0) : nullptr;
}

WSA_EXPORT GList *module_registry_get_enabled_modules_with_token(gint32 index) noexcept {
    auto channel = wsa::modules::server_channel(index);
    return channel ? module_dbus_client_get_modules_with_channel(*channel, 1) : nullptr;
}

WSA_EXPORT gint module_registry_contains_type(const gchar *type) noexcept {
    return module_dbus_client_contains_type(type);
}

WSA_EXPORT gchar **module_registry_get_all_types(void) noexcept {
    return module_dbus_client_get_all_types();
}

WSA_EXPORT gchar *module_registry_get_sample_frame(const gchar *type) noexcept {
    return module_dbus_client_get_sample_frame(type);
}

} // extern "C"
