/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Sends one message on the system bus and prints who answered it and how; tests run it
 * as another user to see what the bus policy lets that user do.
 *
 *   wsa-sim-bus-probe own NAME
 *       RequestName(NAME, 0) on the bus
 *   wsa-sim-bus-probe call DEST PATH INTERFACE METHOD [SIGNATURE ARG...]
 *       one method call; SIGNATURE is made of s (string), o (object path), i, u
 *
 * Output, one item per line:
 *   user UID            the user the bus sees on this connection
 *   from SENDER         the answer's sender: org.freedesktop.DBus or the service's unique name
 *   error NAME          a D-Bus error, or
 *   reply BODY          a method return, its body in GVariant text form
 * Exit status 0 when an answer arrived, 1 when none did, 2 on a usage error. */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int usage(const char *why) {
    fprintf(stderr,
            "wsa-sim-bus-probe: %s\n"
            "usage: wsa-sim-bus-probe own NAME\n"
            "       wsa-sim-bus-probe call DEST PATH INTERFACE METHOD [SIGNATURE ARG...]\n",
            why);
    return 2;
}

/* The body of a call from its signature and its texts; NULL (with `why`) when they do
 * not fit together. */
static GVariant *build_body(const char *signature, char **args, int n, const char **why) {
    if ((int)strlen(signature) != n) {
        *why = "one argument per signature character";
        return NULL;
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
    for (int i = 0; i < n; ++i) {
        switch (signature[i]) {
        case 's':
            if (!g_utf8_validate(args[i], -1, NULL)) {
                *why = "a string argument is not UTF-8";
                break;
            }
            g_variant_builder_add(&builder, "s", args[i]);
            continue;
        case 'o':
            if (!g_variant_is_object_path(args[i])) {
                *why = "an object path argument is not an object path";
                break;
            }
            g_variant_builder_add(&builder, "o", args[i]);
            continue;
        case 'i':
            g_variant_builder_add(&builder, "i", (gint32)strtol(args[i], NULL, 10));
            continue;
        case 'u':
            g_variant_builder_add(&builder, "u", (guint32)strtoul(args[i], NULL, 10));
            continue;
        default:
            *why = "signature characters are s, o, i and u";
            break;
        }
        g_variant_builder_clear(&builder);
        return NULL;
    }
    return g_variant_builder_end(&builder);
}

static GDBusMessage *make_message(int argc, char **argv, const char **why) {
    if (argc == 3 && strcmp(argv[1], "own") == 0) {
        if (!g_dbus_is_name(argv[2]) || g_dbus_is_unique_name(argv[2])) {
            *why = "not a well-known bus name";
            return NULL;
        }
        GDBusMessage *m = g_dbus_message_new_method_call(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName");
        g_dbus_message_set_body(m, g_variant_new("(su)", argv[2], 0u));
        return m;
    }
    if (argc >= 6 && strcmp(argv[1], "call") == 0) {
        if (!g_dbus_is_name(argv[2]) || !g_variant_is_object_path(argv[3]) ||
            !g_dbus_is_interface_name(argv[4]) || !g_dbus_is_member_name(argv[5])) {
            *why = "invalid destination, path, interface or method";
            return NULL;
        }
        GVariant *body = NULL;
        if (argc > 6) {
            body = build_body(argv[6], argv + 7, argc - 7, why);
            if (!body)
                return NULL;
        }
        GDBusMessage *m = g_dbus_message_new_method_call(argv[2], argv[3], argv[4], argv[5]);
        if (body)
            g_dbus_message_set_body(m, body);
        return m;
    }
    *why = "unknown command";
    return NULL;
}

int main(int argc, char **argv) {
    const char *why = NULL;
    GDBusMessage *message = make_message(argc, argv, &why);
    if (!message)
        return usage(why);

    GError *error = NULL;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    if (!bus) {
        fprintf(stderr, "wsa-sim-bus-probe: cannot connect: %s\n", error->message);
        g_error_free(error);
        g_object_unref(message);
        return 1;
    }

    GVariant *user = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixUser", g_variant_new("(s)", g_dbus_connection_get_unique_name(bus)),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, NULL, NULL);
    if (user) {
        guint32 uid = 0;
        g_variant_get(user, "(u)", &uid);
        printf("user %u\n", uid);
        g_variant_unref(user);
    }

    int status = 0;
    GDBusMessage *answer = g_dbus_connection_send_message_with_reply_sync(
        bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, NULL, NULL, &error);
    if (!answer) {
        fprintf(stderr, "wsa-sim-bus-probe: no answer: %s\n", error->message);
        g_error_free(error);
        status = 1;
    } else {
        const char *sender = g_dbus_message_get_sender(answer);
        printf("from %s\n", sender ? sender : "");
        if (g_dbus_message_get_message_type(answer) == G_DBUS_MESSAGE_TYPE_ERROR) {
            const char *name = g_dbus_message_get_error_name(answer);
            printf("error %s\n", name ? name : "");
        } else {
            GVariant *body = g_dbus_message_get_body(answer);
            gchar *text = body ? g_variant_print(body, FALSE) : g_strdup("()");
            printf("reply %s\n", text);
            g_free(text);
        }
        g_object_unref(answer);
    }
    fflush(stdout);
    g_object_unref(message);
    g_object_unref(bus);
    return status;
}
