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
// The DOM's two functions that libwsanalytics calls by their C names, when it takes gSOAP
// from its host, forwarded to a C++ daemon's DOM: in gSOAP's C++ runtime (libgsoap++)
// and in C++ generated code they have C++ names. The forwarders are C names in a
// namespace of their own, beside the C++ names they call.
#include "stdsoap2.h"

soap_dom_element *soap_in_xsd__anyType(struct soap *soap, const char *tag, soap_dom_element *node,
                                       const char *type);
int soap_out_xsd__anyType(struct soap *soap, const char *tag, int id, const soap_dom_element *node,
                          const char *type);

namespace wsanalytics_kit_c_names {

extern "C" __attribute__((visibility("default"))) soap_dom_element *
soap_in_xsd__anyType(struct soap *soap, const char *tag, soap_dom_element *node, const char *type) {
    return ::soap_in_xsd__anyType(soap, tag, node, type);
}

extern "C" __attribute__((visibility("default"))) int
soap_out_xsd__anyType(struct soap *soap, const char *tag, int id, const soap_dom_element *node,
                      const char *type) {
    return ::soap_out_xsd__anyType(soap, tag, id, node, type);
}

} // namespace wsanalytics_kit_c_names
