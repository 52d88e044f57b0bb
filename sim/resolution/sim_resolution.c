/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The device's resolution library, simulated from the device description. */
#include "sim_resolution.h"

#include <string.h>

static GMutex lock; /* the library may be called from any thread */
static GKeyFile *device;
static GString *calls;

/* Tests take the record after each step; a program that never takes it (the ONVIF
 * stand-in runs for days) keeps only the latest calls, so the record cannot grow without
 * end. */
#define MAX_RECORD_BYTES (1024 * 1024)

static void record(const char *call) {
    if (!calls)
        calls = g_string_new(NULL);
    g_string_append_printf(calls, "%s\n", call);
    if (calls->len > MAX_RECORD_BYTES) {
        const char *cut = strchr(calls->str + calls->len / 2, '\n');
        g_string_erase(calls, 0, cut ? cut - calls->str + 1 : (gssize)calls->len);
    }
}

void libs_resolution_init(void) {
    g_mutex_lock(&lock);
    record("init");
    if (device)
        g_key_file_free(device);
    device = g_key_file_new();
    const char *path = g_getenv("WSA_SIM_DEVICE");
    /* Without a description every query fails, as on a device with no sensor tables. */
    if (path)
        g_key_file_load_from_file(device, path, G_KEY_FILE_NONE, NULL);
    g_mutex_unlock(&lock);
}

/* "FIRSTxSECOND", both positive. */
static gboolean parse_resolution(const char *text, gint32 *first, gint32 *second) {
    char **parts = g_strsplit(text, "x", 2);
    guint64 a = 0, b = 0;
    gboolean ok = parts[0] && parts[1] &&
                  g_ascii_string_to_unsigned(parts[0], 10, 1, G_MAXINT32, &a, NULL) &&
                  g_ascii_string_to_unsigned(parts[1], 10, 1, G_MAXINT32, &b, NULL);
    g_strfreev(parts);
    if (ok) {
        *first = (gint32)a;
        *second = (gint32)b;
    }
    return ok;
}

int get_max_resolution_r(gint32 *first, gint32 *second, guint32 res_set_index, int channel) {
    int result = -1;
    g_mutex_lock(&lock);
    char *call = g_strdup_printf("query %u %d", res_set_index, channel);
    record(call);
    g_free(call);
    char *group = g_strdup_printf("source %d", channel);
    gsize count = 0;
    char **sets =
        device ? g_key_file_get_string_list(device, group, "ResolutionSets", &count, NULL) : NULL;
    gint32 a = 0, b = 0;
    if (res_set_index < count && parse_resolution(sets[res_set_index], &a, &b)) {
        *first = a;
        *second = b;
        result = 0;
    }
    g_strfreev(sets);
    g_free(group);
    g_mutex_unlock(&lock);
    return result;
}

char *sim_resolution_take_calls(void) {
    g_mutex_lock(&lock);
    char *out = calls ? g_string_free(calls, FALSE) : g_strdup("");
    calls = NULL;
    g_mutex_unlock(&lock);
    return out;
}
