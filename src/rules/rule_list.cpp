// A provider's rule list: gSOAP's DOM finds the rules and their Name and Type; the raw
// text gives each rule's Parameters section, kept as text for the host daemon's answers.
#include "rules/rule_list.h"

#include "common/log.h"
#include "soapH.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace wsa::rules {
namespace {

// Namespaces ignored on input, strings kept as UTF-8.
constexpr soap_mode kParseMode = SOAP_XML_IGNORENS | SOAP_C_UTFSTRING;
static_assert(kParseMode == 0x02004000, "the parse mode providers' lists are read with");

constexpr std::string_view kStartTag = "<tt:Rule Name=\"";
constexpr std::string_view kBetween = "\" Type=\"";
constexpr std::string_view kEndTag = "</tt:Rule>";
constexpr std::string_view kParametersStart = "<tt:Parameters>";
constexpr std::string_view kParametersEnd = "</tt:Parameters>";

const char *find(const char *from, const char *to, std::string_view needle) {
    if (from >= to)
        return nullptr;
    return static_cast<const char *>(
        memmem(from, static_cast<size_t>(to - from), needle.data(), needle.size()));
}

// The literal tags of the rule list text, indexed in one pass so that every lookup
// costs what its own rule costs: the rules are matched in document order, each from
// where the previous matched rule's text ended, and a rule whose tag is not there
// does not send a search through the rest of the text.
class RuleText {
  public:
    RuleText(const char *text, ScanStats *stats)
        : text_(text), end_(text + strlen(text)), stats_(stats) {
        if (stats_)
            stats_->text_length = static_cast<size_t>(end_ - text_);
    }

    // The first start tag <tt:Rule Name="name" Type="type" at or after `from`, or NULL.
    // `from` never decreases from one call to the next.
    const char *find_start(const char *name, const char *type, const char *from) {
        // A value holding a double quote cannot stand literally between double quotes.
        if (strchr(name, '"') || strchr(type, '"'))
            return nullptr;
        index();
        key_.assign(name).append(kBetween).append(type);
        auto slot = starts_.find(key_);
        if (slot == starts_.end())
            return nullptr;
        // Positions of one key are chained in document order; the slot remembers how far
        // earlier lookups got, so every position is stepped over at most once.
        uint32_t i = slot->second.next;
        while (i != kNone && positions_[i].at < from) {
            i = positions_[i].next;
            if (stats_)
                stats_->start_tag_bytes += kStartTag.size();
        }
        slot->second.next = i;
        return i == kNone ? nullptr : positions_[i].at;
    }

    // The first </tt:Rule> at or after `from`, or NULL.
    const char *find_end(const char *from) const {
        auto it = std::lower_bound(ends_.begin(), ends_.end(), from);
        return it == ends_.end() ? nullptr : *it;
    }

    // Just past the '>' of the start tag that begins at `start` when it is written
    // self-closing ("/>"), or NULL. `matched` bytes of it are the literal Name and Type;
    // values in quotes after them may hold '>' and are stepped over.
    const char *self_closing_end(const char *start, size_t matched) const {
        for (const char *p = start + matched; p < end_; ++p) {
            if (*p == '"' || *p == '\'') {
                p = static_cast<const char *>(memchr(p + 1, *p, static_cast<size_t>(end_ - p - 1)));
                if (!p)
                    return nullptr;
            } else if (*p == '>') {
                if (stats_)
                    stats_->other_bytes += static_cast<size_t>(p - start);
                return p[-1] == '/' ? p + 1 : nullptr;
            } else if (*p == '<') {
                return nullptr; // not a tag after all
            }
        }
        return nullptr;
    }

    // A copy of the text between <tt:Parameters> and </tt:Parameters>, both inside the
    // rule's own text [start, end), or NULL.
    char *parameters(const char *start, const char *end) const {
        if (stats_)
            stats_->other_bytes += static_cast<size_t>(end - start);
        const char *open = find(start, end, kParametersStart);
        if (!open)
            return nullptr;
        const char *from = open + kParametersStart.size();
        const char *close = find(from, end, kParametersEnd);
        if (!close)
            return nullptr;
        return g_strndup(from, static_cast<gsize>(close - from));
    }

  private:
    static constexpr uint32_t kNone = UINT32_MAX;
    struct Position {
        const char *at;
        uint32_t next; // the next position with the same key
    };
    struct Slot {
        uint32_t next; // the first position not yet passed
        uint32_t last;
    };

    // One pass over the text for "tt:Rule", which both tags contain.
    void index() {
        if (indexed_)
            return;
        indexed_ = true;
        constexpr std::string_view kCore = "tt:Rule";
        for (const char *p = find(text_, end_, kCore); p; p = find(p + kCore.size(), end_, kCore)) {
            const auto before = static_cast<size_t>(p - text_);
            const auto after = static_cast<size_t>(end_ - p);
            if (before >= 2 && p[-2] == '<' && p[-1] == '/' && after > kCore.size() &&
                p[kCore.size()] == '>')
                ends_.push_back(p - 2);
            else if (before >= 1 && after + 1 >= kStartTag.size() &&
                     std::string_view(p - 1, kStartTag.size()) == kStartTag)
                add_start(p - 1);
        }
        if (stats_)
            stats_->start_tag_bytes += static_cast<size_t>(end_ - text_);
    }

    // Records a start tag under the literal text from its Name value to the end of its
    // Type value, the shape the lookup key has.
    void add_start(const char *tag) {
        const char *name = tag + kStartTag.size();
        auto *name_end =
            static_cast<const char *>(memchr(name, '"', static_cast<size_t>(end_ - name)));
        if (!name_end || static_cast<size_t>(end_ - name_end) < kBetween.size() ||
            std::string_view(name_end, kBetween.size()) != kBetween)
            return;
        const char *type = name_end + kBetween.size();
        auto *type_end =
            static_cast<const char *>(memchr(type, '"', static_cast<size_t>(end_ - type)));
        if (!type_end || positions_.size() >= kNone)
            return;
        const auto index = static_cast<uint32_t>(positions_.size());
        positions_.push_back({tag, kNone});
        auto [slot, added] = starts_.try_emplace(
            std::string_view(name, static_cast<size_t>(type_end - name)), Slot{index, index});
        if (!added) {
            positions_[slot->second.last].next = index;
            slot->second.last = index;
        }
    }

    const char *text_;
    const char *end_;
    ScanStats *stats_;
    bool indexed_ = false;
    std::vector<Position> positions_;
    std::unordered_map<std::string_view, Slot> starts_;
    std::vector<const char *> ends_;
    std::string key_;
};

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

} // namespace

bool parse_rule_list(gint32 channel, const char *text, std::vector<ParsedRule> &out,
                     ScanStats *stats) {
    if (!text) {
        log_user("%sFailed to parse rules", "");
        return false;
    }
    // The context lives on this thread's stack for one parse: the constructor runs
    // soap_init, the destructor only soap_done, which leaves what the parse allocated.
    struct soap ctx;
    struct ParseMemory { // released once the walk below is done with the DOM
        struct soap *soap;
        ~ParseMemory() {
            soap_destroy(soap);
            soap_end(soap);
        }
    } parse_memory{&ctx};
    ctx.mode = kParseMode;
    ctx.imode = kParseMode;
    ctx.maxlevel = kMaxDepth; // the DOM parser recurses once per level
    ctx.fpreparerecv = refuse_attribute_floods;
    soap_dom_element root; // all fields NULL
    bool parsed;
    {
        ReceiveStream stream(&ctx, text);
        parsed = soap_in_xsd__anyType(&ctx, "-any", &root, "xsd:anyType") != nullptr &&
                 refuse_attribute_floods(&ctx, nullptr, 0) == SOAP_OK;
    }
    if (!parsed) {
        log_user("%sFailed to parse rules", "");
        return false;
    }

    RuleText rule_text(text, stats);
    const char *cursor = text; // where the previous matched rule's text ended
    for (const soap_dom_element *child = root.elts; child; child = child->next) {
        if (!is_rule(child->name))
            continue;
        g::Ptr<RuleConfig> config(g_new0(RuleConfig, 1));
        for (const soap_dom_attribute *att = child->atts; att; att = att->next) {
            if (!att->name)
                continue;
            if (strcmp(att->name, "Name") == 0) {
                g_free(config->name);
                config->name = g_strdup(att->text);
            } else if (strcmp(att->name, "Type") == 0) {
                g_free(config->type);
                config->type = g_strdup(att->text);
            }
        }
        config->channel = channel;
        // Text that is not UTF-8 must reach neither the cache nor a D-Bus message.
        if (!config->name || !config->type || !g_utf8_validate(config->name, -1, nullptr) ||
            !g_utf8_validate(config->type, -1, nullptr)) {
            skip_malformed();
            continue;
        }
        const char *start = rule_text.find_start(config->name, config->type, cursor);
        if (!start) {
            skip_malformed();
            continue;
        }
        const char *end = rule_text.find_end(start);
        if (!end) {
            log_user("%sEnable to parse rule, malformed xml", "");
            continue;
        }
        // The rule's own text ends with its start tag when that is self-closing: the end
        // tag found after it is a later rule's, and so are its Parameters.
        const size_t matched =
            kStartTag.size() + strlen(config->name) + kBetween.size() + strlen(config->type) + 1;
        if (const char *tag_end = rule_text.self_closing_end(start, matched)) {
            cursor = tag_end;
        } else {
            config->parameters = rule_text.parameters(start, end);
            cursor = end + kEndTag.size();
        }
        g::Ptr<char> key(g_strdup_printf("%s_%i", config->name, channel));
        out.push_back({std::move(key), std::move(config)});
    }
    return true;
}

void store_rules(std::vector<ParsedRule> &rules) noexcept {
    for (auto &rule : rules)
        add_ruleconfig_to_cache(rule.key.release(), rule.config.release());
    rules.clear();
}

} // namespace wsa::rules
