// SPDX-License-Identifier: LGPL-2.1-or-later
// The process-wide namespace table that libgsoap++ looks up by name. The library's own
// parses ignore namespaces, so the default table that soapcpp2 writes is all it needs.
#include "soap.nsmap"
#include "soapH.h"
