/* SPDX-License-Identifier: GPL-2.0-or-later */
/* A host daemon's own header, as a real one declares the functions it provides to the
 * library: its own names for the handle types, plain C types for GLib's, a different
 * spelling of each prototype, but the same ABI. The library's contract header included
 * beside it must not conflict with any of them. */
typedef struct MediaConfFile MediaConfFile;
typedef struct MediaConfGroup MediaConfGroup;

void wsd_util_reset_wsd_quit_timer();
MediaConfFile *ws_conf_get(const char *file, unsigned int open_flags);
MediaConfGroup *ws_conf_find_grp_by_token(MediaConfFile *file, const char *type, const char *token);
int ws_conf_get_str_value(MediaConfFile *file, MediaConfGroup *group, const char *key, char **out);
int string_to_gint(const char *text, int *failed);
int libs_resolution_init(void);
int get_max_resolution_r(int *width, int *height, unsigned int set, int source);

#include <wsanalytics.h>

/* Uses both, as a daemon's source file does. */
int host_rotation_of(int source) {
    wsd_util_reset_wsd_quit_timer();
    return ws_conf_get("/etc/ws/onvif/media/media.conf", 0u) ? get_rotation_value(source) : -1;
}
