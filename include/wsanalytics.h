/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * libwsanalytics: the analytics part of the ONVIF Analytics service, as loaded by the
 * device's ONVIF web-services daemon (the host daemon).
 *
 * Plain C. Call analytics_init_dbus() and analytics_close_dbus() from the thread that
 * runs the GLib main loop; every D-Bus callback of the library runs there. Strings
 * handed out are released with g_free() unless a section says otherwise.
 *
 * This header declares only what the library defines. The functions the library calls
 * in its host (the host daemon's quit timer and configuration store, the resolution
 * library) are the host's to declare; wsanalytics-host.h describes them.
 */
#ifndef WSANALYTICS_H
#define WSANALYTICS_H

#include "analytics-binding.h"
#include "wsanalytics-export.h"

#include <gio/gio.h>
#include <glib.h>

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
 * ownership id, also kept in analytics_owner_id; called again before a close, it changes
 * nothing, logs so and returns the same id. analytics_close_dbus() gives the name
 * up, drops the metadata producer client and withdraws the object; the rule tables
 * live on.
 */
WSA_EXPORT extern const gchar *analytics_dbus_name;   /* "com.vorn.Onvif.Analytics1" */
WSA_EXPORT extern const gchar *analytics_object_path; /* "/com/vorn/Onvif/Analytics1" */
WSA_EXPORT extern Analytics *analytics_interface;     /* the exported skeleton, or NULL */
WSA_EXPORT extern guint analytics_owner_id;           /* id from g_bus_own_name, or 0 */

/* Starts the service from the main-loop thread and returns the ownership id. The name is
 * asked for asynchronously: the id says nothing of whether the bus grants it (a host
 * watches the name to learn that: README, "The host daemon's duties"). */
WSA_EXPORT guint analytics_init_dbus(void) WSA_NOEXCEPT;
/* Stops the service from the main-loop thread: the name, the metadata client, the
 * object; the rule tables live on. */
WSA_EXPORT void analytics_close_dbus(void) WSA_NOEXCEPT;

/* ---- Rule cache ---------------------------------------------------------------------
 * rule_provider_hash: rule type Name -> RuleProvider; rule_hash: "%s_%i" (rule Name,
 * channel) -> RuleConfig. Both tables own their keys and values. rule_cache_mutex guards
 * both tables and every record in them: hold it around every call below and around every
 * use of a record taken from a table. It is not recursive. None of these functions takes
 * it.
 */
/* A cached rule: one Rule element of a provider's GetRules answer for one video source. */
typedef struct {
    gint32 channel;    /* 0-based video source index */
    gchar *name;       /* the rule's Name attribute */
    gchar *type;       /* the rule's Type: the Name of its rule type */
    gchar *parameters; /* text inside <tt:Parameters>...</tt:Parameters>, or NULL */
} RuleConfig;

/* A registered rule type and the provider that serves it. */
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

WSA_EXPORT extern GHashTable *rule_hash;          /* "%s_%i" (Name, channel) -> RuleConfig */
WSA_EXPORT extern GHashTable *rule_provider_hash; /* rule type Name -> RuleProvider */
WSA_EXPORT extern GMutex rule_cache_mutex;        /* guards both tables and their records */

/* Creates both tables unless they exist (a restart keeps what they hold). Returns 0. */
WSA_EXPORT int init_rule_cache(void) WSA_NOEXCEPT;
/* Stores the record under its name; TRUE when stored. FALSE, with a log line, when the
 * record lacks a field or the name is registered: the record stays the caller's. */
WSA_EXPORT gboolean register_rule_provider(RuleProvider *provider) WSA_NOEXCEPT;
/* Removes every cached rule of the type, then its record; an unknown name only logs. */
WSA_EXPORT void deregister_rule_provider(const gchar *name) WSA_NOEXCEPT;
/* Removes every cached rule of the type on every channel; returns how many went. */
WSA_EXPORT guint remove_rules_with_type(const gchar *name) WSA_NOEXCEPT;
/* The record of the rule type, borrowed, or NULL. */
WSA_EXPORT RuleProvider *get_rule_provider(const gchar *name) WSA_NOEXCEPT;
/* The cached rule of the key ("%s_%i": Name, channel), borrowed, or NULL. */
WSA_EXPORT RuleConfig *get_rule_config(const gchar *key) WSA_NOEXCEPT;
/* TRUE when a rule is cached under the key. */
WSA_EXPORT gboolean cache_contains_rule(const gchar *key) WSA_NOEXCEPT;
/* Calls visitor(key, RuleConfig, user_data) for every cached rule. */
WSA_EXPORT void get_foreach_rule(GHFunc visitor, gpointer user_data) WSA_NOEXCEPT;
/* Calls visitor(name, RuleProvider, user_data) for every registered rule type. */
WSA_EXPORT void get_foreach_rule_provider(GHFunc visitor, gpointer user_data) WSA_NOEXCEPT;
/* Takes over key and record. TRUE when the key was new. */
WSA_EXPORT gboolean add_ruleconfig_to_cache(gchar *key, RuleConfig *config) WSA_NOEXCEPT;
/* Logs "%sRuleProvider is NULL" (level 256) for NULL; says nothing of a record. */
WSA_EXPORT void print_rule_provider(const RuleProvider *provider) WSA_NOEXCEPT;
/* Logs "%sRuleConfig is NULL" (level 256) for NULL; says nothing of a record. */
WSA_EXPORT void print_rule_config(const RuleConfig *config) WSA_NOEXCEPT;
/* Releases the record and its strings; NULL is allowed. */
WSA_EXPORT void free_ruleconfig(RuleConfig *config) WSA_NOEXCEPT;
/* Releases the record, its strings, its name watch and its proxy; NULL is allowed. */
WSA_EXPORT void free_ruleprovider(RuleProvider *provider) WSA_NOEXCEPT;
/* The text between the first `start` and the next `end` after it, or NULL. */
WSA_EXPORT gchar *extract_string(const gchar *text, const gchar *start,
                                 const gchar *end) WSA_NOEXCEPT;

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

/* The state of one stream, hung on the context's `user` while it runs. */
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

/* Starts receiving from `text` (borrowed): `length` bytes, or with 0 the text and its NUL. */
WSA_EXPORT void frecv_start(struct soap *soap, const char *text, size_t length) WSA_NOEXCEPT;
/* gSOAP's receive callback: copies up to `maximum` bytes; 0 at the end. */
WSA_EXPORT size_t frecv_data(struct soap *soap, char *buffer, size_t maximum) WSA_NOEXCEPT;
/* Ends the receive stream and puts back the context's `user` and `frecv`. */
WSA_EXPORT void frecv_end(struct soap *soap) WSA_NOEXCEPT;
/* Starts sending into a buffer of `capacity` bytes that grows as it is written. */
WSA_EXPORT void fsend_start(struct soap *soap, size_t capacity) WSA_NOEXCEPT;
/* gSOAP's send callback: appends `n` bytes; SOAP_OK, or SOAP_EOM when it cannot grow. */
WSA_EXPORT int fsend_data(struct soap *soap, const char *data, size_t n) WSA_NOEXCEPT;
/* The text written so far, valid until fsend_end(). */
WSA_EXPORT char *fsend_get_buf(struct soap *soap) WSA_NOEXCEPT;
/* Ends the send stream, frees its buffer and puts back the context's `user` and `fsend`. */
WSA_EXPORT void fsend_end(struct soap *soap) WSA_NOEXCEPT;

/* ---- Rule list parsing --------------------------------------------------------------
 * A provider's GetRules reply for one video source becomes one RuleConfig per rule in
 * rule_hash, keyed "%s_%i" (rule Name, channel); an entry with the same key is replaced,
 * nothing is removed. A rule is a direct child of the root whose start tag begins
 * literally <tt:Rule Name="..." Type="..."; its parameters are the text between
 * <tt:Parameters> and </tt:Parameters> inside the rule, or NULL.
 *
 * The root's children are read one at a time and released once matched, so that a parse
 * takes time linear in the text and memory about that of the records it makes; a text
 * that is not one well-formed element still caches nothing. A list logs at most ten
 * per-rule lines ("Unable to parse rule, malformed xml" and the like), the first ten, and
 * counts the others in one line at the end, "%sRule list for channel %d: %u more rules
 * skipped" (level 256); the lines are written once the whole text has been read.
 *
 * add_rules_to_cache: the caller holds rule_cache_mutex. 1 when the text parsed as XML
 * (whatever became of single rules), 0 when it did not ("Failed to parse rules"). The
 * text is the host daemon's own: no size limit applies.
 * handle_get_rules_response: for a GetRules reply of one's own; takes the text out of the
 * "(s)" reply (borrowed), parses it without the lock and takes rule_cache_mutex only to
 * swap the prepared records in; the caller must not hold it. Returns 1. A provider's
 * answer may hold at most 4 MiB of text (4194304 bytes, without the NUL) and 1024 rules
 * (children of the root named Rule): one over either is refused whole, nothing stored,
 * with "%sRule list for channel %d refused: more than %zu bytes" or "... more than %zu
 * rules" (level 256), so that storing an answer holds rule_cache_mutex for a bounded
 * time. The library's own GetRules workers store through the same path and limits, told
 * which provider answered (see below); an answer of a provider that runs as a Unix user
 * other than root is also refused so when it would take its user past the cached rules
 * that user may keep (README, "Bounds on other users' apps").
 */
/* Caches the rules of a rule list text for the channel; the caller holds the lock. */
WSA_EXPORT int add_rules_to_cache(gint32 channel, const gchar *text) WSA_NOEXCEPT;
/* Caches the rules of a GetRules reply for the channel; takes the lock itself. */
WSA_EXPORT int handle_get_rules_response(GVariant *reply, gint32 channel) WSA_NOEXCEPT;

/* ---- Video source geometry ----------------------------------------------------------
 * Video sources are counted from 0. Each call asks the device anew; nothing is cached and
 * no lock is taken, so these may run under rule_cache_mutex.
 *
 * get_number_of_video_sources(): not a count: the highest video source index (two
 * sources give 1), from the channel objects that the capture-mode service lists; -1 when
 * the list is empty or cannot be had.
 * get_resolution(): 1 when the source has a current capture mode and the resolution
 * library was asked for that mode's resolution set, which it writes through `first` and
 * `second` in its own order; 0 otherwise, with both integers left as they were.
 * get_rotation_value(): the source's rotation from the media configuration, or for
 * "auto" from the rotation service (0 when the service cannot tell); -1 when the
 * configuration does not describe the source.
 */
/* Not a count, despite its name: the highest video source index, one less than the
 * number of sources. A camera with two sources gives 1, one with one source 0; -1 when
 * there is none or the service cannot tell. Loop with <=, as the library does for a
 * provider's rules: for (channel = 0; channel <= get_number_of_video_sources(); channel++).
 * The host daemon's name and meaning, kept so that its loops stay right. */
WSA_EXPORT int get_number_of_video_sources(void) WSA_NOEXCEPT;
/* Writes the source's resolution through `first` and `second`; 1 when it did, 0 when not. */
WSA_EXPORT int get_resolution(gint32 *first, gint32 *second, int channel) WSA_NOEXCEPT;
/* The source's rotation in degrees; -1 when the configuration does not describe it. */
WSA_EXPORT int get_rotation_value(int channel) WSA_NOEXCEPT;

/* ---- Provider rule calls ------------------------------------------------------------
 * Create, modify and delete block the calling thread until the provider answers (the
 * bus's default time-out); create and modify first ask the video source's resolution
 * and rotation, which they send along. Each returns 1 when the provider answered without
 * error, 0 otherwise. Pass a record from get_rule_provider() and hold rule_cache_mutex
 * from the lookup until the call returns. Texts and arrays stay the caller's.
 *
 * wsanalytics_dbus_get_rules() gathers the geometry in the calling thread and leaves the
 * GetRules call, and the storing of its answer in the rule cache, to a worker thread
 * named "GetRules". Every call to a provider, GetRules included, leaves from the
 * library's one bus connection, the owner of "com.vorn.Onvif.Analytics1". At most 64
 * GetRules calls are outstanding at once, calls a provider left unanswered included, so
 * that half of the replies the bus lets one connection wait for stay free for the other
 * calls; the others wait in the order they were asked. Requests for one provider channel
 * never run at once: a request that finds one of that channel waiting to start (in line,
 * or behind a running one) is folded into it, and the waiting one then sends the newest
 * request's geometry (this call's, gathered here). So the call that follows a request
 * carries that request's geometry or newer. The worker stores the answer as
 * handle_get_rules_response() does, with two rules of its own: only rules whose Type the
 * answering provider (still) registers are kept, and they replace that provider's rules
 * on the channel in one step under rule_cache_mutex. Never takes rule_cache_mutex in the
 * calling thread.
 *
 * Rule Names are first come, first served on a channel: a rule whose Name another
 * provider's rule holds there is not stored ("%sRule %s on channel %d not stored: the name
 * is taken by a rule of type %s", level 256). Create and modify note, for 60 s, the Names
 * of the Rule elements in their text for the provider and channel (at most 64 per
 * provider channel; withdrawn when the call returns an error, cleared once an answer of
 * that provider brings the rule in, gone with the provider's last type): when that
 * provider's answer brings a rule of such a Name and of a type it registers, and a
 * provider of another Unix user holds the Name, the holder's rule is replaced, logged
 * "%sRule %s on channel %d of type %s displaced: the host asked for a rule of type %s by
 * that name" (level 256). A note of a Name for one provider goes when the same Name is
 * noted for another provider on that channel: the newest request wins. A rule of a
 * provider of the camera's own (root) replaces another user's provider's rule of its
 * Name without a request, logged "%sRule %s on channel %d of type %s displaced: a rule of
 * type %s by that name is the camera's own" (level 256). Between providers of one Unix
 * user the first holder keeps it.
 */
/* A call of one's own on a provider, for method_call(). */
typedef struct {
    gchar *service;       /* bus name to call (owned) */
    gchar *object;        /* object path (owned) */
    gchar *interface;     /* interface name (owned) */
    const gchar *method;  /* method name, also the worker thread's name (not freed) */
    gint32 channel;       /* 0-based video source index, handed to the callback */
    GVariant *parameters; /* the call's arguments, floating; consumed by the call */
    int (*callback)(GVariant *reply, gint32 channel); /* run with a successful reply */
} MethodCallRequest;

/* Sends CreateRules with the rule list text and the source's geometry; 1 when answered. */
WSA_EXPORT int wsanalytics_dbus_create_rules(RuleProvider *provider, int channel,
                                             const gchar *rules) WSA_NOEXCEPT;
/* Sends ModifyRules with the rule list text and the source's geometry; 1 when answered. */
WSA_EXPORT int wsanalytics_dbus_modify_rules(RuleProvider *provider, int channel,
                                             const gchar *rules) WSA_NOEXCEPT;
/* Sends DeleteRules with the NULL-terminated rule Names; 1 when answered. */
WSA_EXPORT int wsanalytics_dbus_delete_rules(RuleProvider *provider, int channel,
                                             gchar **names) WSA_NOEXCEPT;
/* Fetches the provider's rules of the channel into the cache, on a worker thread. */
WSA_EXPORT void wsanalytics_dbus_get_rules(RuleProvider *provider, int channel) WSA_NOEXCEPT;
/* Runs a request of one's own in the calling thread (for example as a thread's body):
 * takes the request over, makes the call and runs its callback, then frees it. The result
 * is the callback's result, 1 when there is no callback, 0 on failure. The library's
 * GetRules workers do not go through here. */
WSA_EXPORT gpointer method_call(gpointer request) WSA_NOEXCEPT;

/* ---- Analytics module registry ------------------------------------------------------
 * The metadata server publishes one producer object per analytics module type under
 * "/com/vorn/MetadataServer1/Producers"; each producer's ChannelsEnabled entries
 * "(ibs)" (channel from 1, enabled, token) are the module instances of its type.
 * module_dbus_client_init() connects an object-manager client on them (1 on success, 0
 * otherwise) and module_dbus_client_teardown() drops it; both run in the main-loop
 * thread, whose main loop keeps the client's cached properties up to date. The queries
 * answer from that cache and send nothing to the server.
 *
 * module_dbus_client_* take the server's channel, counted from 1; module_registry_*
 * take the video source index, counted from 0, and add 1. Without a client (before
 * start, after a failed start, after stop) every query gives its not-found result. The
 * queries may run in any thread, also while the main-loop thread stops the service: a
 * query that began before the stop answers from the client it began with, and
 * module_dbus_client_teardown() waits for such queries to end before it drops the
 * client; a query that begins after it gives its not-found result. A returned proxy
 * stays the caller's after the stop.
 *
 * Ownership: a returned string is released with g_free(); a returned type vector by
 * releasing each string in it with g_free() and then the vector with g_free() (not with
 * g_strfreev(), which stops at the first empty slot: see get_all_types below); a
 * returned list by releasing each record with module_config_free() and then the list
 * with g_list_free(); a returned proxy with g_object_unref(). Arguments stay the
 * caller's.
 */
/* One analytics module instance: its type and its token. */
typedef struct {
    gchar *name;  /* the module type: its producer's Name */
    gchar *token; /* the instance's token */
    gchar *extra; /* "" in every record the library builds */
} ModuleConfig;

WSA_EXPORT extern GDBusObjectManager *module_manager; /* the client, or NULL */

/* A record holding copies of the three strings; a NULL argument gives a NULL field. */
WSA_EXPORT ModuleConfig *module_config_new(const gchar *name, const gchar *token,
                                           const gchar *extra) WSA_NOEXCEPT;
/* Releases the strings and the record; NULL is allowed. */
WSA_EXPORT void module_config_free(ModuleConfig *config) WSA_NOEXCEPT;

/* Connects the object-manager client on the metadata server; 1 on success. */
WSA_EXPORT gint module_dbus_client_init(void) WSA_NOEXCEPT;
/* Drops the client; the queries then give their not-found results. */
WSA_EXPORT void module_dbus_client_teardown(void) WSA_NOEXCEPT;
/* 1 when a producer (of `type`, or any when NULL) has an entry on `channel` (with
 * `token`, or any when NULL), enabled or not. */
WSA_EXPORT gint module_dbus_client_contains_module(const gchar *type, const gchar *token,
                                                   gint32 channel) WSA_NOEXCEPT;
/* The type of the first producer holding `token` on `channel`, or NULL. */
WSA_EXPORT gchar *module_dbus_client_get_module_type(const gchar *token,
                                                     gint32 channel) WSA_NOEXCEPT;
/* The producer interface proxy of `type`, or NULL. */
WSA_EXPORT GDBusProxy *module_dbus_client_get_type_proxy(const gchar *type) WSA_NOEXCEPT;
/* One ModuleConfig per producer with an entry (an enabled one when `enabled_only`) on
 * `channel`, built from its first entry there; NULL when there is none. */
WSA_EXPORT GList *module_dbus_client_get_modules_with_channel(gint32 channel,
                                                              gint enabled_only) WSA_NOEXCEPT;
/* 1 when the client has an object at the type's path, whatever its interfaces. */
WSA_EXPORT gint module_dbus_client_contains_type(const gchar *type) WSA_NOEXCEPT;
/* Every object's Name, closed by a NULL slot; an object whose Name cannot be read leaves
 * its slot NULL, and the names of later objects still follow it. The vector has one slot
 * per object of module_manager's list (g_dbus_object_manager_get_objects) and the
 * closing one: count them before the call, in the main-loop thread with no main-loop
 * iteration in between, and free each of those slots, then the vector. */
WSA_EXPORT gchar **module_dbus_client_get_all_types(void) WSA_NOEXCEPT;
/* The type's SampleFrameXML, or NULL. */
WSA_EXPORT gchar *module_dbus_client_get_sample_frame(const gchar *type) WSA_NOEXCEPT;

/* module_dbus_client_contains_module() of video source `index` (channel index + 1). */
WSA_EXPORT gint module_registry_contains_module(const gchar *type, const gchar *token,
                                                gint32 index) WSA_NOEXCEPT;
/* module_dbus_client_get_modules_with_channel() of video source `index`, every entry. */
WSA_EXPORT GList *module_registry_get_all_modules_with_token(gint32 index) WSA_NOEXCEPT;
/* module_dbus_client_get_modules_with_channel() of video source `index`, enabled entries. */
WSA_EXPORT GList *module_registry_get_enabled_modules_with_token(gint32 index) WSA_NOEXCEPT;
/* module_dbus_client_contains_type(). */
WSA_EXPORT gint module_registry_contains_type(const gchar *type) WSA_NOEXCEPT;
/* module_dbus_client_get_all_types(), released as it says. */
WSA_EXPORT gchar **module_registry_get_all_types(void) WSA_NOEXCEPT;
/* module_dbus_client_get_sample_frame(). */
WSA_EXPORT gchar *module_registry_get_sample_frame(const gchar *type) WSA_NOEXCEPT;

/* Create: asks the type's producer to enable `token` on channel index + 1. Delete: asks
 * the producer holding `token` on that channel to drop the channel's entry. Both block
 * until the server answers; 1 when it accepted. The change shows in the queries once
 * the main loop has run. Modify: 1 when the type's producer has an enabled entry with
 * `token` on channel index + 1; it sends nothing. */
WSA_EXPORT gint wsanalytics_dbus_create_modules(const gchar *type, const gchar *token,
                                                gint32 index) WSA_NOEXCEPT;
/* 1 when the type's producer has an enabled entry with `token` on channel index + 1. */
WSA_EXPORT gint wsanalytics_dbus_modify_modules(const gchar *type, const gchar *token,
                                                gint32 index) WSA_NOEXCEPT;
/* Asks the producer holding `token` on channel index + 1 to drop it; 1 when accepted. */
WSA_EXPORT gint wsanalytics_dbus_delete_module(const gchar *token, gint32 index) WSA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* WSANALYTICS_H */
