/* SPDX-License-Identifier: GPL-2.0-or-later */
/* A host daemon of the integrator's own, as the simulated camera runs one in the host's
 * place (wsa-sim-camera up --host-command): built from the installed files alone, with
 * the installed host template (its media configuration hook set to WSA_SIM_MEDIA_CONF's
 * file) and the resolution library stand-in linked after -lwsanalytics. It starts the
 * library from its main loop, prints what it reads of video source 0, then each rule as
 * it appears in the library's cache, and on SIGTERM stops the library and exits 0. */
#include <glib-unix.h>
#include <stdio.h>
#include <wsanalytics.h>

static GHashTable *seen; /* rule keys printed so far */

static void note_rule(gpointer key, gpointer record, gpointer data) {
    (void)record, (void)data;
    if (g_hash_table_add(seen, g_strdup((const char *)key)))
        printf("rule cached: %s\n", (const char *)key);
}

/* The library fills its cache from its own threads; a daemon looks at it from time to
 * time. */
static gboolean look_at_cache(gpointer data) {
    (void)data;
    g_mutex_lock(&rule_cache_mutex);
    get_foreach_rule(note_rule, NULL);
    g_mutex_unlock(&rule_cache_mutex);
    fflush(stdout);
    return G_SOURCE_CONTINUE;
}

static gboolean on_terminate(gpointer loop) {
    g_main_loop_quit((GMainLoop *)loop);
    return G_SOURCE_REMOVE;
}

int main(void) {
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    g_unix_signal_add(SIGTERM, on_terminate, loop);
    seen = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);

    gint32 first = 0, second = 0;
    const int resolved = get_resolution(&first, &second, 0);
    printf("source 0: resolution %s%dx%d, rotation %d\n", resolved ? "" : "unknown ", first, second,
           get_rotation_value(0));
    fflush(stdout);

    analytics_init_dbus();
    guint looking = g_timeout_add(50, look_at_cache, NULL);
    g_main_loop_run(loop);
    g_source_remove(looking);
    analytics_close_dbus();
    printf("stopped\n");

    g_hash_table_unref(seen);
    g_main_loop_unref(loop);
    return 0;
}
