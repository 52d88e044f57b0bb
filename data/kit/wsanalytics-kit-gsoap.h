// SPDX-License-Identifier: MIT
// Copyright 2025 libwsanalytics maintainers
//
// Permission is hereby granted, free of charge, to any person obtaining a copy of this
// software and associated documentation files (the "Software"), to deal in the Software
// without restriction, including without limitation the rights to use, copy, modify,
// merge, publish, distribute, sublicense, and/or sell copies of the Software, and to
// permit persons to whom the Software is furnished to do so, subject to the following
// conditions: The above copyright notice and this permission notice shall be included in
// all copies or substantial portions of the Software. THE SOFTWARE IS PROVIDED "AS IS",
// WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE
// WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN
// NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR
// OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT
// OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.
//
// The analytics kit's view of gSOAP: the runtime, and the generated declarations it is
// compiled against, in one of two arrangements:
//
// - imported (the default): the daemon's interface header imports the kit's, and the kit
//   uses the daemon's generated code in the daemon's mode. soapcpp2 in C mode
//   (WSANALYTICS_KIT_C_GLUE) writes C names, which keep C linkage here; in C++ mode they
//   are C++ names.
// - a module of its own (WSANALYTICS_KIT_MODULE, C++ only): soapcpp2 -q compiled the
//   kit's interface header alone into the C++ namespace wsanalytics_kit_gsoap, whose
//   serialisers, dispatcher and namespace table never meet the daemon's; the daemon's own
//   interface may declare the same ONVIF types. gSOAP's fault and header stay the
//   daemon's, and the DOM is the runtime's.
#ifndef WSANALYTICS_KIT_GSOAP_H
#define WSANALYTICS_KIT_GSOAP_H

#include "stdsoap2.h"

#if defined(WSANALYTICS_KIT_MODULE)
#include "wsanalytics_kit_gsoapH.h"
namespace wsanalytics_kit {
using namespace wsanalytics_kit_gsoap;
}
#define WSANALYTICS_KIT_OPERATIONS_BEGIN namespace wsanalytics_kit_gsoap {
#define WSANALYTICS_KIT_OPERATIONS_END }
#elif defined(WSANALYTICS_KIT_C_GLUE)
extern "C" {
#include "soapH.h"
}
#define WSANALYTICS_KIT_OPERATIONS_BEGIN extern "C" {
#define WSANALYTICS_KIT_OPERATIONS_END }
#else
#include "soapH.h"
#define WSANALYTICS_KIT_OPERATIONS_BEGIN
#define WSANALYTICS_KIT_OPERATIONS_END
#endif

namespace wsanalytics_kit {

inline constexpr const char *kTtNs = "http://www.onvif.org/ver10/schema";
inline constexpr const char *kTanNs = "http://www.onvif.org/ver20/analytics/wsdl";
inline constexpr const char *kTerNs = "http://www.onvif.org/ver10/error";

#if defined(WSANALYTICS_KIT_MODULE)
/// The namespace table of the module's serialisers (wsanalytics-kit-module.cpp).
const Namespace *kit_namespaces();
#endif

/// A context of its own for one parse or serialisation beside the request's, released with
/// what it allocated. Its strings are UTF-8, as ONVIF's are.
class Scratch {
  public:
    Scratch() noexcept : soap_(soap_new1(SOAP_C_UTFSTRING)) {
#if defined(WSANALYTICS_KIT_MODULE)
        if (soap_) // the process's table is the daemon's
            soap_set_namespaces(soap_, kit_namespaces());
#endif
    }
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

#if defined(WSANALYTICS_KIT_MODULE)
/// A SOAP 1.2 fault code as every soapcpp2 output lays it out. The fault is the daemon's,
/// of its own generated type, which the module leaves to it.
struct SOAP_ENV__Code {
    char *SOAP_ENV__Value;
    SOAP_ENV__Code *SOAP_ENV__Subcode;
};
inline void soap_default_SOAP_ENV__Code(struct soap *, SOAP_ENV__Code *code) {
    code->SOAP_ENV__Value = nullptr;
    code->SOAP_ENV__Subcode = nullptr;
}
/// The SOAP 1.2 code of the fault being made, NULL in SOAP 1.1: the runtime's
/// soap_faultcode gives the address of its first member, its value.
inline SOAP_ENV__Code *fault_code_of(struct soap *soap) {
    if (soap->version != 2)
        return nullptr;
    return reinterpret_cast<SOAP_ENV__Code *>(const_cast<char **>(soap_faultcode(soap)));
}
/// Serves the request soap_begin_serve read with the module's dispatcher, under the kit's
/// namespaces merged into the daemon's (wsanalytics-kit-module.cpp).
int serve_analytics_request(struct soap *soap);
/// The daemon's namespace table back in force after an analytics request.
void restore_daemon_namespaces(struct soap *soap);
#else
inline SOAP_ENV__Code *fault_code_of(struct soap *soap) {
    return soap->fault ? soap->fault->SOAP_ENV__Code : nullptr;
}
/// The daemon's dispatcher serves the analytics operations among its own.
inline int serve_analytics_request(struct soap *soap) {
    return soap_serve_request(soap);
}
inline void restore_daemon_namespaces(struct soap *) {}
#endif

} // namespace wsanalytics_kit

#endif
