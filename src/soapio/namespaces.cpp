// SPDX-License-Identifier: GPL-2.0-or-later
// The process-wide namespace table that libgsoap++ looks up by name. The library's own
// parses ignore namespaces, so the default table that soapcpp2 writes is all it needs.
#include "soap.nsmap"
#include "soapH.h"
