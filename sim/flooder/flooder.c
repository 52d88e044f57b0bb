/* SPDX-License-Identifier: GPL-2.0-or-later */
/* An app that tries to take more than its share of the analytics service: it opens
 * CONNECTIONS connections to the system bus and registers TYPES rule types from each
 * named PREFIX:Tc_t (flood unless --name-prefix says), on an object path of their own
 * (or one path per connection with --one-path), and never answers a call made to it.
 * --description-bytes pads each rule description with parameter items to about that size,
 * --path-bytes lengthens each object path to about that size, and --signals N makes every object it
 * registered a type on emit RulesChanged for the channels 0 to N - 1 once it has registered;
 * --rounds R sends them R times over, --round-ms M pausing M ms between rounds;
 * --answer-rules N makes it answer GetRules after all, with N rules of the called object's type,
 * each of about --rule-bytes bytes (with Type before Name, which the service skips, with
 * --malformed). When
 * it is done it prints how the registrations were answered ("registered N", then "refused ERROR N"
 * per error name, "signalled N", then "done") and stays on the bus until its standard input closes
 * or it is stopped. With --calls KIND it then floods the service from every connection, with
 * --depth calls (64 unless told) on their way each, the next sent as each is answered:
 * "deregister" sends DeregisterRule of Names nobody registered, "nameless" RegisterRule of a
 * rule description without a Name. */
#include <gio/gio.h>
#include <glib-unix.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define ANALYTICS "com.vorn.Onvif.Analytics1"
#define ANALYTICS_PATH "/com/vorn/Onvif/Analytics1"
#define FLOOD_INTERFACE "com.vorn.Flood1.Rules"

/* What GetRules is answered with, when it is answered at all. */
typedef struct {
    const gchar *prefix;
    gint rules;         /* rules per answer; 0: every call is dropped */
    gint rule_bytes;    /* about this many bytes of text per rule */
    gboolean malformed; /* Type before Name in every rule's start tag */
} Answers;

/* A rule list of `rules` rules of type `type`, named after the type, each padded to about
 * `bytes` bytes. */
static gchar *rule_list(const gchar *type, int rules, int bytes, gboolean malformed) {
    GString *text = g_string_sized_new((gsize)rules * (gsize)(bytes + 64) + 128);
    g_string_append(text, "<tt:RuleList xmlns:tt=\"http://www.onvif.org/ver10/schema\">");
    for (int r = 0; r < rules; ++r) {
        const gsize start = text->len;
        if (malformed)
            g_string_append_printf(text, "<tt:Rule Type=\"%s\" Name=\"%s_r%d\">", type, type, r);
        else
            g_string_append_printf(text, "<tt:Rule Name=\"%s_r%d\" Type=\"%s\">", type, r, type);
        g_string_append(text, "<tt:Parameters><tt:SimpleItem Name=\"Pad\" Value=\"");
        const gsize tail = strlen("\"/></tt:Parameters></tt:Rule>");
        while (text->len - start + tail < (gsize)bytes)
            g_string_append_c(text, 'x');
        g_string_append(text, "\"/></tt:Parameters></tt:Rule>");
    }
    g_string_append(text, "</tt:RuleList>");
    return g_string_free(text, FALSE);
}

/* Every call is dropped unanswered, so that the bus goes on waiting for the reply, but
 * GetRules when told to answer it: with the rules of the type registered on the called
 * object (the first of the connection's types with --one-path). */
static GDBusMessage *drop_calls(GDBusConnection *connection, GDBusMessage *message,
                                gboolean incoming, gpointer data) {
    const Answers *answers = data;
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    int c = 0, t = 0;
    const char *path = g_dbus_message_get_path(message);
    if (answers->rules > 0 && g_strcmp0(g_dbus_message_get_member(message), "GetRules") == 0 &&
        path && sscanf(path, "/com/vorn/Flood/c%d/t%d", &c, &t) >= 1) {
        gchar *type = g_strdup_printf("%s:T%d_%d", answers->prefix, c, t);
        gchar *text = rule_list(type, answers->rules, answers->rule_bytes, answers->malformed);
        GDBusMessage *reply = g_dbus_message_new_method_reply(message);
        g_dbus_message_set_body(reply, g_variant_new("(s)", text));
        g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, NULL,
                                       NULL);
        g_object_unref(reply);
        g_free(text);
        g_free(type);
    }
    g_object_unref(message);
    return NULL;
}

/* A flood of calls that the service refuses or answers without work, kept going. */
typedef struct {
    gboolean deregister; /* else RegisterRule without a Name */
    long sent;
} Flood;

static void flood_send(GDBusConnection *connection, Flood *flood);

static void flood_answered(GObject *source, GAsyncResult *result, gpointer data) {
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, NULL);
    if (reply)
        g_variant_unref(reply);
    flood_send(G_DBUS_CONNECTION(source), data);
}

static void flood_send(GDBusConnection *connection, Flood *flood) {
    GVariant *args;
    if (flood->deregister) {
        gchar *name = g_strdup_printf("flood:Unknown%ld", flood->sent);
        args = g_variant_new("(s)", name);
        g_free(name);
    } else {
        args = g_variant_new("(ssos)", "<tt:RuleDescription/>",
                             "<tt:RuleOptions Name=\"Segments\" RuleType=\"x\"/>",
                             "/com/vorn/Flood", FLOOD_INTERFACE);
    }
    ++flood->sent;
    g_dbus_connection_call(connection, ANALYTICS, ANALYTICS_PATH, ANALYTICS,
                           flood->deregister ? "DeregisterRule" : "RegisterRule", args, NULL,
                           G_DBUS_CALL_FLAGS_NONE, -1, NULL, flood_answered, flood);
}

/* Standard input closed (or unreadable): the flood ends. */
static gboolean on_stdin(gint fd, GIOCondition condition, gpointer loop) {
    char buffer[64];
    if ((condition & G_IO_IN) && read(fd, buffer, sizeof buffer) > 0)
        return G_SOURCE_CONTINUE;
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

/* A rule description of type `name`, padded with parameter items to at least `bytes`. */
static gchar *describe(const gchar *name, gint bytes) {
    GString *text = g_string_new(NULL);
    g_string_append_printf(
        text,
        "<tt:RuleDescription Name=\"%s\"><tt:Parameters><tt:SimpleItemDescription "
        "Name=\"Direction\" Type=\"tt:Direction\"/>",
        name);
    for (int item = 0; (gint)text->len < bytes; ++item)
        g_string_append_printf(
            text, "<tt:SimpleItemDescription Name=\"Zone%d\" Type=\"xs:string\"/>", item);
    g_string_append(text, "</tt:Parameters></tt:RuleDescription>");
    return g_string_free(text, FALSE);
}

/* The object path of type `t` of connection `c`, lengthened to at least `bytes`. */
static gchar *object_path(int c, int t, gboolean one_path, gint bytes) {
    GString *path = g_string_new(NULL);
    if (one_path)
        g_string_append_printf(path, "/com/vorn/Flood/c%d", c);
    else
        g_string_append_printf(path, "/com/vorn/Flood/c%d/t%d", c, t);
    if ((gint)path->len < bytes) {
        g_string_append(path, "/x");
        while ((gint)path->len < bytes)
            g_string_append_c(path, 'a');
    }
    return g_string_free(path, FALSE);
}

int main(int argc, char **argv) {
    gboolean one_path = FALSE;
    gint description_bytes = 0, path_bytes = 0, signals = 0, answer_rules = 0, rule_bytes = 200;
    gint depth = 64;
    gint rounds = 1, round_ms = 0;
    gboolean malformed = FALSE;
    gchar *prefix = NULL, *calls = NULL;
    GOptionEntry entries[] = {
        {"one-path", 0, 0, G_OPTION_ARG_NONE, &one_path, "One object path per connection", NULL},
        {"name-prefix", 0, 0, G_OPTION_ARG_STRING, &prefix, "Name the types PREFIX:Tc_t", "PREFIX"},
        {"description-bytes", 0, 0, G_OPTION_ARG_INT, &description_bytes,
         "Pad each rule description to about N bytes", "N"},
        {"path-bytes", 0, 0, G_OPTION_ARG_INT, &path_bytes,
         "Lengthen each object path to about N bytes", "N"},
        {"signals", 0, 0, G_OPTION_ARG_INT, &signals,
         "Emit RulesChanged for channels 0 to N - 1 from every registered object", "N"},
        {"rounds", 0, 0, G_OPTION_ARG_INT, &rounds, "Emit the signals N times over", "N"},
        {"round-ms", 0, 0, G_OPTION_ARG_INT, &round_ms, "Pause N ms between rounds of signals",
         "N"},
        {"answer-rules", 0, 0, G_OPTION_ARG_INT, &answer_rules,
         "Answer GetRules with N rules of the object's type", "N"},
        {"rule-bytes", 0, 0, G_OPTION_ARG_INT, &rule_bytes,
         "Pad each rule of an answer to about N bytes", "N"},
        {"malformed", 0, 0, G_OPTION_ARG_NONE, &malformed,
         "Write Type before Name in the rules of an answer", NULL},
        {"calls", 0, 0, G_OPTION_ARG_STRING, &calls,
         "Then flood the service with calls: deregister or nameless", "KIND"},
        {"depth", 0, 0, G_OPTION_ARG_INT, &depth, "Calls on their way per connection (64)", "N"},
        {NULL, 0, 0, 0, NULL, NULL, NULL}};
    GError *error = NULL;
    GOptionContext *options = g_option_context_new("CONNECTIONS TYPES");
    g_option_context_add_main_entries(options, entries, NULL);
    if (!g_option_context_parse(options, &argc, &argv, &error) || argc != 3) {
        fprintf(stderr, "usage: %s [OPTION...] CONNECTIONS TYPES%s%s\n", argv[0], error ? ": " : "",
                error ? error->message : "");
        return 2;
    }
    g_option_context_free(options);
    if (calls && strcmp(calls, "deregister") != 0 && strcmp(calls, "nameless") != 0) {
        fprintf(stderr, "bad --calls %s\n", calls);
        return 2;
    }
    const int connections = atoi(argv[1]);
    const int types = atoi(argv[2]);
    gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    if (!address) {
        fprintf(stderr, "no system bus: %s\n", error->message);
        return 1;
    }
    const Answers answers = {prefix ? prefix : "flood", answer_rules, rule_bytes, malformed};
    GPtrArray *open = g_ptr_array_new_with_free_func(g_object_unref);
    GHashTable *refused = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    /* The objects that registered a type, one list per connection. */
    GPtrArray *registered_paths = g_ptr_array_new_with_free_func((GDestroyNotify)g_ptr_array_unref);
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
        g_dbus_connection_add_filter(connection, drop_calls, (gpointer)&answers, NULL);
        g_ptr_array_add(open, connection);
        GPtrArray *paths = g_ptr_array_new_with_free_func(g_free);
        g_ptr_array_add(registered_paths, paths);
        for (int t = 0; t < types; ++t) {
            gchar *name = g_strdup_printf("%s:T%d_%d", prefix ? prefix : "flood", c, t);
            gchar *description = describe(name, description_bytes);
            gchar *path = object_path(c, t, one_path, path_bytes);
            GVariant *reply = g_dbus_connection_call_sync(
                connection, ANALYTICS, ANALYTICS_PATH, ANALYTICS, "RegisterRule",
                g_variant_new("(ssos)", description,
                              "<tt:RuleOptions Name=\"Segments\" RuleType=\"x\"/>", path,
                              FLOOD_INTERFACE),
                NULL, G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
            if (reply) {
                ++registered;
                g_variant_unref(reply);
                if (paths->len == 0 || strcmp(g_ptr_array_index(paths, paths->len - 1), path) != 0)
                    g_ptr_array_add(paths, g_strdup(path));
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
    long signalled = 0;
    for (int round = 0; round < rounds; ++round) {
        if (round > 0 && round_ms > 0)
            g_usleep((gulong)round_ms * 1000);
        for (guint c = 0; c < open->len; ++c) {
            GDBusConnection *connection = g_ptr_array_index(open, c);
            GPtrArray *paths = g_ptr_array_index(registered_paths, c);
            for (guint p = 0; p < paths->len; ++p)
                for (int channel = 0; channel < signals; ++channel)
                    if (g_dbus_connection_emit_signal(connection, NULL, g_ptr_array_index(paths, p),
                                                      FLOOD_INTERFACE, "RulesChanged",
                                                      g_variant_new("(i)", channel), NULL))
                        ++signalled;
            g_dbus_connection_flush_sync(connection, NULL, NULL);
        }
    }
    printf("registered %d\n", registered);
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, refused);
    while (g_hash_table_iter_next(&iter, &key, &value))
        printf("refused %s %d\n", (const char *)key, GPOINTER_TO_INT(value));
    printf("signalled %ld\n", signalled);
    printf("done\n");
    fflush(stdout);
    /* Stays on the bus, holding what it took (and flooding), until told to go. */
    if (calls) {
        Flood flood = {strcmp(calls, "deregister") == 0, 0};
        for (guint c = 0; c < open->len; ++c)
            for (int i = 0; i < depth; ++i)
                flood_send(g_ptr_array_index(open, c), &flood);
        GMainLoop *loop = g_main_loop_new(NULL, FALSE);
        g_unix_fd_add(0, G_IO_IN | G_IO_HUP | G_IO_ERR, on_stdin, loop);
        g_main_loop_run(loop);
        g_main_loop_unref(loop);
        /* The calls still on their way are dropped with their connections. */
        for (guint c = 0; c < open->len; ++c)
            g_dbus_connection_close_sync(g_ptr_array_index(open, c), NULL, NULL);
    } else {
        char line[64];
        while (fgets(line, sizeof line, stdin))
            ;
    }
    g_ptr_array_unref(registered_paths);
    g_hash_table_unref(refused);
    g_ptr_array_unref(open);
    g_free(address);
    g_free(prefix);
    g_free(calls);
    return 0;
}
