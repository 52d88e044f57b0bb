/* SPDX-License-Identifier: GPL-2.0-or-later */
/* A host daemon in a few lines, built against an installed libwsanalytics with the
 * installed host template beside it (the functions the library expects from its host):
 * it starts the library from its main-loop thread, waits until the library owns its bus
 * name, stops it and waits until the name is released. Exits 0 when both happened. */
#include <stdio.h>
#include <wsanalytics.h>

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
