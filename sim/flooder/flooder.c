/* SPDX-License-Identifier: GPL-2.0-or-later */
/* An app that tries to take more than its share of the analytics service: it opens
 * CONNECTIONS connections to the system bus and registers TYPES rule types from each
 * (on an object path of their own, or one path per connection with --one-path), and
 * never answers a call made to it. When it is done it prints how the registrations were
 * answered ("registered N", then "refused ERROR N" per error name, then "done") and
 * stays on the bus until its standard input closes or it is stopped. */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ANALYTICS "com.vorn.Onvif.Analytics1"
#define ANALYTICS_PATH "/com/vorn/Onvif/Analytics1"
#define FLOOD_INTERFACE "com.vorn.Flood1.Rules"

/* Every call is dropped unanswered: the bus goes on waiting for the reply. */
static GDBusMessage *drop_calls(GDBusConnection *connection, GDBusMessage *message,
                                gboolean incoming, gpointer data) {
    (void)connection;
    (void)data;
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(message);
        return NULL;
    }
    return message;
}

int main(int argc, char **argv) {
    gboolean one_path = argc == 4 && strcmp(argv[3], "--one-path") == 0;
    if (argc != 3 && !one_path) {
        fprintf(stderr, "usage: %s CONNECTIONS TYPES [--one-path]\n", argv[0]);
        return 2;
    }
    const int connections = atoi(argv[1]);
    const int types = atoi(argv[2]);
    GError *error = NULL;
    gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    if (!address) {
        fprintf(stderr, "no system bus: %s\n", error->message);
        return 1;
    }
    GPtrArray *open = g_ptr_array_new_with_free_func(g_object_unref);
    GHashTable *refused = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    int registered = 0;
    for (int c = 0; c < connections; ++c) {
        GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
            address,
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
            NULL, NULL, &error);
        if (!connection) {
            fprintf(stderr, "cannot connect: %s\n", error->message);
            g_clear_error(&error);
            continue;
        }
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        g_dbus_connection_add_filter(connection, drop_calls, NULL, NULL);
        g_ptr_array_add(open, connection);
        for (int t = 0; t < types; ++t) {
            gchar *name = g_strdup_printf("flood:T%d_%d", c, t);
            gchar *description = g_strdup_printf(
                "<tt:RuleDescription Name=\"%s\"><tt:Parameters><tt:SimpleItemDescription "
                "Name=\"Direction\" Type=\"tt:Direction\"/></tt:Parameters></tt:RuleDescription>",
                name);
            gchar *path = one_path ? g_strdup_printf("/com/vorn/Flood/c%d", c)
                                   : g_strdup_printf("/com/vorn/Flood/c%d/t%d", c, t);
            GVariant *reply = g_dbus_connection_call_sync(
                connection, ANALYTICS, ANALYTICS_PATH, ANALYTICS, "RegisterRule",
                g_variant_new("(ssos)", description,
                              "<tt:RuleOptions Name=\"Segments\" RuleType=\"x\"/>", path,
                              FLOOD_INTERFACE),
                NULL, G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
            if (reply) {
                ++registered;
                g_variant_unref(reply);
            } else {
                gchar *remote = g_dbus_error_get_remote_error(error);
                gchar *key = remote ? remote : g_strdup(error->message);
                gpointer count = g_hash_table_lookup(refused, key);
                g_hash_table_replace(refused, key, GINT_TO_POINTER(GPOINTER_TO_INT(count) + 1));
                g_clear_error(&error);
            }
            g_free(path);
            g_free(description);
            g_free(name);
        }
    }
    printf("registered %d\n", registered);
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, refused);
    while (g_hash_table_iter_next(&iter, &key, &value))
        printf("refused %s %d\n", (const char *)key, GPOINTER_TO_INT(value));
    printf("done\n");
    fflush(stdout);
    /* Stays on the bus, holding what it took, until told to go. */
    char line[64];
    while (fgets(line, sizeof line, stdin))
        ;
    g_hash_table_unref(refused);
    g_ptr_array_unref(open);
    g_free(address);
    return 0;
}
