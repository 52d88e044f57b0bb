/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Input of soapcpp2 (C++ mode): the example daemon's services. A camera maker's daemon
   lists its own here (device, media, ...); this one has WS-Security for the clients'
   UsernameToken and the analytics service from the kit. soapcpp2 generates the daemon's
   serialisers, its dispatcher and its namespace table (AnalyticsService.nsmap). */
/* clang-format off */
#import "wsse.h"
#import "wsanalytics-analytics.h"
/* clang-format on */
