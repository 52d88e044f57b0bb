/* SPDX-License-Identifier: GPL-2.0-or-later */
// The rule list parse as it was before lists were read one child at a time: gSOAP's DOM
// reads the whole text into one tree, then every rule among the root's children is
// matched to its own text. Kept here, and only here, as the reference the library's
// parse must agree with on every input (the differential test and its fuzz target), and
// beside which its memory is measured. Every per-rule line is kept, none left out.
#pragma once

#include "rules/rule_list.h"
#include "rules/rule_text.h"
#include "soapio/soap_runtime.h"
#include "wsanalytics.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace wsa::test {

/// One record as either parse makes it.
struct ParsedRecord {
    std::string key;
    int channel;
    std::string name, type;
    std::optional<std::string> parameters;
    bool operator==(const ParsedRecord &o) const {
        return std::tie(key, channel, name, type, parameters) ==
               std::tie(o.key, o.channel, o.name, o.type, o.parameters);
    }
};

/// What a parse of one list gave: whether it was read, its records in document order,
/// and its per-rule lines in order.
struct ParseOutcome {
    bool read = false;
    std::vector<ParsedRecord> records;
    std::vector<std::string> lines;
};

inline ParsedRecord record_of(const rules::ParsedRule &rule) {
    const RuleConfig *c = rule.config.get();
    return {rule.key.get(), c->channel, c->name, c->type,
            c->parameters ? std::optional<std::string>(c->parameters) : std::nullopt};
}

namespace whole_document {

inline int refuse_attribute_floods(struct soap *soap, const char *, size_t) {
    size_t names = 0;
    for (const struct soap_attribute *a = soap->attributes; a && names <= rules::kMaxAttributeNames;
         a = a->next)
        ++names;
    return names > rules::kMaxAttributeNames ? SOAP_LENGTH : SOAP_OK;
}

inline bool is_rule(const char *tag) {
    if (!tag)
        return false;
    const char *colon = strchr(tag, ':');
    return strcmp(colon ? colon + 1 : tag, "Rule") == 0;
}

} // namespace whole_document

/// The whole-document parse of `text` for `channel`.
inline ParseOutcome whole_document_parse(gint32 channel, const char *text) {
    using namespace rules;
    ParseOutcome out;
    if (!text)
        return out;
    gsoap::Context context;
    if (!context)
        return out;
    struct soap *ctx = context.get();
    ctx->mode = ctx->imode = SOAP_XML_IGNORENS | SOAP_C_UTFSTRING;
    ctx->maxlevel = kMaxDepth;
    ctx->fpreparerecv = whole_document::refuse_attribute_floods;
    frecv_start(ctx, text, 0);
    const soap_dom_element *root = gsoap::read_dom(ctx);
    const bool flooded = whole_document::refuse_attribute_floods(ctx, nullptr, 0) != SOAP_OK;
    frecv_end(ctx);
    if (!root || flooded)
        return out;
    out.read = true;
    RuleText rule_text(text, nullptr);
    const char *cursor = text;
    for (const soap_dom_element *child = root->elts; child; child = child->next) {
        if (!whole_document::is_rule(child->name))
            continue;
        const char *name = nullptr;
        const char *type = nullptr;
        for (const soap_dom_attribute *att = child->atts; att; att = att->next) {
            if (!att->name)
                continue;
            if (strcmp(att->name, "Name") == 0)
                name = att->text;
            else if (strcmp(att->name, "Type") == 0)
                type = att->text;
        }
        if (!name || !type || !g_utf8_validate(name, -1, nullptr) ||
            !g_utf8_validate(type, -1, nullptr)) {
            out.lines.emplace_back("Unable to parse rule, malformed xml");
            continue;
        }
        const std::string_view name_view(name), type_view(type);
        const char *start = rule_text.find_start(name_view, type_view, cursor);
        if (!start) {
            out.lines.emplace_back("Unable to parse rule, malformed xml");
            continue;
        }
        const char *end = rule_text.find_end(start);
        if (!end) {
            out.lines.emplace_back("Enable to parse rule, malformed xml");
            continue;
        }
        ParsedRecord record{std::string(name) + "_" + std::to_string(channel), channel, name, type,
                            std::nullopt};
        const size_t matched =
            kStartTag.size() + name_view.size() + kBetween.size() + type_view.size() + 1;
        if (const char *tag_end = rule_text.self_closing_end(start, matched)) {
            cursor = tag_end;
        } else {
            if (auto parameters = rule_text.parameters(start, end))
                record.parameters = std::string(*parameters);
            cursor = end + kEndTag.size();
        }
        out.records.push_back(std::move(record));
    }
    return out;
}

/// The lines the library logs for a list whose whole-document parse gave `reference`:
/// "Failed to parse rules" alone when it could not be read, otherwise its first per-rule
/// lines and one line that counts the rest.
inline std::vector<std::string> expected_lines(const ParseOutcome &reference, gint32 channel) {
    if (!reference.read)
        return {"Failed to parse rules"};
    std::vector<std::string> lines;
    for (const auto &line : reference.lines) {
        if (lines.size() == rules::kRuleLinesPerList) {
            lines.push_back("Rule list for channel " + std::to_string(channel) + ": " +
                            std::to_string(reference.lines.size() - rules::kRuleLinesPerList) +
                            " more rules skipped");
            break;
        }
        lines.push_back(line);
    }
    return lines;
}

} // namespace wsa::test
