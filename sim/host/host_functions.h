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

/* The configuration store (declared in wsanalytics-host.h): a file is a GKeyFile whose
 * groups are named "TYPE TOKEN" (see sim/README.md); it is read on the first
 * ws_conf_get() of its path and kept. "/etc/ws/onvif/media/media.conf" stands for the
 * file that WSA_SIM_MEDIA_CONF names; a file that cannot be read is an empty
 * configuration. string_to_gint() takes a decimal integer text; otherwise it sets *error
 * to 1 and gives the value of the text's leading integer part ("90deg" gives 90), 0 when
 * it has none, clamped to the int range. */

#ifdef __cplusplus
}
#endif

#endif
