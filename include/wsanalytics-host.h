/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * What libwsanalytics expects from the process that loads it: the host daemon's functions
 * and the device's resolution library. The library leaves these names undefined and they
 * resolve from the process, whatever the host daemon's own headers call their types.
 *
 * This header is the library's view of them, with types of the library's own choosing:
 * the library's sources, the stand-ins and the installed host template are built against
 * it. A host daemon never needs to include it (wsanalytics.h does not); its own headers
 * declare these functions, and any prototypes that agree at the ABI will do: handles
 * are pointers, integers are C ints, texts are NUL-terminated GLib strings.
 */
#ifndef WSANALYTICS_HOST_H
#define WSANALYTICS_HOST_H

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The host daemon postpones its idle shutdown; called once during analytics_init_dbus(),
 * in the main-loop thread. */
void wsd_util_reset_wsd_quit_timer(void);

/* The host daemon's configuration store, read by get_rotation_value() from any thread.
 * ws_conf_get() hands out a handle that the daemon keeps (never released by the
 * library); ws_conf_find_grp_by_token() a group handle, or NULL, released with g_free();
 * ws_conf_get_str_value() is non-zero when the key exists and then stores a copy of its
 * value, released with g_free(). string_to_gint() sets *error non-zero when the text is
 * not an integer. */
typedef struct ws_conf ws_conf;
typedef struct ws_conf_grp ws_conf_grp;
ws_conf *ws_conf_get(const gchar *path, int flags);
ws_conf_grp *ws_conf_find_grp_by_token(ws_conf *conf, const gchar *group_type, const gchar *token);
int ws_conf_get_str_value(ws_conf *conf, ws_conf_grp *group, const gchar *key, gchar **value);
gint string_to_gint(const gchar *text, int *error);

/* The device's resolution library, called by get_resolution() from any thread: init
 * before every query; the query writes the largest resolution of a source's resolution
 * set through the two pointers. The host links it after -lwsanalytics: only the library
 * calls it, and a linker run with --as-needed (Debian's) drops a shared library that
 * nothing before it on the line uses, leaving these names unresolved. */
void libs_resolution_init(void);
int get_max_resolution_r(gint32 *first, gint32 *second, guint32 res_set_index, int channel);

#ifdef __cplusplus
}
#endif

#endif /* WSANALYTICS_HOST_H */
