/* SPDX-License-Identifier: GPL-2.0-or-later */
/* A host daemon in a few lines, built against an installed libwsanalytics with the
 * installed host template beside it (the functions the library expects from its host):
 * it starts the library from its main-loop thread, learns from a watch on the bus name
 * whether the library got it, stops it and waits until the name is released. Exits 0
 * when both happened; a bus that refuses the name (a policy that does not let this
 * user own it) or another owner gives "not owned" once SECONDS (default 20) have passed.
 *
 *   host [SECONDS] */
#include <stdio.h>
#include <stdlib.h>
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

int main(int argc, char **argv) {
    const guint seconds = argc > 1 ? (guint)strtoul(argv[1], NULL, 10) : 20;
    GError *error = NULL;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    if (!bus) {
        fprintf(stderr, "no system bus: %s\n", error->message);
        return 1;
    }
    ours = g_dbus_connection_get_unique_name(bus);
    loop = g_main_loop_new(NULL, FALSE);
    guint timeout = g_timeout_add_seconds(seconds, on_timeout, NULL);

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
