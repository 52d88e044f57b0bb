/* Stand-ins for the host daemon's functions that the library calls. */
#ifndef WSA_SIM_HOST_FUNCTIONS_H
#define WSA_SIM_HOST_FUNCTIONS_H

#ifdef __cplusplus
extern "C" {
#endif

void wsd_util_reset_wsd_quit_timer(void);

/* How often the library reset the quit timer; for tests. */
int sim_host_quit_timer_resets(void);

#ifdef __cplusplus
}
#endif

#endif
