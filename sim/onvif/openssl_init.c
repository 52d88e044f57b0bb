/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The digest plugins (smdevp, mecevp) call the runtime's soap_ssl_init to set OpenSSL up.
   The runtime here is gSOAP's plain C one, the layout the library is built against (the
   SSL variant's context differs), which has no soap_ssl_init; OpenSSL sets itself up on
   first use, so there is nothing left to do. */
void soap_ssl_init(void);
void soap_ssl_init(void) {}
