/* SPDX-License-Identifier: GPL-2.0-or-later */
// The camera's dispatcher: one request of a connection served with the generated
// dispatcher, whose analytics operations are the analytics kit's and whose device and
// media operations are the camera's own, and the request context those services reach
// through soap->user.
#pragma once

#include "wsse.h"

struct soap;

namespace wsa::onvif {

/// What every service of a request reads, reached through soap->user of the request's
/// context (request threads copy the listening context, soap->user with it).
struct RequestContext {
    Credentials *credentials = nullptr;
};

/// Prepares the listening context before any request thread copies it: `context` as its
/// soap->user, and the analytics kit attached.
int prepare_context(struct soap *soap, RequestContext *context);

/// Serves one request of a connection, as one round of soap_serve does, answering an
/// operation it does not know ActionNotSupported, as ONVIF asks, and a message that is
/// XML but no SOAP envelope, or ends before its elements do, with 400. True when the
/// connection is kept for the client's next request (gSOAP's keep-alive: HTTP/1.1
/// without "Connection: close", no fault, within max_keep_alive).
bool serve_connection(struct soap *soap);

/// The client's credentials, checked first by every operation but those ONVIF answers
/// without them (answer_anyone); SOAP_OK or a NotAuthorized fault. The request's header
/// is not echoed in the answer.
int authorize(struct soap *soap);

/// Begins an operation that ONVIF's access classes answer without credentials (a
/// client's first calls, from which it learns the clock and how to log in): nothing is
/// checked, and the request's header is not echoed in the answer.
void answer_anyone(struct soap *soap);

} // namespace wsa::onvif
