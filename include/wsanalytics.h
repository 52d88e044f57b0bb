/*
 * libwsanalytics: the analytics part of the ONVIF Analytics service, as loaded by the
 * device's ONVIF web-services daemon (the host daemon).
 *
 * Plain C. Call analytics_init_dbus() and analytics_close_dbus() from the thread that
 * runs the GLib main loop; every D-Bus callback of the library runs there. Strings
 * handed out are released with g_free() unless a section says otherwise.
 */
#ifndef WSANALYTICS_H
#define WSANALYTICS_H

#include <gio/gio.h>
#include <glib.h>

#include "analytics-binding.h"
#include "wsanalytics-export.h"

/* The entry points never throw; C++ callers see that in their declarations. */
#ifdef __cplusplus
#define WSA_NOEXCEPT noexcept
#else
#define WSA_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Service lifecycle --------------------------------------------------------------
 * analytics_init_dbus() creates the rule tables, connects the metadata producer client,
 * resets the host daemon's quit timer and asks for the bus name on the system bus; the
 * Analytics object is exported once the bus connection is ready. It returns the
 * ownership id, also kept in analytics_owner_id. analytics_close_dbus() gives the name
 * up, drops the metadata producer client and withdraws the object; the rule tables
 * live on.
 */
WSA_EXPORT extern const gchar *analytics_dbus_name;   /* "com.vorn.Onvif.Analytics1" */
WSA_EXPORT extern const gchar *analytics_object_path; /* "/com/vorn/Onvif/Analytics1" */
WSA_EXPORT extern Analytics *analytics_interface;     /* the exported skeleton, or NULL */
WSA_EXPORT extern guint analytics_owner_id;           /* id from g_bus_own_name, or 0 */

WSA_EXPORT guint analytics_init_dbus(void) WSA_NOEXCEPT;
WSA_EXPORT void analytics_close_dbus(void) WSA_NOEXCEPT;

/* Supplied by the host daemon, called once during analytics_init_dbus(). */
void wsd_util_reset_wsd_quit_timer(void);

/* ---- Rule cache ---------------------------------------------------------------------
 * rule_provider_hash: rule type Name -> RuleProvider; rule_hash: "%s_%i" (rule Name,
 * channel) -> RuleConfig. Both tables own their keys and values. rule_cache_mutex guards
 * both tables and every record in them: hold it around every call below and around every
 * use of a record taken from a table. It is not recursive. None of these functions takes
 * it.
 */
typedef struct {
    gint32 channel;    /* 0-based video source index */
    gchar *name;       /* the rule's Name attribute */
    gchar *type;       /* the rule's Type: the Name of its rule type */
    gchar *parameters; /* text inside <tt:Parameters>...</tt:Parameters>, or NULL */
} RuleConfig;

typedef struct {
    gchar *type;            /* rule type description given to RegisterRule */
    gchar *options;         /* rule options given to RegisterRule */
    gchar *service;         /* the provider's unique bus name */
    gchar *object;          /* the provider's object path */
    gchar *interface;       /* the provider's rule interface */
    gchar *name;            /* the rule type's Name; also its key in rule_provider_hash */
    gchar *parameters_name; /* Name of the type's first parameter */
    gchar *options_type;    /* first element of the options text */
    guint32 watch_id;       /* bus-name watch on service, 0 before it is set */
    GDBusProxy *proxy;      /* proxy on service, object and interface */
} RuleProvider;

WSA_EXPORT extern GHashTable *rule_hash;
WSA_EXPORT extern GHashTable *rule_provider_hash;
WSA_EXPORT extern GMutex rule_cache_mutex;

WSA_EXPORT int init_rule_cache(void) WSA_NOEXCEPT;
WSA_EXPORT gboolean register_rule_provider(RuleProvider *provider) WSA_NOEXCEPT;
WSA_EXPORT void deregister_rule_provider(const gchar *name) WSA_NOEXCEPT;
WSA_EXPORT guint remove_rules_with_type(const gchar *name) WSA_NOEXCEPT;
WSA_EXPORT RuleProvider *get_rule_provider(const gchar *name) WSA_NOEXCEPT;
WSA_EXPORT RuleConfig *get_rule_config(const gchar *key) WSA_NOEXCEPT;
WSA_EXPORT gboolean cache_contains_rule(const gchar *key) WSA_NOEXCEPT;
WSA_EXPORT void get_foreach_rule(GHFunc visitor, gpointer user_data) WSA_NOEXCEPT;
WSA_EXPORT void get_foreach_rule_provider(GHFunc visitor, gpointer user_data) WSA_NOEXCEPT;
/* Takes over key and record. TRUE when the key was new. */
WSA_EXPORT gboolean add_ruleconfig_to_cache(gchar *key, RuleConfig *config) WSA_NOEXCEPT;
WSA_EXPORT void print_rule_provider(const RuleProvider *provider) WSA_NOEXCEPT;
WSA_EXPORT void print_rule_config(const RuleConfig *config) WSA_NOEXCEPT;
WSA_EXPORT void free_ruleconfig(RuleConfig *config) WSA_NOEXCEPT;
WSA_EXPORT void free_ruleprovider(RuleProvider *provider) WSA_NOEXCEPT;
/* The text between the first `start` and the next `end` after it, or NULL. */
WSA_EXPORT gchar *extract_string(const gchar *text, const gchar *start, const gchar *end) WSA_NOEXCEPT;

/* ---- Memory streams -----------------------------------------------------------------
 * Let gSOAP read from a text in memory (frecv_start ... frecv_end) or write into a
 * growing buffer (fsend_start ... fsend_get_buf ... fsend_end). A stream hangs its
 * MemoryStream on the context's `user` and replaces the context's `frecv` or `fsend`;
 * its end puts back what its start found, so streams nest (the last started ends first).
 * Only `user` and the stream's own callback change. frecv_data and fsend_data are the
 * callbacks gSOAP calls; the others are called by the user of the context.
 *
 * Receive: frecv_start(soap, text, length) borrows `text`; with length 0 and a text it
 * delivers strlen(text) + 1 bytes (the NUL last), otherwise exactly `length` bytes.
 * Send: fsend_start(soap, capacity) allocates the buffer; fsend_get_buf() is the text
 * written so far, NUL-terminated once written to (NULL when `user` is NULL), valid until
 * fsend_end(), which frees it: copy it first. The written length is the stream's
 * `position`. A write that cannot grow the buffer is refused with SOAP_EOM.
 */
struct soap; /* gSOAP's context, from stdsoap2.h; only pointers to it are used here */

typedef struct {
    guint64 position; /* receive: bytes delivered; send: bytes written (the text's length) */
    guint64 size;     /* receive: bytes that may be delivered; send: capacity of buffer */
    char *buffer;     /* receive: the caller's text, borrowed; send: owned (malloc/free) */
    void *saved_user; /* the context's user before the stream started */
    union {           /* the context's callback before the stream started */
        size_t (*frecv)(struct soap *, char *, size_t);
        int (*fsend)(struct soap *, const char *, size_t);
    } saved_callback;
} MemoryStream;

WSA_EXPORT void frecv_start(struct soap *soap, const char *text, size_t length) WSA_NOEXCEPT;
WSA_EXPORT size_t frecv_data(struct soap *soap, char *buffer, size_t maximum) WSA_NOEXCEPT;
WSA_EXPORT void frecv_end(struct soap *soap) WSA_NOEXCEPT;
WSA_EXPORT void fsend_start(struct soap *soap, size_t capacity) WSA_NOEXCEPT;
WSA_EXPORT int fsend_data(struct soap *soap, const char *data, size_t n) WSA_NOEXCEPT;
WSA_EXPORT char *fsend_get_buf(struct soap *soap) WSA_NOEXCEPT;
WSA_EXPORT void fsend_end(struct soap *soap) WSA_NOEXCEPT;

/* ---- Rule list parsing --------------------------------------------------------------
 * A provider's GetRules reply for one video source becomes one RuleConfig per rule in
 * rule_hash, keyed "%s_%i" (rule Name, channel); an entry with the same key is replaced,
 * nothing is removed. A rule is a direct child of the root whose start tag begins
 * literally <tt:Rule Name="..." Type="..."; its parameters are the text between
 * <tt:Parameters> and </tt:Parameters> inside the rule, or NULL.
 *
 * add_rules_to_cache: the caller holds rule_cache_mutex. 1 when the text parsed as XML
 * (whatever became of single rules), 0 when it did not ("Failed to parse rules").
 * handle_get_rules_response: the GetRules worker's callback; takes the text out of the
 * "(s)" reply (borrowed), parses it without the lock and takes rule_cache_mutex only to
 * store the records. Returns 1.
 */
WSA_EXPORT int add_rules_to_cache(gint32 channel, const gchar *text) WSA_NOEXCEPT;
WSA_EXPORT int handle_get_rules_response(GVariant *reply, gint32 channel) WSA_NOEXCEPT;

/* ---- Analytics module registry ------------------------------------------------------
 * module_dbus_client_init() connects the client of the metadata server's producers
 * (1 on success, 0 otherwise); module_dbus_client_teardown() drops it.
 */
WSA_EXPORT extern GDBusObjectManager *module_manager; /* the client, or NULL */

WSA_EXPORT gint module_dbus_client_init(void) WSA_NOEXCEPT;
WSA_EXPORT void module_dbus_client_teardown(void) WSA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* WSANALYTICS_H */
