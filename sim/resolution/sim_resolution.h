/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The device's resolution library, simulated: resolutions come from the device
 * description named by WSA_SIM_DEVICE ([source N] ResolutionSets, see sim/README.md). */
#ifndef WSA_SIM_RESOLUTION_H
#define WSA_SIM_RESOLUTION_H

#include "wsanalytics-host.h"

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* libs_resolution_init() (wsanalytics-host.h) reads the description again;
 * get_max_resolution_r() writes the largest resolution of the source's resolution set
 * through the two pointers (width first) and returns 0, or returns -1 and writes nothing
 * when the description has no such set. */

/* For tests: every call since the last take, oldest first, one a line: "init" or
 * "query RES_SET_INDEX CHANNEL". Released with g_free(). */
char *sim_resolution_take_calls(void);

#ifdef __cplusplus
}
#endif

#endif
