/* SPDX-License-Identifier: LGPL-2.1-or-later */
// gSOAP as the library reaches it, the same code in both arrangements (WSA_GSOAP). Bundled,
// the DOM's functions come from libgsoap++ and are C++ names (soapH.h, generated); from the
// host, they come from the host daemon's C runtime and have C linkage. The runtime's own
// functions are C names in both.
#ifndef WSA_SOAPIO_SOAP_RUNTIME_H
#define WSA_SOAPIO_SOAP_RUNTIME_H

#include "stdsoap2.h"

#include <string>

#ifdef WSA_GSOAP_FROM_HOST
// The two DOM functions we call, as the host's dom.c defines them.
extern "C" {
soap_dom_element *soap_in_xsd__anyType(struct soap *soap, const char *tag, soap_dom_element *node,
                                       const char *type);
int soap_out_xsd__anyType(struct soap *soap, const char *tag, int id, const soap_dom_element *node,
                          const char *type);
}
#else
#include "soapH.h"
#endif

namespace wsa::gsoap {

// A context made and released by the runtime's own functions: a C runtime has no
// constructor for it. Whatever a parse allocated goes with it.
class Context {
  public:
    Context() noexcept : soap_(soap_new()) {}
    ~Context() {
        if (soap_) {
            soap_destroy(soap_);
            soap_end(soap_);
            soap_free(soap_);
        }
    }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    struct soap *get() const noexcept {
        return soap_;
    }
    explicit operator bool() const noexcept { return soap_ != nullptr; }

  private:
    struct soap *soap_;
};

// Reads one element from the context's input as untyped XML. The tree belongs to the
// context (NULL asks the DOM to allocate it there: a C runtime has no constructor for an
// element either); NULL when the input is not XML.
inline soap_dom_element *read_dom(struct soap *soap) noexcept {
    return soap_in_xsd__anyType(soap, "-any", nullptr, "xsd:anyType");
}

// How a read of the root's children ended.
enum class ChildRead {
    complete, // the whole element was read
    failed,   // read_dom would have given NULL
    stopped,  // `child` asked to stop
};

// Reads one element from the context's input as read_dom does, accepting and refusing
// exactly the same texts, but hands each child of the root element to `child` as soon as
// it is read, and releases the child before the next one is read: the tree never holds
// more than one child, so that memory follows the largest child, not the whole text. The
// root's own name, attributes and text are read and dropped. `child` gets a node that is
// valid only during the call, and returns false to stop the read. May throw std::bad_alloc.
template <typename Child> ChildRead read_dom_children(struct soap *soap, Child &&child) {
    const soap_mode mode = soap->mode;
    soap->mode |= SOAP_C_UTFSTRING;
    if (soap_peek_element(soap)) {
        // Text before any element: the DOM makes it a text node, a root with no children.
        if (soap->error != SOAP_NO_TAG)
            return ChildRead::failed;
        const char *text = soap_string_in(soap, 3, -1, -1, nullptr);
        soap->mode = mode;
        if (!text || !*text)
            return ChildRead::failed;
        soap->error = SOAP_OK;
        soap->peeked = 0;
        return ChildRead::complete;
    }
    (void)soap_current_namespace_tag(soap, soap->tag);
    // The end tag must name the root as its start tag did; soap->tag changes on the way.
    const std::string name(soap->tag);
    for (struct soap_attribute *attribute = soap->attributes; attribute;
         attribute = attribute->next) {
        if (attribute->visible) {
            (void)soap_current_namespace_att(soap, attribute->name);
            attribute->visible = 0;
        }
    }
    if (soap_element_begin_in(soap, nullptr, 1, nullptr))
        return ChildRead::failed;
    if (soap->body) {
        if (soap_peek_element(soap)) {
            if (soap->error != SOAP_NO_TAG)
                return ChildRead::failed;
            if (!soap_string_in(soap, 3, -1, -1, nullptr))
                return ChildRead::failed;
            soap->peeked = 0;
        }
        soap->mode = mode;
        for (;;) {
            // Whatever the context allocated so far (the root's texts, the previous
            // child) is no longer used: the read itself keeps its state elsewhere.
            soap_dealloc(soap, nullptr);
            const soap_dom_element *element = soap_in_xsd__anyType(soap, nullptr, nullptr, nullptr);
            if (!element) {
                if (soap->error && soap->error != SOAP_NO_TAG)
                    return ChildRead::failed;
                break;
            }
            if (!child(*element))
                return ChildRead::stopped;
        }
        if (soap_element_end_in(soap, nullptr))
            return ChildRead::failed;
        if (name != soap->tag) {
            soap->error = SOAP_SYNTAX_ERROR;
            return ChildRead::failed;
        }
    }
    soap->mode = mode;
    return ChildRead::complete;
}

} // namespace wsa::gsoap

#endif
