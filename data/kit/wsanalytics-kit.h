/* SPDX-License-Identifier: MIT
 * Copyright 2025 libwsanalytics maintainers
 *
 * Permission is hereby granted, free of charge, to any person obtaining a copy of this
 * software and associated documentation files (the "Software"), to deal in the Software
 * without restriction, including without limitation the rights to use, copy, modify,
 * merge, publish, distribute, sublicense, and/or sell copies of the Software, and to
 * permit persons to whom the Software is furnished to do so, subject to the following
 * conditions: The above copyright notice and this permission notice shall be included in
 * all copies or substantial portions of the Software. THE SOFTWARE IS PROVIDED "AS IS",
 * WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE
 * WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN
 * NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR
 * OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT
 * OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.
 */
/* The analytics kit: the ONVIF Analytics service's 14 operations over libwsanalytics, for
 * a gSOAP daemon. Imported (the default), the daemon's interface header imports
 * wsanalytics-analytics.h, and the kit defines the operations soapcpp2 declares there
 * (__tan__GetRules and the others), in the daemon's mode, over the daemon's generated
 * serialisers; the daemon's dispatcher calls them on the daemon's own context. As a
 * module (C++ daemons), soapcpp2 compiles the kit's interface apart, in a C++ namespace of
 * its own, for a daemon whose interface declares the ONVIF types itself; the kit's
 * dispatcher serves on the daemon's context beside the daemon's
 * (wsanalytics_kit_serve_with). Beside them, the few host-side pieces every
 * daemon needs: start and stop (with a GLib main loop of the kit's own for a daemon that
 * has none), the mapping from configuration tokens to video sources, the check of a
 * client's credentials, and the namespace entries the service's answers use.
 *
 * Threads: the operations may run on any number of request threads at once, each on a
 * context of its own (soap_copy of an attached context, or one attached itself). They
 * never run the GLib main loop and never take the daemon's soap->user. */
#ifndef WSANALYTICS_KIT_H
#define WSANALYTICS_KIT_H

#include <stddef.h>

struct soap;

#ifdef __cplusplus
extern "C" {
#endif

/* The video source index that a video analytics configuration token names, or -1. */
typedef int (*wsanalytics_kit_source_of_token)(const char *token, void *data);
/* SOAP_OK when the request may go on, or the fault to answer with (see
 * wsanalytics_kit_fault). Called first by every operation but GetServiceCapabilities,
 * which ONVIF answers without credentials; the kit drops the request's header afterwards,
 * so that the answer does not echo it. */
typedef int (*wsanalytics_kit_authorize)(struct soap *soap, void *data);

typedef struct wsanalytics_kit_options {
    /* Non-zero: the kit runs a GLib main loop of its own in a thread it starts, and calls
     * analytics_init_dbus and analytics_close_dbus there. Zero: the daemon runs GLib's
     * default main context itself; the kit's start and stop are called in that thread. */
    int own_main_loop;
    /* How long a change that a provider or the metadata server accepted may take to show
     * before the client gets a fault; 0 is 5000 ms. */
    int change_wait_ms;
    /* NULL: a token names a video source when the media configuration has a
     * WS.ONVIF.Media.VideoAnalytics group of that token, the index in decimal. */
    wsanalytics_kit_source_of_token source_of_token;
    /* NULL: every client is let in. */
    wsanalytics_kit_authorize authorize;
    void *data; /* handed to both hooks */
    /* The media configuration the default token mapping reads; NULL is
     * /etc/ws/onvif/media/media.conf. */
    const char *media_configuration;
} wsanalytics_kit_options;

/* Starts the library (analytics_init_dbus) with these options, which the kit copies.
 * 1 when started, 0 when already started or the main loop's thread could not start. */
int wsanalytics_kit_start(const wsanalytics_kit_options *options);

/* Stops the library (analytics_close_dbus), after every request thread has stopped
 * serving. With the kit's own loop, also ends that loop's thread. */
void wsanalytics_kit_stop(void);

/* Prepares one of the daemon's contexts for the analytics service: registers the kit's
 * gSOAP plugin there, which keeps the state of the request being served (what an answer
 * is sent from) in the context itself, binds the ONVIF prefixes tt, tan and ter for
 * requests that use them undeclared (clients echo GetSupportedRules' Type="tt:..."), and
 * sets SOAP_C_UTFSTRING on the context: ONVIF strings are UTF-8, and rule names are
 * kept as UTF-8 ("Zone 中"). Contexts copied from it with soap_copy are prepared too.
 * The plugin takes the context's fheader, fserveloop and fpreparerecv hooks and calls
 * the daemon's after its own: attach after registering the daemon's other plugins, and
 * again after setting fpreparerecv on a context (the kit then chains to the new hook).
 * SOAP_OK, or gSOAP's error. */
int wsanalytics_kit_attach(struct soap *soap);

/* Serves the request whose envelope soap_begin_serve has read, and releases what the kit
 * kept for the answer once it has been sent. Imported, with the daemon's generated
 * dispatcher (soap_serve_request), which serves the daemon's own operations alike; as a
 * module, with the kit's own dispatcher, under the kit's namespace entries merged into
 * the daemon's table for this request: SOAP_NO_METHOD (soap->error cleared, the
 * daemon's table in force) when the request is not the analytics service's, for the
 * daemon's dispatcher to serve. Returns what the dispatcher returns. */
int wsanalytics_kit_serve_request(struct soap *soap);

/* Serves a connection's requests as soapcpp2's soap_serve does, attaching the kit first if
 * it is not; what the kit kept for an answer is let go once it is sent. The call a daemon
 * makes where it would call soap_serve. Imported: the daemon's generated soap_serve. As a
 * module: only the analytics service (wsanalytics_kit_serve_with(soap, NULL)). */
int wsanalytics_kit_serve(struct soap *soap);

/* Serves a connection's requests as soap_serve does, each offered first to the kit
 * (wsanalytics_kit_serve_request) and, when it is not the analytics service's, to
 * `daemon_serve_request` (the daemon's generated soap_serve_request; NULL: none). The
 * call a daemon that takes the kit as a module makes where it would call soap_serve. */
int wsanalytics_kit_serve_with(struct soap *soap, int (*daemon_serve_request)(struct soap *));

/* A SOAP 1.2 fault with up to two subcodes in the ONVIF error namespace
 * ("InvalidArgVal", "NoConfig"); sender non-zero for env:Sender, zero for env:Receiver.
 * Returns the error code an operation returns. */
int wsanalytics_kit_fault(struct soap *soap, int sender, const char *subcode,
                          const char *subsubcode, const char *reason);

/* The video source that `token` names under the mapping in force, or -1. */
int wsanalytics_kit_source(const char *token);

/* What GetRules' memo of parsed rules keeps: for each video source asked about, one
 * snapshot of its cached rules with their Parameters read; snapshots counts also those
 * that answers being sent still hold. */
typedef struct wsanalytics_kit_memo {
    size_t sources, rules, text_bytes, snapshots;
} wsanalytics_kit_memo;
void wsanalytics_kit_memo_held(wsanalytics_kit_memo *held);

#ifdef __cplusplus
}
#endif

/* The entries of the service's namespaces, for a namespace table written by hand; the
 * table soapcpp2 generates from an interface header that imports wsanalytics-analytics.h
 * has them already. */
#define WSANALYTICS_KIT_NAMESPACES                                                                 \
    {"tt", "http://www.onvif.org/ver10/schema", NULL, NULL},                                       \
        {"tan", "http://www.onvif.org/ver20/analytics/wsdl", NULL, NULL},                          \
        {"ter", "http://www.onvif.org/ver10/error", NULL, NULL}, {                                 \
        "xs", "http://www.w3.org/2001/XMLSchema", NULL, NULL                                       \
    }

#endif
