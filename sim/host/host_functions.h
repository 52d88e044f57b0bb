/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Stand-ins for the host daemon's functions that the library calls. */
#ifndef WSA_SIM_HOST_FUNCTIONS_H
#define WSA_SIM_HOST_FUNCTIONS_H

#include "wsanalytics-host.h"

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The quit timer only counts: how often the library reset the quit timer; for tests. */
int sim_host_quit_timer_resets(void);

/* The configuration store and string_to_gint() are the installed host template's
 * (data/host/wsanalytics-host-template.c); "/etc/ws/onvif/media/media.conf" stands for
 * the file that WSA_SIM_MEDIA_CONF names (the template's WSA_HOST_MEDIA_CONF hook). */

#ifdef __cplusplus
}
#endif

#endif
