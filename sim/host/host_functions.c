/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The host daemon's functions, as far as the library calls them: the installed host
 * template, compiled as a host program copies it, so that the tests run what a host
 * author starts from. Beside it are the two things a test bench needs that a device does
 * not: the media configuration's path comes from WSA_SIM_MEDIA_CONF (tests never touch
 * /etc), and the quit timer's resets are counted. The resolution library is the stand-in
 * of sim/resolution, linked beside. */
#include "host_functions.h"

#define ws_conf_get template_ws_conf_get
#define wsd_util_reset_wsd_quit_timer template_reset_wsd_quit_timer
#define WSA_HOST_HAS_RESOLUTION_LIBRARY
#include "wsanalytics-host-template.c"
#undef ws_conf_get
#undef wsd_util_reset_wsd_quit_timer

static gint quit_timer_resets;

void wsd_util_reset_wsd_quit_timer(void) {
    template_reset_wsd_quit_timer();
    g_atomic_int_inc(&quit_timer_resets);
}

int sim_host_quit_timer_resets(void) {
    return g_atomic_int_get(&quit_timer_resets);
}

ws_conf *ws_conf_get(const gchar *path, int flags) {
    if (g_strcmp0(path, "/etc/ws/onvif/media/media.conf") == 0) {
        /* Unset, it is a file that cannot be read: an empty configuration. */
        const char *media_conf = g_getenv("WSA_SIM_MEDIA_CONF");
        path = media_conf ? media_conf : "";
    }
    return template_ws_conf_get(path, flags);
}
