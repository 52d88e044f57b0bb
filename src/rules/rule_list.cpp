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
#include "rules/rule_budget.h"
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
        answer_line(source_, kLogUser, "%s%s", "", line.c_str());
    pending_.clear();
}

void RuleLines::finish() noexcept {
    log();
    if (left_out_)
        answer_line(source_, kLogUser, "%sRule list for channel %d: %u more rules skipped", "",
                    channel_, left_out_);
    left_out_ = 0;
}

bool parse_rule_list(gint32 channel, const char *text, const StoreRecords &store, ScanStats *stats,
                     const AnswerLimits *limits, const LineSource *source) {
    if (text && limits && strlen(text) > limits->bytes) {
        answer_line(source, kLogUser, "%sRule list for channel %d refused: more than %zu bytes", "",
                    channel, limits->bytes);
        return false;
    }
    RuleLines lines(channel, source);
    switch (text ? match_rules(channel, text, store, stats, limits ? limits->rules : 0, lines)
                 : Parse::unreadable) {
    case Parse::done:
        lines.finish();
        return true;
    case Parse::unreadable:
        answer_line(source, kLogUser, "%sFailed to parse rules", "");
        return false;
    case Parse::too_many_rules:
        answer_line(source, kLogUser, "%sRule list for channel %d refused: more than %zu rules", "",
                    channel, limits->rules);
        return false;
    }
    return false;
}

namespace {

// Parses of GetRules answers run a few at a time, on half the processors: the fetch
// queue lets 64 answers arrive at once, and 64 threads parsing on a few cores would keep
// preempting the one that holds rule_cache_mutex to store, which the host daemon's
// threads wait for. A parse takes its slot only for the parse itself.
class ParseSlot {
  public:
    ParseSlot() noexcept {
        Lock lock(slots_mutex);
        while (parsing >= slot_count())
            g_cond_wait(&slot_freed, slots_mutex.native());
        ++parsing;
    }
    ~ParseSlot() { release(); }
    ParseSlot(const ParseSlot &) = delete;
    ParseSlot &operator=(const ParseSlot &) = delete;
    void release() noexcept {
        if (!held_)
            return;
        held_ = false;
        Lock lock(slots_mutex);
        --parsing;
        g_cond_signal(&slot_freed);
    }

  private:
    static unsigned slot_count() {
        static const unsigned count = std::max(1u, g_get_num_processors() / 2);
        return count;
    }
    static inline Mutex slots_mutex;
    static inline GCond slot_freed;
    static inline unsigned parsing WSA_GUARDED_BY(slots_mutex) = 0;
    bool held_ = true;
};

// The workers' turn to store, taken before rule_cache_mutex.
Mutex store_turn;
gint64 next_store_at WSA_GUARDED_BY(store_turn) = 0; // monotonic time, microseconds

} // namespace

// The analysis cannot follow the turn, which is taken here and released in unlock().
StoreLock::StoreLock() noexcept WSA_NO_THREAD_SAFETY_ANALYSIS {
    store_turn.lock();
    const gint64 now = g_get_monotonic_time();
    if (now < next_store_at)
        g_usleep(static_cast<gulong>(next_store_at - now));
    g_mutex_lock(&rule_cache_mutex);
    locked_at_ = g_get_monotonic_time();
}

StoreLock::~StoreLock() WSA_NO_THREAD_SAFETY_ANALYSIS {
    unlock();
}

void StoreLock::unlock() noexcept WSA_NO_THREAD_SAFETY_ANALYSIS {
    if (!held_)
        return;
    held_ = false;
    g_mutex_unlock(&rule_cache_mutex);
    const gint64 now = g_get_monotonic_time();
    next_store_at = now + std::min(now - locked_at_, kMaxStoreGapUs);
    store_turn.unlock();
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
        // The index's keys of the channel, by type, ready to be swapped in whole.
        keys.resize(types.size());
        for (size_t t = 0; t < types.size(); ++t)
            keys[t].type = types[t];
        for (size_t i = 0; i < rules.size(); ++i)
            keys[type_of[i]].keys.insert(rules[i].key.get());
        released.reserve(kMaxTypesReleased);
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
    std::vector<ChannelKeys> keys; // by type
    // What the answer brings into the cache, as its budget counts it, once claimed.
    std::optional<CachedRules> charged;
    // Released after the lock: the answer's records left out, the channel's rules it
    // replaced and their index keys.
    std::vector<ParsedRule> dropped;
    std::vector<TakenRule> replaced;
    std::vector<ChannelKeys> released;
    // The types whose index keys of the channel go with `released`; a provider's further
    // types' keys are freed under the lock.
    static constexpr size_t kMaxTypesReleased = 64;

    // Swaps the index keys of the registered types in, less those of records that were
    // left out under the lock; the records are stored right after.
    void adopt_keys(gint32 channel) WSA_REQUIRES(rule_cache) {
        for (const ParsedRule &rule : dropped)
            for (size_t t = 0; t < types.size(); ++t)
                if (registered[t] && strcmp(types[t], rule.config->type) == 0)
                    keys[t].keys.erase(rule.key.get());
        for (size_t t = 0; t < types.size(); ++t)
            if (registered[t])
                adopt_channel_keys(channel, keys[t]);
    }
};

std::size_t charged_bytes(const ParsedRule &rule) {
    return cached_rule_bytes(rule.key.get(), rule.config->name, rule.config->type,
                             rule.config->parameters);
}

// Charges the answer, every rule it holds, to its provider's user before the lock;
// false, with the refusal logged once, when that would pass the user's budget.
bool claim_budget(const AnswerOf &answer, const std::vector<ParsedRule> &rules, Prepared &prepared,
                  const LineSource *source) {
    guint32 user = 0;
    if (!user_of_service(answer.service, &user))
        return true; // not followed: nothing of the answer is stored
    CachedRules claim;
    for (const ParsedRule &rule : rules) {
        ++claim.rules;
        claim.bytes += charged_bytes(rule);
    }
    const std::optional<BudgetRefusal> refused = claim_answer(answer, user, claim);
    if (refused) {
        if (refused->first)
            answer_line(source, kLogUser, "%sRule list for channel %d refused: %s", "",
                        answer.channel, refused->why);
        return false;
    }
    prepared.charged = claim;
    return true;
}

// What the answer stored: what it claimed, less the records left out.
void settle_budget(const AnswerOf &answer, Prepared &prepared) {
    if (!prepared.charged)
        return;
    CachedRules &stored = *prepared.charged;
    for (const ParsedRule &rule : prepared.dropped) {
        stored.rules -= std::min<std::size_t>(stored.rules, 1);
        stored.bytes -= std::min(stored.bytes, charged_bytes(rule));
    }
    settle_answer(answer, stored);
}

// A rule Name is a key of the cache: a provider's answer brings in only bounded ones. At
// most two lines per answer tell what was left out.
void drop_overlong_names(std::vector<ParsedRule> &rules, gint32 channel, const LineSource *source) {
    std::size_t dropped = 0;
    rules.erase(std::remove_if(rules.begin(), rules.end(),
                               [&](const ParsedRule &rule) {
                                   if (strlen(rule.config->name) <= kMaxRuleNameBytes)
                                       return false;
                                   if (dropped++ == 0)
                                       answer_line(source, kLogUser,
                                                   "%sRule %s on channel %d not stored: its Name "
                                                   "is longer than 255 bytes",
                                                   "", peer_text(rule.config->name).c_str(),
                                                   channel);
                                   return true;
                               }),
                rules.end());
    if (dropped > 1)
        answer_line(source, kLogUser,
                    "%s%zu more rules on channel %d not stored: their Names are longer than 255 "
                    "bytes",
                    "", dropped - 1, channel);
}

} // namespace

bool store_get_rules_reply(GVariant *reply, gint32 channel, const Answerer *from) noexcept {
    LineSource storage{};
    const LineSource *source = from ? line_source_of(from->service, storage) : nullptr;
    // A reply of another shape carries no rule list; asking GLib for one would be a
    // precondition failure.
    if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
        answer_line(source, kLogUser, "%sFailed to parse rules", "");
        return false;
    }
    const gchar *text = nullptr;
    g_variant_get(reply, "(&s)", &text); // borrowed from the reply, which outlives the call
    try {
        bool over_budget = false;
        // Parsed without the lock: the host daemon and the main-loop handlers wait only
        // for the prepared records to be swapped in.
        ParseSlot slot;
        const bool parsed = parse_rule_list(
            channel, text,
            [from, channel, &slot, &over_budget](std::vector<ParsedRule> &rules, RuleLines &lines) {
                slot.release();
                if (!from) {
                    StoreLock lock;
                    store_rules(rules);
                    return;
                }
                drop_overlong_names(rules, channel, lines.source());
                Prepared prepared(rules);
                const AnswerOf answer{from->service, from->object, from->interface, channel};
                if (!claim_budget(answer, rules, prepared, lines.source())) {
                    over_budget = true;
                    return;
                }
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
                StoreLock lock;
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
                                                 channel, &prepared.replaced, &prepared.released);
                keep_rules_of_others(rules, prepared.dropped, prepared.replaced, claims, channel,
                                     *from, lines);
                prepared.adopt_keys(channel);
                store_rules(rules);
                lock.unlock(); // `prepared` releases what was left out after this
                // A provider whose last type went meanwhile has no charge left to settle.
                settle_budget(answer, prepared);
                clear_asked_names(asked_of, claims.stored);
            },
            nullptr, &kAnswerLimits, source);
        return parsed && !over_budget;
    } catch (...) { // out of memory: the records made so far are released, none stored
        answer_line(source, kLogUser, "%sFailed to parse rules", "");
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
