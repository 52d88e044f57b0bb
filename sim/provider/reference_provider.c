/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The reference rule provider: an analytics app that implements ONVIF rule types and
 * serves them to the analytics service, the provider the tests, the demo and the
 * simulated camera run. To write a provider of your own, start from the examples
 * (examples/c, examples/python) and docs/rule-providers.md; this one shows the same
 * steps with two types and everything the tests drive.
 *
 * What a provider does:
 *  1. It serves the rule provider interface (CreateRules, ModifyRules, GetRules,
 *     DeleteRules, signal RulesChanged) on an object of its own, under an interface name
 *     of its own.
 *  2. Whenever the analytics service (com.vorn.Onvif.Analytics1) appears on the system
 *     bus, it calls RegisterRule once per rule type it implements, asynchronously: the
 *     answer may wait for the web-services daemon, which may meanwhile be waiting for
 *     this provider's answer to one of its own calls. The registration is
 *     bound to the provider's unique bus name: when the provider leaves the bus, its
 *     rule types and their cached rules are dropped; when it comes back it registers
 *     again.
 *  3. It answers GetRules with the rules of one video source as a rule list: one root
 *     element holding one <tt:Rule Name="..." Type="..."> per rule, written literally in
 *     that form (prefix tt, Name first, Type second, single spaces, double quotes),
 *     each with a <tt:Parameters> section.
 *  4. When its rules change, it emits RulesChanged(channel) and the service fetches
 *     that channel again.
 *
 * The control interface for tests and the demo is in control.c: recording the geometry
 * each call carried, and answering with errors, slowly, or not at all.
 */
#include "provider.h"
#include "rule_provider_interface.h" /* RULE_PROVIDER_XML: the rule provider interface description */

#include <gio/gio.h>
#include <glib-unix.h>
#include <stdio.h>
#include <string.h>

/* ---- The rule types this provider implements ------------------------------------- */

static const RuleType rule_types[] = {
    {"line", "tt:LineDetector",
     "<tt:RuleDescription Name=\"tt:LineDetector\" maxInstances=\"8\" xmlns:tt=\"" ONVIF_NS "\" "
     "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
     "xmlns:tns1=\"http://www.onvif.org/ver10/topics\">"
     "<tt:Parameters>"
     "<tt:SimpleItemDescription Name=\"Direction\" Type=\"tt:Direction\"/>"
     "<tt:ElementItemDescription Name=\"Segments\" Type=\"tt:Polyline\"/>"
     "</tt:Parameters>"
     "<tt:Messages IsProperty=\"false\">"
     "<tt:Source><tt:SimpleItemDescription Name=\"VideoSource\" Type=\"tt:ReferenceToken\"/>"
     "<tt:SimpleItemDescription Name=\"AnalyticsConfiguration\" Type=\"tt:ReferenceToken\"/>"
     "<tt:SimpleItemDescription Name=\"Rule\" Type=\"xs:string\"/></tt:Source>"
     "<tt:Data><tt:SimpleItemDescription Name=\"ObjectId\" Type=\"tt:StringList\"/></tt:Data>"
     "<tt:ParentTopic>tns1:RuleEngine/LineDetector/Crossed</tt:ParentTopic>"
     "</tt:Messages>"
     "</tt:RuleDescription>",
     "<tt:RuleOptions Name=\"Segments\" RuleType=\"tt:LineDetector\" minOccurs=\"1\" "
     "maxOccurs=\"1\" xmlns:tt=\"" ONVIF_NS
     "\"><tt:IntRange><tt:Min>2</tt:Min><tt:Max>2</tt:Max></tt:IntRange></tt:RuleOptions>",
     "Entrance line",
     "<tt:SimpleItem Name=\"Direction\" Value=\"Any\"/>"
     "<tt:ElementItem Name=\"Segments\"><tt:Polyline><tt:Point x=\"-0.5\" y=\"0.0\"/>"
     "<tt:Point x=\"0.5\" y=\"0.0\"/></tt:Polyline></tt:ElementItem>"},
    {"field", "tt:FieldDetector",
     "<tt:RuleDescription Name=\"tt:FieldDetector\" maxInstances=\"4\" xmlns:tt=\"" ONVIF_NS "\" "
     "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
     "xmlns:tns1=\"http://www.onvif.org/ver10/topics\">"
     "<tt:Parameters>"
     "<tt:ElementItemDescription Name=\"Field\" Type=\"tt:Polygon\"/>"
     "</tt:Parameters>"
     "<tt:Messages IsProperty=\"true\">"
     "<tt:Source><tt:SimpleItemDescription Name=\"VideoSource\" Type=\"tt:ReferenceToken\"/>"
     "<tt:SimpleItemDescription Name=\"AnalyticsConfiguration\" Type=\"tt:ReferenceToken\"/>"
     "<tt:SimpleItemDescription Name=\"Rule\" Type=\"xs:string\"/></tt:Source>"
     "<tt:Data><tt:SimpleItemDescription Name=\"IsInside\" Type=\"xs:boolean\"/></tt:Data>"
     "<tt:ParentTopic>tns1:RuleEngine/FieldDetector/ObjectsInside</tt:ParentTopic>"
     "</tt:Messages>"
     "</tt:RuleDescription>",
     "<tt:RuleOptions Name=\"Field\" RuleType=\"tt:FieldDetector\" minOccurs=\"1\" "
     "maxOccurs=\"1\" xmlns:tt=\"" ONVIF_NS
     "\"><tt:PolygonOptions><tt:VertexLimits><tt:Min>3</tt:Min>"
     "<tt:Max>10</tt:Max></tt:VertexLimits></tt:PolygonOptions></tt:RuleOptions>",
     "Lobby",
     "<tt:ElementItem Name=\"Field\"><tt:Polygon><tt:Point x=\"-0.8\" y=\"-0.8\"/>"
     "<tt:Point x=\"0.8\" y=\"-0.8\"/><tt:Point x=\"0.0\" y=\"0.8\"/></tt:Polygon>"
     "</tt:ElementItem>"},
};

/* Every occurrence of `from` in `text` replaced by `to`, newly allocated. */
static char *replace_all(const char *text, const char *from, const char *to) {
    char **parts = g_strsplit(text, from, -1);
    char *out = g_strjoinv(to, parts);
    g_strfreev(parts);
    return out;
}

/* One implemented type, with its texts. A vendor puts its types in a namespace of its
 * own: with a prefix NS the type tt:LineDetector becomes NS:LineDetector and its
 * example rule "NS Entrance line", so that several providers can run side by side; with
 * a namespace URI too, its description and options declare NS as URI, as a vendor's do. */
static RuleType *type_new(const RuleType *base, const char *prefix, const char *uri) {
    RuleType *t = g_new0(RuleType, 1);
    t->key = base->key;
    t->seed_parameters = base->seed_parameters;
    if (!prefix) {
        t->name = g_strdup(base->name);
        t->description = g_strdup(base->description);
        t->options = g_strdup(base->options);
        t->seed = g_strdup(base->seed);
        return t;
    }
    char *name = g_strdup_printf("%s:%s", prefix, strchr(base->name, ':') + 1);
    char *quoted_base = g_strdup_printf("\"%s\"", base->name);
    char *quoted = g_strdup_printf("\"%s\"", name);
    t->name = name;
    t->description = replace_all(base->description, quoted_base, quoted);
    if (uri) {
        char *declared = g_strdup_printf(" xmlns:%s=\"%s\" xmlns:tt=\"", prefix, uri);
        char *description = replace_all(t->description, " xmlns:tt=\"", declared);
        g_free((char *)t->description);
        t->description = description;
        g_free(declared);
    }
    t->options = replace_all(base->options, quoted_base, quoted);
    if (uri) {
        char *declared = g_strdup_printf(" xmlns:%s=\"%s\" xmlns:tt=\"", prefix, uri);
        char *options = replace_all(t->options, " xmlns:tt=\"", declared);
        g_free((char *)t->options);
        t->options = options;
        g_free(declared);
    }
    t->seed = g_strdup_printf("%s %s", prefix, base->seed);
    g_free(quoted_base);
    g_free(quoted);
    return t;
}

static void type_free(gpointer data) {
    RuleType *t = data;
    g_free((char *)t->name);
    g_free((char *)t->description);
    g_free((char *)t->options);
    g_free((char *)t->seed);
    g_free(t);
}

/* ---- The provider's own rules, per video source ---------------------------------- */

void rule_free(gpointer data) {
    Rule *rule = data;
    g_free(rule->name);
    g_free(rule->type);
    g_free(rule->parameters);
    g_free(rule);
}

static GPtrArray *channel_rules(Provider *p, gint32 channel) {
    GPtrArray *rules = g_hash_table_lookup(p->channels, GINT_TO_POINTER(channel));
    if (!rules) {
        rules = g_ptr_array_new_with_free_func(rule_free);
        g_hash_table_insert(p->channels, GINT_TO_POINTER(channel), rules);
        for (guint i = 0; p->seed && i < p->types->len; ++i) {
            const RuleType *t = g_ptr_array_index(p->types, i);
            Rule *rule = g_new0(Rule, 1);
            rule->name = g_strdup(t->seed);
            rule->type = g_strdup(t->name);
            rule->parameters = g_strdup(t->seed_parameters);
            g_ptr_array_add(rules, rule);
        }
    }
    return rules;
}

static Rule *find_rule(GPtrArray *rules, const char *name, guint *index) {
    for (guint i = 0; i < rules->len; ++i) {
        Rule *rule = g_ptr_array_index(rules, i);
        if (g_str_equal(rule->name, name)) {
            if (index)
                *index = i;
            return rule;
        }
    }
    return NULL;
}

static const RuleType *implemented(Provider *p, const char *type) {
    for (guint i = 0; i < p->types->len; ++i) {
        const RuleType *t = g_ptr_array_index(p->types, i);
        if (g_str_equal(t->name, type))
            return t;
    }
    return NULL;
}

/* Why the provider cannot use a rule of a type it implements, or NULL: the geometry it
 * carries must be a line's polyline of two points or a field's polygon of three or more,
 * and a direction one it knows. A rule without geometry keeps the one it had (none). */
static const char *unusable(const Rule *rule, const RuleType *type) {
    if (rule->unknown_direction)
        return "Unknown direction";
    if (g_str_equal(type->key, "line") && rule->points > 0 && rule->points != 2)
        return "A line needs a polyline of two points";
    if (g_str_equal(type->key, "field") && rule->points > 0 && rule->points < 3)
        return "A field needs a polygon of three or more points";
    return NULL;
}

/* The rule list for one channel, in the form the analytics service reads literally. */
static char *rule_list(Provider *p, gint32 channel) {
    const char *raw = g_hash_table_lookup(p->raw_lists, GINT_TO_POINTER(channel));
    if (raw)
        return g_strdup(raw);
    GString *out = g_string_new("<tt:RuleList xmlns:tt=\"" ONVIF_NS "\">");
    GPtrArray *rules = channel_rules(p, channel);
    for (guint i = 0; i < rules->len; ++i) {
        Rule *rule = g_ptr_array_index(rules, i);
        char *name = g_markup_escape_text(rule->name, -1);
        char *type = g_markup_escape_text(rule->type, -1);
        g_string_append_printf(out,
                               "<tt:Rule Name=\"%s\" Type=\"%s\"><tt:Parameters>%s"
                               "</tt:Parameters></tt:Rule>",
                               name, type, rule->parameters ? rule->parameters : "");
        g_free(name);
        g_free(type);
    }
    g_string_append(out, "</tt:RuleList>");
    return g_string_free(out, FALSE);
}

/* ---- Reading the rules the host sends: one or more tt:Rule elements -------------- */

typedef struct {
    GPtrArray *rules; /* Rule */
    Rule *current;
    GString *parameters; /* the Parameters content, written back as text */
    int depth_in_parameters;
    gboolean open_tag; /* a start tag written without its ">" yet */
} RulesParse;

static void parse_start(GMarkupParseContext *context, const char *element, const char **names,
                        const char **values, gpointer data, GError **error) {
    (void)context;
    RulesParse *s = data;
    if (s->depth_in_parameters > 0) {
        const char *colon = strchr(element, ':');
        const char *local = colon ? colon + 1 : element;
        if (s->current && g_str_equal(local, "Point"))
            s->current->points++;
        if (s->current && g_str_equal(local, "SimpleItem")) {
            const char *name = NULL, *value = NULL;
            for (int i = 0; names[i]; ++i) {
                if (g_str_equal(names[i], "Name"))
                    name = values[i];
                else if (g_str_equal(names[i], "Value"))
                    value = values[i];
            }
            if (name && g_str_equal(name, "Direction") &&
                !(value && (g_str_equal(value, "Left") || g_str_equal(value, "Right") ||
                            g_str_equal(value, "Any"))))
                s->current->unknown_direction = TRUE;
        }
        if (s->open_tag)
            g_string_append_c(s->parameters, '>');
        g_string_append_printf(s->parameters, "<%s", element);
        for (int i = 0; names[i]; ++i) {
            char *v = g_markup_escape_text(values[i], -1);
            g_string_append_printf(s->parameters, " %s=\"%s\"", names[i], v);
            g_free(v);
        }
        s->open_tag = TRUE;
        s->depth_in_parameters++;
    } else if (g_str_equal(element, "tt:Rule")) {
        const char *name = NULL, *type = NULL;
        for (int i = 0; names[i]; ++i) {
            if (g_str_equal(names[i], "Name"))
                name = values[i];
            else if (g_str_equal(names[i], "Type"))
                type = values[i];
        }
        if (!name || !type || !*name) {
            g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_MISSING_ATTRIBUTE,
                        "a tt:Rule needs a Name and a Type");
            return;
        }
        s->current = g_new0(Rule, 1);
        s->current->name = g_strdup(name);
        s->current->type = g_strdup(type);
    } else if (s->current && g_str_equal(element, "tt:Parameters")) {
        g_string_truncate(s->parameters, 0);
        s->depth_in_parameters = 1;
        s->open_tag = FALSE;
    }
}

static void parse_end(GMarkupParseContext *context, const char *element, gpointer data,
                      GError **error) {
    (void)context;
    (void)error;
    RulesParse *s = data;
    if (s->depth_in_parameters > 1) {
        if (s->open_tag)
            g_string_append(s->parameters, "/>");
        else
            g_string_append_printf(s->parameters, "</%s>", element);
        s->open_tag = FALSE;
        s->depth_in_parameters--;
    } else if (s->depth_in_parameters == 1) {
        s->depth_in_parameters = 0;
        if (s->current) {
            g_free(s->current->parameters);
            s->current->parameters = g_strdup(s->parameters->str);
        }
    } else if (s->current && g_str_equal(element, "tt:Rule")) {
        g_ptr_array_add(s->rules, s->current);
        s->current = NULL;
    }
}

static void parse_text(GMarkupParseContext *context, const char *text, gsize len, gpointer data,
                       GError **error) {
    (void)context;
    (void)error;
    RulesParse *s = data;
    if (s->depth_in_parameters > 1) {
        if (s->open_tag) {
            g_string_append_c(s->parameters, '>');
            s->open_tag = FALSE;
        }
        char *escaped = g_markup_escape_text(text, (gssize)len);
        g_string_append(s->parameters, escaped);
        g_free(escaped);
    }
}

/* The rules of a CreateRules or ModifyRules text, or NULL with an error. */
GPtrArray *parse_rules(const char *text, GError **error) {
    static const GMarkupParser parser = {parse_start, parse_end, parse_text, NULL, NULL};
    RulesParse state = {g_ptr_array_new_with_free_func(rule_free), NULL, g_string_new(NULL), 0,
                        FALSE};
    /* The host may send several rules side by side; one wrapper makes them a document. */
    char *document = g_strconcat("<rules>", text, "</rules>", NULL);
    GMarkupParseContext *context = g_markup_parse_context_new(&parser, 0, &state, NULL);
    gboolean ok = g_markup_parse_context_parse(context, document, -1, error) &&
                  g_markup_parse_context_end_parse(context, error);
    g_markup_parse_context_free(context);
    g_free(document);
    if (state.current)
        rule_free(state.current);
    g_string_free(state.parameters, TRUE);
    if (ok && state.rules->len == 0) {
        g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                    "no tt:Rule in the text");
        ok = FALSE;
    }
    if (!ok) {
        g_ptr_array_unref(state.rules);
        return NULL;
    }
    return state.rules;
}

/* ---- The rule provider interface --------------------------------------------------- */

void emit_rules_changed(Provider *p, gint32 channel) {
    g_dbus_connection_emit_signal(p->connection, NULL, p->object_path, p->interface, "RulesChanged",
                                  g_variant_new("(i)", channel), NULL);
}

/* CreateRules and ModifyRules are atomic: every rule is checked before any is stored. */
static void change_rules(Provider *p, GDBusMethodInvocation *invocation, gint32 channel,
                         const char *text, gboolean create) {
    GError *error = NULL;
    GPtrArray *incoming = parse_rules(text, &error);
    if (!incoming) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.InvalidArgs", error->message);
        g_error_free(error);
        return;
    }
    GPtrArray *rules = channel_rules(p, channel);
    for (guint i = 0; i < incoming->len; ++i) {
        Rule *rule = g_ptr_array_index(incoming, i);
        const char *why = NULL;
        const RuleType *type = implemented(p, rule->type);
        if (!type)
            why = "Unknown rule type";
        else if (create && find_rule(rules, rule->name, NULL))
            why = "A rule with that name exists";
        else if (!create && !find_rule(rules, rule->name, NULL))
            why = "No rule with that name";
        else
            why = unusable(rule, type);
        if (why) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.InvalidArgs", why);
            g_ptr_array_unref(incoming);
            return;
        }
    }
    while (incoming->len) {
        Rule *rule = g_ptr_array_steal_index(incoming, 0);
        guint at;
        if (find_rule(rules, rule->name, &at))
            g_ptr_array_remove_index(rules, at);
        g_ptr_array_add(rules, rule);
    }
    g_ptr_array_unref(incoming);
    g_dbus_method_invocation_return_value(invocation, NULL);
    emit_rules_changed(p, channel);
}

static void delete_rules(Provider *p, GDBusMethodInvocation *invocation, gint32 channel,
                         GVariant *names) {
    GPtrArray *rules = channel_rules(p, channel);
    GVariantIter iter;
    const char *name;
    gboolean changed = FALSE;
    g_variant_iter_init(&iter, names);
    while (g_variant_iter_next(&iter, "&s", &name)) {
        guint at;
        if (find_rule(rules, name, &at)) {
            g_ptr_array_remove_index(rules, at);
            changed = TRUE;
        }
    }
    g_dbus_method_invocation_return_value(invocation, NULL);
    if (changed)
        emit_rules_changed(p, channel);
}

static void record_call(Provider *p, const char *method, GVariant *parameters) {
    Call call = {{0}, 0, 0, 0, 0};
    g_strlcpy(call.method, method, sizeof call.method);
    /* DeleteRules carries only the channel; the others carry the geometry after it. */
    gint32 *fields[] = {&call.channel, &call.first, &call.second, &call.rotation};
    gsize n = g_str_equal(method, "DeleteRules") ? 1 : 4;
    for (gsize i = 0; i < n; ++i)
        g_variant_get_child(parameters, i, "i", fields[i]);
    g_array_append_val(p->calls, call);
    /* Tests take the record after each step; a provider left running on a camera for days
     * keeps only its latest calls, and counts every call apart from them. */
    if (p->calls->len > p->kept_calls)
        g_array_remove_range(p->calls, 0, p->calls->len - p->kept_calls / 2);
    gpointer count = g_hash_table_lookup(p->counts, call.method);
    g_hash_table_insert(p->counts, g_strdup(call.method),
                        GUINT_TO_POINTER(GPOINTER_TO_UINT(count) + 1));
}

void answer_rules_call(Provider *p, GDBusMethodInvocation *invocation) {
    const char *method = g_dbus_method_invocation_get_method_name(invocation);
    GVariant *parameters = g_dbus_method_invocation_get_parameters(invocation);
    const char *failure = g_hash_table_lookup(p->failures, method);
    if (failure) {
        g_dbus_method_invocation_return_dbus_error(invocation, failure, "failing on request");
        return;
    }
    gint32 channel, first, second, rotation;
    if (g_str_equal(method, "GetRules")) {
        g_variant_get(parameters, "(iiii)", &channel, &first, &second, &rotation);
        char *list = rule_list(p, channel);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", list));
        g_free(list);
    } else if (g_str_equal(method, "CreateRules") || g_str_equal(method, "ModifyRules")) {
        const char *text;
        g_variant_get(parameters, "(iiii&s)", &channel, &first, &second, &rotation, &text);
        change_rules(p, invocation, channel, text, g_str_equal(method, "CreateRules"));
    } else if (g_str_equal(method, "DeleteRules")) {
        GVariant *names;
        g_variant_get(parameters, "(i@as)", &channel, &names);
        delete_rules(p, invocation, channel, names);
        g_variant_unref(names);
    }
    if (p->leave_after && g_str_equal(method, p->leave_after)) {
        /* The answer goes out first; the service then sees us leave. */
        g_dbus_connection_flush_sync(p->connection, NULL, NULL);
        g_main_loop_quit(p->loop);
    }
}

typedef struct {
    Provider *provider;
    GDBusMethodInvocation *invocation;
} Delayed;

static gboolean answer_later(gpointer data) {
    Delayed *d = data;
    answer_rules_call(d->provider, d->invocation);
    g_object_unref(d->invocation);
    g_free(d);
    return G_SOURCE_REMOVE;
}

static void on_rules_call(GDBusConnection *connection, const char *sender, const char *path,
                          const char *iface, const char *method, GVariant *parameters,
                          GDBusMethodInvocation *invocation, gpointer data) {
    (void)connection, (void)path, (void)iface;
    Provider *p = data;
    /* A provider that trusts only the analytics service checks who calls: the service's
     * calls all come from the connection that owns its name. */
    if (p->callers_of && g_strcmp0(sender, p->callers_owner) != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation,
                                                   "org.freedesktop.DBus.Error.AccessDenied",
                                                   "only the analytics service may call");
        return;
    }
    record_call(p, method, parameters);
    gpointer delay = g_hash_table_lookup(p->delays, method);
    if (!delay) {
        answer_rules_call(p, invocation);
        return;
    }
    guint ms = GPOINTER_TO_UINT(delay);
    if (ms == G_MAXUINT) { /* never answer (unless released): the caller runs into its time-out */
        g_ptr_array_add(p->held, g_object_ref(invocation));
        return;
    }
    Delayed *d = g_new0(Delayed, 1);
    d->provider = p;
    d->invocation = g_object_ref(invocation);
    g_timeout_add(ms, answer_later, d);
}

/* ---- Registration ------------------------------------------------------------------ */

/* What became of one RegisterRule call: said on standard output, which the tests and
 * the demo read. Takes the reply and the error. */
static void registered(const char *name, GVariant *reply, GError *error) {
    if (reply) {
        printf("registered %s\n", name);
        g_variant_unref(reply);
    } else {
        printf("RegisterRule %s failed: %s\n", name, error->message);
        g_error_free(error);
    }
    fflush(stdout);
}

/* The RegisterRule calls of one round, and the control call to answer once every one of
 * them has its answer (or NULL). */
typedef struct {
    guint left;
    GDBusMethodInvocation *done;
} Round;

typedef struct {
    const char *name;
    Round *round;
} Registration;

static void on_registered(GObject *source, GAsyncResult *result, gpointer data) {
    Registration *r = data;
    GError *error = NULL;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    registered(r->name, reply, error);
    if (--r->round->left == 0) {
        if (r->round->done)
            g_dbus_method_invocation_return_value(r->round->done, NULL);
        g_free(r->round);
    }
    g_free(r);
}

/* Asynchronously, as the provider guide says: the service may answer only after the
 * host daemon's hold of its cache ends, which may take the bus's time-out, and meanwhile
 * this main loop goes on answering the service's calls (the host daemon may be waiting
 * for one of them under that very hold). */
void register_types(Provider *p, GDBusConnection *connection, GDBusMethodInvocation *done) {
    if (p->types->len == 0) {
        if (done)
            g_dbus_method_invocation_return_value(done, NULL);
        return;
    }
    Round *round = g_new0(Round, 1);
    round->left = p->types->len;
    round->done = done;
    for (guint i = 0; i < p->types->len; ++i) {
        const RuleType *t = g_ptr_array_index(p->types, i);
        Registration *r = g_new0(Registration, 1);
        r->name = t->name;
        r->round = round;
        g_dbus_connection_call(
            connection, ANALYTICS_NAME, ANALYTICS_PATH, ANALYTICS_IFACE, "RegisterRule",
            g_variant_new("(ssos)", t->description, t->options, p->object_path, p->interface), NULL,
            G_DBUS_CALL_FLAGS_NONE, -1, NULL, on_registered, r);
    }
}

/* The analytics service (re)appeared: register every type with it. */
static void on_analytics_appeared(GDBusConnection *connection, const char *name, const char *owner,
                                  gpointer data) {
    (void)connection, (void)name, (void)owner;
    Provider *p = data;
    if (p->registered_already) {
        p->registered_already = FALSE;
        return;
    }
    register_types(p, p->connection, NULL);
}

static void on_analytics_vanished(GDBusConnection *connection, const char *name, gpointer data) {
    (void)connection, (void)name, (void)data;
}

/* ---- main -------------------------------------------------------------------------- */

void serve_objects(Provider *p) {
    static const GDBusInterfaceVTable rules_vtable = {on_rules_call, NULL, NULL, {0}};
    static const GDBusInterfaceVTable control_vtable = {provider_control_call, NULL, NULL, {0}};
    p->rules_id = g_dbus_connection_register_object(
        p->connection, p->object_path, p->rules_info->interfaces[0], &rules_vtable, p, NULL, NULL);
    p->control_id = g_dbus_connection_register_object(p->connection, p->object_path,
                                                      p->control_info->interfaces[0],
                                                      &control_vtable, p, NULL, NULL);
}

void watch_analytics(Provider *p) {
    p->analytics_watch =
        g_bus_watch_name_on_connection(p->connection, ANALYTICS_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_analytics_appeared, on_analytics_vanished, p, NULL);
}

static void on_callers_appeared(GDBusConnection *connection, const char *name, const char *owner,
                                gpointer data) {
    (void)connection, (void)name;
    Provider *p = data;
    g_free(p->callers_owner);
    p->callers_owner = g_strdup(owner);
}

static void on_callers_vanished(GDBusConnection *connection, const char *name, gpointer data) {
    (void)connection, (void)name;
    Provider *p = data;
    g_clear_pointer(&p->callers_owner, g_free);
}

/* Followed before registering, so that the owner is known when the calls come. */
void watch_callers(Provider *p) {
    if (p->callers_of)
        p->callers_watch = g_bus_watch_name_on_connection(
            p->connection, p->callers_of, G_BUS_NAME_WATCHER_FLAGS_NONE, on_callers_appeared,
            on_callers_vanished, p, NULL);
}

static gboolean on_signal(gpointer loop) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

static gboolean parse_setting(GHashTable *table, const char *setting, gboolean numeric) {
    const char *eq = strchr(setting, '=');
    if (!eq || eq == setting || !eq[1])
        return FALSE;
    char *method = g_strndup(setting, (gsize)(eq - setting));
    if (numeric) {
        guint64 ms = g_ascii_strtoull(eq + 1, NULL, 10);
        g_hash_table_insert(table, method,
                            GUINT_TO_POINTER(ms > G_MAXUINT ? G_MAXUINT : (guint)ms));
    } else {
        g_hash_table_insert(table, method, g_strdup(eq + 1));
    }
    return TRUE;
}

int main(int argc, char **argv) {
    char *bus_name = NULL, *object_path = NULL, *interface = NULL, *types = NULL, *prefix = NULL;
    char *callers_of = NULL, *uri = NULL;
    char **failures = NULL, **delays = NULL;
    gboolean seed = FALSE, no_register = FALSE;
    gint kept_calls = 16384;
    GOptionEntry entries[] = {
        {"bus-name", 0, 0, G_OPTION_ARG_STRING, &bus_name, "Well-known name to own", "NAME"},
        {"object", 0, 0, G_OPTION_ARG_STRING, &object_path, "Object path of the rule interface",
         "PATH"},
        {"interface", 0, 0, G_OPTION_ARG_STRING, &interface, "Name of the rule interface", "IFACE"},
        {"types", 0, 0, G_OPTION_ARG_STRING, &types, "Rule types: line,field (default both)",
         "LIST"},
        {"name-prefix", 0, 0, G_OPTION_ARG_STRING, &prefix,
         "Namespace prefix of the types (NS:LineDetector)", "NS"},
        {"name-namespace", 0, 0, G_OPTION_ARG_STRING, &uri,
         "The namespace NS names, declared in the types' descriptions", "URI"},
        {"seed", 0, 0, G_OPTION_ARG_NONE, &seed, "Give every channel an example rule per type",
         NULL},
        {"no-register", 0, 0, G_OPTION_ARG_NONE, &no_register, "Register only when told (control)",
         NULL},
        {"fail", 0, 0, G_OPTION_ARG_STRING_ARRAY, &failures, "Answer METHOD with a D-Bus error",
         "METHOD=ERROR"},
        {"delay", 0, 0, G_OPTION_ARG_STRING_ARRAY, &delays, "Answer METHOD after MS milliseconds",
         "METHOD=MS"},
        {"callers-of", 0, 0, G_OPTION_ARG_STRING, &callers_of,
         "Answer rule calls only from the owner of NAME (others: AccessDenied)", "NAME"},
        {"kept-calls", 0, 0, G_OPTION_ARG_INT, &kept_calls,
         "Keep at most the latest N rule calls in the record (16384)", "N"},
        {NULL, 0, 0, 0, NULL, NULL, NULL}};
    GOptionContext *options = g_option_context_new("- the reference rule provider");
    g_option_context_add_main_entries(options, entries, NULL);
    GError *error = NULL;
    if (!g_option_context_parse(options, &argc, &argv, &error)) {
        fprintf(stderr, "%s\n", error->message);
        return 2;
    }
    g_option_context_free(options);
    if (kept_calls < 2)
        return fprintf(stderr, "--kept-calls must be 2 or more\n"), 2;

    Provider p = {0};
    p.loop = g_main_loop_new(NULL, FALSE);
    p.bus_name = bus_name ? bus_name : g_strdup("com.vorn.Analytics.ReferenceProvider1");
    p.object_path = object_path ? object_path : g_strdup("/com/vorn/Analytics/ReferenceProvider1");
    p.interface = interface ? interface : g_strdup("com.vorn.Analytics.ReferenceProvider1.Rules");
    p.seed = seed;
    p.auto_register = !no_register;
    p.callers_of = callers_of;
    p.types = g_ptr_array_new_with_free_func(type_free);
    p.channels = g_hash_table_new_full(NULL, NULL, NULL, (GDestroyNotify)g_ptr_array_unref);
    p.calls = g_array_new(FALSE, TRUE, sizeof(Call));
    p.kept_calls = (guint)kept_calls;
    p.counts = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    p.failures = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    p.delays = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    p.raw_lists = g_hash_table_new_full(NULL, NULL, NULL, g_free);
    p.held = g_ptr_array_new_with_free_func(g_object_unref);
    for (char **f = failures; f && *f; ++f)
        if (!parse_setting(p.failures, *f, FALSE))
            return fprintf(stderr, "bad --fail %s\n", *f), 2;
    for (char **d = delays; d && *d; ++d)
        if (!parse_setting(p.delays, *d, TRUE))
            return fprintf(stderr, "bad --delay %s\n", *d), 2;

    /* A prefix is an XML name start: letters, digits and underscore, not a digit first. */
    if (prefix &&
        (!*prefix || g_ascii_isdigit(*prefix) ||
         strspn(prefix, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
             strlen(prefix)))
        return fprintf(stderr, "bad --name-prefix %s\n", prefix), 2;
    if (uri && (!prefix || !*uri || strpbrk(uri, "\"<>&")))
        return fprintf(stderr, "--name-namespace needs --name-prefix and a URI\n"), 2;
    char **keys = g_strsplit(types ? types : "line,field", ",", -1);
    for (char **k = keys; *k; ++k) {
        for (gsize i = 0; i < G_N_ELEMENTS(rule_types); ++i)
            if (g_str_equal(*k, rule_types[i].key))
                g_ptr_array_add(p.types, type_new(&rule_types[i], prefix, uri));
    }
    g_strfreev(keys);

    if (!g_dbus_is_interface_name(p.interface) || !g_variant_is_object_path(p.object_path)) {
        fprintf(stderr, "invalid --interface or --object\n");
        return 2;
    }
    if (p.callers_of && !g_dbus_is_name(p.callers_of))
        return fprintf(stderr, "bad --callers-of %s\n", p.callers_of), 2;

    p.connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    if (!p.connection) {
        fprintf(stderr, "no system bus: %s\n", error->message);
        return 1;
    }

    /* Serve the rule interface under our own interface name. */
    char *xml = g_strdup(RULE_PROVIDER_XML);
    p.rules_info = g_dbus_node_info_new_for_xml(xml, &error);
    g_free(xml);
    if (!p.rules_info) {
        fprintf(stderr, "interface description: %s\n", error->message);
        return 1;
    }
    g_free(p.rules_info->interfaces[0]->name);
    p.rules_info->interfaces[0]->name = g_strdup(p.interface);
    p.control_info = g_dbus_node_info_new_for_xml(provider_control_xml, NULL);
    serve_objects(&p);

    /* The well-known name lets the device's bus policy admit calls to us; the analytics
     * service itself addresses our unique name. */
    GVariant *owned = g_dbus_connection_call_sync(
        p.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", p.bus_name, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
    if (!owned) {
        fprintf(stderr, "cannot own the bus name: %s\n", error->message);
        return 1;
    }
    g_variant_unref(owned);
    printf("provider %s ready at %s\n", g_dbus_connection_get_unique_name(p.connection),
           p.object_path);
    fflush(stdout);

    watch_callers(&p);
    if (p.auto_register)
        watch_analytics(&p);

    g_unix_signal_add(SIGINT, on_signal, p.loop);
    g_unix_signal_add(SIGTERM, on_signal, p.loop);
    g_main_loop_run(p.loop);

    /* Leaving the bus is all the service needs to drop our types and their rules. */
    if (p.analytics_watch)
        g_bus_unwatch_name(p.analytics_watch);
    if (p.callers_watch)
        g_bus_unwatch_name(p.callers_watch);
    g_free(p.callers_of);
    g_free(p.callers_owner);
    g_dbus_connection_unregister_object(p.connection, p.rules_id);
    g_dbus_connection_unregister_object(p.connection, p.control_id);
    g_object_unref(p.connection);
    g_dbus_node_info_unref(p.rules_info);
    g_dbus_node_info_unref(p.control_info);
    g_hash_table_unref(p.channels);
    g_hash_table_unref(p.failures);
    g_hash_table_unref(p.delays);
    g_hash_table_unref(p.raw_lists);
    /* Calls still held are answered with an error on the way out, so that nothing of them
     * stays unreleased; callers that have gone hear nothing. */
    for (guint i = 0; i < p.held->len; ++i)
        g_dbus_method_invocation_return_dbus_error(
            g_object_ref(g_ptr_array_index(p.held, i)),
            "com.vorn.Analytics.ReferenceProvider1.Error.Leaving", "the provider leaves");
    g_ptr_array_unref(p.held);
    g_array_unref(p.calls);
    g_hash_table_unref(p.counts);
    g_ptr_array_unref(p.types);
    g_main_loop_unref(p.loop);
    g_free(p.object_path);
    g_free(p.interface);
    g_free(p.bus_name);
    g_free(p.leave_after);
    g_free(types);
    g_free(prefix);
    g_free(uri);
    g_strfreev(failures);
    g_strfreev(delays);
    return 0;
}
