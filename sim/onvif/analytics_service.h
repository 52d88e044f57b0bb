/* SPDX-License-Identifier: GPL-2.0-or-later */
// The stand-in host daemon's analytics service: the operations that soapcpp2's dispatcher
// calls, one short function each over the library. Request threads run them; they take
// rule_cache_mutex as the host duties say and ask the main-loop thread for what must be
// asked there.
#pragma once

#include "wsse.h"

#include <string>

struct soap;

namespace wsa::onvif {

struct ServiceOptions {
    // How long a change that a provider or the metadata server accepted may take to show
    // in the rule cache or the module registry before the client gets a fault.
    int change_wait_ms = 5000;
};

/// Set once before the first request: what every operation reads.
void configure_service(Credentials &credentials, ServiceOptions options);

/// Serves one request of a connection with the generated dispatcher, as one round of
/// soap_serve does, answering an operation it does not know ActionNotSupported, as ONVIF
/// asks, and a message that is XML but no SOAP envelope, or ends before its elements do,
/// with 400. True when the connection is kept for the client's next request (gSOAP's
/// keep-alive: HTTP/1.1 without "Connection: close", no fault, within max_keep_alive).
bool serve_connection(struct soap *soap);

/// Releases what the last request's answer took beside its context (parsed cache texts).
/// The request thread calls it after each answer is sent.
void end_request(struct soap *soap);

/// The client's credentials, checked first by every operation but GetSystemDateAndTime;
/// SOAP_OK or a NotAuthorized fault. The request's header is not echoed in the answer.
int authorize(struct soap *soap);

/// What GetRules's memo of parsed rules keeps now (rule_memo.h), as one line:
/// "sources=N rules=N text-bytes=N snapshots=N", snapshots counting those that answers
/// being sent still hold.
std::string rule_memo_report();

/// The video source index that a video analytics configuration token names, or -1. The
/// media configuration's WS.ONVIF.Media.VideoAnalytics groups carry the index in decimal
/// as their token; a token names a source when such a group exists.
int channel_of_token(const std::string &token);

} // namespace wsa::onvif
