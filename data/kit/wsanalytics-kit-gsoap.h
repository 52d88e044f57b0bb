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
// The analytics kit's view of gSOAP: the runtime, and the daemon's generated declarations
// in the daemon's mode. soapcpp2 in C mode (WSANALYTICS_KIT_C_GLUE) writes C names, which
// keep C linkage here; in C++ mode they are C++ names.
#ifndef WSANALYTICS_KIT_GSOAP_H
#define WSANALYTICS_KIT_GSOAP_H

#include "stdsoap2.h"

#ifdef WSANALYTICS_KIT_C_GLUE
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

/// A context of its own for one parse or serialisation beside the request's, released with
/// what it allocated. Its strings are UTF-8, as ONVIF's are.
class Scratch {
  public:
    Scratch() noexcept : soap_(soap_new1(SOAP_C_UTFSTRING)) {}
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

} // namespace wsanalytics_kit

#endif
