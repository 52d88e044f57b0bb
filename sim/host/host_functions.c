/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The host daemon's functions, as far as the library calls them: the installed host
 * template, compiled as a host program copies it, so that the tests run what a host
 * author starts from. Beside it are the two things a test bench needs that a device does
 * not: the media configuration's path comes from WSA_SIM_MEDIA_CONF through the
 * template's hook (tests never touch /etc; each test names a file of its own, so it is
 * read at every request), and the quit timer's resets are counted. The resolution
 * library is the stand-in of sim/resolution, linked beside. */
#include "host_functions.h"

#define WSA_HOST_MEDIA_CONF g_getenv("WSA_SIM_MEDIA_CONF")
#define wsd_util_reset_wsd_quit_timer template_reset_wsd_quit_timer
#define WSA_HOST_HAS_RESOLUTION_LIBRARY
#include "wsanalytics-host-template.c"
#undef wsd_util_reset_wsd_quit_timer

static gint quit_timer_resets;

void wsd_util_reset_wsd_quit_timer(void) {
    template_reset_wsd_quit_timer();
    g_atomic_int_inc(&quit_timer_resets);
}

int sim_host_quit_timer_resets(void) {
    return g_atomic_int_get(&quit_timer_resets);
}
