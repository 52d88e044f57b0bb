/* A host daemon in a few lines, built against an installed libwsanalytics: it defines the
 * functions the library expects from its host, starts the library from its main-loop
 * thread, waits until the library owns its bus name, stops it and waits until the name
 * is released. Exits 0 when both happened. */
#include <stdio.h>
#include <wsanalytics.h>

/* The host daemon's functions: no quit timer, an empty configuration, no resolution. */
void wsd_util_reset_wsd_quit_timer(void) {}
ws_conf *ws_conf_get(const gchar *path, int flags) {
    (void)path, (void)flags;
    return NULL;
}
ws_conf_grp *ws_conf_find_grp_by_token(ws_conf *conf, const gchar *type, const gchar *token) {
    (void)conf, (void)type, (void)token;
    return NULL;
}
int ws_conf_get_str_value(ws_conf *conf, ws_conf_grp *group, const gchar *key, gchar **value) {
    (void)conf, (void)group, (void)key, (void)value;
    return 0;
}
gint string_to_gint(const gchar *text, int *error) {
    gchar *end = NULL;
    gint64 value = g_ascii_strtoll(text ? text : "", &end, 10);
    if (error && (!text || end == text || *end))
        *error = 1;
    return (gint)value;
}
void libs_resolution_init(void) {}
int get_max_resolution_r(gint32 *first, gint32 *second, guint32 res_set_index, int channel) {
    (void)first, (void)second, (void)res_set_index, (void)channel;
    return -1;
}

static GMainLoop *loop;
static const char *ours; /* our unique name on the system bus */
static gboolean owned, released;

static void on_appeared(GDBusConnection *bus, const gchar *name, const gchar *owner,
                        gpointer data) {
    (void)bus, (void)name, (void)data;
    owned = g_strcmp0(owner, ours) == 0;
    g_main_loop_quit(loop);
}

static void on_vanished(GDBusConnection *bus, const gchar *name, gpointer data) {
    (void)bus, (void)name, (void)data;
    released = owned;
    if (owned)
        g_main_loop_quit(loop);
}

static gboolean on_timeout(gpointer data) {
    (void)data;
    g_main_loop_quit(loop);
    return G_SOURCE_CONTINUE;
}

int main(void) {
    GError *error = NULL;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    if (!bus) {
        fprintf(stderr, "no system bus: %s\n", error->message);
        return 1;
    }
    ours = g_dbus_connection_get_unique_name(bus);
    loop = g_main_loop_new(NULL, FALSE);
    guint timeout = g_timeout_add_seconds(20, on_timeout, NULL);

    analytics_init_dbus();
    guint watch =
        g_bus_watch_name_on_connection(bus, analytics_dbus_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_appeared, on_vanished, NULL, NULL);
    g_main_loop_run(loop);
    analytics_close_dbus();
    if (owned)
        g_main_loop_run(loop);

    printf("%s: %s, %s\n", analytics_dbus_name, owned ? "owned by this process" : "not owned",
           released ? "released at close" : "not released");
    g_bus_unwatch_name(watch);
    g_source_remove(timeout);
    g_main_loop_unref(loop);
    g_object_unref(bus);
    return owned && released ? 0 : 1;
}
