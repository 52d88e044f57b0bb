/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The host daemon's functions, as far as the library calls them. */
#include "host_functions.h"

#include <errno.h>
#include <string.h>

static gint quit_timer_resets;

/* The real host daemon postpones its idle shutdown; here we only count. */
void wsd_util_reset_wsd_quit_timer(void) {
    g_atomic_int_inc(&quit_timer_resets);
}

int sim_host_quit_timer_resets(void) {
    return g_atomic_int_get(&quit_timer_resets);
}

/* ---- Configuration store ------------------------------------------------------------ */

#define MEDIA_CONF "/etc/ws/onvif/media/media.conf"

struct ws_conf {
    GKeyFile *file;
};

/* One block, so that the caller releases it with g_free(). */
struct ws_conf_grp {
    ws_conf *conf;
    char name[]; /* "TYPE TOKEN" */
};

/* Guards the table and every file in it: the library reads from any thread. Files are
 * kept for the life of the process, as the host daemon keeps its configuration. */
static GMutex conf_lock;
static GHashTable *confs; /* file path -> ws_conf */

ws_conf *ws_conf_get(const gchar *path, int flags) {
    (void)flags;
    if (g_strcmp0(path, MEDIA_CONF) == 0) /* tests never touch /etc */
        path = g_getenv("WSA_SIM_MEDIA_CONF");
    if (!path)
        path = "";
    g_mutex_lock(&conf_lock);
    if (!confs)
        confs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    ws_conf *conf = g_hash_table_lookup(confs, path);
    if (!conf) {
        conf = g_new0(ws_conf, 1);
        conf->file = g_key_file_new();
        g_key_file_load_from_file(conf->file, path, G_KEY_FILE_NONE, NULL);
        g_hash_table_insert(confs, g_strdup(path), conf);
    }
    g_mutex_unlock(&conf_lock);
    return conf;
}

ws_conf_grp *ws_conf_find_grp_by_token(ws_conf *conf, const gchar *group_type, const gchar *token) {
    if (!conf || !group_type || !token)
        return NULL;
    char *name = g_strdup_printf("%s %s", group_type, token);
    ws_conf_grp *group = NULL;
    g_mutex_lock(&conf_lock);
    if (g_key_file_has_group(conf->file, name)) {
        const size_t size = strlen(name) + 1;
        group = g_malloc(sizeof *group + size);
        group->conf = conf;
        memcpy(group->name, name, size);
    }
    g_mutex_unlock(&conf_lock);
    g_free(name);
    return group;
}

int ws_conf_get_str_value(ws_conf *conf, ws_conf_grp *group, const gchar *key, gchar **value) {
    if (!conf || !group || group->conf != conf || !key || !value)
        return 0;
    g_mutex_lock(&conf_lock);
    gchar *found = g_key_file_get_value(conf->file, group->name, key, NULL);
    g_mutex_unlock(&conf_lock);
    if (!found)
        return 0;
    *value = found;
    return 1;
}

gint string_to_gint(const gchar *text, int *error) {
    if (!text) {
        if (error)
            *error = 1;
        return 0;
    }
    char *end = NULL;
    errno = 0;
    gint64 value = g_ascii_strtoll(text, &end, 10);
    gboolean ok = end != text && *end == '\0' && errno == 0;
    if (value > G_MAXINT || value < G_MININT) {
        value = value > 0 ? G_MAXINT : G_MININT;
        ok = FALSE;
    }
    if (!ok && error)
        *error = 1;
    return (gint)value;
}
