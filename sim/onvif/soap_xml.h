/* SPDX-License-Identifier: GPL-2.0-or-later */
// XML for the ONVIF stand-in: parsing what clients send (namespaces resolved by URI, never
// by prefix), writing what goes back with our own prefixes, and SOAP 1.2 faults.
#pragma once

#include <cstring>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <memory>
#include <string>
#include <string_view>

namespace wsa::onvif {

inline constexpr const char *kEnvNs = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr const char *kTanNs = "http://www.onvif.org/ver20/analytics/wsdl";
inline constexpr const char *kTtNs = "http://www.onvif.org/ver10/schema";
inline constexpr const char *kTerNs = "http://www.onvif.org/ver10/error";
inline constexpr const char *kWsseNs =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr const char *kWsuNs =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";

struct DocFree {
    void operator()(xmlDoc *d) const noexcept { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

/// Parses a document; NULL unless it is well-formed with every prefix declared. A DOCTYPE
/// is refused too: SOAP messages carry none, and entities are never expanded.
Doc parse_document(const char *text, size_t length);

/// True when `element` is in namespace `ns` with local name `name`.
bool is(const xmlNode *element, const char *ns, const char *name);
/// The first element child of `parent` (in `ns` named `name` when given), or NULL.
xmlNode *first_child(const xmlNode *parent, const char *ns = nullptr, const char *name = nullptr);
/// The next element sibling after `node` in `ns` named `name`, or NULL.
xmlNode *next_sibling(const xmlNode *node, const char *ns, const char *name);
/// The text content of an element, trimmed; "" for NULL.
std::string text_of(const xmlNode *element);
/// An unqualified attribute's value; `found` tells whether it was there.
std::string attribute(const xmlNode *element, const char *name, bool *found = nullptr);

/// A QName resolved through the declarations in scope at `context`.
struct QName {
    std::string ns; // "" when the name has no namespace
    std::string local;
    bool valid = false; // false for an undeclared prefix or a text that is not a QName
};
QName resolve_qname(const xmlNode *context, const std::string &text);

/// Escapes text for an attribute value or element content.
std::string escape(const std::string &text);
/// The same, appended to `out`.
void escape_into(std::string &out, std::string_view text);
/// The escaped text's size, and the escaped text written at `to` (that many bytes);
/// returns the end of what was written.
size_t escaped_size(std::string_view text);
char *put_escaped(char *to, std::string_view text);
/// Writes a string literal at `to` without its NUL; returns the end of what was written.
template <size_t N> char *put_literal(char *to, const char (&text)[N]) {
    memcpy(to, text, N - 1);
    return to + N - 1;
}
/// Undoes escape() (the five entities it writes).
std::string unescape(std::string_view text);

/// Writes an element's children (and with `with_attributes`, its attributes, as they would
/// follow the start tag of a renamed element) with our prefixes: tt and tan for the ONVIF
/// namespaces, any other namespace declared where it is used.
void write_attributes(std::string &out, const xmlNode *element);
void write_children(std::string &out, const xmlNode *element);
/// The whole element, renamed to `qname` when given.
void write_element(std::string &out, const xmlNode *element, const char *qname = nullptr);

/// A SOAP 1.2 fault: env:Code/Value (env:Sender or env:Receiver) and up to two subcodes
/// in the ONVIF error namespace ("InvalidArgVal", "NoConfig"), with a reason text.
struct Fault {
    int http_status = 0; // 0: no fault
    std::string code;    // "Sender", "Receiver", "MustUnderstand"
    std::string subcode, subsubcode;
    std::string reason;
    explicit operator bool() const { return http_status != 0; }
};
Fault sender_fault(const char *subcode, const char *subsubcode, std::string reason);
Fault receiver_fault(const char *subcode, const char *subsubcode, std::string reason);

/// A whole response envelope around `body` (already written with tan/tt/ter prefixes).
std::string envelope(const std::string &body);
/// What comes before and after the body, for answers written in place.
const std::string &envelope_head();
const std::string &envelope_tail();
std::string fault_envelope(const Fault &fault);

} // namespace wsa::onvif
