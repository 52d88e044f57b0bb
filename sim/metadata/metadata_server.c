/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The device's metadata server, as far as the analytics library sees it: one producer
 * object per analytics module type under an object manager, each with its Name, its
 * ChannelsEnabled entries "(ibs)" (channel from 1, enabled, token), its sample frame and
 * the SetChannelsEnabled method. Configured from the device description file; a small
 * control interface lets tests change the producers while a client watches.
 *
 *   wsa-sim-metadata [--description FILE]
 *
 * See sim/README.md for the description groups, the method's semantics and the control
 * interface. */
#include <gio/gio.h>
#include <glib-unix.h>
#include <stdio.h>
#include <string.h>

#define BUS_NAME "com.vorn.MetadataServer1"
/* Each simulated object is exported at this path plus "/" and its element, so element "a/b" lies
   at /com/vorn/MetadataServer1/Producers/a/b. */
#define MANAGER_PATH "/com/vorn/MetadataServer1/Producers"
/* The interface names are pasted into introspection_xml and are also what the parsed node is
   searched by in add_object and on_bus_acquired. Using the macro in both places keeps the lookup
   from missing. */
#define PRODUCER_IFACE "com.vorn.MetadataServer1.Producer"
#define BARE_IFACE "com.vorn.SimMetadata1.Bare"
/* The control object lies outside MANAGER_PATH and is registered straight on the connection, so
   the object manager does not list it among the producers. */
#define CONTROL_PATH "/com/vorn/SimMetadata1"
#define CONTROL_IFACE "com.vorn.SimMetadata1.Control"

/* GDBus checks incoming arguments against these signatures before it calls a handler. That is why
   the handlers below can unpack parameters with fixed format strings; a signature changed here
   must be changed in the matching g_variant_get too. */
static const char introspection_xml[] =
    "<node>"
    "  <interface name='" PRODUCER_IFACE "'>"
    "    <method name='SetChannelsEnabled'>"
    "      <arg name='channels' type='a(ibs)' direction='in'/>"
    "    </method>"
    "    <property name='Name' type='s' access='read'/>"
    "    <property name='ChannelsEnabled' type='a(ibs)' access='read'/>"
    "    <property name='SampleFrameXML' type='s' access='read'/>"
    "  </interface>"
    /* What an object that is not a producer carries, so that it is listed at all. */
    "  <interface name='" BARE_IFACE "'/>"
    "  <interface name='" CONTROL_IFACE "'>"
    "    <method name='AddProducer'>"
    "      <arg name='element' type='s' direction='in'/>"
    "      <arg name='properties' type='a{sv}' direction='in'/>"
    "    </method>"
    "    <method name='AddBareObject'>"
    "      <arg name='element' type='s' direction='in'/>"
    "    </method>"
    "    <method name='RemoveObject'>"
    "      <arg name='element' type='s' direction='in'/>"
    "    </method>"
    "    <method name='SetEntries'>"
    "      <arg name='element' type='s' direction='in'/>"
    "      <arg name='channels' type='a(ibs)' direction='in'/>"
    "    </method>"
    "    <method name='FailCalls'>"
    "      <arg name='element' type='s' direction='in'/>"
    "      <arg name='error_name' type='s' direction='in'/>"
    "      <arg name='message' type='s' direction='in'/>"
    "    </method>"
    "    <method name='TakeCalls'>"
    "      <arg name='calls' type='a(sa(ibs))' direction='out'/>"
    "    </method>"
    "  </interface>"
    "</node>";

/* Every SimInterface borrows its info from this tree, so it is released only after the objects are
   gone. */
static GDBusNodeInfo *node_info;
/* producer_free unexports through this manager, so it must outlive the producers table. */
static GDBusObjectManagerServer *manager;
/* element -> Producer, for every exported object */
static GHashTable *producers;
/* every SetChannelsEnabled received since the last TakeCalls: (element, entries) */
static GPtrArray *calls;

typedef struct Producer Producer;

/* One D-Bus interface with a table of property values; a property missing from the
 * table is published as unreadable. */
typedef struct {
    /* Must stay the first member: the skeleton callbacks cast a GDBusInterfaceSkeleton pointer
       directly to SimInterface. */
    GDBusInterfaceSkeleton parent_instance;
    /* Borrowed from node_info, never freed here. add_object sets it before the interface is added
       to an object, because get_info hands it out from then on. */
    GDBusInterfaceInfo *info;
    /* Owns its keys and holds a reference on each value. A lookup that finds nothing is
       meaningful: reads fail and the property is left out of the published set. */
    GHashTable *properties; /* name -> GVariant */
    /* Points back to the owner without a reference, and stays NULL on a bare object, which is how
       the method handler tells the two kinds apart. */
    Producer *producer;
} SimInterface;

typedef struct {
    GDBusInterfaceSkeletonClass parent_class;
} SimInterfaceClass;

/* One exported object with its single interface. The producers table owns it and frees it through
   producer_free; despite the name, bare objects are kept in this form as well. */
struct Producer {
    /* Doubles as the key in the producers table, which therefore has no key destructor. */
    char *element;
    GDBusObjectSkeleton *object;
    SimInterface *iface;
    char *fail_name; /* when set, SetChannelsEnabled answers with this error */
    char *fail_message;
};

/* Generates sim_interface_get_type and sim_interface_parent_class, and expects the init and
   class_init functions defined further down. */
G_DEFINE_TYPE(SimInterface, sim_interface, G_TYPE_DBUS_INTERFACE_SKELETON)

static void emit_changed(SimInterface *self, const char *property) {
    /* The signal reports what the table holds now, so the table must be updated before this is
       called. A value found there travels in the signal; a missing one is only named as
       invalidated. */
    GVariant *value = g_hash_table_lookup(self->properties, property);
    GVariantBuilder changed, invalidated;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_init(&invalidated, G_VARIANT_TYPE("as"));
    if (value)
        g_variant_builder_add(&changed, "{sv}", property, value);
    else
        g_variant_builder_add(&invalidated, "s", property);
    /* g_variant_new ends both builders. Sinking the floating reference keeps args alive across
       several emissions, and lets it be freed when there is no connection to send on. */
    GVariant *args =
        g_variant_ref_sink(g_variant_new("(sa{sv}as)", self->info->name, &changed, &invalidated));
    GList *connections = g_dbus_interface_skeleton_get_connections(&self->parent_instance);
    const char *path = g_dbus_interface_skeleton_get_object_path(&self->parent_instance);
    /* Before the interface is exported there is no path and no connection, so nothing is sent and
       the change stays in the table only. */
    for (GList *l = connections; l && path; l = l->next)
        g_dbus_connection_emit_signal(l->data, NULL, path, "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged", args, NULL);
    g_list_free_full(connections, g_object_unref);
    g_variant_unref(args);
}

/* Stores the value, or drops the property on NULL, then announces it. The table takes its own
   reference, so a caller holding one still has to release it. A signal goes out even when the new
   value equals the old. */
static void set_property_value(SimInterface *self, const char *property, GVariant *value) {
    if (value)
        g_hash_table_replace(self->properties, g_strdup(property), g_variant_ref_sink(value));
    else
        g_hash_table_remove(self->properties, property);
    emit_changed(self, property);
}

/* The entries after applying one sent entry: an entry with a token replaces every entry
 * of its channel (in the place of the first one, or at the end); an entry without a
 * token removes them. */
static GVariant *apply_entry(GVariant *entries, gint32 channel, gboolean enabled,
                             const char *token) {
    /* Example: with (1,true,"a"), (2,true,"b"), (1,false,"c"), sending (1,true,"d") gives
       (1,true,"d"), (2,true,"b"): the first entry of channel 1 is replaced, the second dropped.
       Sending channel 1 with an empty token leaves only (2,true,"b"). */
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ibs)"));
    /* Starting as placed makes an empty token a removal: entries of the channel are skipped and
       nothing is added, neither in the loop nor after it. */
    gboolean placed = *token == '\0';
    GVariantIter iter;
    g_variant_iter_init(&iter, entries);
    gint32 c;
    gboolean e;
    const char *t;
    /* With "&s" the token points into the entries variant, so it needs no free, but is valid only
       as long as that variant. */
    while (g_variant_iter_next(&iter, "(ib&s)", &c, &e, &t)) {
        if (c != channel) {
            g_variant_builder_add(&out, "(ibs)", c, e, t);
        } else if (!placed) {
            g_variant_builder_add(&out, "(ibs)", channel, enabled, token);
            placed = TRUE;
        }
    }
    /* Reached unplaced only when the channel had no entry, so the new one goes to the end. */
    if (!placed)
        g_variant_builder_add(&out, "(ibs)", channel, enabled, token);
    return g_variant_builder_end(&out);
}

/* Answers the invocation exactly once on every path: with the configured error, with a refusal, or
   with an empty reply after the change is stored. */
static void set_channels_enabled(Producer *producer, GVariant *sent,
                                 GDBusMethodInvocation *invocation) {
    /* Recorded before any check, so TakeCalls also shows calls that were failed on purpose or
       refused. */
    g_ptr_array_add(calls,
                    g_variant_ref_sink(g_variant_new("(s@a(ibs))", producer->element, sent)));
    /* A configured failure comes before the validation, so it answers even a call whose entries
       would be refused, and the entries stay as they were. */
    if (producer->fail_name) {
        g_dbus_method_invocation_return_dbus_error(invocation, producer->fail_name,
                                                   producer->fail_message);
        return;
    }
    /* Every entry is checked before any is applied: a refused call changes nothing. */
    GVariantIter iter;
    gint32 channel;
    gboolean enabled;
    const char *token;
    g_variant_iter_init(&iter, sent);
    while (g_variant_iter_next(&iter, "(ib&s)", &channel, &enabled, &token)) {
        if (channel < 1) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.InvalidArgs", "Channels count from 1");
            return;
        }
        /* A disabled entry may carry a token or not: (1,false,"a") is kept as a disabled entry,
           while (1,false,"") removes channel 1. */
        if (enabled && !*token) {
            g_dbus_method_invocation_return_dbus_error(invocation,
                                                       "org.freedesktop.DBus.Error.InvalidArgs",
                                                       "An enabled module needs a token");
            return;
        }
    }
    /* The property may be absent or, when a test added the producer with another type, not an
       "a(ibs)". Both cases start from an empty list instead of iterating over a wrong type. */
    GVariant *current = g_hash_table_lookup(producer->iface->properties, "ChannelsEnabled");
    GVariant *entries =
        g_variant_ref_sink(current && g_variant_is_of_type(current, G_VARIANT_TYPE("a(ibs)"))
                               ? g_variant_ref(current)
                               : g_variant_new_array(G_VARIANT_TYPE("(ibs)"), NULL, 0));
    g_variant_iter_init(&iter, sent);
    /* Each entry is applied to the result of the one before, so when a channel is sent twice the
       later entry wins. */
    while (g_variant_iter_next(&iter, "(ib&s)", &channel, &enabled, &token)) {
        GVariant *next = g_variant_ref_sink(apply_entry(entries, channel, enabled, token));
        g_variant_unref(entries);
        entries = next;
    }
    /* Set once after the loop, so a call with several entries gives a single PropertiesChanged,
       sent ahead of the method's reply. */
    set_property_value(producer->iface, "ChannelsEnabled", entries);
    g_variant_unref(entries);
    g_dbus_method_invocation_return_value(invocation, NULL);
}

/* Called by GDBus for method calls on an exported object's interface; user_data is the skeleton
   itself. */
static void sim_interface_method_call(GDBusConnection *connection, const char *sender,
                                      const char *path, const char *iface, const char *method,
                                      GVariant *parameters, GDBusMethodInvocation *invocation,
                                      gpointer user_data) {
    (void)connection, (void)sender, (void)path;
    SimInterface *self = user_data;
    if (self->producer && g_str_equal(iface, PRODUCER_IFACE) &&
        g_str_equal(method, "SetChannelsEnabled")) {
        /* The parameters are a tuple with the array as its only member. The child is a new
           reference, released below; the record in calls holds its own. */
        GVariant *sent = g_variant_get_child_value(parameters, 0);
        set_channels_enabled(self->producer, sent, invocation);
        g_variant_unref(sent);
        return;
    }
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "No such method");
}

/* Serves reads of a single property. GDBus needs either a value or an error set, so a property
   missing from the table becomes a failed read, which lets a test show a client an unreadable
   property. */
static GVariant *sim_interface_get_property(GDBusConnection *connection, const char *sender,
                                            const char *path, const char *iface,
                                            const char *property, GError **error,
                                            gpointer user_data) {
    (void)connection, (void)sender, (void)path, (void)iface;
    SimInterface *self = user_data;
    GVariant *value = g_hash_table_lookup(self->properties, property);
    if (!value) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "%s cannot be read", property);
        return NULL;
    }
    /* The caller releases what it gets, so the table's own reference must not be given away. */
    return g_variant_ref(value);
}

static GDBusInterfaceInfo *sim_interface_get_info(GDBusInterfaceSkeleton *skeleton) {
    return ((SimInterface *)skeleton)->info;
}

static GDBusInterfaceVTable *sim_interface_get_vtable(GDBusInterfaceSkeleton *skeleton) {
    (void)skeleton;
    /* Static because GDBus uses the table after this function returns. There is no setter, in line
       with the properties being declared read only. */
    static GDBusInterfaceVTable vtable = {
        sim_interface_method_call, sim_interface_get_property, NULL, {0}};
    return &vtable;
}

/* What GetManagedObjects and InterfacesAdded publish: the readable properties only. */
static GVariant *sim_interface_get_properties(GDBusInterfaceSkeleton *skeleton) {
    SimInterface *self = (SimInterface *)skeleton;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    /* Walks the declared properties rather than the table. The bare interface declares none, its
       array is NULL, and the result is an empty dictionary. */
    for (GDBusPropertyInfo **p = self->info->properties; p && *p; ++p) {
        GVariant *value = g_hash_table_lookup(self->properties, (*p)->name);
        if (value)
            g_variant_builder_add(&builder, "{sv}", (*p)->name, value);
    }
    return g_variant_builder_end(&builder);
}

/* Nothing is ever queued, since emit_changed sends at once, but the skeleton class expects the
   function to be there. */
static void sim_interface_flush(GDBusInterfaceSkeleton *skeleton) {
    (void)skeleton;
}

/* Releases the table only: info belongs to node_info and producer is a plain back pointer. The
   parent's finalize comes last because it ends the instance. */
static void sim_interface_finalize(GObject *object) {
    SimInterface *self = (SimInterface *)object;
    g_hash_table_unref(self->properties);
    G_OBJECT_CLASS(sim_interface_parent_class)->finalize(object);
}

static void sim_interface_init(SimInterface *self) {
    /* The table frees keys and drops value references itself, so callers pass copied keys and
       references they give up. */
    self->properties =
        g_hash_table_new_full(g_str_hash, g_str_equal, g_free, (GDestroyNotify)g_variant_unref);
}

static void sim_interface_class_init(SimInterfaceClass *klass) {
    GDBusInterfaceSkeletonClass *skeleton = G_DBUS_INTERFACE_SKELETON_CLASS(klass);
    skeleton->get_info = sim_interface_get_info;
    skeleton->get_vtable = sim_interface_get_vtable;
    skeleton->get_properties = sim_interface_get_properties;
    skeleton->flush = sim_interface_flush;
    G_OBJECT_CLASS(klass)->finalize = sim_interface_finalize;
}

/* Value destructor of the producers table: removing an entry, or releasing the table, is what
   takes an object off the bus. */
static void producer_free(gpointer data) {
    Producer *producer = data;
    /* Unexport comes first, while the object still exists, because its path is read from it. */
    g_dbus_object_manager_server_unexport(
        manager, g_dbus_object_get_object_path(G_DBUS_OBJECT(producer->object)));
    g_object_unref(producer->iface);
    g_object_unref(producer->object);
    g_free(producer->element);
    g_free(producer->fail_name);
    g_free(producer->fail_message);
    g_free(producer);
}

/* Exports an object at MANAGER_PATH/element with one interface holding `properties`
 * (a{sv}; only the interface's own properties are kept, whatever their types). */
static gboolean add_object(const char *element, const char *iface_name, GVariant *properties,
                           GError **error) {
    /* Tests may place objects deeper ("a/b") to show that no type name reaches them. */
    char *path = g_strdup_printf("%s/%s", MANAGER_PATH, element);
    /* GLib decides what a valid path is: letters, digits and underscores between single slashes.
       "a/b" passes; "a-b", "a//b" and the empty string do not. */
    if (!*element || *element == '/' || !g_variant_is_object_path(path)) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                    "'%s' is not a relative object path", element);
        g_free(path);
        return FALSE;
    }
    /* Inserting a duplicate would free the old producer while the table kept its element string as
       the key, so it must be refused before anything is built. */
    if (g_hash_table_contains(producers, element)) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FILE_EXISTS, "'%s' exists already", element);
        g_free(path);
        return FALSE;
    }
    Producer *producer = g_new0(Producer, 1);
    producer->element = g_strdup(element);
    producer->iface = g_object_new(sim_interface_get_type(), NULL);
    producer->iface->info = g_dbus_node_info_lookup_interface(node_info, iface_name);
    /* Only a producer gets the back pointer; without it SetChannelsEnabled is answered as an
       unknown method. */
    if (g_str_equal(iface_name, PRODUCER_IFACE))
        producer->iface->producer = producer;
    if (properties) {
        GVariantIter iter;
        const char *key;
        GVariant *value;
        g_variant_iter_init(&iter, properties);
        /* "{&sv}" lends the key but hands over a reference on the value, so each value is either
           given to the table or released at once. */
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            if (g_dbus_interface_info_lookup_property(producer->iface->info, key))
                g_hash_table_replace(producer->iface->properties, g_strdup(key), value);
            else
                g_variant_unref(value);
        }
    }
    producer->object = g_dbus_object_skeleton_new(path);
    /* The object takes its own reference on the interface; the one from g_object_new stays with
       the producer until producer_free. */
    g_dbus_object_skeleton_add_interface(producer->object,
                                         G_DBUS_INTERFACE_SKELETON(producer->iface));
    g_hash_table_insert(producers, producer->element, producer);
    /* Export comes after the properties are filled in, since it publishes them. While the manager
       has no connection, as during load_description, the object just waits there. */
    g_dbus_object_manager_server_export(manager, producer->object);
    g_free(path);
    return TRUE;
}

/* On NULL the caller has already been answered with an error, so the method that asked must not
   answer again. Bare objects are found too. */
static Producer *find_producer(const char *element, GDBusMethodInvocation *invocation) {
    Producer *producer = g_hash_table_lookup(producers, element);
    if (!producer)
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownObject", "No such object");
    return producer;
}

static void control_method_call(GDBusConnection *connection, const char *sender, const char *path,
                                const char *iface, const char *method, GVariant *parameters,
                                GDBusMethodInvocation *invocation, gpointer user_data) {
    (void)connection, (void)sender, (void)path, (void)iface, (void)user_data;
    GError *error = NULL;
    if (g_str_equal(method, "AddProducer") || g_str_equal(method, "AddBareObject")) {
        const char *element;
        GVariant *properties = NULL;
        gboolean producer = g_str_equal(method, "AddProducer");
        /* The element is borrowed from parameters, while "@a{sv}" gives a reference that is
           released after add_object. A bare object has no properties argument, so the pointer
           stays NULL. */
        if (producer)
            g_variant_get(parameters, "(&s@a{sv})", &element, &properties);
        else
            g_variant_get(parameters, "(&s)", &element);
        if (add_object(element, producer ? PRODUCER_IFACE : BARE_IFACE, properties, &error))
            g_dbus_method_invocation_return_value(invocation, NULL);
        else
            g_dbus_method_invocation_take_error(invocation, error);
        if (properties)
            g_variant_unref(properties);
    } else if (g_str_equal(method, "RemoveObject")) {
        const char *element;
        g_variant_get(parameters, "(&s)", &element);
        if (find_producer(element, invocation)) {
            /* Runs producer_free, which unexports the object before the reply is sent. */
            g_hash_table_remove(producers, element);
            g_dbus_method_invocation_return_value(invocation, NULL);
        }
    } else if (g_str_equal(method, "SetEntries")) {
        const char *element;
        GVariant *entries;
        g_variant_get(parameters, "(&s@a(ibs))", &element, &entries);
        Producer *producer = find_producer(element, invocation);
        if (producer) {
            /* Goes round the checks of SetChannelsEnabled and is not recorded in calls, so a test
               can publish entries the method would refuse, such as one for channel 0. */
            set_property_value(producer->iface, "ChannelsEnabled", entries);
            g_dbus_method_invocation_return_value(invocation, NULL);
        }
        g_variant_unref(entries);
    } else if (g_str_equal(method, "FailCalls")) {
        const char *element, *name, *message;
        g_variant_get(parameters, "(&s&s&s)", &element, &name, &message);
        Producer *producer = find_producer(element, invocation);
        if (producer) {
            g_free(producer->fail_name);
            g_free(producer->fail_message);
            /* An empty error name ends the failure, since set_channels_enabled looks only at
               whether fail_name is set. */
            producer->fail_name = *name ? g_strdup(name) : NULL;
            producer->fail_message = g_strdup(message);
            g_dbus_method_invocation_return_value(invocation, NULL);
        }
    } else if (g_str_equal(method, "TakeCalls")) {
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(sa(ibs))"));
        for (guint i = 0; i < calls->len; ++i)
            g_variant_builder_add_value(&out, g_ptr_array_index(calls, i));
        /* Emptying the array drops its references; the builder already holds its own. The next
           TakeCalls thus returns only newer calls, or an empty array when there were none. */
        g_ptr_array_set_size(calls, 0);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(sa(ibs)))", &out));
    } else {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", "No such method");
    }
}

/* "channel:enabled:token", enabled being "true" or "false". */
static gboolean parse_entry(const char *text, GVariantBuilder *entries, GError **error) {
    /* At most three parts, so the token may itself contain colons: "1:true:a:b" gives the token
       "a:b". "2:false:" also has three parts, the last one empty. */
    char **parts = g_strsplit(text, ":", 3);
    gboolean ok = FALSE;
    gint64 channel = 0;
    if (g_strv_length(parts) == 3 &&
        g_ascii_string_to_signed(parts[0], 10, 1, G_MAXINT32, &channel, NULL) &&
        (g_str_equal(parts[1], "true") || g_str_equal(parts[1], "false"))) {
        g_variant_builder_add(entries, "(ibs)", (gint32)channel, g_str_equal(parts[1], "true"),
                              parts[2]);
        ok = TRUE;
    } else {
        g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                    "'%s' is not channel:true|false:token", text);
    }
    g_strfreev(parts);
    return ok;
}

/* Every [producer NAME] group of the description; the other groups belong to the other
 * simulated services. */
static gboolean load_description(const char *file, GError **error) {
    GKeyFile *keys = g_key_file_new();
    gboolean ok = g_key_file_load_from_file(keys, file, G_KEY_FILE_NONE, error);
    /* A file that failed to load leaves groups NULL, and the loop below tests ok first, so it is
       skipped. */
    char **groups = ok ? g_key_file_get_groups(keys, NULL) : NULL;
    for (char **group = groups; ok && *group; ++group) {
        if (!g_str_has_prefix(*group, "producer "))
            continue;
        const char *element = *group + strlen("producer ");
        GVariantBuilder properties, entries;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_init(&entries, G_VARIANT_TYPE("a(ibs)"));
        char *name = g_key_file_get_string(keys, *group, "Name", NULL);
        /* Name falls back to the group's own element: [producer Foo] without a Name key is
           published as "Foo". */
        g_variant_builder_add(&properties, "{sv}", "Name",
                              g_variant_new_string(name ? name : element));
        g_free(name);
        /* The list is separated by semicolons, as in "1:true:a;2:false:b", and spaces around an
           item are stripped. A missing key gives an empty but readable ChannelsEnabled. */
        char **list = g_key_file_get_string_list(keys, *group, "ChannelsEnabled", NULL, NULL);
        for (char **entry = list; ok && entry && *entry; ++entry)
            ok = parse_entry(g_strstrip(*entry), &entries, error);
        g_strfreev(list);
        g_variant_builder_add(&properties, "{sv}", "ChannelsEnabled",
                              g_variant_builder_end(&entries));
        /* Unlike the other two properties this has no default: without the key it stays out of the
           table and cannot be read. */
        char *frame = g_key_file_get_string(keys, *group, "SampleFrameXML", NULL);
        if (frame)
            g_variant_builder_add(&properties, "{sv}", "SampleFrameXML",
                                  g_variant_new_string(frame));
        g_free(frame);
        /* Both builders are ended even after a bad entry, which releases what they hold. */
        GVariant *all = g_variant_ref_sink(g_variant_builder_end(&properties));
        /* The test of ok keeps add_object from running with an error already set, so the first
           problem is the one reported. */
        ok = ok && add_object(element, PRODUCER_IFACE, all, error);
        g_variant_unref(all);
    }
    g_strfreev(groups);
    g_key_file_free(keys);
    return ok;
}

static void on_bus_acquired(GDBusConnection *connection, const char *name, gpointer loop) {
    (void)name, (void)loop;
    static const GDBusInterfaceVTable control_vtable = {control_method_call, NULL, NULL, {0}};
    GError *error = NULL;
    /* A failure here is only printed; the producers are still put on the connection below. */
    if (!g_dbus_connection_register_object(
            connection, CONTROL_PATH, g_dbus_node_info_lookup_interface(node_info, CONTROL_IFACE),
            &control_vtable, NULL, NULL, &error)) {
        fprintf(stderr, "wsa-sim-metadata: %s\n", error->message);
        g_clear_error(&error);
    }
    /* Exported before the name is asked for, so a client that sees the name sees them. */
    g_dbus_object_manager_server_set_connection(manager, connection);
}

/* Also called when the bus cannot be reached at all, or when another process owns the name. The
   program leaves instead of waiting in the queue for it. */
static void on_name_lost(GDBusConnection *connection, const char *name, gpointer loop) {
    (void)connection;
    fprintf(stderr, "wsa-sim-metadata: cannot own %s\n", name);
    g_main_loop_quit(loop);
}

/* Only ends the loop; the clean-up happens in main, outside the signal source. */
static gboolean on_signal(gpointer loop) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
    char *description = NULL;
    GOptionEntry options[] = {{"description", 0, 0, G_OPTION_ARG_FILENAME, &description,
                               "device description file", "FILE"},
                              {NULL, 0, 0, 0, NULL, NULL, NULL}};
    GOptionContext *context = g_option_context_new("- simulated metadata server");
    g_option_context_add_main_entries(context, options, NULL);
    GError *error = NULL;
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        fprintf(stderr, "wsa-sim-metadata: %s\n", error->message);
        return 2;
    }
    g_option_context_free(context);

    /* These four globals must exist before load_description, because add_object uses the first
       three and the method handlers use calls. */
    node_info = g_dbus_node_info_new_for_xml(introspection_xml, NULL);
    manager = g_dbus_object_manager_server_new(MANAGER_PATH);
    /* No key destructor: the key is the producer's element, which producer_free releases with the
       rest. */
    producers = g_hash_table_new_full(g_str_hash, g_str_equal, NULL, producer_free);
    calls = g_ptr_array_new_with_free_func((GDestroyNotify)g_variant_unref);
    if (description && !load_description(description, &error)) {
        fprintf(stderr, "wsa-sim-metadata: %s: %s\n", description, error->message);
        return 1;
    }

    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    g_unix_signal_add(SIGINT, on_signal, loop);
    g_unix_signal_add(SIGTERM, on_signal, loop);
    /* The callbacks run from the main loop, so nothing appears on the bus before g_main_loop_run.
       on_bus_acquired runs before the name is requested. */
    guint owner = g_bus_own_name(G_BUS_TYPE_SYSTEM, BUS_NAME, G_BUS_NAME_OWNER_FLAGS_NONE,
                                 on_bus_acquired, NULL, on_name_lost, loop, NULL);
    g_main_loop_run(loop);
    g_bus_unown_name(owner);
    /* Must come before the manager and node_info are released: producer_free unexports through the
       first, and the interfaces point into the second. */
    g_hash_table_unref(producers);
    g_ptr_array_unref(calls);
    g_object_unref(manager);
    g_dbus_node_info_unref(node_info);
    g_main_loop_unref(loop);
    g_free(description);
    return 0;
}
