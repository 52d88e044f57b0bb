// SPDX-License-Identifier: GPL-2.0-or-later
#include "analytics_service.h"

#include "stdsoap2.h"
#include "wsanalytics-host.h"
#include "wsanalytics.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_set>
#include <vector>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace wsa::onvif {

namespace {

// Holds rule_cache_mutex for one scope. Never held while waiting for the main loop.
class CacheLock {
  public:
    CacheLock() noexcept { g_mutex_lock(&rule_cache_mutex); }
    ~CacheLock() { g_mutex_unlock(&rule_cache_mutex); }
    CacheLock(const CacheLock &) = delete;
    CacheLock &operator=(const CacheLock &) = delete;
};

#if defined(__SANITIZE_THREAD__)
void handed_over(void *what) {
    __tsan_release(what);
}
void taken_over(void *what) {
    __tsan_acquire(what);
}
#else
void handed_over(void *) {}
void taken_over(void *) {}
#endif

// Runs `work` in the main-loop thread and waits for it, at most `timeout_ms`. False when
// the loop did not run it in time (it may still run later: `work` holds what it needs).
bool in_main_loop(std::function<void()> work, int timeout_ms) {
    struct Call {
        std::function<void()> work;
        std::mutex lock;
        std::condition_variable done_cv;
        bool done = false;
    };
    auto call = std::make_shared<Call>();
    call->work = std::move(work);
    auto *held = new std::shared_ptr<Call>(call);
    // The main context hands the call over under GLib's own lock, which ThreadSanitizer
    // does not see; it is told of the hand-off.
    handed_over(held);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            taken_over(data);
            auto &c = *static_cast<std::shared_ptr<Call> *>(data);
            c->work();
            std::lock_guard<std::mutex> hold(c->lock);
            c->done = true;
            c->done_cv.notify_all();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::shared_ptr<Call> *>(data); });
    std::unique_lock<std::mutex> hold(call->lock);
    return call->done_cv.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                  [&] { return call->done; });
}

// Waits until `shown` holds or `timeout_ms` passes. The library tells its host nothing
// when the cache or the registry changes, so the request thread looks every 2 ms.
bool wait_until(const std::function<bool()> &shown, int timeout_ms) {
    const gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    while (!shown()) {
        if (g_get_monotonic_time() >= deadline)
            return false;
        g_usleep(2000);
    }
    return true;
}

std::string rule_key(const std::string &name, int channel) {
    return name + "_" + std::to_string(channel);
}

Fault no_config(const std::string &token) {
    return sender_fault("InvalidArgVal", "NoConfig",
                        "No video analytics configuration with the token '" + token + "'");
}

// ---- Rule types as registered -------------------------------------------------------

struct RuleType {
    std::string name; // as registered, e.g. "tt:LineDetector"
    std::string ns, local;
    std::string description, options;
    std::string provider; // service, object and interface: one provider
    long max_instances = -1;
};

std::vector<RuleType> registered_types() {
    std::vector<RuleType> types;
    {
        CacheLock hold;
        get_foreach_rule_provider(
            [](gpointer, gpointer value, gpointer data) {
                auto *p = static_cast<RuleProvider *>(value);
                RuleType t;
                t.name = p->name ? p->name : "";
                t.description = p->type ? p->type : "";
                t.options = p->options ? p->options : "";
                t.provider = std::string(p->service ? p->service : "") + " " +
                             (p->object ? p->object : "") + " " +
                             (p->interface ? p->interface : "");
                static_cast<std::vector<RuleType> *>(data)->push_back(std::move(t));
            },
            &types);
    }
    // The Name's prefix is resolved through the description's own declarations; a
    // provider that writes tt: without declaring it means the ONVIF schema.
    for (auto &t : types) {
        Doc doc = parse_document(t.description.data(), t.description.size());
        QName q;
        if (doc) {
            xmlNode *root = xmlDocGetRootElement(doc.get());
            q = resolve_qname(root, t.name);
            bool found = false;
            const std::string max = attribute(root, "maxInstances", &found);
            if (found)
                t.max_instances = g_ascii_strtoll(max.c_str(), nullptr, 10);
        }
        if (!q.valid && g_str_has_prefix(t.name.c_str(), "tt:")) {
            q.ns = kTtNs;
            q.local = t.name.substr(3);
            q.valid = true;
        }
        if (q.valid) {
            t.ns = q.ns;
            t.local = q.local;
        }
    }
    std::sort(types.begin(), types.end(),
              [](const RuleType &a, const RuleType &b) { return a.name < b.name; });
    return types;
}

const RuleType *find_type(const std::vector<RuleType> &types, const QName &q) {
    for (const auto &t : types)
        if (q.valid && !t.local.empty() && t.local == q.local && t.ns == q.ns)
            return &t;
    return nullptr;
}

// ---- The rule cache of one channel ----------------------------------------------------

struct CachedRule {
    std::string type;
    std::string parameters;
    bool has_parameters = false;
};

std::map<std::string, CachedRule> rules_of_channel(int channel) {
    struct Visit {
        int channel;
        std::map<std::string, CachedRule> rules;
    } visit{channel, {}};
    CacheLock hold;
    get_foreach_rule(
        [](gpointer, gpointer value, gpointer data) {
            auto *v = static_cast<Visit *>(data);
            auto *r = static_cast<RuleConfig *>(value);
            if (r->channel != v->channel || !r->name)
                return;
            v->rules[r->name] =
                CachedRule{r->type ? r->type : "", r->parameters ? r->parameters : "",
                           r->parameters != nullptr};
        },
        &visit);
    return std::move(visit.rules);
}

// ---- Rules as a provider reads them ---------------------------------------------------

struct RuleItem {
    std::string name;
    const RuleType *type = nullptr;
    std::string parameters; // the Parameters' content, with tt prefixes
};

// The rule list text for a provider, written through the library's send stream into
// memory, as the host daemon serialises what it passes on.
std::string rules_text(const std::vector<const RuleItem *> &rules) {
    struct soap *soap = soap_new();
    if (!soap)
        return "";
    fsend_start(soap, 1024);
    std::string text;
    if (soap_begin_send(soap) == SOAP_OK) {
        for (const RuleItem *r : rules) {
            const std::string start = "<tt:Rule Name=\"" + escape(r->name) + "\" Type=\"" +
                                      escape(r->type->name) + "\"><tt:Parameters>";
            soap_send(soap, start.c_str());
            soap_send_raw(soap, r->parameters.data(), r->parameters.size());
            soap_send(soap, "</tt:Parameters></tt:Rule>");
        }
        if (soap_end_send(soap) == SOAP_OK && fsend_get_buf(soap))
            text = fsend_get_buf(soap);
    }
    fsend_end(soap);
    soap_end(soap);
    soap_free(soap);
    return text;
}

enum class Change { create, modify, remove };

// One provider call for `items` (all of one provider's types) on `channel`. The provider
// record is looked up and used under rule_cache_mutex, held until the call returns.
bool provider_call(Change change, const std::vector<const RuleItem *> &items, int channel) {
    CacheLock hold;
    RuleProvider *provider = get_rule_provider(items.front()->type->name.c_str());
    if (!provider)
        return false;
    if (change == Change::remove) {
        std::vector<gchar *> names;
        for (const RuleItem *r : items)
            names.push_back(const_cast<gchar *>(r->name.c_str()));
        names.push_back(nullptr);
        return wsanalytics_dbus_delete_rules(provider, channel, names.data()) == 1;
    }
    const std::string text = rules_text(items);
    return change == Change::create
               ? wsanalytics_dbus_create_rules(provider, channel, text.c_str()) == 1
               : wsanalytics_dbus_modify_rules(provider, channel, text.c_str()) == 1;
}

// Writes a rule list element's Parameters content, or reports what is wrong.
bool read_rule(xmlNode *element, const std::vector<RuleType> &types, RuleItem &item,
               std::string &why) {
    bool has_name = false, has_type = false;
    item.name = attribute(element, "Name", &has_name);
    const std::string type_text = attribute(element, "Type", &has_type);
    if (!has_name || item.name.empty() || !has_type) {
        why = "A rule needs a Name and a Type";
        return false;
    }
    item.type = find_type(types, resolve_qname(element, type_text));
    if (!item.type) {
        why = "Rule '" + item.name + "' has a type no rule provider offers: " + type_text;
        return false;
    }
    xmlNode *parameters = first_child(element, kTtNs, "Parameters");
    if (parameters)
        write_children(item.parameters, parameters);
    return true;
}

} // namespace

int channel_of_token(const std::string &token) {
    // Only the canonical decimal text: "01" or "+1" name no configuration.
    if (token.empty() || token.size() > 9 ||
        token.find_first_not_of("0123456789") != std::string::npos ||
        (token.size() > 1 && token[0] == '0'))
        return -1;
    const int channel = static_cast<int>(g_ascii_strtoll(token.c_str(), nullptr, 10));
    ws_conf *conf = ws_conf_get("/etc/ws/onvif/media/media.conf", 0);
    ws_conf_grp *group =
        ws_conf_find_grp_by_token(conf, "WS.ONVIF.Media.VideoAnalytics", token.c_str());
    if (!group)
        return -1;
    g_free(group);
    return channel;
}

namespace {

// ---- The operations -------------------------------------------------------------------

struct Request {
    xmlNode *op;
    std::string &answer;
    const ServiceOptions &options;
    std::string name; // the operation's local name
};

Fault channel_from(const Request &r, int &channel) {
    const std::string token = text_of(first_child(r.op, kTanNs, "ConfigurationToken"));
    channel = channel_of_token(token);
    return channel < 0 ? no_config(token) : Fault{};
}

Fault get_supported_rules(Request &r) {
    int channel;
    if (Fault f = channel_from(r, channel))
        return f;
    std::string list;
    for (const auto &t : registered_types()) {
        Doc doc = parse_document(t.description.data(), t.description.size());
        if (doc)
            write_element(list, xmlDocGetRootElement(doc.get()), "tt:RuleDescription");
    }
    r.answer += "<tan:GetSupportedRulesResponse><tan:SupportedRules>" + list +
                "</tan:SupportedRules></tan:GetSupportedRulesResponse>";
    return {};
}

Fault get_rule_options(Request &r) {
    int channel;
    if (Fault f = channel_from(r, channel))
        return f;
    const auto types = registered_types();
    xmlNode *wanted = first_child(r.op, kTanNs, "RuleType");
    const RuleType *only = nullptr;
    if (wanted && !(only = find_type(types, resolve_qname(wanted, text_of(wanted)))))
        return sender_fault("InvalidArgVal", "InvalidRule",
                            "No rule provider offers the rule type " + text_of(wanted));
    std::string list;
    for (const auto &t : types) {
        if (only && only != &t)
            continue;
        // A provider's options may be one element or several side by side.
        const std::string wrapped =
            "<o xmlns:tt=\"" + std::string(kTtNs) + "\">" + t.options + "</o>";
        Doc doc = parse_document(wrapped.data(), wrapped.size());
        if (!doc)
            continue;
        for (xmlNode *o = first_child(xmlDocGetRootElement(doc.get())); o; o = o->next) {
            if (o->type != XML_ELEMENT_NODE)
                continue;
            write_element(list, o, "tan:RuleOptions");
        }
    }
    r.answer += "<tan:GetRuleOptionsResponse>" + list + "</tan:GetRuleOptionsResponse>";
    return {};
}

// Parameter texts found well-formed, so that a GetRules of a list that changed parses only
// what is new (an unchanged list is not looked into at all, see get_rules). Bounded: when
// full it starts again. Request threads share it under its own lock.
std::mutex sound_lock;
std::unordered_set<std::string> sound_texts;
constexpr size_t kMaxSoundTexts = 1 << 14;
// A request thread keeps a list of this size at most from one GetRules to the next.
constexpr size_t kKeptListBytes = 4 << 20;

// Which of `texts` were found sound before, under one hold of the lock.
std::vector<bool> known_sound(const std::vector<std::string_view> &texts) {
    std::vector<bool> known(texts.size());
    std::lock_guard<std::mutex> hold(sound_lock);
    for (size_t i = 0; i < texts.size(); ++i)
        known[i] = sound_texts.count(std::string(texts[i])) != 0;
    return known;
}

void remember_sound(const std::vector<std::string_view> &texts) {
    std::lock_guard<std::mutex> hold(sound_lock);
    for (std::string_view t : texts) {
        if (sound_texts.size() >= kMaxSoundTexts)
            sound_texts.clear();
        sound_texts.emplace(t);
    }
}

bool parameters_sound(std::string_view parameters) {
    std::string wrapped = "<tt:Parameters xmlns:tt=\"" + std::string(kTtNs) + "\">";
    wrapped += parameters;
    wrapped += "</tt:Parameters>";
    return parse_document(wrapped.data(), wrapped.size()) != nullptr;
}

// GetRules writes the channel's rules straight into the answer under the cache lock, in
// the cache's own order: one copy of what the cache holds, and the lock held no longer
// than that copy takes. Each rule's place is kept so that the Parameters can be checked
// after the lock is let go and a rule that is not well-formed cut out again.
struct PlacedRule {
    size_t begin, end;         // the whole tan:Rule element in the answer
    size_t parameters, length; // its Parameters' content in the answer
    size_t name, name_length;  // its Name attribute's value in the answer, escaped
};

struct PlacedRules {
    struct Sizes {
        const RuleConfig *rule;
        size_t name, type, parameters;     // as cached
        size_t name_escaped, type_escaped; // as written
    };
    int channel = -1;
    std::vector<Sizes> sizes;
    std::vector<PlacedRule> rules;
    // Per channel, the last list of this thread found sound in full: a list that is the
    // same byte for byte needs no look at its rules (one compare instead of a thousand).
    std::map<int, std::string> last_sound;
};

// `escaped` bytes of `text` escaped; most names and types need nothing replaced.
char *put_text(char *to, std::string_view text, size_t escaped) {
    if (escaped != text.size())
        return put_escaped(to, text);
    memcpy(to, text.data(), text.size());
    return to + text.size();
}

// Sizes first, then one resize and plain copies: a thousand rules take a fraction of the
// time that appending piece by piece takes.
void place_rules(std::string &out, PlacedRules &placed) {
    get_foreach_rule(
        [](gpointer, gpointer value, gpointer data) {
            auto *placed = static_cast<PlacedRules *>(data);
            auto *rule = static_cast<const RuleConfig *>(value);
            if (rule->channel != placed->channel || !rule->name)
                return;
            const std::string_view name(rule->name), type(rule->type ? rule->type : "");
            placed->sizes.push_back({rule, name.size(), type.size(),
                                     rule->parameters ? strlen(rule->parameters) : 0,
                                     escaped_size(name), escaped_size(type)});
        },
        &placed);
    static constexpr char kOpen[] = "<tan:Rule Name=\"", kType[] = "\" Type=\"",
                          kParameters[] = "\"><tt:Parameters>",
                          kClose[] = "</tt:Parameters></tan:Rule>";
    constexpr size_t kFixed = sizeof kOpen + sizeof kType + sizeof kParameters + sizeof kClose - 4;
    size_t total = 0;
    for (const auto &s : placed.sizes)
        total += kFixed + s.name_escaped + s.type_escaped + s.parameters;
    const size_t at = out.size();
    out.resize(at + total);
    char *const base = &out[0];
    char *to = base + at;
    for (const auto &s : placed.sizes) {
        PlacedRule p{};
        p.begin = size_t(to - base);
        to = put_literal(to, kOpen);
        p.name = size_t(to - base);
        p.name_length = s.name_escaped;
        to = put_text(to, {s.rule->name, s.name}, s.name_escaped);
        to = put_literal(to, kType);
        to = put_text(to, {s.rule->type ? s.rule->type : "", s.type}, s.type_escaped);
        to = put_literal(to, kParameters);
        p.parameters = size_t(to - base);
        p.length = s.parameters;
        if (s.parameters)
            memcpy(to, s.rule->parameters, s.parameters);
        to += s.parameters;
        to = put_literal(to, kClose);
        p.end = size_t(to - base);
        placed.rules.push_back(p);
    }
}

// Whether every rule's Parameters in `placed` are well-formed; those that are not are cut
// out of `out` (and logged). Texts found sound before are not parsed again; the others are
// parsed together, each in an element of its own, and alone only when that fails or a text
// closed its element and opened others (the count differs).
void keep_sound_rules(std::string &out, size_t list_at, const PlacedRules &placed) {
    std::vector<std::string_view> texts;
    texts.reserve(placed.rules.size());
    for (const PlacedRule &p : placed.rules)
        texts.push_back(std::string_view(out.data() + p.parameters, p.length));
    const std::vector<bool> known = known_sound(texts);
    std::vector<std::string_view> unknown;
    for (size_t i = 0; i < texts.size(); ++i)
        if (!known[i])
            unknown.push_back(texts[i]);
    if (unknown.empty())
        return;
    std::string all = "<all xmlns:tt=\"" + std::string(kTtNs) + "\">";
    for (std::string_view p : unknown) {
        all += "<p>";
        all += p;
        all += "</p>";
    }
    all += "</all>";
    Doc together = parse_document(all.data(), all.size());
    size_t parts = 0;
    for (xmlNode *p = together ? first_child(xmlDocGetRootElement(together.get())) : nullptr; p;
         p = p->next)
        parts += p->type == XML_ELEMENT_NODE;
    if (together && parts == unknown.size()) {
        remember_sound(unknown);
        return;
    }
    // Rare: some text is not well-formed. The sound rules are kept, in their order.
    std::vector<std::string_view> found_sound;
    std::string kept;
    for (size_t i = 0; i < placed.rules.size(); ++i) {
        const PlacedRule &p = placed.rules[i];
        if (!known[i] && !parameters_sound(texts[i])) {
            const std::string name = unescape({out.data() + p.name, p.name_length});
            g_message("GetRules leaves out rule '%s' of video source %d: its Parameters are "
                      "not well-formed XML",
                      name.c_str(), placed.channel);
            continue;
        }
        if (!known[i])
            found_sound.push_back(texts[i]);
        kept.append(out, p.begin, p.end - p.begin);
    }
    remember_sound(found_sound);
    out.resize(list_at);
    out += kept;
}

Fault get_rules(Request &r) {
    int channel;
    if (Fault f = channel_from(r, channel))
        return f;
    std::string &out = r.answer;
    out += "<tan:GetRulesResponse>";
    const size_t list_at = out.size();
    thread_local PlacedRules placed;
    placed.channel = channel;
    placed.sizes.clear();
    placed.rules.clear();
    {
        CacheLock hold;
        place_rules(out, placed);
    }
    const size_t written = out.size() - list_at;
    std::string &last = placed.last_sound[channel];
    if (std::string_view(out.data() + list_at, written) != last) {
        keep_sound_rules(out, list_at, placed);
        // Kept only when nothing was cut, and not for a huge list.
        if (out.size() - list_at == written && written <= kKeptListBytes)
            last.assign(out, list_at, std::string::npos);
        else
            std::string().swap(last);
    }
    out += "</tan:GetRulesResponse>";
    return {};
}

// Whether the cache shows `change` of `items` on `channel`; `existing` is what it held
// before. A modification shows once the cached parameters are the ones sent, or differ
// from the ones before (a provider may write them its own way); with `exact`, an undo
// that sends back the cache's own text, only once they are the ones sent.
bool cache_shows(Change change, const std::vector<const RuleItem *> &items,
                 const std::map<std::string, CachedRule> &existing, int channel,
                 bool exact = false) {
    CacheLock hold;
    for (const RuleItem *item : items) {
        const std::string key = rule_key(item->name, channel);
        RuleConfig *cached = get_rule_config(key.c_str());
        if (change == Change::remove) {
            if (cached)
                return false;
            continue;
        }
        if (!cached)
            return false;
        const auto before = existing.find(item->name);
        if (change == Change::modify && exact) {
            if (g_strcmp0(cached->parameters ? cached->parameters : "", item->parameters.c_str()))
                return false;
        } else if (change == Change::modify && before != existing.end()) {
            const std::string now = cached->parameters ? cached->parameters : "";
            if (now != item->parameters && now == before->second.parameters)
                return false;
        }
    }
    return true;
}

// Create, modify and delete: every rule is checked before any provider is called; the
// providers are called one after the other, and what one accepted is undone when a later
// one refuses; the answer waits until the cache shows the change.
Fault change_rules(Request &r, Change change) {
    int channel;
    if (Fault f = channel_from(r, channel))
        return f;
    const auto types = registered_types();
    const auto existing = rules_of_channel(channel);
    std::vector<RuleItem> items;
    std::set<std::string> names;
    const char *element = change == Change::remove ? "RuleName" : "Rule";
    for (xmlNode *e = first_child(r.op, kTanNs, element); e; e = next_sibling(e, kTanNs, element)) {
        RuleItem item;
        std::string why;
        if (change == Change::remove) {
            item.name = text_of(e);
        } else if (!read_rule(e, types, item, why)) {
            return sender_fault("InvalidArgVal", "InvalidRule", why);
        }
        if (!names.insert(item.name).second)
            return sender_fault("InvalidArgVal", "InvalidRule",
                                "Rule '" + item.name + "' is named twice in the request");
        const auto found = existing.find(item.name);
        if (change == Change::create && found != existing.end())
            return sender_fault("InvalidArgVal", "RuleAlreadyExistent",
                                "Rule '" + item.name + "' exists");
        if (change != Change::create && found == existing.end())
            return sender_fault("InvalidArgVal", "RuleNotExistent", "No rule '" + item.name + "'");
        if (change == Change::remove) {
            item.type = find_type(types, [&] {
                QName q;
                for (const auto &t : types)
                    if (t.name == found->second.type)
                        return QName{t.ns, t.local, true};
                return q;
            }());
            if (!item.type)
                return receiver_fault("Action", "ConfigurationConflict",
                                      "No rule provider holds rule '" + item.name + "'");
            item.parameters = found->second.parameters;
        } else if (change == Change::modify && found->second.type != item.type->name) {
            return sender_fault("InvalidArgVal", "InvalidRule",
                                "Rule '" + item.name + "' is of type " + found->second.type);
        }
        items.push_back(std::move(item));
    }
    if (items.empty())
        return sender_fault("InvalidArgVal", "InvalidRule", "The request names no rule");
    if (change == Change::create) {
        for (const auto &t : types) {
            if (t.max_instances < 0)
                continue;
            long count = std::count_if(existing.begin(), existing.end(),
                                       [&](const auto &e) { return e.second.type == t.name; });
            count += std::count_if(items.begin(), items.end(),
                                   [&](const RuleItem &i) { return i.type == &t; });
            if (count > t.max_instances)
                return receiver_fault("Action", "TooManyRules",
                                      "At most " + std::to_string(t.max_instances) +
                                          " rules of type " + t.name + " per video source");
        }
    }

    // One call per provider, in the order of their first rule.
    std::vector<std::vector<const RuleItem *>> groups;
    std::map<std::string, size_t> group_of;
    for (const auto &item : items) {
        auto [at, fresh] = group_of.emplace(item.type->provider, groups.size());
        if (fresh)
            groups.emplace_back();
        groups[at->second].push_back(&item);
    }
    for (size_t g = 0; g < groups.size(); ++g) {
        if (provider_call(change, groups[g], channel))
            continue;
        // Undo what earlier providers accepted, with what the cache held before.
        for (size_t u = 0; u < g; ++u) {
            std::vector<RuleItem> before;
            for (const RuleItem *i : groups[u]) {
                RuleItem b = *i;
                const auto found = existing.find(i->name);
                if (found != existing.end())
                    b.parameters = found->second.parameters;
                before.push_back(std::move(b));
            }
            std::vector<const RuleItem *> undo;
            for (const auto &b : before)
                undo.push_back(&b);
            const Change inverse = change == Change::create   ? Change::remove
                                   : change == Change::remove ? Change::create
                                                              : Change::modify;
            // The change shows first, so that its late fetch cannot bring it back after the
            // undo; the undo, too, is waited for: the next GetRules shows the rules as before.
            wait_until([&] { return cache_shows(change, groups[u], existing, channel); },
                       r.options.change_wait_ms);
            if (!provider_call(inverse, undo, channel) ||
                !wait_until([&] { return cache_shows(inverse, undo, existing, channel, true); },
                            r.options.change_wait_ms))
                g_message("Could not undo %s on video source %d", r.name.c_str(), channel);
        }
        return sender_fault("InvalidArgVal", "InvalidRule",
                            "The rule provider of type " + groups[g].front()->type->name +
                                " refused the rules; nothing was changed");
    }

    // Read-your-writes: the providers tell the cache through RulesChanged and a fetch.
    std::vector<const RuleItem *> all;
    for (const auto &item : items)
        all.push_back(&item);
    const auto shown = [&] { return cache_shows(change, all, existing, channel); };
    if (!wait_until(shown, r.options.change_wait_ms))
        return receiver_fault("Action", nullptr,
                              "The rule provider accepted the change, but it did not show within " +
                                  std::to_string(r.options.change_wait_ms) + " ms");
    r.answer += "<tan:" + r.name + "Response/>";
    return {};
}

// ---- Analytics modules ------------------------------------------------------------------

// Module types are the metadata server's producer Names; an unprefixed Name is a type of
// the ONVIF schema namespace (tt:CellMotionEngine).
std::string module_qname(const std::string &type) {
    return type.find(':') == std::string::npos ? "tt:" + type : type;
}

bool module_type_of(const xmlNode *context, const std::string &text, std::string &type) {
    const QName q = resolve_qname(context, text);
    if (!q.valid)
        return false;
    type = q.ns == kTtNs ? q.local : text;
    return module_registry_contains_type(type.c_str()) == 1;
}

std::vector<std::string> module_types(int timeout_ms, bool &answered) {
    auto types = std::make_shared<std::vector<std::string>>();
    // The vector's size is known only in the main-loop thread, right before the call.
    answered = in_main_loop(
        [types] {
            GList *objects =
                module_manager ? g_dbus_object_manager_get_objects(module_manager) : nullptr;
            const guint count = g_list_length(objects);
            g_list_free_full(objects, g_object_unref);
            gchar **all = module_registry_get_all_types();
            for (guint i = 0; all && i < count; ++i) {
                if (all[i])
                    types->push_back(all[i]);
                g_free(all[i]);
            }
            g_free(all);
        },
        timeout_ms);
    std::sort(types->begin(), types->end());
    return answered ? *types : std::vector<std::string>{};
}

Fault get_supported_modules(Request &r) {
    int channel;
    if (Fault f = channel_from(r, channel))
        return f;
    bool answered = false;
    std::string list;
    for (const auto &t : module_types(r.options.change_wait_ms, answered))
        list += "<tt:AnalyticsModuleDescription Name=\"" + escape(module_qname(t)) +
                "\"><tt:Parameters/></tt:AnalyticsModuleDescription>";
    if (!answered)
        return receiver_fault("Action", nullptr, "The service is busy");
    r.answer += "<tan:GetSupportedAnalyticsModulesResponse><tan:SupportedAnalyticsModules>" + list +
                "</tan:SupportedAnalyticsModules></tan:GetSupportedAnalyticsModulesResponse>";
    return {};
}

Fault get_modules(Request &r) {
    int channel;
    if (Fault f = channel_from(r, channel))
        return f;
    std::string list;
    GList *modules = module_registry_get_all_modules_with_token(channel);
    for (GList *m = modules; m; m = m->next) {
        auto *c = static_cast<ModuleConfig *>(m->data);
        list += "<tan:AnalyticsModule Name=\"" + escape(c->token ? c->token : "") + "\" Type=\"" +
                escape(module_qname(c->name ? c->name : "")) +
                "\"><tt:Parameters/></tan:AnalyticsModule>";
        module_config_free(c);
    }
    g_list_free(modules);
    r.answer += "<tan:GetAnalyticsModulesResponse>" + list + "</tan:GetAnalyticsModulesResponse>";
    return {};
}

struct ModuleItem {
    std::string name, type;
};

Fault change_modules(Request &r, Change change) {
    int channel;
    if (Fault f = channel_from(r, channel))
        return f;
    std::vector<ModuleItem> items;
    std::set<std::string> names;
    const char *element = change == Change::remove ? "AnalyticsModuleName" : "AnalyticsModule";
    for (xmlNode *e = first_child(r.op, kTanNs, element); e; e = next_sibling(e, kTanNs, element)) {
        ModuleItem item;
        if (change == Change::remove) {
            item.name = text_of(e);
            gchar *type = module_dbus_client_get_module_type(item.name.c_str(), channel + 1);
            if (!type)
                return sender_fault("InvalidArgVal", "NameNotExistent",
                                    "No analytics module '" + item.name + "'");
            item.type = type;
            g_free(type);
        } else {
            item.name = attribute(e, "Name");
            const std::string type_text = attribute(e, "Type");
            if (item.name.empty() || !module_type_of(e, type_text, item.type))
                return sender_fault("InvalidArgVal", "InvalidModule",
                                    "Module '" + item.name + "' has no known Type: " + type_text);
            const bool exists =
                module_registry_contains_module(nullptr, item.name.c_str(), channel) == 1;
            if (change == Change::create && exists)
                return sender_fault("InvalidArgVal", "NameAlreadyExistent",
                                    "Analytics module '" + item.name + "' exists");
            if (change == Change::modify &&
                module_registry_contains_module(item.type.c_str(), item.name.c_str(), channel) != 1)
                return sender_fault("InvalidArgVal", "NameNotExistent",
                                    "No analytics module '" + item.name + "' of that type");
        }
        if (!names.insert(item.name).second)
            return sender_fault("InvalidArgVal", "InvalidModule",
                                "Module '" + item.name + "' is named twice in the request");
        items.push_back(std::move(item));
    }
    if (items.empty())
        return sender_fault("InvalidArgVal", "InvalidModule", "The request names no module");
    for (size_t i = 0; i < items.size(); ++i) {
        const auto &m = items[i];
        const bool ok =
            change == Change::create
                ? wsanalytics_dbus_create_modules(m.type.c_str(), m.name.c_str(), channel) == 1
            : change == Change::modify
                ? wsanalytics_dbus_modify_modules(m.type.c_str(), m.name.c_str(), channel) == 1
                : wsanalytics_dbus_delete_module(m.name.c_str(), channel) == 1;
        if (ok)
            continue;
        for (size_t u = 0; u < i && change != Change::modify; ++u) {
            const auto &d = items[u];
            if (change == Change::create)
                wsanalytics_dbus_delete_module(d.name.c_str(), channel);
            else
                wsanalytics_dbus_create_modules(d.type.c_str(), d.name.c_str(), channel);
        }
        return receiver_fault("Action", "ConfigurationConflict",
                              "The metadata server refused module '" + m.name +
                                  "'; nothing was changed");
    }
    const auto shown = [&] {
        for (const auto &m : items) {
            const bool there =
                module_registry_contains_module(m.type.c_str(), m.name.c_str(), channel) == 1;
            if (there == (change == Change::remove))
                return false;
        }
        return true;
    };
    if (!wait_until(shown, r.options.change_wait_ms))
        return receiver_fault(
            "Action", nullptr,
            "The metadata server accepted the change, but it did not show within " +
                std::to_string(r.options.change_wait_ms) + " ms");
    r.answer += "<tan:" + r.name + "Response/>";
    return {};
}

Fault get_module_options(Request &r) {
    int channel;
    if (Fault f = channel_from(r, channel))
        return f;
    xmlNode *type = first_child(r.op, kTanNs, "Type");
    std::string name;
    if (type && !module_type_of(type, text_of(type), name))
        return sender_fault("InvalidArgVal", "InvalidModule",
                            "No analytics module type " + text_of(type));
    // The metadata server's modules take no parameters, so there are no options to tell.
    r.answer += "<tan:GetAnalyticsModuleOptionsResponse/>";
    return {};
}

Fault get_supported_metadata(Request &r) {
    xmlNode *type = first_child(r.op, kTanNs, "Type");
    std::vector<std::string> types;
    if (type) {
        std::string name;
        if (!module_type_of(type, text_of(type), name))
            return sender_fault("InvalidArgVal", "InvalidModule",
                                "No analytics module type " + text_of(type));
        types.push_back(name);
    } else {
        bool answered = false;
        types = module_types(r.options.change_wait_ms, answered);
        if (!answered)
            return receiver_fault("Action", nullptr, "The service is busy");
    }
    std::string list;
    for (const auto &t : types) {
        gchar *frame = module_registry_get_sample_frame(t.c_str());
        Doc doc = frame ? parse_document(frame, strlen(frame)) : nullptr;
        g_free(frame);
        list += "<tan:AnalyticsModule Type=\"" + escape(module_qname(t)) + "\">";
        // The sample is a tt:Frame; its attributes and children make the SampleFrame.
        if (doc && is(xmlDocGetRootElement(doc.get()), kTtNs, "Frame"))
            write_element(list, xmlDocGetRootElement(doc.get()), "tan:SampleFrame");
        list += "</tan:AnalyticsModule>";
    }
    r.answer += "<tan:GetSupportedMetadataResponse>" + list + "</tan:GetSupportedMetadataResponse>";
    return {};
}

Fault get_capabilities(Request &r) {
    r.answer += "<tan:GetServiceCapabilitiesResponse><tan:Capabilities RuleSupport=\"true\" "
                "AnalyticsModuleSupport=\"true\" CellBasedSceneDescriptionSupported=\"false\" "
                "RuleOptionsSupported=\"true\" AnalyticsModuleOptionsSupported=\"true\" "
                "SupportedMetadata=\"true\"/></tan:GetServiceCapabilitiesResponse>";
    return {};
}

} // namespace

Fault AnalyticsService::dispatch(xmlNode *op, std::string &answer) {
    using Op = std::function<Fault(Request &)>;
    static const std::map<std::string, Op> ops = {
        {"GetServiceCapabilities", get_capabilities},
        {"GetSupportedRules", get_supported_rules},
        {"GetRules", get_rules},
        {"GetRuleOptions", get_rule_options},
        {"CreateRules", [](Request &r) { return change_rules(r, Change::create); }},
        {"ModifyRules", [](Request &r) { return change_rules(r, Change::modify); }},
        {"DeleteRules", [](Request &r) { return change_rules(r, Change::remove); }},
        {"GetSupportedAnalyticsModules", get_supported_modules},
        {"GetAnalyticsModules", get_modules},
        {"CreateAnalyticsModules", [](Request &r) { return change_modules(r, Change::create); }},
        {"ModifyAnalyticsModules", [](Request &r) { return change_modules(r, Change::modify); }},
        {"DeleteAnalyticsModules", [](Request &r) { return change_modules(r, Change::remove); }},
        {"GetAnalyticsModuleOptions", get_module_options},
        {"GetSupportedMetadata", get_supported_metadata},
    };
    const std::string name = reinterpret_cast<const char *>(op->name);
    const auto found =
        op->ns && g_strcmp0(reinterpret_cast<const char *>(op->ns->href), kTanNs) == 0
            ? ops.find(name)
            : ops.end();
    if (found == ops.end())
        return receiver_fault("ActionNotSupported", nullptr,
                              "The analytics service has no operation " + name);
    Request request{op, answer, options_, name};
    return found->second(request);
}

void AnalyticsService::handle(const char *body, size_t length, HttpResponse &response) {
    const auto fail = [&response](const Fault &f) {
        response.status = f.http_status;
        response.body = fault_envelope(f);
    };
    Doc doc = parse_document(body, length);
    if (!doc)
        return fail(sender_fault("WellFormed", nullptr, "The request is not well-formed XML"));
    xmlNode *root = xmlDocGetRootElement(doc.get());
    if (!is(root, kEnvNs, "Envelope"))
        return fail(sender_fault("Tag", nullptr, "The request is not a SOAP 1.2 envelope"));
    xmlNode *header = first_child(root, kEnvNs, "Header");
    xmlNode *body_element = first_child(root, kEnvNs, "Body");
    // Header blocks marked mustUnderstand are understood only when they are WS-Security.
    for (xmlNode *h = first_child(header); h; h = h->next) {
        if (h->type != XML_ELEMENT_NODE || is(h, kWsseNs, "Security"))
            continue;
        xmlChar *must = xmlGetNsProp(h, reinterpret_cast<const xmlChar *>("mustUnderstand"),
                                     reinterpret_cast<const xmlChar *>(kEnvNs));
        const bool required =
            must && (xmlStrEqual(must, reinterpret_cast<const xmlChar *>("1")) ||
                     xmlStrEqual(must, reinterpret_cast<const xmlChar *>("true")));
        xmlFree(must);
        if (required)
            return fail(Fault{500, "MustUnderstand", "", "",
                              std::string("Header block not understood: ") +
                                  reinterpret_cast<const char *>(h->name)});
    }
    if (!credentials_.empty() && !credentials_.check(header))
        return fail(sender_fault("NotAuthorized", nullptr,
                                 "Sender not authorized: a valid WS-Security UsernameToken with "
                                 "PasswordDigest is needed"));
    xmlNode *op = first_child(body_element);
    if (!op)
        return fail(sender_fault("Tag", nullptr, "The request body holds no operation"));
    // Operations write their answers in place, after the envelope's head.
    response.body = envelope_head();
    if (Fault f = dispatch(op, response.body))
        return fail(f);
    response.body += envelope_tail();
    response.status = 200;
}

} // namespace wsa::onvif
