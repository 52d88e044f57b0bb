/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Owns the bus name given as its argument on the system bus until SIGTERM or SIGINT.
 * Prints "owned NAME" or "lost NAME" on standard output. */
#include <gio/gio.h>
#include <glib-unix.h>
#include <stdio.h>

static void on_acquired(GDBusConnection *c, const gchar *name, gpointer loop) {
    (void)c;
    (void)loop;
    printf("owned %s\n", name);
    fflush(stdout);
}

static void on_lost(GDBusConnection *c, const gchar *name, gpointer loop) {
    (void)c;
    printf("lost %s\n", name);
    fflush(stdout);
    g_main_loop_quit(loop);
}

static gboolean on_signal(gpointer loop) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s BUS_NAME\n", argv[0]);
        return 2;
    }
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    g_unix_signal_add(SIGINT, on_signal, loop);
    g_unix_signal_add(SIGTERM, on_signal, loop);
    guint id = g_bus_own_name(G_BUS_TYPE_SYSTEM, argv[1], G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, NULL,
                              on_acquired, on_lost, loop, NULL);
    g_main_loop_run(loop);
    g_bus_unown_name(id);
    g_main_loop_unref(loop);
    return 0;
}
