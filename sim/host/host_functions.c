/* The host daemon's functions, as far as the library calls them. */
#include "host_functions.h"

#include <glib.h>

static gint quit_timer_resets;

/* The real host daemon postpones its idle shutdown; here we only count. */
void wsd_util_reset_wsd_quit_timer(void) { g_atomic_int_inc(&quit_timer_resets); }

int sim_host_quit_timer_resets(void) { return g_atomic_int_get(&quit_timer_resets); }
