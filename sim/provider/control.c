/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The reference provider's control interface, for tests and the demo (never part of a
 * provider of your own): what the rule calls carried, and rule calls answered with
 * errors, slowly, or not at all; the provider's rules changed behind the service's back;
 * registering, deregistering, reconnecting and leaving when told. One function per
 * method, in the table at the end.
 */
#include "provider.h"

/* A restart without the gap: a new connection registers every type and only then does
 * the old one close. The bus has routed the new RegisterRule calls before it learns that
 * the old unique name is gone, so the service sees them first. Returns the new name. */
static GDBusConnection *reconnect(Provider *p, GError **error) {
    char *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, error);
    if (!address)
        return NULL;
    GDBusConnection *next =
        g_dbus_connection_new_for_address_sync(address,
                                               G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
                                               NULL, NULL, error);
    g_free(address);
    if (!next)
        return NULL;
    /* Queued for the well-known name; it passes to us as the old connection closes. */
    GVariant *owned = g_dbus_connection_call_sync(
        next, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", p->bus_name, 0u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, NULL, error);
    if (!owned) {
        g_object_unref(next);
        return NULL;
    }
    g_variant_unref(owned);
    register_types(p, next, NULL);
    /* The bus answers in order: once it has answered this, it has routed those. */
    GVariant *id = g_dbus_connection_call_sync(
        next, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        NULL, NULL, G_DBUS_CALL_FLAGS_NONE, -1, NULL, error);
    if (!id) {
        g_object_unref(next);
        return NULL;
    }
    g_variant_unref(id);
    return next;
}

/* Makes `next` the provider's connection and takes over the caller's reference to it. Watches and
   object ids belong to the connection they were made on, so they are removed from the old one
   before it closes and made again on the new one. */
static void move_to(Provider *p, GDBusConnection *next) {
    /* An id of 0 means no watch. It is reset because the watch may not be set up again below, and
       main removes whatever is not 0 on the way out. */
    if (p->analytics_watch) {
        g_bus_unwatch_name(p->analytics_watch);
        p->analytics_watch = 0;
    }
    if (p->callers_watch) {
        g_bus_unwatch_name(p->callers_watch);
        p->callers_watch = 0;
    }
    g_dbus_connection_unregister_object(p->connection, p->rules_id);
    g_dbus_connection_unregister_object(p->connection, p->control_id);
    /* A connection from g_bus_get_sync starts with exit-on-close set, which ends the process when
       the bus side drops it. This one is given up on purpose. */
    g_dbus_connection_set_exit_on_close(p->connection, FALSE);
    g_dbus_connection_close_sync(p->connection, NULL, NULL);
    g_object_unref(p->connection);
    p->connection = next;
    serve_objects(p);
    watch_callers(p);
    if (p->auto_register) {
        /* A new watch reports an owner that is already there as an appearance. reconnect() has
           just registered every type, so on_analytics_appeared uses up this flag instead of
           registering them again. Without auto_register there is no watch to use it up. */
        p->registered_already = TRUE;
        watch_analytics(p);
    }
}

/* GDBus checks a call's arguments against these types before it reaches provider_control_call, so
   the g_variant_get formats below rely on them: change both together. An argument without a
   direction is an input. */
const char provider_control_xml[] =
    "<node><interface name='com.vorn.Analytics.ReferenceProvider1.Control'>"
    "<method name='GetCalls'><arg type='a(siiii)' direction='out'/></method>"
    "<method name='CountCalls'><arg type='a{su}' direction='out'/></method>"
    "<method name='SetFailure'><arg name='method' type='s'/><arg name='error' type='s'/></method>"
    "<method name='SetDelay'><arg name='method' type='s'/><arg name='ms' type='u'/></method>"
    "<method name='SetRawRuleList'><arg name='channel' type='i'/><arg name='text' "
    "type='s'/></method>"
    "<method name='SetRules'><arg name='channel' type='i'/><arg name='rules' type='s'/></method>"
    "<method name='EmitRulesChanged'><arg name='channel' type='i'/><arg name='count' "
    "type='u'/></method>"
    "<method name='Register'/>"
    "<method name='Deregister'><arg name='name' type='s'/><arg name='result' type='s' "
    "direction='out'/></method>"
    "<method name='Leave'/>"
    "<method name='LeaveAfter'><arg name='method' type='s'/></method>"
    "<method name='ReleaseHeld'><arg name='answered' type='u' direction='out'/></method>"
    "<method name='Reconnect'><arg name='unique_name' type='s' direction='out'/></method>"
    "<method name='EmitSignal'><arg name='member' type='s'/><arg name='arguments' "
    "type='av'/></method>"
    "</interface></node>";

/* A method of the control interface. Returns TRUE when it answered the call itself;
 * otherwise the call gets an empty answer. */
typedef gboolean (*ControlMethod)(Provider *p, GVariant *parameters,
                                  GDBusMethodInvocation *invocation);

/* Reading does not clear the record. It holds only the latest calls: with kept_calls at 16384, the
   16385th call makes record_call drop the oldest 8193 and keep 8192. */
static gboolean get_calls(Provider *p, GVariant *parameters, GDBusMethodInvocation *invocation) {
    (void)parameters;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(siiii)"));
    for (guint i = 0; i < p->calls->len; ++i) {
        Call *c = &g_array_index(p->calls, Call, i);
        /* A DeleteRules entry has 0 in its last three numbers, since that call carries only a
           channel. */
        g_variant_builder_add(&b, "(siiii)", c->method, c->channel, c->first, c->second,
                              c->rotation);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(siiii))", &b));
    return TRUE;
}

/* Counts calls as they arrive, so those that fail, are delayed or are held are included, while
   those refused because of callers_of are not. The totals can exceed the entries GetCalls returns,
   and come in no particular order. */
static gboolean count_calls(Provider *p, GVariant *parameters, GDBusMethodInvocation *invocation) {
    (void)parameters;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{su}"));
    GHashTableIter at;
    gpointer method, count;
    g_hash_table_iter_init(&at, p->counts);
    while (g_hash_table_iter_next(&at, &method, &count))
        g_variant_builder_add(&b, "{su}", (const char *)method, GPOINTER_TO_UINT(count));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{su})", &b));
    return TRUE;
}

/* An empty error name ends the failure. The table is read when a call is answered, not when it
   arrives, so a change also reaches calls already delayed or held. */
static gboolean set_failure(Provider *p, GVariant *parameters, GDBusMethodInvocation *invocation) {
    (void)invocation;
    const char *m, *e;
    g_variant_get(parameters, "(&s&s)", &m, &e);
    if (*e)
        g_hash_table_insert(p->failures, g_strdup(m), g_strdup(e));
    else
        g_hash_table_remove(p->failures, m);
    return FALSE;
}

/* The delay is looked up when a call arrives: calls already waiting keep their timer, and held
   ones stay held until ReleaseHeld. */
static gboolean set_delay(Provider *p, GVariant *parameters, GDBusMethodInvocation *invocation) {
    (void)invocation;
    const char *m;
    guint ms;
    g_variant_get(parameters, "(&su)", &m, &ms);
    /* on_rules_call takes a stored 0 for no entry, so 0 removes the delay. 4294967295 (G_MAXUINT)
       holds the call. */
    if (ms)
        g_hash_table_insert(p->delays, g_strdup(m), GUINT_TO_POINTER(ms));
    else
        g_hash_table_remove(p->delays, m);
    return FALSE;
}

static gboolean set_raw_rule_list(Provider *p, GVariant *parameters,
                                  GDBusMethodInvocation *invocation) {
    (void)invocation;
    gint32 channel;
    const char *text;
    g_variant_get(parameters, "(i&s)", &channel, &text);
    /* From now on rule_list answers GetRules for this channel with this text, whatever rules the
       channel has. An empty text does not undo that, unlike in SetFailure: it is stored and sent
       as an empty list text. */
    g_hash_table_insert(p->raw_lists, GINT_TO_POINTER(channel), g_strdup(text));
    return FALSE;
}

/* Replaces a channel's rules without telling anyone, as a provider whose state changed
 * behind the service's back. */
static gboolean set_rules(Provider *p, GVariant *parameters, GDBusMethodInvocation *invocation) {
    gint32 channel;
    const char *text;
    g_variant_get(parameters, "(i&s)", &channel, &text);
    GError *error = NULL;
    /* parse_rules refuses a text without a tt:Rule, so clearing a channel needs its own empty
       array. Storing that array, rather than removing the entry, also keeps channel_rules from
       seeding the channel again. */
    GPtrArray *rules =
        *text ? parse_rules(text, &error) : g_ptr_array_new_with_free_func(rule_free);
    if (!rules) {
        g_dbus_method_invocation_return_gerror(invocation, error);
        g_error_free(error);
        return TRUE;
    }
    /* The table frees the channel's previous array and its rules. Unlike CreateRules, nothing here
       checks that the types are implemented or that names are unique. */
    g_hash_table_insert(p->channels, GINT_TO_POINTER(channel), rules);
    return FALSE;
}

static gboolean emit_rules_changed_times(Provider *p, GVariant *parameters,
                                         GDBusMethodInvocation *invocation) {
    (void)invocation;
    gint32 channel;
    guint count;
    g_variant_get(parameters, "(iu)", &channel, &count);
    /* The rules stay as they are; only the signal is repeated, and a count of 0 sends none. */
    for (guint i = 0; i < count; ++i)
        emit_rules_changed(p, channel);
    return FALSE;
}

/* Answered once every RegisterRule has its answer. */
static gboolean register_now(Provider *p, GVariant *parameters, GDBusMethodInvocation *invocation) {
    (void)parameters;
    register_types(p, p->connection, invocation);
    return TRUE;
}

/* Answers with the remote error's name, or its message, or "" when it succeeded. */
static gboolean deregister(Provider *p, GVariant *parameters, GDBusMethodInvocation *invocation) {
    const char *name;
    g_variant_get(parameters, "(&s)", &name);
    GError *error = NULL;
    GVariant *reply = g_dbus_connection_call_sync(
        p->connection, ANALYTICS_NAME, ANALYTICS_PATH, ANALYTICS_IFACE, "DeregisterRule",
        g_variant_new("(s)", name), NULL, G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
    /* Gives NULL for an error that did not come over D-Bus, such as a local time-out; the message
       stands in then. */
    char *result = reply ? g_strdup("") : g_dbus_error_get_remote_error(error);
    if (!result)
        result = g_strdup(error->message);
    g_clear_pointer(&reply, g_variant_unref);
    g_clear_error(&error);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", result));
    g_free(result);
    return TRUE;
}

static gboolean leave(Provider *p, GVariant *parameters, GDBusMethodInvocation *invocation) {
    (void)parameters;
    g_dbus_method_invocation_return_value(invocation, NULL);
    /* The answer is only queued so far; it has to be written out before the loop ends and main
       lets go of the connection. */
    g_dbus_connection_flush_sync(p->connection, NULL, NULL);
    g_main_loop_quit(p->loop);
    return TRUE;
}

static gboolean leave_after(Provider *p, GVariant *parameters, GDBusMethodInvocation *invocation) {
    (void)invocation;
    const char *m;
    g_variant_get(parameters, "(&s)", &m);
    /* Only one method can be armed at a time, and an empty name disarms it. answer_rules_call
       compares it after answering; a call answered through SetFailure returns before that and does
       not trigger it. */
    g_free(p->leave_after);
    p->leave_after = *m ? g_strdup(m) : NULL;
    return FALSE;
}

/* Answers now every call that was held, oldest first. */
static gboolean release_held(Provider *p, GVariant *parameters, GDBusMethodInvocation *invocation) {
    (void)parameters;
    /* The list is swapped for an empty one first, so that no call is answered again by a later
       ReleaseHeld or by main on its way out. Answering uses up the reference each call came with;
       the old array drops the extra one taken when it was held. */
    GPtrArray *held = p->held;
    p->held = g_ptr_array_new_with_free_func(g_object_unref);
    for (guint i = 0; i < held->len; ++i)
        answer_rules_call(p, g_ptr_array_index(held, i));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", held->len));
    g_ptr_array_unref(held);
    return TRUE;
}

static gboolean reconnect_now(Provider *p, GVariant *parameters,
                              GDBusMethodInvocation *invocation) {
    (void)parameters;
    GError *error = NULL;
    GDBusConnection *next = reconnect(p, &error);
    if (!next) {
        g_dbus_method_invocation_return_gerror(invocation, error);
        g_error_free(error);
        return TRUE;
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(s)", g_dbus_connection_get_unique_name(next)));
    /* The answer travels on the old connection, which move_to closes, so it must be out before
       that. */
    g_dbus_connection_flush_sync(p->connection, NULL, NULL);
    move_to(p, next);
    return TRUE;
}

/* Any signal from the rule object, as a faulty provider might send it. */
static gboolean emit_signal(Provider *p, GVariant *parameters, GDBusMethodInvocation *invocation) {
    const char *member;
    GVariantIter *arguments;
    g_variant_get(parameters, "(&sav)", &member, &arguments);
    /* GDBus refuses to emit a signal with an invalid member name, so the caller is told here
       instead. */
    if (!g_dbus_is_member_name(member)) {
        g_variant_iter_free(arguments);
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.InvalidArgs", "not a member name");
        return TRUE;
    }
    GVariantBuilder body;
    g_variant_builder_init(&body, G_VARIANT_TYPE_TUPLE);
    GVariant *argument;
    /* Each element of the "av" is a value boxed in a variant. Unboxing makes them the signal's own
       arguments: [<1>, <'x'>] is sent as (is), and an empty array as (). */
    while ((argument = g_variant_iter_next_value(arguments))) {
        GVariant *inner = g_variant_get_variant(argument);
        g_variant_builder_add_value(&body, inner);
        g_variant_unref(inner);
        g_variant_unref(argument);
    }
    g_variant_iter_free(arguments);
    g_dbus_connection_emit_signal(p->connection, NULL, p->object_path, p->interface, member,
                                  g_variant_builder_end(&body), NULL);
    return FALSE;
}

/* Names must match provider_control_xml. A method with output arguments has to answer itself and
   return TRUE, because the shared empty answer would not fit its signature. */
static const struct {
    const char *name;
    ControlMethod run;
} control_methods[] = {
    {"GetCalls", get_calls},
    {"CountCalls", count_calls},
    {"SetFailure", set_failure},
    {"SetDelay", set_delay},
    {"SetRawRuleList", set_raw_rule_list},
    {"SetRules", set_rules},
    {"EmitRulesChanged", emit_rules_changed_times},
    {"Register", register_now},
    {"Deregister", deregister},
    {"Leave", leave},
    {"LeaveAfter", leave_after},
    {"ReleaseHeld", release_held},
    {"Reconnect", reconnect_now},
    {"EmitSignal", emit_signal},
};

/* `data` is the Provider that serve_objects registered. Each call must be answered exactly once,
   since answering uses up the invocation. */
void provider_control_call(GDBusConnection *connection, const char *sender, const char *path,
                           const char *iface, const char *method, GVariant *parameters,
                           GDBusMethodInvocation *invocation, gpointer data) {
    (void)connection, (void)sender, (void)path, (void)iface;
    /* GDBus answers calls of methods the interface description lacks itself. */
    for (gsize i = 0; i < G_N_ELEMENTS(control_methods); ++i) {
        if (g_str_equal(method, control_methods[i].name)) {
            /* After TRUE the invocation may already be freed and must not be touched. */
            if (!control_methods[i].run(data, parameters, invocation))
                g_dbus_method_invocation_return_value(invocation, NULL);
            return;
        }
    }
    /* Reached only by a method that is described in the XML but has no row in the table; it still
       gets an answer, so its caller does not wait for a time-out. */
    g_dbus_method_invocation_return_value(invocation, NULL);
}
