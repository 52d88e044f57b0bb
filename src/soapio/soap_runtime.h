/* SPDX-License-Identifier: LGPL-2.1-or-later */
// gSOAP as the library reaches it, the same code in both arrangements (WSA_GSOAP). Bundled,
// the DOM's functions come from libgsoap++ and are C++ names (soapH.h, generated); from the
// host, they come from the host daemon's C runtime and have C linkage. The runtime's own
// functions are C names in both.
#ifndef WSA_SOAPIO_SOAP_RUNTIME_H
#define WSA_SOAPIO_SOAP_RUNTIME_H

#include "stdsoap2.h"

#ifdef WSA_GSOAP_FROM_HOST
// The two DOM functions we call, as the host's dom.c defines them.
extern "C" {
soap_dom_element *soap_in_xsd__anyType(struct soap *soap, const char *tag, soap_dom_element *node,
                                       const char *type);
int soap_out_xsd__anyType(struct soap *soap, const char *tag, int id, const soap_dom_element *node,
                          const char *type);
}
#else
#include "soapH.h"
#endif

namespace wsa::gsoap {

// A context made and released by the runtime's own functions: a C runtime has no
// constructor for it. Whatever a parse allocated goes with it.
class Context {
  public:
    Context() noexcept : soap_(soap_new()) {}
    ~Context() {
        if (soap_) {
            soap_destroy(soap_);
            soap_end(soap_);
            soap_free(soap_);
        }
    }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    struct soap *get() const noexcept {
        return soap_;
    }
    explicit operator bool() const noexcept { return soap_ != nullptr; }

  private:
    struct soap *soap_;
};

// Reads one element from the context's input as untyped XML. The tree belongs to the
// context (NULL asks the DOM to allocate it there: a C runtime has no constructor for an
// element either); NULL when the input is not XML.
inline soap_dom_element *read_dom(struct soap *soap) noexcept {
    return soap_in_xsd__anyType(soap, "-any", nullptr, "xsd:anyType");
}

} // namespace wsa::gsoap

#endif
