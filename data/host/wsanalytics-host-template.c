/* SPDX-License-Identifier: MIT */
/*
 * Copyright 2025 libwsanalytics maintainers
 *
 * Permission is hereby granted, free of charge, to any person obtaining a copy of this
 * software and associated documentation files (the "Software"), to deal in the Software
 * without restriction, including without limitation the rights to use, copy, modify,
 * merge, publish, distribute, sublicense, and/or sell copies of the Software, and to
 * permit persons to whom the Software is furnished to do so, subject to the following
 * conditions: The above copyright notice and this permission notice shall be included in
 * all copies or substantial portions of the Software. THE SOFTWARE IS PROVIDED "AS IS",
 * WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE
 * WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN
 * NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR
 * OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT
 * OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.
 */
/*
 * A template of what a host program provides to libwsanalytics: the host daemon's
 * functions and the device's resolution library, which the library leaves undefined and
 * resolves from the process that loads it. wsanalytics-host.h declares them as the
 * library calls them.
 *
 * A host daemon defines these in its own sources, with its own headers and types; this
 * file is for a first host program, a test bench or a port. Copy it into any program
 * (its licence lets you), replace the bodies with your daemon's, and build it into the
 * program (not into a library loaded after libwsanalytics):
 *
 *   cc -o host host.c wsanalytics-host-template.c \
 *      $(sh "$(pkg-config --variable=gsoapglue wsanalytics)" glue) \
 *      $(pkg-config --cflags --libs wsanalytics)
 *
 * or in CMake, after find_package(wsanalytics), with wsanalytics_add_gsoap_glue(host).
 * When the library was built to take gSOAP from its host (pkg-config --variable=gsoap
 * wsanalytics says "host"), the program carries gSOAP's C runtime with its DOM: the
 * script and the CMake function add both (soapcpp2 glue of a schema that imports dom.h,
 * and -lgsoap), of the version the library was built against; a daemon with a gSOAP
 * schema of its own imports dom.h in it instead.
 *
 * It compiles as C or as C++ (c++ -x c++, or a copy named .cpp), whichever the program is.
 *
 * A program that links the device's resolution library (or a stand-in of it) defines
 * WSA_HOST_HAS_RESOLUTION_LIBRARY, and this file leaves those two functions to it. The
 * resolution library comes after -lwsanalytics on the link line:
 *
 *   cc -DWSA_HOST_HAS_RESOLUTION_LIBRARY ... $(pkg-config --cflags --libs wsanalytics) -lresolution
 *
 * The program itself calls nothing of it, only libwsanalytics does; a linker that drops
 * unneeded libraries (Debian's links with --as-needed) keeps a library only when
 * something before it on the line uses it, so named before -lwsanalytics it is dropped
 * and the library's references to it stay unresolved.
 *
 * The media configuration: the library asks ws_conf_get() for
 * "/etc/ws/onvif/media/media.conf", and this file reads the file that WSA_HOST_MEDIA_CONF
 * names instead: an expression giving the path, evaluated at every such request, by
 * default the device's own file. -DWSA_HOST_MEDIA_CONF='"/data/media.conf"' fixes
 * another; -DWSA_HOST_MEDIA_CONF='g_getenv("MEDIA_CONF")' takes it from the environment
 * (NULL, unset, reads as an empty configuration). Files are read once per path.
 *
 * Threads: the library calls wsd_util_reset_wsd_quit_timer() in the thread that calls
 * analytics_init_dbus(); the configuration and resolution functions from whichever thread
 * asks for a rotation or a resolution, the GetRules workers included, so they must be
 * thread-safe.
 */
#include "wsanalytics-host.h"

#include <errno.h>
#include <string.h>

/* Called once while the library starts: a daemon that quits when idle postpones that. */
void wsd_util_reset_wsd_quit_timer(void) {}

/* ---- Configuration store ---------------------------------------------------------------
 * The library asks for "/etc/ws/onvif/media/media.conf" (read from WSA_HOST_MEDIA_CONF's
 * file, see above): the group of type
 * "WS.ONVIF.Media.VideoAnalytics" with the video source index as its token names the
 * video source token in "Token"; the group of type "WS.ONVIF.Media.VideoSource" with that
 * token holds "Rotation" (degrees, or "auto"). This template reads a GLib key file whose
 * groups are named "TYPE TOKEN"; a daemon answers from its own store. */

struct ws_conf {
    GKeyFile *file;
};

/* One block, so that the library can release it with g_free(): the name follows the
 * structure. */
struct ws_conf_grp {
    ws_conf *conf;
    char *name; /* "TYPE TOKEN" */
};

#define WSA_HOST_LIBRARY_MEDIA_CONF "/etc/ws/onvif/media/media.conf"
#ifndef WSA_HOST_MEDIA_CONF
#define WSA_HOST_MEDIA_CONF WSA_HOST_LIBRARY_MEDIA_CONF
#endif

/* Guards the table and every file in it. Files are kept for the life of the process: the
 * library never releases what ws_conf_get() hands out. */
static GMutex conf_lock;
static GHashTable *confs; /* path -> ws_conf */

ws_conf *ws_conf_get(const gchar *path, int flags) {
    (void)flags;
    if (!path)
        return NULL;
    if (strcmp(path, WSA_HOST_LIBRARY_MEDIA_CONF) == 0) {
        const char *media_conf = WSA_HOST_MEDIA_CONF;
        path = media_conf ? media_conf : "";
    }
    g_mutex_lock(&conf_lock);
    if (!confs)
        confs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    ws_conf *conf = (ws_conf *)g_hash_table_lookup(confs, path);
    if (!conf) {
        conf = g_new0(ws_conf, 1);
        conf->file = g_key_file_new();
        /* A file that cannot be read is an empty configuration. */
        g_key_file_load_from_file(conf->file, path, G_KEY_FILE_NONE, NULL);
        g_hash_table_insert(confs, g_strdup(path), conf);
    }
    g_mutex_unlock(&conf_lock);
    return conf;
}

/* The group, or NULL; released by the library with g_free(). */
ws_conf_grp *ws_conf_find_grp_by_token(ws_conf *conf, const gchar *group_type, const gchar *token) {
    if (!conf || !group_type || !token)
        return NULL;
    char *name = g_strdup_printf("%s %s", group_type, token);
    ws_conf_grp *group = NULL;
    g_mutex_lock(&conf_lock);
    if (g_key_file_has_group(conf->file, name)) {
        const size_t size = strlen(name) + 1;
        group = (ws_conf_grp *)g_malloc(sizeof *group + size);
        group->conf = conf;
        group->name = (char *)(group + 1);
        memcpy(group->name, name, size);
    }
    g_mutex_unlock(&conf_lock);
    g_free(name);
    return group;
}

/* Non-zero when the key exists; then *value is a copy, released by the library with
 * g_free(). */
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

/* A decimal integer. Otherwise *error is set non-zero and the value is that of the text's
 * leading integer part ("90deg" gives 90), 0 when it has none, clamped to the int range. */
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

#ifndef WSA_HOST_HAS_RESOLUTION_LIBRARY
/* ---- Resolution library ----------------------------------------------------------------
 * On a device these come from its resolution library, which the host links; the library
 * calls libs_resolution_init() before every query. The query writes the largest
 * resolution of video source `channel`'s resolution set `res_set_index` and returns 0;
 * here there is none. */
void libs_resolution_init(void) {}

int get_max_resolution_r(gint32 *first, gint32 *second, guint32 res_set_index, int channel) {
    (void)first, (void)second, (void)res_set_index, (void)channel;
    return -1;
}
#endif
