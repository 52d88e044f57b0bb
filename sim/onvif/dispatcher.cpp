// SPDX-License-Identifier: GPL-2.0-or-later
#include "dispatcher.h"

#include "gsoap.h"
#include "http_server.h"
#include "wsanalytics-kit.h"

#include <string>

namespace wsa::onvif {

namespace {

// A message refused as a whole, before or while gSOAP read it.
void refuse_whole(struct soap *soap, int status, const std::string &reason) {
    soap->version = 2;
    sender_fault(soap, "WellFormed", nullptr, reason);
    send_fault_with_status(soap, status);
}

} // namespace

int prepare_context(struct soap *soap, RequestContext *context) {
    soap->user = context;
    return wsanalytics_kit_attach(soap);
}

bool serve_connection(struct soap *soap) {
    if (soap->keep_alive > 0 && soap->max_keep_alive > 0)
        soap->keep_alive--;
    // The front's receive hook is set on each thread's copy: the kit watches the bytes too.
    wsanalytics_kit_attach(soap);
    const bool begun = soap_begin_serve(soap) == SOAP_OK;
    if (begun)
        wsanalytics_kit_serve_request(soap);
    // A declared body that ended before its elements did: gSOAP would let it go unanswered.
    if (soap->error == SOAP_EOF && soap_valid_socket(soap->socket) && soap->length > 0) {
        refuse_whole(soap, 400, "The request is not well-formed XML");
        return false;
    }
    // What went wrong before the body, gSOAP has answered itself (as its soap_serve relies
    // on); what stopped it, it has answered or let go.
    if ((!begun && soap->error < SOAP_STOP) || soap->error >= SOAP_STOP)
        return false;
    if (soap->error == SOAP_NO_METHOD)
        receiver_fault(soap, "ActionNotSupported", nullptr,
                       std::string("The camera has no operation ") +
                           (soap->tag[0] ? soap->tag : "of that name"));
    if (soap->error) {
        soap_send_fault(soap); // gSOAP closes the connection after a fault
        return false;
    }
    return soap->keep_alive != 0;
}

int authorize(struct soap *soap) {
    const auto *context = static_cast<const RequestContext *>(soap->user);
    const bool let_in = !context || !context->credentials || context->credentials->empty() ||
                        context->credentials->check(soap);
    soap->header = nullptr;
    if (!let_in)
        return sender_fault(soap, "NotAuthorized", nullptr, "Sender not Authorized");
    return SOAP_OK;
}

void answer_anyone(struct soap *soap) {
    soap->header = nullptr;
}

} // namespace wsa::onvif

extern "C" {

// WS-Addressing's one-way fault relay, which its import declares: nothing to relay to.
int SOAP_ENV__Fault(struct soap *soap, char *, char *, char *, SOAP_ENV__Detail *, SOAP_ENV__Code *,
                    SOAP_ENV__Reason *, char *, char *, SOAP_ENV__Detail *) {
    return soap_send_empty_response(soap, SOAP_OK);
}

} // extern "C"
