/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The camera's namespace table, which gSOAP's runtime looks up by name. */
#include "AnalyticsService.nsmap"
#include "soapH.h"
