/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Input of soapcpp2, not a C header: the gSOAP glue that libgsoap++ needs for its DOM
// parser and leaves undefined (the fault and header functions, the element dispatchers).
// The build generates soapC.cpp, soapH.h and soap.nsmap from it; see CMakeLists.txt.
#import "dom.h"
