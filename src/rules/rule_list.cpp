// SPDX-License-Identifier: LGPL-2.1-or-later
// A provider's rule list: gSOAP's DOM finds the rules and their Name and Type, one child
// of the root at a time; the raw text gives each rule's Parameters section, kept as text
// for the host daemon's answers.
#include "rules/rule_list.h"

#include "common/cache_lock.h"
#include "common/dbus_util.h"
#include "common/log.h"
#include "rules/asked_names.h"
#include "rules/name_refusals.h"
#include "rules/rule_cache_internal.h"
#include "rules/rule_text.h"
#include "soapio/soap_runtime.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

constexpr std::string_view kMalformed = "Unable to parse rule, malformed xml";
constexpr std::string_view kNoEndTag = "Enable to parse rule, malformed xml";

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

// Matches each rule among the root's children to its own text, in document order, as
// gSOAP reads them. The text is searched from where the previous matched rule's text
// ended, so the order in which children arrive is all that matters.
class RuleMatcher {
  public:
    RuleMatcher(gint32 channel, const char *text, ScanStats *stats, std::size_t max_rules,
                RuleLines &lines)
        : channel_(channel), rule_text_(text, stats), cursor_(text), max_rules_(max_rules),
          lines_(lines) {}

    // False when the child is a rule past the limit.
    bool take(const soap_dom_element &child) {
        if (!is_rule(child.name))
            return true;
        if (max_rules_ && ++rules_ > max_rules_)
            return false;
        const char *name = nullptr;
        const char *type = nullptr;
        for (const soap_dom_attribute *att = child.atts; att; att = att->next) {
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
            lines_.add(kMalformed);
            return true;
        }
        const std::string_view name_view(name), type_view(type);
        const char *start = rule_text_.find_start(name_view, type_view, cursor_);
        if (!start) {
            lines_.add(kMalformed);
            return true;
        }
        const char *end = rule_text_.find_end(start);
        if (!end) {
            lines_.add(kNoEndTag);
            return true;
        }
        g::Ptr<RuleConfig> config(g_new0(RuleConfig, 1));
        config->channel = channel_;
        config->name = g_strndup(name_view.data(), name_view.size());
        config->type = g_strndup(type_view.data(), type_view.size());
        // The rule's own text ends with its start tag when that is self-closing: the end
        // tag found after it is a later rule's, and so are its Parameters.
        const size_t matched =
            kStartTag.size() + name_view.size() + kBetween.size() + type_view.size() + 1;
        if (const char *tag_end = rule_text_.self_closing_end(start, matched)) {
            cursor_ = tag_end;
        } else {
            if (auto parameters = rule_text_.parameters(start, end))
                config->parameters = g_strndup(parameters->data(), parameters->size());
            cursor_ = end + kEndTag.size();
        }
        g::Ptr<char> key(rule_key(name_view, channel_));
        records_.push_back({std::move(key), std::move(config)});
        return true;
    }

    std::vector<ParsedRule> &records() noexcept { return records_; }

  private:
    gint32 channel_;
    RuleText rule_text_;
    const char *cursor_; // where the previous matched rule's text ended
    std::size_t max_rules_;
    std::size_t rules_ = 0;
    RuleLines &lines_;
    std::vector<ParsedRule> records_;
};

enum class Parse { done, unreadable, too_many_rules };

// Reads the text with gSOAP's DOM one child of the root at a time, matches every rule to
// its own text and hands the records to `store`. Nothing is stored, and no rule's line
// logged, unless gSOAP read the whole text.
Parse match_rules(gint32 channel, const char *text, const StoreRecords &store, ScanStats *stats,
                  std::size_t max_rules, RuleLines &lines) {
    // One context per parse, released with everything the parse allocated.
    gsoap::Context context;
    if (!context)
        return Parse::unreadable;
    struct soap *ctx = context.get();
    ctx->mode = kParseMode;
    ctx->imode = kParseMode;
    ctx->maxlevel = kMaxDepth; // the DOM parser recurses once per level
    ctx->fpreparerecv = refuse_attribute_floods;
    RuleMatcher matcher(channel, text, stats, max_rules, lines);
    {
        ReceiveStream stream(ctx, text);
        switch (gsoap::read_dom_children(
            ctx, [&matcher](const soap_dom_element &child) { return matcher.take(child); })) {
        case gsoap::ChildRead::complete:
            break;
        case gsoap::ChildRead::failed:
            return Parse::unreadable;
        case gsoap::ChildRead::stopped:
            return Parse::too_many_rules;
        }
        if (refuse_attribute_floods(ctx, nullptr, 0) != SOAP_OK)
            return Parse::unreadable;
    }
    lines.log();
    store(matcher.records(), lines);
    return Parse::done;
}

} // namespace

void RuleLines::add(std::string_view line) {
    if (added_ < kRuleLinesPerList) {
        pending_.emplace_back(line);
        ++added_;
    } else {
        ++left_out_;
    }
}

void RuleLines::log() noexcept {
    for (const auto &line : pending_)
        log_user("%s%s", "", line.c_str());
    pending_.clear();
}

void RuleLines::finish() noexcept {
    log();
    if (left_out_)
        log_user("%sRule list for channel %d: %u more rules skipped", "", channel_, left_out_);
    left_out_ = 0;
}

bool parse_rule_list(gint32 channel, const char *text, const StoreRecords &store, ScanStats *stats,
                     const AnswerLimits *limits) {
    if (text && limits && strlen(text) > limits->bytes) {
        log_user("%sRule list for channel %d refused: more than %zu bytes", "", channel,
                 limits->bytes);
        return false;
    }
    RuleLines lines(channel);
    switch (text ? match_rules(channel, text, store, stats, limits ? limits->rules : 0, lines)
                 : Parse::unreadable) {
    case Parse::done:
        lines.finish();
        return true;
    case Parse::unreadable:
        log_user("%sFailed to parse rules", "");
        return false;
    case Parse::too_many_rules:
        log_user("%sRule list for channel %d refused: more than %zu rules", "", channel,
                 limits->rules);
        return false;
    }
    return false;
}

void store_rules(std::vector<ParsedRule> &rules) noexcept WSA_REQUIRES(rule_cache) {
    for (auto &rule : rules)
        add_ruleconfig_to_cache(rule.key.release(), rule.config.release());
    rules.clear();
}

namespace {

// Keeps the records for which `keep` holds, in their order, and moves the others to
// `dropped`, whose room the caller made: run under the cache lock, it frees nothing.
template <typename Keep>
void keep_if(std::vector<ParsedRule> &rules, std::vector<ParsedRule> &dropped, Keep keep) {
    size_t kept = 0;
    for (size_t i = 0; i < rules.size(); ++i) {
        if (keep(i, rules[i]))
            rules[kept++] = std::move(rules[i]); // that slot was emptied already
        else
            dropped.push_back(std::move(rules[i]));
    }
    rules.resize(kept); // only emptied slots go
}

// The Unix user of the camera's own apps.
constexpr guint32 kCameraUser = 0;

// What the host daemon asked the answering provider for on the channel, looked up
// before the lock: the names still noted, and the Unix user behind the provider. Room
// for the notes that the answer fulfils is made beforehand too.
struct Claims {
    std::vector<AskedName> asked;
    std::optional<guint32> user;
    std::vector<const AskedName *> stored; // notes of rules the answer brings in

    // Whether the provider's rule of a name displaces the holder's: only when the bus
    // vouched for two different users, and then when the host asked the provider for the
    // name, or when the provider is one of the camera's own (root) and the holder an app
    // of another user, which cannot keep the camera's rule names out by answering first.
    // Between the apps of one user first come, first served stands: the bus tells them
    // apart by nothing a user could not give itself.
    bool displaces(const RuleProvider &holder, const AskedName *asked_name) const {
        guint32 holder_user = 0;
        if (!user || !user_of_service(holder.service, &holder_user) || holder_user == *user)
            return false;
        return asked_name || (*user == kCameraUser && holder_user != kCameraUser);
    }
    void note_stored(const AskedName *name) {
        if (name && stored.size() < stored.capacity())
            stored.push_back(name);
    }
};

// Keys are Name and channel only: a rule whose key another provider's rule holds is not
// stored, so that no provider can replace, or by leaving take away, another's rules; the
// refusal is noted, so that the channel is fetched again once the holder's type goes.
// One exception: a name the host daemon asked the answering provider for, held by an app
// of another Unix user, is given to the provider of the rule's type, and the holder's rule
// goes to `replaced` with the holder's refusal noted instead. What is still cached under
// a key after the answering provider's own rules went belongs to a type registered by
// someone else, or to no registered type at all (then it goes), or to the answering
// provider itself (a record the host daemon stored under a key of another channel): the
// answer replaces it.
void keep_rules_of_others(std::vector<ParsedRule> &rules, std::vector<ParsedRule> &dropped,
                          std::vector<TakenRule> &replaced, Claims &claims, gint32 channel,
                          const Answerer &from, RuleLines &lines) WSA_REQUIRES(rule_cache) {
    keep_if(rules, dropped, [&](size_t, const ParsedRule &rule) {
        cache_held_by_caller(); // run right here
        const AskedName *asked =
            claims.asked.empty() ? nullptr : find_asked(claims.asked, rule.config->name);
        const RuleConfig *held = get_rule_config(rule.key.get());
        const RuleProvider *holder = held && held->type ? get_rule_provider(held->type) : nullptr;
        if (!holder || registered_by(held->type, from.service, from.object, from.interface)) {
            claims.note_stored(asked);
            return true;
        }
        // The holder's record stays whole in `replaced` until after the lock.
        if (claims.displaces(*holder, asked) && take_rule(rule.key.get(), replaced)) {
            note_name_refused(rule.config->type, holder->service, holder->object, holder->interface,
                              channel);
            claims.note_stored(asked);
            if (!lines.wants_line()) {
                lines.add({});
                return true;
            }
            g::Ptr<char> line(g_strdup_printf(
                asked ? "Rule %s on channel %d of type %s displaced: the host asked for a rule of "
                        "type %s by that name"
                      : "Rule %s on channel %d of type %s displaced: a rule of type %s by that "
                        "name is the camera's own",
                peer_text(rule.config->name).c_str(), channel, peer_text(held->type).c_str(),
                peer_text(rule.config->type).c_str()));
            lines.add(line.get());
            return true;
        }
        note_name_refused(held->type, from.service, from.object, from.interface, channel);
        if (!lines.wants_line()) {
            lines.add({});
            return false;
        }
        g::Ptr<char> line(g_strdup_printf("Rule %s on channel %d not stored: the name is taken "
                                          "by a rule of type %s",
                                          peer_text(rule.config->name).c_str(), channel,
                                          peer_text(held->type).c_str()));
        lines.add(line.get());
        return false;
    });
}

// The answering provider's records, made ready outside the lock: the distinct types of
// the answer, so that each registration is looked up once, and room for every record
// that may be left out, so that nothing is allocated or freed while the lock is held.
struct Prepared {
    explicit Prepared(const std::vector<ParsedRule> &rules) {
        std::unordered_map<std::string_view, size_t> seen;
        type_of.reserve(rules.size());
        for (const auto &rule : rules) {
            auto [slot, added] = seen.try_emplace(rule.config->type, types.size());
            if (added)
                types.push_back(rule.config->type);
            type_of.push_back(slot->second);
        }
        registered.assign(types.size(), 0);
        dropped.reserve(rules.size());
        replaced.reserve(kAnswerLimits.rules); // the most an earlier answer stored
    }
    ~Prepared() {
        for (const TakenRule &rule : replaced) {
            g_free(rule.key);
            free_ruleconfig(rule.config);
        }
    }
    Prepared(const Prepared &) = delete;
    Prepared &operator=(const Prepared &) = delete;
    std::vector<const char *> types;
    std::vector<size_t> type_of; // by record, an index into types
    std::vector<char> registered;
    // Released after the lock: the answer's records left out, the channel's rules it
    // replaced.
    std::vector<ParsedRule> dropped;
    std::vector<TakenRule> replaced;
};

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
        // for the prepared records to be swapped in.
        return parse_rule_list(
            channel, text,
            [from, channel](std::vector<ParsedRule> &rules, RuleLines &lines) {
                if (!from) {
                    CacheLock lock;
                    store_rules(rules);
                    return;
                }
                drop_overlong_names(rules, channel);
                Prepared prepared(rules);
                const AskedOf asked_of{from->service, from->object, from->interface, channel};
                Claims claims;
                claims.asked = asked_names_of(asked_of);
                if (guint32 user = 0; user_of_service(from->service, &user))
                    claims.user = user;
                claims.stored.reserve(claims.asked.size());
                // Each displaced record joins the channel's replaced rules: any of the
                // answer's for the camera's own providers, else those asked for.
                prepared.replaced.reserve(kAnswerLimits.rules +
                                          (claims.user == kCameraUser
                                               ? rules.size()
                                               : std::min(claims.asked.size(), rules.size())));
                CacheLock lock;
                // A rule is kept only while its Type is registered by the provider that
                // answered: one that left the bus, or withdrew a type, while its answer
                // was on the way has had that type's rules dropped already, and storing
                // them now would leave rules no registration ever removes.
                for (size_t i = 0; i < prepared.types.size(); ++i)
                    prepared.registered[i] = registered_by(prepared.types[i], from->service,
                                                           from->object, from->interface);
                keep_if(rules, prepared.dropped, [&prepared](size_t i, const ParsedRule &) {
                    return prepared.registered[prepared.type_of[i]] != 0;
                });
                // The answer is the provider's whole list for the channel. The fetch queue
                // runs one fetch of a channel at a time and the newest last, so an earlier
                // answer cannot bring back a rule the provider has deleted since.
                remove_provider_rules_on_channel(from->service, from->object, from->interface,
                                                 channel, &prepared.replaced);
                keep_rules_of_others(rules, prepared.dropped, prepared.replaced, claims, channel,
                                     *from, lines);
                store_rules(rules);
                lock.unlock(); // `prepared` releases what was left out after this
                clear_asked_names(asked_of, claims.stored);
            },
            nullptr, &kAnswerLimits);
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
        return wsa::rules::parse_rule_list(
                   channel, text,
                   [](std::vector<wsa::rules::ParsedRule> &rules, wsa::rules::RuleLines &) {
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
