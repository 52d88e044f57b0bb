/* A minimal rule provider: owns its bus name, registers one rule type with the analytics
 * service whenever the service appears, keeps its rules in memory and tells the service
 * when a channel's rules change. Build: cc minimal_provider.c $(pkg-config --cflags --libs gio-2.0)
 * SPDX-License-Identifier: GPL-2.0-or-later */
#include <gio/gio.h>
#include <string.h>

#define BUS_NAME "com.vorn.Analytics.Example1"
#define OBJECT "/com/vorn/Analytics/Example1"
#define INTERFACE "com.vorn.Analytics.Example1.Rules"
#define TYPE_NAME "ex:Tripwire"
#define TT "http://www.onvif.org/ver10/schema"

/* The rule provider interface, served under this provider's own interface name. Every
 * call but DeleteRules starts with channel, resolution (two dimensions) and rotation. */
#define CHANNEL_GEOMETRY "<arg type='i'/><arg type='i'/><arg type='i'/><arg type='i'/>"
static const char introspection[] =
    "<node><interface name='" INTERFACE "'>"
    "<method name='CreateRules'>" CHANNEL_GEOMETRY "<arg type='s'/></method>"
    "<method name='ModifyRules'>" CHANNEL_GEOMETRY "<arg type='s'/></method>"
    "<method name='GetRules'>" CHANNEL_GEOMETRY "<arg type='s' direction='out'/></method>"
    "<method name='DeleteRules'><arg type='i'/><arg type='as'/></method>"
    "<signal name='RulesChanged'><arg type='i'/></signal></interface></node>";

/* The type's own Name comes first: the service takes the first Name="..." it finds. */
static const char description[] =
    "<tt:RuleDescription Name=\"" TYPE_NAME "\" xmlns:tt=\"" TT "\" xmlns:ex=\"urn:example\">"
    "<tt:Parameters><tt:SimpleItemDescription Name=\"Direction\" Type=\"tt:Direction\"/>"
    "<tt:ElementItemDescription Name=\"Segments\" Type=\"tt:Polyline\"/></tt:Parameters>"
    "</tt:RuleDescription>";
static const char options[] = "<tt:RuleOptions Name=\"Segments\" RuleType=\"" TYPE_NAME "\" "
                              "xmlns:tt=\"" TT "\" xmlns:ex=\"urn:example\">"
                              "<tt:PolylineOptions/></tt:RuleOptions>";

static GHashTable *rules; /* "CHANNEL/NAME" -> the tt:Rule element as the client wrote it */

/* Splits a rules text into its tt:Rule elements, each Name="..." Type="..." first, of our
 * type. All or nothing: a change is checked whole before any rule is stored. */
static gboolean split_rules(const char *text, GPtrArray *names, GPtrArray *elements) {
    for (const char *at = strstr(text, "<tt:Rule "); at; at = strstr(at, "<tt:Rule ")) {
        const char *end = strstr(at, "</tt:Rule>");
        const char *name = strstr(at, " Name=\""), *close = strchr(at, '>');
        if (!end || !name || !close || name > close)
            return FALSE;
        name += strlen(" Name=\"");
        const char *quote = strchr(name, '"');
        if (!quote || !g_str_has_prefix(quote, "\" Type=\"" TYPE_NAME "\""))
            return FALSE; /* another type, or not written as the service reads it */
        end += strlen("</tt:Rule>");
        g_ptr_array_add(names, g_strndup(name, quote - name));
        g_ptr_array_add(elements, g_strndup(at, end - at));
        at = end;
    }
    return names->len > 0;
}

static char *key(gint32 channel, const char *name) {
    return g_strdup_printf("%d/%s", channel, name);
}

static void on_call(GDBusConnection *bus, const char *sender, const char *path, const char *iface,
                    const char *method, GVariant *args, GDBusMethodInvocation *call,
                    gpointer data) {
    gint32 channel = 0;
    g_variant_get_child(args, 0, "i", &channel);
    if (g_str_equal(method, "GetRules")) { /* the channel's rules, one root element */
        /* Every prefix the rules use is declared, ex of their Type too. */
        GString *list = g_string_new("<tt:RuleList xmlns:tt=\"" TT "\" xmlns:ex=\"urn:example\">");
        GHashTableIter iter;
        gpointer k, element;
        g_autofree char *prefix = g_strdup_printf("%d/", channel);
        g_hash_table_iter_init(&iter, rules);
        while (g_hash_table_iter_next(&iter, &k, &element))
            if (g_str_has_prefix(k, prefix))
                g_string_append(list, element);
        g_string_append(list, "</tt:RuleList>");
        g_dbus_method_invocation_return_value(call, g_variant_new("(s)", list->str));
        g_string_free(list, TRUE);
        return;
    }
    if (g_str_equal(method, "DeleteRules")) {
        g_autofree const char **names = NULL;
        g_variant_get(args, "(i^a&s)", &channel, &names);
        for (const char **n = names; *n; ++n) {
            g_autofree char *k = key(channel, *n);
            g_hash_table_remove(rules, k);
        }
    } else { /* CreateRules, ModifyRules: check every rule, then store them all */
        const char *text = NULL;
        g_variant_get_child(args, 4, "&s", &text);
        g_autoptr(GPtrArray) names = g_ptr_array_new_with_free_func(g_free);
        g_autoptr(GPtrArray) elements = g_ptr_array_new_with_free_func(g_free);
        gboolean create = g_str_equal(method, "CreateRules");
        gboolean ok = split_rules(text, names, elements);
        for (guint i = 0; ok && i < names->len; ++i) {
            g_autofree char *k = key(channel, names->pdata[i]);
            ok = g_hash_table_contains(rules, k) != create; /* new for create, known for modify */
        }
        if (!ok) {
            g_dbus_method_invocation_return_dbus_error(
                call, "org.freedesktop.DBus.Error.InvalidArgs", "rules refused");
            return;
        }
        for (guint i = 0; i < names->len; ++i)
            g_hash_table_replace(rules, key(channel, names->pdata[i]),
                                 g_strdup(elements->pdata[i]));
    }
    g_dbus_method_invocation_return_value(call, NULL);
    /* The service asks GetRules for the channel again; the answer replaces what it held. */
    g_dbus_connection_emit_signal(bus, NULL, OBJECT, INTERFACE, "RulesChanged",
                                  g_variant_new("(i)", channel), NULL);
}

static void on_registered(GObject *bus, GAsyncResult *result, gpointer data) {
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    /* InvalidType: registered already, as after the service was stopped and started. */
    g_print("RegisterRule(%s): %s\n", TYPE_NAME, reply ? "registered" : error->message);
}

/* Registers whenever the analytics service appears: at start, and after it restarts. */
static void on_service(GDBusConnection *bus, const char *name, const char *owner, gpointer data) {
    g_dbus_connection_call(bus, owner, "/com/vorn/Onvif/Analytics1", "com.vorn.Onvif.Analytics1",
                           "RegisterRule",
                           g_variant_new("(ssos)", description, options, OBJECT, INTERFACE), NULL,
                           G_DBUS_CALL_FLAGS_NONE, -1, NULL, on_registered, NULL);
}

static void on_name_lost(GDBusConnection *bus, const char *name, gpointer loop) {
    g_printerr("cannot own %s: is its bus policy installed?\n", name);
    g_main_loop_quit(loop);
}

int main(void) {
    g_autoptr(GError) error = NULL;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(introspection, NULL);
    static const GDBusInterfaceVTable vtable = {on_call, NULL, NULL, {0}};
    if (!bus || !g_dbus_connection_register_object(bus, OBJECT, node->interfaces[0], &vtable, NULL,
                                                   NULL, &error)) {
        g_printerr("%s\n", error->message);
        return 1;
    }
    rules = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(rules, key(0, "Example tripwire"),
                        g_strdup("<tt:Rule Name=\"Example tripwire\" Type=\"" TYPE_NAME "\">"
                                 "<tt:Parameters><tt:SimpleItem Name=\"Direction\" Value=\"Any\"/>"
                                 "</tt:Parameters></tt:Rule>"));
    g_autoptr(GMainLoop) loop = g_main_loop_new(NULL, FALSE);
    g_bus_own_name_on_connection(bus, BUS_NAME, G_BUS_NAME_OWNER_FLAGS_NONE, NULL, on_name_lost,
                                 loop, NULL);
    g_bus_watch_name_on_connection(bus, "com.vorn.Onvif.Analytics1", G_BUS_NAME_WATCHER_FLAGS_NONE,
                                   on_service, NULL, NULL, NULL);
    g_main_loop_run(loop); /* until killed: the service sees the name go and drops the type */
    return 1;
}
