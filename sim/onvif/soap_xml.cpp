// SPDX-License-Identifier: GPL-2.0-or-later
#include "soap_xml.h"

#include <array>
#include <cstring>
#include <glib.h>

namespace wsa::onvif {

namespace {

const char *cstr(const xmlChar *s) {
    return reinterpret_cast<const char *>(s);
}
const xmlChar *xstr(const char *s) {
    return reinterpret_cast<const xmlChar *>(s);
}

// Our prefix for a namespace, and whether it must be declared where it is used.
std::string prefix_for(const xmlNs *ns, bool *declare) {
    *declare = false;
    // The empty prefix makes qualified() write the bare name.
    if (!ns)
        return "";
    const char *href = cstr(ns->href);
    if (g_strcmp0(href, kTtNs) == 0)
        return "tt";
    if (g_strcmp0(href, kTanNs) == 0)
        return "tan";
    *declare = true;
    // Another namespace keeps the client's prefix unless it is one of ours; a default
    // namespace gets a prefix, so that unqualified children stay unqualified.
    const char *p = ns->prefix ? cstr(ns->prefix) : "";
    // These prefixes would clash with the ones envelope_head() declares, or with names XML
    // reserves. A client's "tt" bound to some other URI becomes "ns_tt", and a default namespace
    // becomes "ns_".
    if (!*p || g_str_equal(p, "tt") || g_str_equal(p, "tan") || g_str_equal(p, "env") ||
        g_str_equal(p, "ter") || g_str_has_prefix(p, "xml"))
        return std::string("ns_") + p;
    return p;
}

// Appends to `declarations` what the returned name needs; the caller must write that text into the
// same start tag. Sharing one string between an element and its attributes keeps a declaration
// they have in common from appearing twice, which XML forbids.
std::string qualified(const xmlNs *ns, const xmlChar *name, std::string &declarations) {
    bool declare = false;
    const std::string prefix = prefix_for(ns, &declare);
    if (prefix.empty())
        return cstr(name);
    // The xml prefix is bound by the XML standard itself, so names such as xml:lang go out without
    // a declaration. The "ns_xml" that prefix_for() made for it is dropped here.
    if (ns && g_strcmp0(cstr(ns->href), "http://www.w3.org/XML/1998/namespace") == 0)
        return std::string("xml:") + cstr(name);
    const std::string decl = " xmlns:" + prefix + "=\"" + escape(cstr(ns->href)) + "\"";
    if (declare && declarations.find(decl) == std::string::npos)
        declarations += decl;
    return prefix + ":" + cstr(name);
}

std::string attributes_text(const xmlNode *element, std::string &declarations) {
    std::string out;
    for (const xmlAttr *a = element->properties; a; a = a->next) {
        // libxml2 returns a new string with entities already replaced, so the value is escaped
        // again on output and freed below. It may be NULL for an empty attribute, which is written
        // as "".
        xmlChar *value = xmlNodeListGetString(element->doc, a->children, 1);
        out += " " + qualified(a->ns, a->name, declarations) + "=\"" +
               escape(value ? cstr(value) : "") + "\"";
        xmlFree(value);
    }
    return out;
}

} // namespace

Doc parse_document(const char *text, size_t length) {
    // libxml2 takes the size as an int, so a longer text would have its length cut by the cast
    // below.
    if (length > static_cast<size_t>(G_MAXINT))
        return nullptr;
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt)
        return nullptr;
    Doc doc(xmlCtxtReadMemory(ctxt, text, static_cast<int>(length), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    // libxml2 can hand back a tree despite an undeclared prefix, which it reports through
    // nsWellFormed, so a non-null document is not enough. A DOCTYPE shows up as intSubset. The
    // flags have to be read before the context is freed.
    const bool sound = doc && ctxt->wellFormed && ctxt->nsWellFormed && !doc->intSubset &&
                       xmlDocGetRootElement(doc.get());
    xmlFreeParserCtxt(ctxt);
    return sound ? std::move(doc) : nullptr;
}

bool is(const xmlNode *element, const char *ns, const char *name) {
    return element && element->type == XML_ELEMENT_NODE && element->ns &&
           g_strcmp0(cstr(element->ns->href), ns) == 0 && g_strcmp0(cstr(element->name), name) == 0;
}

// Without a name the first element child matches whatever its namespace, and `ns` is ignored. Text
// and comments between elements are skipped.
xmlNode *first_child(const xmlNode *parent, const char *ns, const char *name) {
    if (!parent)
        return nullptr;
    for (xmlNode *c = parent->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && (!name || is(c, ns, name)))
            return c;
    return nullptr;
}

// Starts after `node`, so it continues a loop begun with first_child(). Unlike there, a null name
// matches nothing.
xmlNode *next_sibling(const xmlNode *node, const char *ns, const char *name) {
    for (xmlNode *c = node ? node->next : nullptr; c; c = c->next)
        if (is(c, ns, name))
            return c;
    return nullptr;
}

// Gathers the text of all descendants, not just direct children. Only the ends are trimmed: " a b
// " gives "a b", and text of nothing but whitespace gives "".
std::string text_of(const xmlNode *element) {
    if (!element)
        return "";
    xmlChar *content = xmlNodeGetContent(element);
    std::string text = content ? cstr(content) : "";
    xmlFree(content);
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// An attribute that is present but empty also returns "", so `found` is the way to tell it from a
// missing one. A prefixed attribute of the same local name does not match.
std::string attribute(const xmlNode *element, const char *name, bool *found) {
    xmlChar *value = element ? xmlGetNoNsProp(element, xstr(name)) : nullptr;
    if (found)
        *found = value != nullptr;
    std::string text = value ? cstr(value) : "";
    xmlFree(value);
    return text;
}

// "v:Thing" splits into prefix "v" and local name "Thing". ":a", "a:" and "a:b:c" are refused, for
// an empty prefix, an empty local name and a second colon. A refused name may still have `local`
// filled in, so callers must look at `valid` first. `context` must not be null.
QName resolve_qname(const xmlNode *context, const std::string &raw) {
    QName q;
    std::string text = raw;
    const auto first = text.find_first_not_of(" \t\r\n");
    text = first == std::string::npos
               ? ""
               : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    const auto colon = text.find(':');
    const std::string prefix = colon == std::string::npos ? "" : text.substr(0, colon);
    q.local = colon == std::string::npos ? text : text.substr(colon + 1);
    if (q.local.empty() || q.local.find(':') != std::string::npos ||
        (colon != std::string::npos && prefix.empty()))
        return q;
    // A null prefix asks libxml2 for the default namespace. Having none in scope is no error: the
    // name is then valid with an empty `ns`, while an undeclared prefix leaves it invalid.
    xmlNs *ns = xmlSearchNs(context->doc, const_cast<xmlNode *>(context),
                            prefix.empty() ? nullptr : xstr(prefix.c_str()));
    if (!ns && !prefix.empty())
        return q;
    q.ns = ns ? cstr(ns->href) : "";
    q.valid = true;
    return q;
}

namespace {

// How many bytes each character grows by when escaped.
constexpr std::array<unsigned char, 256> kEscapeGrowth = [] {
    // Zero means the character is copied as it is, which put_escaped() relies on. A growth is the
    // entity's length less the one byte it replaces: "&amp;" has 5 bytes, so 4.
    std::array<unsigned char, 256> growth{};
    growth['&'] = 4;  // &amp;
    growth['<'] = 3;  // &lt;
    growth['>'] = 3;  // &gt;
    growth['"'] = 5;  // &quot;
    growth['\''] = 5; // &apos;
    return growth;
}();

} // namespace

// "a<b" gives 3 + 3 = 6, the length of "a&lt;b". The cast matters where char is signed: bytes of
// UTF-8 above 127 would otherwise be negative indexes.
size_t escaped_size(std::string_view text) {
    size_t size = text.size();
    for (char c : text)
        size += kEscapeGrowth[static_cast<unsigned char>(c)];
    return size;
}

// Neither checks for room nor writes a NUL: the caller provides escaped_size(text) bytes at `to`.
char *put_escaped(char *to, std::string_view text) {
    for (char c : text) {
        if (!kEscapeGrowth[static_cast<unsigned char>(c)]) {
            *to++ = c;
            continue;
        }
        switch (c) {
        case '&':
            to = put_literal(to, "&amp;");
            break;
        case '<':
            to = put_literal(to, "&lt;");
            break;
        case '>':
            to = put_literal(to, "&gt;");
            break;
        case '"':
            to = put_literal(to, "&quot;");
            break;
        // Only the apostrophe is left here, as the table lets through just these five characters.
        // A new entry in the table needs its own case above.
        default:
            to = put_literal(to, "&apos;");
        }
    }
    return to;
}

// `text` must not point into `out`, because the resize may move the buffer. Sizing first lets
// put_escaped() write straight into place.
void escape_into(std::string &out, std::string_view text) {
    const size_t at = out.size();
    out.resize(at + escaped_size(text));
    put_escaped(&out[at], text);
}

std::string unescape(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    out.reserve(text.size());
    // One pass from left to right, and replaced text is not read again: "&amp;lt;" becomes "&lt;",
    // not "<". An ampersand that starts none of the five entities is copied unchanged.
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&')
            for (const auto &[entity, c] : kEntities)
                if (text.compare(i, entity.size(), entity) == 0) {
                    out += c;
                    i += entity.size();
                    replaced = true;
                    break;
                }
        if (!replaced)
            out += text[i++];
    }
    return out;
}

std::string escape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    escape_into(out, text);
    return out;
}

// Attributes are worked out first because that is what fills `declarations`. Both then follow the
// name in a start tag the caller has opened and will close.
void write_attributes(std::string &out, const xmlNode *element) {
    std::string declarations;
    const std::string attrs = attributes_text(element, declarations);
    out += attrs + declarations;
}

void write_element(std::string &out, const xmlNode *element, const char *qname) {
    std::string declarations;
    // A renamed element is the root of text from elsewhere: QNames in its attribute values
    // (Type="v:Thing") need the declarations that were in scope there.
    if (qname) {
        // The list is NULL when nothing is in scope. The array is ours to free, but the namespaces
        // in it belong to the document.
        if (xmlNs **in_scope = xmlGetNsList(element->doc, element)) {
            for (xmlNs **ns = in_scope; *ns; ++ns) {
                bool declare = false;
                const std::string prefix = prefix_for(*ns, &declare);
                // QNames inside values are copied as they stand, so declaring a prefix helps only
                // if it keeps its spelling. One that prefix_for() would rename is passed over.
                if (declare && (*ns)->prefix && prefix == cstr((*ns)->prefix))
                    declarations += " xmlns:" + prefix + "=\"" + escape(cstr((*ns)->href)) + "\"";
            }
            xmlFree(in_scope);
        }
    }
    // The name and the attributes must both be worked out before the start tag is written, since
    // either may add to `declarations`.
    const std::string name = qname ? qname : qualified(element->ns, element->name, declarations);
    const std::string attrs = attributes_text(element, declarations);
    std::string inner;
    // Children are written to a string of their own first, so that an element with no output from
    // them can be closed as "/>". Each child declares its own foreign namespaces again, whatever
    // its parent declared.
    write_children(inner, element);
    out += "<" + name + attrs + declarations;
    if (inner.empty())
        out += "/>";
    else
        out += ">" + inner + "</" + name + ">";
}

// Calls write_element() for child elements, which calls back here, so the recursion goes as deep
// as the nesting. CDATA comes out as ordinary escaped text.
void write_children(std::string &out, const xmlNode *element) {
    for (const xmlNode *c = element->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE)
            write_element(out, c);
        else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE)
            out += escape(cstr(c->content));
        // Comments and processing instructions carry nothing a provider reads.
    }
}

// Null subcodes become empty strings, which fault_envelope() leaves out.
Fault sender_fault(const char *subcode, const char *subsubcode, std::string reason) {
    return Fault{400, "Sender", subcode ? subcode : "", subsubcode ? subsubcode : "",
                 std::move(reason)};
}

Fault receiver_fault(const char *subcode, const char *subsubcode, std::string reason) {
    return Fault{500, "Receiver", subcode ? subcode : "", subsubcode ? subsubcode : "",
                 std::move(reason)};
}

// Built on the first call and shared after that; C++ makes this initialisation safe between
// threads. The tan and tt declarations here are what lets prefix_for() use those prefixes without
// declaring them, so its output must end up inside this envelope.
const std::string &envelope_head() {
    static const std::string head = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                                "<env:Envelope xmlns:env=\"") +
                                    kEnvNs + "\" xmlns:tan=\"" + kTanNs + "\" xmlns:tt=\"" + kTtNs +
                                    "\" xmlns:ter=\"" + kTerNs +
                                    "\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><env:Body>";
    return head;
}

const std::string &envelope_tail() {
    static const std::string tail = "</env:Body></env:Envelope>\n";
    return tail;
}

// `body` is inserted as it is, so its text must already be escaped.
std::string envelope(const std::string &body) {
    std::string out;
    out.reserve(envelope_head().size() + body.size() + envelope_tail().size());
    out += envelope_head();
    out += body;
    out += envelope_tail();
    return out;
}

// Only the reason is escaped; code and subcodes are inserted as given and must be plain names.
std::string fault_envelope(const Fault &fault) {
    std::string code = "<env:Code><env:Value>env:" + fault.code + "</env:Value>";
    // Subcodes nest, the second inside the first, so a second one without a first is not written.
    if (!fault.subcode.empty()) {
        code += "<env:Subcode><env:Value>ter:" + fault.subcode + "</env:Value>";
        if (!fault.subsubcode.empty())
            code +=
                "<env:Subcode><env:Value>ter:" + fault.subsubcode + "</env:Value></env:Subcode>";
        code += "</env:Subcode>";
    }
    code += "</env:Code>";
    return envelope("<env:Fault>" + code + "<env:Reason><env:Text xml:lang=\"en\">" +
                    escape(fault.reason) + "</env:Text></env:Reason></env:Fault>");
}

} // namespace wsa::onvif
