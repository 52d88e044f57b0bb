/* SPDX-License-Identifier: GPL-2.0-or-later */
// Input of soapcpp2 (C mode), not a C header: the gSOAP glue of a host daemon whose schema
// imports the DOM, as the stand-in hosts carry it when the library takes gSOAP from its
// host (WSA_GSOAP=host). The build generates host_gsoapC.c and soap.nsmap from it.
#import "dom.h"
