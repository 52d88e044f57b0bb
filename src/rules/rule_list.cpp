// A provider's rule list: gSOAP's DOM finds the rules and their Name and Type; the raw
// text gives each rule's Parameters section, kept as text for the host daemon's answers.
#include "rules/rule_list.h"

#include "common/log.h"
#include "soapio/soap_runtime.h"

#include <algorithm>
#include <cstring>
#include <optional>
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

// Searches bounded by the text's known end, so that none runs past it or measures the
// rest of the text again.
const char *find_in(const char *from, const char *to, std::string_view needle) {
    if (from >= to || static_cast<size_t>(to - from) < needle.size())
        return nullptr;
    return static_cast<const char *>(
        memmem(from, static_cast<size_t>(to - from), needle.data(), needle.size()));
}

const char *find_in(const char *from, const char *to, char c) {
    return from < to ? static_cast<const char *>(memchr(from, c, static_cast<size_t>(to - from)))
                     : nullptr;
}

bool starts_with(const char *at, const char *to, std::string_view prefix) {
    return static_cast<size_t>(to - at) >= prefix.size() &&
           memcmp(at, prefix.data(), prefix.size()) == 0;
}

// The rules' tags as the text writes them, found in one pass, so that matching every
// rule of the DOM to its own start tag, in document order and each from where the
// previous matched rule's text ended, reads each byte of the text a bounded number of
// times: a rule whose tag is not there sends no search through the rest of the text.
class RuleText {
  public:
    RuleText(const char *text, ScanStats *stats)
        : text_(text), end_(text + strlen(text)), stats_(stats) {
        if (stats_)
            stats_->text_length = static_cast<size_t>(end_ - text_);
    }

    // The first start tag <tt:Rule Name="name" Type="type" at or after `from`, or NULL.
    // `from` never decreases from one call to the next.
    const char *find_start(std::string_view name, std::string_view type, const char *from) {
        // A value holding a double quote cannot stand literally between double quotes.
        if (name.find('"') != name.npos || type.find('"') != type.npos)
            return nullptr;
        index();
        auto next = std::lower_bound(starts_.begin(), starts_.end(), from,
                                     [](const StartTag &t, const char *p) { return t.at < p; });
        if (next == starts_.end())
            return nullptr;
        // The usual case: the next start tag is this rule's.
        if (next->literal && *next->literal == Literal{name, type})
            return next->at;
        return find_by_literal(name, type, from);
    }

    // The first </tt:Rule> at or after `from`, or NULL.
    const char *find_end(const char *from) {
        index();
        auto it = std::lower_bound(ends_.begin(), ends_.end(), from);
        return it == ends_.end() ? nullptr : *it;
    }

    // Just past the '>' of the start tag at `start` when it is written self-closing
    // ("/>"), or NULL. `matched` bytes of it are the literal Name and Type; values in
    // quotes after them may hold '>' and are stepped over.
    const char *self_closing_end(const char *start, size_t matched) const {
        for (const char *p = start + matched; p < end_; ++p) {
            if (*p == '"' || *p == '\'') {
                // A value ends at its quote; a '<' first means this is no tag.
                const char quote = *p;
                do
                    ++p;
                while (p < end_ && *p != quote && *p != '<');
                if (p == end_ || *p != quote)
                    return nullptr;
            } else if (*p == '>') {
                count_other(p + 1 - (start + matched));
                return p[-1] == '/' ? p + 1 : nullptr;
            } else if (*p == '<') {
                return nullptr; // not a tag after all
            }
        }
        return nullptr;
    }

    // The text between <tt:Parameters> and </tt:Parameters>, both inside the rule's own
    // text [start, end), or nothing. Rules come in document order.
    std::optional<std::string_view> parameters(const char *start, const char *end) {
        const char *open = next_open_.find(start, *this);
        if (!open || open >= end)
            return std::nullopt;
        const char *from = open + kParametersStart.size();
        const char *close = next_close_.find(from, *this);
        if (!close || close >= end)
            return std::nullopt;
        return std::string_view(from, static_cast<size_t>(close - from));
    }

  private:
    // What a start tag writes from its Name value to the end of its Type value.
    struct Literal {
        std::string_view name, type;
        bool operator==(const Literal &o) const { return name == o.name && type == o.type; }
    };
    struct LiteralHash {
        size_t operator()(const Literal &l) const {
            return std::hash<std::string_view>()(l.name) * 31 +
                   std::hash<std::string_view>()(l.type);
        }
    };

    // The next occurrence of a marker at or after a position, remembered: asked in
    // document order, it reads each byte once.
    class NextMarker {
      public:
        explicit NextMarker(std::string_view marker) : marker_(marker) {}
        const char *find(const char *from, const RuleText &text) {
            if (searched_ && from >= from_ && (!at_ || from <= at_))
                return at_;
            searched_ = true;
            from_ = from;
            at_ = find_in(from, text.end_, marker_);
            text.count_other(static_cast<size_t>((at_ ? at_ + marker_.size() : text.end_) - from));
            return at_;
        }

      private:
        std::string_view marker_;
        bool searched_ = false;
        const char *from_ = nullptr;
        const char *at_ = nullptr;
    };

    void count_other(size_t bytes) const {
        if (stats_)
            stats_->other_bytes += bytes;
    }

    struct StartTag {
        const char *at;
        std::optional<Literal> literal;
    };

    // The Name and Type a start tag writes, when it is of the form at all. Each search
    // ends at the next double quote, at the latest the one that ends the next start
    // tag's Name=", so that all of them together read the text about once.
    std::optional<Literal> literal(const char *tag) const {
        const char *name = tag + kStartTag.size();
        const char *name_end = find_in(name, end_, '"');
        if (!name_end || !starts_with(name_end, end_, kBetween))
            return std::nullopt;
        const char *type = name_end + kBetween.size();
        const char *type_end = find_in(type, end_, '"');
        if (!type_end)
            return std::nullopt;
        return Literal{std::string_view(name, static_cast<size_t>(name_end - name)),
                       std::string_view(type, static_cast<size_t>(type_end - type))};
    }

    // One pass over the text for the 'R' of "tt:Rule", which both tags hold and which
    // is rare elsewhere in a rule list, so that memchr skips most of the text.
    void index() {
        if (indexed_)
            return;
        indexed_ = true;
        constexpr std::string_view kCore = "Rule";
        for (const char *p = find_in(text_, end_, 'R'); p; p = find_in(p + 1, end_, 'R')) {
            const auto before = static_cast<size_t>(p - text_);
            if (before < 4 || p[-3] != 't' || p[-2] != 't' || p[-1] != ':' ||
                !starts_with(p, end_, kCore))
                continue;
            if (p[-4] == '/' && before >= 5 && p[-5] == '<' &&
                starts_with(p + kCore.size(), end_, ">"))
                ends_.push_back(p - 5);
            else if (p[-4] == '<' && starts_with(p + kCore.size(), end_, kStartTag.substr(8)))
                starts_.push_back({p - 4, literal(p - 4)});
        }
        if (stats_)
            stats_->start_tag_bytes += static_cast<size_t>(end_ - text_);
    }

    // When the next start tag is another rule's: the first tag at or after `from` that
    // writes this Name and Type, through an index by what the tags write, built once.
    const char *find_by_literal(std::string_view name, std::string_view type, const char *from) {
        if (!by_literal_built_) {
            by_literal_built_ = true;
            next_same_.assign(starts_.size(), kNone);
            for (size_t i = starts_.size(); i-- > 0;) {
                if (!starts_[i].literal)
                    continue;
                auto [slot, added] = by_literal_.try_emplace(*starts_[i].literal, i);
                if (!added) {
                    next_same_[i] = slot->second;
                    slot->second = i;
                }
            }
            if (stats_)
                stats_->start_tag_bytes += static_cast<size_t>(end_ - text_);
        }
        auto slot = by_literal_.find(Literal{name, type});
        if (slot == by_literal_.end())
            return nullptr;
        // Each tag of a key is stepped over at most once: `from` never decreases.
        size_t i = slot->second;
        while (i != kNone && starts_[i].at < from) {
            i = next_same_[i];
            if (stats_)
                stats_->start_tag_bytes += kStartTag.size();
        }
        slot->second = i;
        return i == kNone ? nullptr : starts_[i].at;
    }

    static constexpr size_t kNone = SIZE_MAX;
    const char *text_;
    const char *end_;
    ScanStats *stats_;
    bool indexed_ = false;
    std::vector<StartTag> starts_;   // every <tt:Rule Name=" in document order
    std::vector<const char *> ends_; // every </tt:Rule> in document order
    bool by_literal_built_ = false;
    std::unordered_map<Literal, size_t, LiteralHash> by_literal_; // first tag of each literal
    std::vector<size_t> next_same_; // the next tag with the same literal, or kNone
    NextMarker next_open_{kParametersStart};
    NextMarker next_close_{kParametersEnd};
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

void store_rules(std::vector<ParsedRule> &rules) noexcept {
    for (auto &rule : rules)
        add_ruleconfig_to_cache(rule.key.release(), rule.config.release());
    rules.clear();
}

} // namespace wsa::rules
