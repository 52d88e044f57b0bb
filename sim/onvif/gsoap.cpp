// SPDX-License-Identifier: GPL-2.0-or-later
#include "gsoap.h"

namespace wsa::onvif {

namespace {

// Up to two subcodes under the fault's code, in the ONVIF error namespace.
void add_subcodes(struct soap *soap, const char *subcode, const char *subsubcode) {
    SOAP_ENV__Code *code = soap->fault ? soap->fault->SOAP_ENV__Code : nullptr;
    for (const char *value : {subcode, subsubcode}) {
        if (!code || !value)
            return;
        code->SOAP_ENV__Subcode = make_zeroed<SOAP_ENV__Code>(soap);
        code = code->SOAP_ENV__Subcode;
        if (code)
            code->SOAP_ENV__Value = soap_strdup(soap, (std::string("ter:") + value).c_str());
    }
}

} // namespace

int sender_fault(struct soap *soap, const char *subcode, const char *subsubcode,
                 const std::string &reason) {
    const int e = soap_sender_fault(soap, reason.c_str(), nullptr);
    add_subcodes(soap, subcode, subsubcode);
    return e;
}

int receiver_fault(struct soap *soap, const char *subcode, const char *subsubcode,
                   const std::string &reason) {
    const int e = soap_receiver_fault(soap, reason.c_str(), nullptr);
    add_subcodes(soap, subcode, subsubcode);
    return e;
}

} // namespace wsa::onvif
