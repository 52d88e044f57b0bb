// SPDX-License-Identifier: GPL-2.0-or-later
// A provider's rule list: gSOAP's DOM finds the rules and their Name and Type; the raw
// text gives each rule's Parameters section, kept as text for the host daemon's answers.
#include "rules/rule_list.h"

#include "common/cache_lock.h"
#include "common/dbus_util.h"
#include "common/log.h"
#include "rules/rule_cache_internal.h"
#include "rules/rule_text.h"
#include "soapio/soap_runtime.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace wsa::rules {
namespace {

// Namespaces ignored on input, strings kept as UTF-8.
constexpr soap_mode kParseMode = SOAP_XML_IGNORENS | SOAP_C_UTFSTRING;
static_assert(kParseMode == 0x02004000, "the parse mode providers' lists are read with");

// gSOAP calls this after every piece it receives: a document past the limit of distinct
// attribute names stops at the next piece instead of running on.
int refuse_attribute_floods(struct soap *soap, const char *, size_t) {
    size_t names = 0;
    for (const struct soap_attribute *a = soap->attributes; a && names <= kMaxAttributeNames;
         a = a->next)
        ++names;
    return names > kMaxAttributeNames ? SOAP_LENGTH : SOAP_OK;
}

// The DOM reports tag names with their prefix; a rule is any element named Rule.
bool is_rule(const char *tag) {
    if (!tag)
        return false; // a text node
    const char *colon = strchr(tag, ':');
    return strcmp(colon ? colon + 1 : tag, "Rule") == 0;
}

// The rule's key in rule_hash, "%s_%i" of Name and channel, without printf's cost.
char *rule_key(std::string_view name, gint32 channel) {
    char digits[16];
    char *end = digits + sizeof digits;
    char *p = end;
    // Counted as unsigned, so that the most negative channel has its digits too.
    uint32_t magnitude =
        channel < 0 ? 0u - static_cast<uint32_t>(channel) : static_cast<uint32_t>(channel);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (channel < 0)
        *--p = '-';
    *--p = '_';
    const auto suffix = static_cast<size_t>(end - p);
    char *key = static_cast<char *>(g_malloc(name.size() + suffix + 1));
    memcpy(key, name.data(), name.size());
    memcpy(key + name.size(), p, suffix);
    key[name.size() + suffix] = '\0';
    return key;
}

void skip_malformed() {
    log_user("%sUnable to parse rule, malformed xml", "");
}

// The receive stream over the text for the duration of one parse.
class ReceiveStream {
  public:
    ReceiveStream(struct soap *soap, const char *text) : soap_(soap) { frecv_start(soap, text, 0); }
    ~ReceiveStream() { frecv_end(soap_); }
    ReceiveStream(const ReceiveStream &) = delete;
    ReceiveStream &operator=(const ReceiveStream &) = delete;

  private:
    struct soap *soap_;
};

// Parses the text with gSOAP's DOM, matches every rule of it to its own text and hands
// the records to `store` before the parse's memory goes. False when gSOAP could not
// read the text.
bool match_rules(gint32 channel, const char *text, const StoreRecords &store, ScanStats *stats) {
    // One context per parse, released with everything the parse allocated.
    gsoap::Context context;
    if (!context)
        return false;
    struct soap *ctx = context.get();
    ctx->mode = kParseMode;
    ctx->imode = kParseMode;
    ctx->maxlevel = kMaxDepth; // the DOM parser recurses once per level
    ctx->fpreparerecv = refuse_attribute_floods;
    const soap_dom_element *root = nullptr;
    {
        ReceiveStream stream(ctx, text);
        root = gsoap::read_dom(ctx);
        if (!root || refuse_attribute_floods(ctx, nullptr, 0) != SOAP_OK)
            return false;
    }
    std::vector<ParsedRule> out;
    RuleText rule_text(text, stats);
    const char *cursor = text; // where the previous matched rule's text ended
    for (const soap_dom_element *child = root->elts; child; child = child->next) {
        if (!is_rule(child->name))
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
        // Text that is not UTF-8 must reach neither the cache nor a D-Bus message.
        if (!name || !type || !g_utf8_validate(name, -1, nullptr) ||
            !g_utf8_validate(type, -1, nullptr)) {
            skip_malformed();
            continue;
        }
        const std::string_view name_view(name), type_view(type);
        const char *start = rule_text.find_start(name_view, type_view, cursor);
        if (!start) {
            skip_malformed();
            continue;
        }
        const char *end = rule_text.find_end(start);
        if (!end) {
            log_user("%sEnable to parse rule, malformed xml", "");
            continue;
        }
        g::Ptr<RuleConfig> config(g_new0(RuleConfig, 1));
        config->channel = channel;
        config->name = g_strndup(name_view.data(), name_view.size());
        config->type = g_strndup(type_view.data(), type_view.size());
        // The rule's own text ends with its start tag when that is self-closing: the end
        // tag found after it is a later rule's, and so are its Parameters.
        const size_t matched =
            kStartTag.size() + name_view.size() + kBetween.size() + type_view.size() + 1;
        if (const char *tag_end = rule_text.self_closing_end(start, matched)) {
            cursor = tag_end;
        } else {
            if (auto parameters = rule_text.parameters(start, end))
                config->parameters = g_strndup(parameters->data(), parameters->size());
            cursor = end + kEndTag.size();
        }
        g::Ptr<char> key(rule_key(name_view, channel));
        out.push_back({std::move(key), std::move(config)});
    }
    // Stored while gSOAP's blocks are still in use: freeing them first would leave the
    // allocator to tidy them up inside the store, which may run under the cache lock.
    store(out);
    return true;
}

} // namespace

bool parse_rule_list(gint32 channel, const char *text, const StoreRecords &store,
                     ScanStats *stats) {
    if (!text || !match_rules(channel, text, store, stats)) {
        log_user("%sFailed to parse rules", "");
        return false;
    }
    return true;
}

void store_rules(std::vector<ParsedRule> &rules) noexcept WSA_REQUIRES(rule_cache) {
    for (auto &rule : rules)
        add_ruleconfig_to_cache(rule.key.release(), rule.config.release());
    rules.clear();
}

namespace {

// Keys are Name and channel only: a rule whose key another provider's rule holds is not
// stored, so that no provider can replace, or by leaving take away, another's rules.
// What is still cached under a key after the answering provider's own rules went belongs
// to a type registered by someone else, or to no registered type at all (then it goes).
void keep_rules_of_others(std::vector<ParsedRule> &rules, gint32 channel) WSA_REQUIRES(rule_cache) {
    rules.erase(std::remove_if(rules.begin(), rules.end(),
                               [channel](const ParsedRule &rule) {
                                   cache_held_by_caller(); // run right here
                                   const RuleConfig *held = get_rule_config(rule.key.get());
                                   if (!held || !held->type || !get_rule_provider(held->type))
                                       return false;
                                   log_user("%sRule %s on channel %d not stored: the name is "
                                            "taken by a rule of type %s",
                                            "", peer_text(rule.config->name).c_str(), channel,
                                            peer_text(held->type).c_str());
                                   return true;
                               }),
                rules.end());
}

// A rule Name is a key of the cache: a provider's answer brings in only bounded ones. At
// most two lines per answer tell what was left out.
void drop_overlong_names(std::vector<ParsedRule> &rules, gint32 channel) {
    std::size_t dropped = 0;
    rules.erase(std::remove_if(rules.begin(), rules.end(),
                               [&](const ParsedRule &rule) {
                                   if (strlen(rule.config->name) <= kMaxRuleNameBytes)
                                       return false;
                                   if (dropped++ == 0)
                                       log_user("%sRule %s on channel %d not stored: its Name is "
                                                "longer than 255 bytes",
                                                "", peer_text(rule.config->name).c_str(), channel);
                                   return true;
                               }),
                rules.end());
    if (dropped > 1)
        log_user("%s%zu more rules on channel %d not stored: their Names are longer than 255 bytes",
                 "", dropped - 1, channel);
}

} // namespace

bool store_get_rules_reply(GVariant *reply, gint32 channel, const Answerer *from) noexcept {
    // A reply of another shape carries no rule list; asking GLib for one would be a
    // precondition failure.
    if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
        log_user("%sFailed to parse rules", "");
        return false;
    }
    const gchar *text = nullptr;
    g_variant_get(reply, "(&s)", &text); // borrowed from the reply, which outlives the call
    try {
        // Parsed without the lock: the host daemon and the main-loop handlers wait only
        // for the records to be stored.
        return parse_rule_list(channel, text, [from, channel](std::vector<ParsedRule> &rules) {
            if (from)
                drop_overlong_names(rules, channel);
            CacheLock lock;
            if (from) {
                // A rule is kept only while its Type is registered by the provider that
                // answered: one that left the bus, or withdrew a type, while its answer
                // was on the way has had that type's rules dropped already, and storing
                // them now would leave rules no registration ever removes.
                rules.erase(std::remove_if(rules.begin(), rules.end(),
                                           [from](const ParsedRule &rule) {
                                               cache_held_by_caller(); // run right here
                                               return !registered_by(rule.config->type,
                                                                     from->service, from->object,
                                                                     from->interface);
                                           }),
                            rules.end());
                // The answer is the provider's whole list for the channel. The fetch queue
                // runs one fetch of a channel at a time and the newest last, so an earlier
                // answer cannot bring back a rule the provider has deleted since.
                remove_provider_rules_on_channel(from->service, from->object, from->interface,
                                                 channel);
                keep_rules_of_others(rules, channel);
            }
            store_rules(rules);
        });
    } catch (...) { // out of memory: the records made so far are released, none stored
        log_user("%sFailed to parse rules", "");
        return false;
    }
}

} // namespace wsa::rules

using wsa::rules::store_get_rules_reply;

extern "C" {

WSA_EXPORT int add_rules_to_cache(gint32 channel, const gchar *text) noexcept {
    try {
        return wsa::rules::parse_rule_list(channel, text,
                                           [](std::vector<wsa::rules::ParsedRule> &rules) {
                                               wsa::cache_held_by_caller();
                                               wsa::rules::store_rules(rules);
                                           })
                   ? 1
                   : 0;
    } catch (...) { // out of memory: the records made so far are released, none stored
        wsa::log_user("%sFailed to parse rules", "");
        return 0;
    }
}

WSA_EXPORT int handle_get_rules_response(GVariant *reply, gint32 channel) noexcept {
    store_get_rules_reply(reply, channel, nullptr);
    return 1;
}

} // extern "C"
