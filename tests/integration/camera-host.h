/* SPDX-License-Identifier: GPL-2.0-or-later */
// Input of soapcpp2 (C mode), not a C header: the schema of the integration test's own
// gSOAP host, one typed message and the DOM that a host daemon's schema imports.
// soapcpp2 reads its directives only as written, "//gsoap" at the start of the line.
// clang-format off
//gsoap cam schema namespace: urn:example:camera-host
//gsoap cam schema form: qualified
// clang-format on
#import "dom.h"

struct cam__Reading {
    char *Camera;
    int Level;
};
