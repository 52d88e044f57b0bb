/* Stand-ins for the host daemon's functions that the library calls. */
#ifndef WSA_SIM_HOST_FUNCTIONS_H
#define WSA_SIM_HOST_FUNCTIONS_H

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

void wsd_util_reset_wsd_quit_timer(void);

/* How often the library reset the quit timer; for tests. */
int sim_host_quit_timer_resets(void);

/* The host daemon's configuration store. A file is a GKeyFile whose groups are named
 * "TYPE TOKEN" (see sim/README.md); it is read on the first ws_conf_get() of its path and
 * kept. "/etc/ws/onvif/media/media.conf" stands for the file that WSA_SIM_MEDIA_CONF
 * names; a file that cannot be read is an empty configuration. */
typedef struct ws_conf ws_conf;
typedef struct ws_conf_grp ws_conf_grp;
ws_conf *ws_conf_get(const gchar *path, int flags);
ws_conf_grp *ws_conf_find_grp_by_token(ws_conf *conf, const gchar *group_type, const gchar *token);
int ws_conf_get_str_value(ws_conf *conf, ws_conf_grp *group, const gchar *key, gchar **value);
/* A decimal integer text. Otherwise sets *error to 1 and gives the value of the text's
 * leading integer part ("90deg" gives 90), 0 when it has none, clamped to the int range. */
gint string_to_gint(const gchar *text, int *error);

#ifdef __cplusplus
}
#endif

#endif
