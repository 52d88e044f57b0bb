/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The stand-in host's namespace table, which its gSOAP runtime looks up by name. */
#include "host_gsoapH.h"
#include "soap.nsmap"
