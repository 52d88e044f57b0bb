/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The reference provider's state, shared by the provider (reference_provider.c) and its
 * control interface for tests and the demo (control.c). */
#ifndef WSA_SIM_PROVIDER_H
#define WSA_SIM_PROVIDER_H

#include <gio/gio.h>

#define ANALYTICS_NAME "com.vorn.Onvif.Analytics1"
#define ANALYTICS_PATH "/com/vorn/Onvif/Analytics1"
#define ANALYTICS_IFACE "com.vorn.Onvif.Analytics1"
#define ONVIF_NS "http://www.onvif.org/ver10/schema"

typedef struct {
    const char *key;         /* command-line name */
    const char *name;        /* the ONVIF rule type */
    const char *description; /* tt:RuleDescription, as RegisterRule sends it */
    const char *options;     /* the type's rule options */
    const char *seed;        /* Name and Parameters of an example rule */
    const char *seed_parameters;
} RuleType;

typedef struct {
    char *name;
    char *type;
    char *parameters;           /* the inner text of tt:Parameters */
    int points;                 /* the points of its polyline or polygon, as read */
    gboolean unknown_direction; /* a Direction other than Left, Right and Any */
} Rule;

/* One rule call received, with the geometry it carried. */
typedef struct {
    char method[16];
    gint32 channel, first, second, rotation;
} Call;

typedef struct {
    GDBusConnection *connection;
    GMainLoop *loop;
    char *bus_name;
    char *object_path;
    char *interface;
    GDBusNodeInfo *rules_info;
    GDBusNodeInfo *control_info;
    GPtrArray *types;     /* RuleType *, the types this instance implements, owned */
    GHashTable *channels; /* channel (int) -> GPtrArray of Rule */
    gboolean seed;        /* give every channel an example rule of each type */
    gboolean auto_register;
    guint analytics_watch;
    gboolean registered_already; /* the next appearance of the service is not news */
    guint rules_id, control_id;  /* the objects on the current connection */
    char *callers_of;            /* when set, rule calls are answered only from its owner */
    char *callers_owner;         /* the unique name that owns callers_of now, or NULL */
    guint callers_watch;
    /* set through the control interface, or the command line */
    GArray *calls;         /* Call, the latest rule calls received, oldest first */
    guint kept_calls;      /* past this many, the older half of `calls` goes */
    GHashTable *counts;    /* method -> every call of it received (guint), never trimmed */
    GHashTable *failures;  /* method -> D-Bus error name to answer with */
    GHashTable *delays;    /* method -> delay in ms (G_MAXUINT: never answer) */
    GHashTable *raw_lists; /* channel -> rule list text answered verbatim */
    char *leave_after;     /* leave the bus right after answering this method */
    GPtrArray *held;       /* calls taken with a delay of G_MAXUINT, never answered yet */
} Provider;

/* ---- reference_provider.c ---- */
void rule_free(gpointer data);
/* The tt:Rule elements of `text`, as Rule records; NULL with `error` set when it is not
 * a rule list. */
GPtrArray *parse_rules(const char *text, GError **error);
void emit_rules_changed(Provider *p, gint32 channel);
/* Answers a rule interface call now (also one that was delayed or held). */
void answer_rules_call(Provider *p, GDBusMethodInvocation *invocation);
/* RegisterRule for every type on `connection`, asynchronously, so that the main loop goes
 * on serving meanwhile. Each outcome is printed ("registered NAME"); `done` (may be NULL)
 * is answered once every call has its answer. */
void register_types(Provider *p, GDBusConnection *connection, GDBusMethodInvocation *done);
/* The rule and control objects on p->connection; the watches of the analytics service
 * (registering when it appears) and of the allowed callers. */
void serve_objects(Provider *p);
void watch_analytics(Provider *p);
void watch_callers(Provider *p);

/* ---- control.c ---- */
extern const char provider_control_xml[];
void provider_control_call(GDBusConnection *connection, const char *sender, const char *path,
                           const char *iface, const char *method, GVariant *parameters,
                           GDBusMethodInvocation *invocation, gpointer data);

#endif
