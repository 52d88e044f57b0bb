/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Included first in gSOAP's WS-Security plugin and its digests when a C++ daemon compiles
   them as C++ against gSOAP's runtime without its OpenSSL layer (the layout the library
   is built against): the declarations C lets the plugin go without. */
#include <openssl/rand.h>
#include <openssl/x509_vfy.h>
/* The runtime's verify hook is declared without OpenSSL's types there. */
#undef X509_STORE_set_verify_cb_func
#define X509_STORE_set_verify_cb_func(store, verify)                                               \
    X509_STORE_set_verify_cb((store), (X509_STORE_CTX_verify_cb)(verify))
