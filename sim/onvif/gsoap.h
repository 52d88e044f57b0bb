/* SPDX-License-Identifier: GPL-2.0-or-later */
// The generated glue of the camera's services (soapcpp2 in C mode, built against gSOAP's C
// runtime as a C host daemon builds it), reached from C++: its names keep C linkage.
#pragma once

#include "stdsoap2.h"

extern "C" {
#include "soapH.h"
#include "wsseapi.h"
}

#include <string>

namespace wsa::onvif {

inline constexpr const char *kTtNs = "http://www.onvif.org/ver10/schema";
inline constexpr const char *kTanNs = "http://www.onvif.org/ver20/analytics/wsdl";

/// A context of its own for one parse or serialisation beside the request's, released with
/// what it allocated.
class Scratch {
  public:
    Scratch() noexcept : soap_(soap_new()) {}
    ~Scratch() {
        if (soap_) {
            soap_destroy(soap_);
            soap_end(soap_);
            soap_free(soap_);
        }
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    struct soap *get() const noexcept {
        return soap_;
    }

  private:
    struct soap *soap_;
};

/// A SOAP 1.2 fault with up to two subcodes in the ONVIF error namespace ("InvalidArgVal",
/// "NoConfig"): the return value of an operation that refuses.
int sender_fault(struct soap *soap, const char *subcode, const char *subsubcode,
                 const std::string &reason);
int receiver_fault(struct soap *soap, const char *subcode, const char *subsubcode,
                   const std::string &reason);

} // namespace wsa::onvif
