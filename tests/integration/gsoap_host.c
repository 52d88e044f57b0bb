/* SPDX-License-Identifier: GPL-2.0-or-later */
/* A host daemon that is itself a gSOAP program, in one process with the library: its own
 * glue and namespace table (camera-host.h), its own typed messages, gSOAP's C runtime.
 * It loads the library as the host daemon does, then in turn serialises and parses its
 * own messages on its own contexts through the library's memory streams and makes the
 * library parse a provider's rule list, and checks that each still works after the other.
 *
 *   gsoap_host LIBRARY ARRANGEMENT       (ARRANGEMENT: host or bundled)
 *
 * Prints one line per failed check and exits 1 when there was one. */
#include "cam.nsmap"
#include "camera_hostH.h"
#include "wsanalytics-host.h"
#include "wsanalytics.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

static int failures;

static void check(int ok, const char *what) {
    if (!ok) {
        printf("FAIL: %s\n", what);
        ++failures;
    }
}

/* The host daemon's functions: nothing here calls into them. */
void wsd_util_reset_wsd_quit_timer(void) {}
ws_conf *ws_conf_get(const gchar *path, int flags) {
    (void)path, (void)flags;
    return NULL;
}
ws_conf_grp *ws_conf_find_grp_by_token(ws_conf *conf, const gchar *type, const gchar *token) {
    (void)conf, (void)type, (void)token;
    return NULL;
}
int ws_conf_get_str_value(ws_conf *conf, ws_conf_grp *group, const gchar *key, gchar **value) {
    (void)conf, (void)group, (void)key, (void)value;
    return 0;
}
gint string_to_gint(const gchar *text, int *error) {
    (void)text;
    *error = 1;
    return 0;
}
void libs_resolution_init(void) {}
int get_max_resolution_r(gint32 *first, gint32 *second, guint32 res_set_index, int channel) {
    (void)first, (void)second, (void)res_set_index, (void)channel;
    return -1;
}

/* The library's entry points, found by name as the host daemon finds them. */
static struct {
    __typeof__(&init_rule_cache) init_rule_cache;
    __typeof__(&add_rules_to_cache) add_rules_to_cache;
    __typeof__(&get_rule_config) get_rule_config;
    GMutex *rule_cache_mutex;
    __typeof__(&frecv_start) frecv_start;
    __typeof__(&frecv_end) frecv_end;
    __typeof__(&fsend_start) fsend_start;
    __typeof__(&fsend_get_buf) fsend_get_buf;
    __typeof__(&fsend_end) fsend_end;
} lib;

static int load(const char *path) {
    void *handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        printf("FAIL: dlopen: %s\n", dlerror());
        return 0;
    }
#define FIND(name) ((*(void **)&lib.name = dlsym(handle, #name)) != NULL)
    return FIND(init_rule_cache) && FIND(add_rules_to_cache) && FIND(get_rule_config) &&
           FIND(rule_cache_mutex) && FIND(frecv_start) && FIND(frecv_end) && FIND(fsend_start) &&
           FIND(fsend_get_buf) && FIND(fsend_end);
#undef FIND
}

/* The host's own message, serialised by its own serializer into the send stream. Returns
 * a copy of the text, released with g_free(). */
static char *write_reading(const char *camera, int level) {
    struct soap *soap = soap_new();
    struct cam__Reading reading = {(char *)camera, level};
    lib.fsend_start(soap, 16);
    char *text = NULL;
    if (soap_write_cam__Reading(soap, &reading) == SOAP_OK)
        text = g_strdup(lib.fsend_get_buf(soap));
    lib.fsend_end(soap);
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    return text;
}

/* The host's own message, parsed back by its own deserializer from the receive stream. */
static int read_reading(const char *text, const char *camera, int level) {
    struct soap *soap = soap_new();
    struct cam__Reading reading;
    lib.frecv_start(soap, text, 0);
    int ok = soap_read_cam__Reading(soap, &reading) == SOAP_OK &&
             g_strcmp0(reading.Camera, camera) == 0 && reading.Level == level;
    lib.frecv_end(soap);
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    return ok;
}

/* The runtime's element dispatcher is the host's: a DOM parse that asks for typed nodes
 * gets the host's own type for its element. */
static int dispatches_to_host_glue(const char *text) {
    struct soap *soap = soap_new1(SOAP_DOM_NODE);
    lib.frecv_start(soap, text, 0);
    struct soap_dom_element *dom = NULL;
    if (soap_begin_recv(soap) == SOAP_OK) /* which takes the mode asked for */
        dom = soap_in_xsd__anyType(soap, NULL, NULL, NULL);
    int ok = dom && dom->type == SOAP_TYPE_cam__Reading && dom->node &&
             g_strcmp0(((struct cam__Reading *)dom->node)->Camera, "Lobby") == 0;
    lib.frecv_end(soap);
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    return ok;
}

static const char rule_list[] =
    "<tt:RuleList xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
    "<tt:Rule Name=\"Entrance line\" Type=\"tt:LineDetector\"><tt:Parameters>"
    "<tt:SimpleItem Name=\"Direction\" Value=\"Any\"/></tt:Parameters></tt:Rule>"
    "</tt:RuleList>";

/* The library parses a provider's rule list into its cache, on a context of its own. */
static int library_parses_rules(void) {
    g_mutex_lock(lib.rule_cache_mutex);
    int ok = lib.add_rules_to_cache(2, rule_list) == 1;
    RuleConfig *config = lib.get_rule_config("Entrance line_2");
    ok = ok && config && config->channel == 2 && g_strcmp0(config->type, "tt:LineDetector") == 0 &&
         g_strcmp0(config->parameters, "<tt:SimpleItem Name=\"Direction\" Value=\"Any\"/>") == 0;
    g_mutex_unlock(lib.rule_cache_mutex);
    return ok;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: gsoap_host LIBRARY host|bundled\n");
        return 2;
    }
    if (!load(argv[1])) {
        printf("FAIL: the library's entry points\n");
        return 1;
    }
    /* What the arrangement promises: a second gSOAP runtime only when bundled. */
    void *bundled = dlopen(WSA_BUNDLED_GSOAP, RTLD_NOW | RTLD_NOLOAD);
    check((bundled != NULL) == (strcmp(argv[2], "bundled") == 0),
          "libgsoap++ is loaded exactly when the library bundles it");
    if (bundled)
        dlclose(bundled);
    lib.init_rule_cache();

    char *first = write_reading("Lobby", 7);
    check(first && strstr(first, "<cam:Reading xmlns:SOAP-ENV=") &&
              strstr(first, " xmlns:cam=\"urn:example:camera-host\"") &&
              strstr(first, "<cam:Camera>Lobby</cam:Camera><cam:Level>7</cam:Level>"),
          "the host serialises its message with its own namespace table");
    check(first && read_reading(first, "Lobby", 7), "the host parses its own message");
    check(first && dispatches_to_host_glue(first), "the runtime dispatches to the host's glue");

    check(library_parses_rules(), "the library parses a rule list");

    /* After the library's parse, the host's gSOAP is as it was, and the other way round. */
    char *again = write_reading("Lobby", 7);
    check(first && again && strcmp(first, again) == 0,
          "the host serialises the same text after the library's parse");
    check(again && read_reading(again, "Lobby", 7) && dispatches_to_host_glue(again),
          "the host parses its message after the library's parse");
    check(library_parses_rules(), "the library parses a rule list after the host's parses");

    g_free(first);
    g_free(again);
    printf("%s: %d failed\n", argv[2], failures);
    return failures ? 1 : 0;
}
