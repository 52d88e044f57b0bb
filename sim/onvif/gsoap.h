/* SPDX-License-Identifier: GPL-2.0-or-later */
// The generated glue of the camera's services (soapcpp2 in C mode, built against gSOAP's C
// runtime as a C host daemon builds it), reached from C++: its names keep C linkage.
#pragma once

#include "stdsoap2.h"

extern "C" {
#include "soapH.h"
#include "wsseapi.h"
}

#include <cstring>
#include <string>

namespace wsa::onvif {

inline constexpr const char *kTtNs = "http://www.onvif.org/ver10/schema";
inline constexpr const char *kTanNs = "http://www.onvif.org/ver20/analytics/wsdl";

/// `n` records of T in the context's memory, zeroed as soapcpp2's C defaults leave them.
template <typename T> T *make_zeroed(struct soap *soap, size_t n = 1) {
    auto *p = static_cast<T *>(soap_malloc(soap, sizeof(T) * n));
    if (p)
        memset(static_cast<void *>(p), 0, sizeof(T) * n);
    return p;
}

/// A SOAP 1.2 fault with up to two subcodes in the ONVIF error namespace ("InvalidArgVal",
/// "NoConfig"): the return value of an operation that refuses.
int sender_fault(struct soap *soap, const char *subcode, const char *subsubcode,
                 const std::string &reason);
int receiver_fault(struct soap *soap, const char *subcode, const char *subsubcode,
                   const std::string &reason);

} // namespace wsa::onvif
