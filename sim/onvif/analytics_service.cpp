// SPDX-License-Identifier: GPL-2.0-or-later
#include "analytics_service.h"

#include "gsoap.h"
#include "http_server.h"
#include "module_types.h"
#include "rule_cache.h"
#include "rule_memo.h"
#include "wsanalytics-host.h"
#include "wsanalytics.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace wsa::onvif {

namespace {

Credentials *credentials_ = nullptr;
ServiceOptions options_;

// Holds rule_cache_mutex for one scope. Never held while waiting for the main loop.
class CacheLock : public wsa::host::CacheHold {
  public:
    CacheLock() noexcept : CacheHold(&rule_cache_mutex) {}
};

// Held by a change of rules or modules from its checks until it shows, so that two
// requests never both find room for one more rule or both find a name free. Never taken
// under rule_cache_mutex.
std::mutex change_lock;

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
    // An idle source of the default context, never g_main_context_invoke: that would run
    // the work right here whenever the main thread is between two runs of its loop.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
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

// How often a waiting change looks at the cache or the registry. A look is one lookup
// under the lock, so looking often costs little; a change shows within a few bus round
// trips, and a coarse pause would add a good part of that to every answer.
constexpr gulong kLookEveryUs = 200;

// Waits until `shown` holds or `timeout_ms` passes. The library tells its host nothing
// when the cache or the registry changes, so the request thread looks every 0.2 ms.
bool wait_until(const std::function<bool()> &shown, int timeout_ms) {
    const gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    while (!shown()) {
        if (g_get_monotonic_time() >= deadline)
            return false;
        g_usleep(kLookEveryUs);
    }
    return true;
}

void add_subcodes(struct soap *soap, const char *subcode, const char *subsubcode) {
    SOAP_ENV__Code *code = soap->fault->SOAP_ENV__Code;
    if (!code || !subcode)
        return;
    code->SOAP_ENV__Subcode = static_cast<SOAP_ENV__Code *>(soap_malloc(soap, sizeof *code));
    soap_default_SOAP_ENV__Code(soap, code->SOAP_ENV__Subcode);
    code->SOAP_ENV__Subcode->SOAP_ENV__Value =
        soap_strdup(soap, (std::string("ter:") + subcode).c_str());
    if (!subsubcode)
        return;
    SOAP_ENV__Code *sub = code->SOAP_ENV__Subcode;
    sub->SOAP_ENV__Subcode = static_cast<SOAP_ENV__Code *>(soap_malloc(soap, sizeof *sub));
    soap_default_SOAP_ENV__Code(soap, sub->SOAP_ENV__Subcode);
    sub->SOAP_ENV__Subcode->SOAP_ENV__Value =
        soap_strdup(soap, (std::string("ter:") + subsubcode).c_str());
}

int no_config(struct soap *soap, const char *token) {
    return sender_fault(soap, "InvalidArgVal", "NoConfig",
                        std::string("No video analytics configuration with the token '") +
                            (token ? token : "") + "'");
}

// The token's channel, or a fault.
int channel_from(struct soap *soap, const char *token, int &channel) {
    if (int e = authorize(soap))
        return e;
    channel = channel_of_token(token ? token : "");
    return channel < 0 ? no_config(soap, token) : SOAP_OK;
}

// A name the library can keep: its rule records and cache keys hold the name as XML
// text without escaping, so markup characters in it cannot be stored.
bool cacheable_name(const char *name) {
    return name && *name && !strpbrk(name, "&<>\"'") && g_utf8_validate(name, -1, nullptr);
}

// A QName as gSOAP writes it after reading: "tt:Local" for a namespace of the table,
// "\"URI\":Local" for any other.
std::string normal_qname(const std::string &ns, const std::string &local) {
    if (ns == kTtNs)
        return "tt:" + local;
    if (ns == kTanNs)
        return "tan:" + local;
    return "\"" + ns + "\":" + local;
}

// Makes an untyped tree one that gSOAP writes as XML anyone reads back: its DOM keeps a
// name whose prefix no declaration binds as it stands (false: such a tree is refused),
// and the declarations it read as attributes beside the ones its writer derives from
// each name's namespace (a default namespace would be declared twice).
bool make_writable(soap_dom_element *e) {
    for (; e; e = e->next) {
        if (e->name && strchr(e->name, ':') && !e->nstr)
            return false;
        for (soap_dom_attribute **a = &e->atts; *a;) {
            const char *name = (*a)->name ? (*a)->name : "";
            if (strcmp(name, "xmlns") == 0 || strncmp(name, "xmlns:", 6) == 0) {
                *a = (*a)->next;
                continue;
            }
            if (strchr(name, ':') && !(*a)->nstr)
                return false;
            a = &(*a)->next;
        }
        if (!make_writable(e->elts))
            return false;
    }
    return true;
}

// ---- Untyped texts through the library's streams -----------------------------------------

// What a request thread parses for an answer lives in a context of its own until the
// answer is sent: parsing in the request's context would reset its connection's input.
thread_local std::unique_ptr<Scratch> answer_scratch;

struct soap *answer_memory() {
    if (!answer_scratch)
        answer_scratch = std::make_unique<Scratch>();
    return answer_scratch->get();
}

// Parses `text` as one element into `into`'s memory; NULL when it is not XML.
soap_dom_element *read_element(struct soap *into, const std::string &text) {
    frecv_start(into, text.c_str(), text.size());
    soap_dom_element *dom = nullptr;
    if (soap_begin_recv(into) == SOAP_OK) {
        dom = soap_in_xsd__anyType(into, nullptr, nullptr, nullptr);
        if (!dom || soap_end_recv(into) != SOAP_OK || !make_writable(dom))
            dom = nullptr;
    }
    frecv_end(into);
    return dom;
}

bool parameters_writable(tt__ItemList *parameters) {
    for (int i = 0; parameters && i < parameters->__sizeElementItem; ++i)
        if (!make_writable(&parameters->ElementItem[i].__any))
            return false;
    return true;
}

// ---- Rule types as registered ----------------------------------------------------------

struct RuleType {
    std::string name;  // as registered, e.g. "tt:LineDetector"
    std::string qname; // as gSOAP reads a Type naming it
    std::string description, options;
    std::string provider; // service, object and interface: one provider
    long max_instances = -1;
};

// The namespace a prefix names in `text`'s first declaration of it.
std::string declared_namespace(const std::string &text, const std::string &prefix) {
    const std::string attribute = "xmlns:" + prefix + "=";
    const size_t at = text.find(attribute);
    if (at == std::string::npos || at + attribute.size() >= text.size())
        return prefix == "tt" ? kTtNs : "";
    const char quote = text[at + attribute.size()];
    const size_t start = at + attribute.size() + 1, end = text.find(quote, start);
    return end == std::string::npos ? "" : text.substr(start, end - start);
}

// The provider a type's record names: its service, object and interface.
std::string provider_of(const RuleProvider &p) {
    return std::string(p.service ? p.service : "") + " " + (p.object ? p.object : "") + " " +
           (p.interface ? p.interface : "");
}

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
                t.provider = provider_of(*p);
                static_cast<std::vector<RuleType> *>(data)->push_back(std::move(t));
            },
            &types);
    }
    for (auto &t : types) {
        const size_t colon = t.name.find(':');
        const std::string prefix = colon == std::string::npos ? "" : t.name.substr(0, colon);
        const std::string ns = declared_namespace(t.description, prefix);
        if (!ns.empty())
            t.qname = normal_qname(ns, t.name.substr(colon + 1));
        Scratch scratch;
        if (soap_dom_element *root = read_element(scratch.get(), t.description))
            for (soap_dom_attribute *a = root->atts; a; a = a->next)
                if (a->name && strcmp(a->name, "maxInstances") == 0 && a->text)
                    t.max_instances = g_ascii_strtoll(a->text, nullptr, 10);
    }
    std::sort(types.begin(), types.end(),
              [](const RuleType &a, const RuleType &b) { return a.name < b.name; });
    return types;
}

const RuleType *find_type(const std::vector<RuleType> &types, const char *qname) {
    for (const auto &t : types)
        if (qname && !t.qname.empty() && t.qname == qname)
            return &t;
    return nullptr;
}

// ---- The rule cache of one channel -------------------------------------------------------

struct CachedRule {
    std::string type;
    std::string parameters;
};

// Calls `visit` for each rule cached on `channel`, under rule_cache_mutex.
void cached_rules_of(int channel, const std::function<void(const CachedRuleText &)> &visit) {
    struct Visit {
        int channel;
        const std::function<void(const CachedRuleText &)> &visit;
    } walk{channel, visit};
    CacheLock hold;
    get_foreach_rule(
        [](gpointer, gpointer value, gpointer data) {
            auto *w = static_cast<Visit *>(data);
            auto *r = static_cast<RuleConfig *>(value);
            if (r->channel == w->channel && r->name)
                w->visit(CachedRuleText{r->name, r->type, r->parameters});
        },
        &walk);
}

std::map<std::string, CachedRule> rules_of_channel(int channel) {
    std::map<std::string, CachedRule> rules;
    cached_rules_of(channel, [&rules](const CachedRuleText &r) {
        rules[r.name] = CachedRule{r.type ? r.type : "", r.parameters ? r.parameters : ""};
    });
    return rules;
}

// ---- Rules as a provider reads them ------------------------------------------------------

enum class Change { create, modify, remove };

struct RuleItem {
    std::string name;
    const RuleType *type = nullptr;
    std::string text; // the whole tt:Rule element, serialised by the generated code
};

// The rule written through the library's send stream into memory, as the host daemon
// serialises what it passes on.
std::string rule_text(const tt__Config &rule, const RuleType &type) {
    Scratch scratch;
    struct soap *soap = scratch.get();
    tt__Config named = rule;
    named.Type = const_cast<char *>(type.name.c_str());
    soap_set_omode(soap, SOAP_XML_CANONICAL);
    fsend_start(soap, 1024);
    std::string text;
    if (soap_begin_send(soap) == SOAP_OK &&
        soap_out_tt__Config(soap, "tt:Rule", -1, &named, nullptr) == SOAP_OK &&
        soap_end_send(soap) == SOAP_OK && fsend_get_buf(soap))
        text = fsend_get_buf(soap);
    fsend_end(soap);
    return text;
}

// The cached Parameters of one rule read into `into`'s memory; NULL when they do not
// parse. The cache holds the content of the provider's tt:Parameters.
tt__ItemList *read_parameters(struct soap *into, const std::string &parameters) {
    const std::string text =
        "<tt:Parameters xmlns:tt=\"" + std::string(kTtNs) + "\">" + parameters + "</tt:Parameters>";
    auto *list = static_cast<tt__ItemList *>(soap_malloc(into, sizeof(tt__ItemList)));
    if (!list)
        return nullptr;
    soap_default_tt__ItemList(into, list);
    frecv_start(into, text.c_str(), text.size());
    const bool read = soap_begin_recv(into) == SOAP_OK &&
                      soap_in_tt__ItemList(into, "tt:Parameters", list, nullptr) &&
                      soap_end_recv(into) == SOAP_OK;
    frecv_end(into);
    return read && parameters_writable(list) ? list : nullptr;
}

// The cached Parameters of many rules, read in one pass (one start of the receive stream
// for a list, not one per rule); when any of them does not parse, each is read alone so
// that only that one is left out (NULL in its place).
std::vector<tt__ItemList *> read_all_parameters(struct soap *into,
                                                const std::vector<const std::string *> &texts) {
    const std::string open = "<tt:Parameters xmlns:tt=\"" + std::string(kTtNs) + "\">";
    std::string all;
    for (const std::string *t : texts)
        all += open + *t + "</tt:Parameters>";
    std::vector<tt__ItemList *> lists(texts.size(), nullptr);
    bool read = true;
    frecv_start(into, all.c_str(), all.size());
    if (soap_begin_recv(into) != SOAP_OK)
        read = false;
    for (size_t i = 0; read && i < texts.size(); ++i) {
        auto *list = static_cast<tt__ItemList *>(soap_malloc(into, sizeof(tt__ItemList)));
        soap_default_tt__ItemList(into, list);
        read = soap_in_tt__ItemList(into, "tt:Parameters", list, nullptr) != nullptr &&
               parameters_writable(list);
        lists[i] = list;
    }
    read = read && soap_end_recv(into) == SOAP_OK;
    frecv_end(into);
    if (!read)
        for (size_t i = 0; i < texts.size(); ++i)
            lists[i] = read_parameters(into, *texts[i]);
    return lists;
}

// GetRules's snapshots of the sources' rules (rule_memo.h), and the one the request thread's
// answer is sent from, held until it has been.
RuleMemo &rule_memo() {
    static RuleMemo memo(read_all_parameters);
    return memo;
}
thread_local std::shared_ptr<const RuleSnapshot> answered_from;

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
    std::string text;
    for (const RuleItem *r : items)
        text += r->text;
    return change == Change::create
               ? wsanalytics_dbus_create_rules(provider, channel, text.c_str()) == 1
               : wsanalytics_dbus_modify_rules(provider, channel, text.c_str()) == 1;
}

// Whether a cached rule is the one a client sent: of its Type and from the provider it was
// sent to, not another app's rule of the same Name. Runs under rule_cache_mutex.
bool is_sent_rule(const RuleConfig &cached, const RuleItem &item) {
    if (!cached.type || item.type->name != cached.type)
        return false;
    const RuleProvider *provider = get_rule_provider(cached.type);
    return provider && provider_of(*provider) == item.type->provider;
}

// Whether the cache shows `change` of `items` on `channel`; `existing` is what it held
// before. A modification shows once the cached parameters differ from the ones before (a
// provider may write them its own way); a deletion once no rule of that Name is the sent
// one's.
bool cache_shows(Change change, const std::vector<const RuleItem *> &items,
                 const std::map<std::string, CachedRule> &existing, int channel) {
    CacheLock hold;
    for (const RuleItem *item : items) {
        const std::string key = wsa::host::rule_key(item->name, channel);
        const RuleConfig *cached = get_rule_config(key.c_str());
        const bool sent = cached && is_sent_rule(*cached, *item);
        if (change == Change::remove) {
            if (sent)
                return false;
            continue;
        }
        if (!sent)
            return false;
        const auto before = existing.find(item->name);
        if (change == Change::modify && before != existing.end() &&
            before->second.parameters == (cached->parameters ? cached->parameters : ""))
            return false;
    }
    return true;
}

// Calls the providers one after the other; what one accepted is undone when a later one
// refuses; the answer waits until the cache shows the change.
int apply_rules(struct soap *soap, Change change, std::vector<RuleItem> &items,
                const std::map<std::string, CachedRule> &existing, int channel) {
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
        for (size_t u = 0; u < g; ++u) {
            // The change shows first, so that its late fetch cannot bring it back after the
            // undo. A modification is undone by the rules as they were.
            wait_until([&] { return cache_shows(change, groups[u], existing, channel); },
                       options_.change_wait_ms);
            std::vector<RuleItem> before;
            for (const RuleItem *i : groups[u]) {
                RuleItem b = *i;
                const auto found = existing.find(i->name);
                if (found != existing.end())
                    b.text = "<tt:Rule Name=\"" + b.name + "\" Type=\"" + b.type->name +
                             "\"><tt:Parameters>" + found->second.parameters +
                             "</tt:Parameters></tt:Rule>";
                before.push_back(std::move(b));
            }
            std::vector<const RuleItem *> undo;
            for (const auto &b : before)
                undo.push_back(&b);
            const Change inverse = change == Change::create   ? Change::remove
                                   : change == Change::remove ? Change::create
                                                              : Change::modify;
            if (!provider_call(inverse, undo, channel) ||
                !wait_until([&] { return cache_shows(inverse, undo, existing, channel); },
                            options_.change_wait_ms))
                g_message("Could not undo a rule change on video source %d", channel);
        }
        return sender_fault(soap, "InvalidArgVal", "InvalidRule",
                            "The rule provider of type " + groups[g].front()->type->name +
                                " refused the rules; nothing was changed");
    }
    std::vector<const RuleItem *> all;
    for (const auto &item : items)
        all.push_back(&item);
    if (!wait_until([&] { return cache_shows(change, all, existing, channel); },
                    options_.change_wait_ms))
        return receiver_fault(soap, "Action", nullptr,
                              "The rule provider accepted the change, but it did not show within " +
                                  std::to_string(options_.change_wait_ms) + " ms");
    return SOAP_OK;
}

// Create and modify: every rule is checked before any provider is called.
int change_rules(struct soap *soap, Change change, const char *token, int count,
                 tt__Config *rules) {
    int channel;
    if (int e = channel_from(soap, token, channel))
        return e;
    std::lock_guard<std::mutex> changing(change_lock);
    const auto types = registered_types();
    const auto existing = rules_of_channel(channel);
    std::vector<RuleItem> items;
    std::set<std::string> names;
    for (int i = 0; i < count; ++i) {
        tt__Config &rule = rules[i];
        if (!cacheable_name(rule.Name))
            return sender_fault(soap, "InvalidArgVal", "InvalidRule",
                                "A rule's Name must be text without markup characters");
        RuleItem item;
        item.name = rule.Name;
        item.type = find_type(types, rule.Type);
        if (!item.type)
            return sender_fault(soap, "InvalidArgVal", "InvalidRule",
                                "Rule '" + item.name + "' has a type no rule provider offers");
        if (!names.insert(item.name).second)
            return sender_fault(soap, "InvalidArgVal", "InvalidRule",
                                "Rule '" + item.name + "' is named twice in the request");
        const auto found = existing.find(item.name);
        if (change == Change::create && found != existing.end())
            return sender_fault(soap, "InvalidArgVal", "RuleAlreadyExistent",
                                "Rule '" + item.name + "' exists");
        if (change == Change::modify && found == existing.end())
            return sender_fault(soap, "InvalidArgVal", "RuleNotExistent",
                                "No rule '" + item.name + "'");
        if (change == Change::modify && found->second.type != item.type->name)
            return sender_fault(soap, "InvalidArgVal", "InvalidRule",
                                "Rule '" + item.name + "' is of type " + found->second.type);
        if (!parameters_writable(rule.Parameters))
            return sender_fault(soap, "InvalidArgVal", "InvalidRule",
                                "Rule '" + item.name + "' uses a prefix that is not declared");
        item.text = rule_text(rule, *item.type);
        if (item.text.empty())
            return receiver_fault(soap, "Action", nullptr, "The rule could not be written");
        items.push_back(std::move(item));
    }
    if (change == Change::create) {
        for (const auto &t : types) {
            if (t.max_instances < 0)
                continue;
            long n = std::count_if(existing.begin(), existing.end(),
                                   [&](const auto &e) { return e.second.type == t.name; });
            n += std::count_if(items.begin(), items.end(),
                               [&](const RuleItem &i) { return i.type == &t; });
            if (n > t.max_instances)
                return receiver_fault(soap, "Action", "TooManyRules",
                                      "At most " + std::to_string(t.max_instances) +
                                          " rules of type " + t.name + " per video source");
        }
    }
    return apply_rules(soap, change, items, existing, channel);
}

// ---- Analytics modules -------------------------------------------------------------------

// Module types are the metadata server's producer Names; an unprefixed Name is a type of
// the ONVIF schema namespace (tt:CellMotionEngine).
std::string module_qname(const std::string &type) {
    return type.find(':') == std::string::npos ? "tt:" + type : type;
}

// The metadata server's Name of a module type that a client named, as gSOAP read it.
bool module_type_of(const char *qname, std::string &type) {
    if (!qname)
        return false;
    type = g_str_has_prefix(qname, "tt:") ? qname + 3 : qname;
    return module_registry_contains_type(type.c_str()) == 1;
}

std::vector<std::string> module_types(bool &answered) {
    auto types = std::make_shared<std::vector<std::string>>();
    // The vector's size is known only in the main-loop thread, right before the call.
    answered = in_main_loop(
        [types] {
            for (auto &slot :
                 wsa::host::module_type_slots(module_manager, module_registry_get_all_types()))
                if (slot)
                    types->push_back(std::move(*slot));
        },
        options_.change_wait_ms);
    std::sort(types->begin(), types->end());
    return answered ? *types : std::vector<std::string>{};
}

struct ModuleItem {
    std::string name, type;
};

int apply_modules(struct soap *soap, Change change, const std::vector<ModuleItem> &items,
                  int channel) {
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
        return receiver_fault(soap, "Action", "ConfigurationConflict",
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
    if (!wait_until(shown, options_.change_wait_ms))
        return receiver_fault(
            soap, "Action", nullptr,
            "The metadata server accepted the change, but it did not show within " +
                std::to_string(options_.change_wait_ms) + " ms");
    return SOAP_OK;
}

int change_modules(struct soap *soap, Change change, const char *token, int count,
                   const tt__Config *modules, char **names_sent) {
    int channel;
    if (int e = channel_from(soap, token, channel))
        return e;
    std::lock_guard<std::mutex> changing(change_lock);
    std::vector<ModuleItem> items;
    std::set<std::string> names;
    for (int i = 0; i < count; ++i) {
        ModuleItem item;
        const char *name = change == Change::remove ? names_sent[i] : modules[i].Name;
        if (!cacheable_name(name))
            return sender_fault(soap, "InvalidArgVal", "InvalidModule",
                                "A module's Name must be text without markup characters");
        item.name = name;
        if (change == Change::remove) {
            gchar *type = module_dbus_client_get_module_type(name, channel + 1);
            if (!type)
                return sender_fault(soap, "InvalidArgVal", "NameNotExistent",
                                    "No analytics module '" + item.name + "'");
            item.type = type;
            g_free(type);
        } else {
            if (!module_type_of(modules[i].Type, item.type))
                return sender_fault(soap, "InvalidArgVal", "InvalidModule",
                                    "Module '" + item.name + "' has no known Type");
            const bool exists = module_registry_contains_module(nullptr, name, channel) == 1;
            if (change == Change::create && exists)
                return sender_fault(soap, "InvalidArgVal", "NameAlreadyExistent",
                                    "Analytics module '" + item.name + "' exists");
            if (change == Change::modify &&
                module_registry_contains_module(item.type.c_str(), name, channel) != 1)
                return sender_fault(soap, "InvalidArgVal", "NameNotExistent",
                                    "No analytics module '" + item.name + "' of that type");
        }
        if (!names.insert(item.name).second)
            return sender_fault(soap, "InvalidArgVal", "InvalidModule",
                                "Module '" + item.name + "' is named twice in the request");
        items.push_back(std::move(item));
    }
    return apply_modules(soap, change, items, channel);
}

XML *literal_list(struct soap *soap, const std::vector<std::string> &texts) {
    auto *list = static_cast<XML *>(soap_malloc(soap, sizeof(XML) * (texts.size() + 1)));
    for (size_t i = 0; list && i < texts.size(); ++i)
        list[i] = soap_strdup(soap, texts[i].c_str());
    return list;
}

} // namespace

int sender_fault(struct soap *soap, const char *subcode, const char *subsubcode,
                 const std::string &reason) {
    const int e = soap_sender_fault(soap, reason.c_str(), nullptr);
    add_subcodes(soap, subcode, subsubcode);
    return e;
}

int receiver_fault(struct soap *soap, const char *subcode, const char *subsubcode,
                   const std::string &reason) {
    const int e = soap_receiver_fault(soap, reason.c_str(), nullptr);
    add_subcodes(soap, subcode, subsubcode);
    return e;
}

namespace {

// A message refused as a whole, before or while gSOAP read it.
void refuse_whole(struct soap *soap, int status, const std::string &reason) {
    soap->version = 2;
    sender_fault(soap, "WellFormed", nullptr, reason);
    send_fault_with_status(soap, status);
}

} // namespace

bool serve_connection(struct soap *soap) {
    if (soap->keep_alive > 0 && soap->max_keep_alive > 0)
        soap->keep_alive--;
    const bool begun = soap_begin_serve(soap) == SOAP_OK;
    if (begun) {
        // Clients echo the QNames GetSupportedRules gave (Type="tt:LineDetector") without
        // declaring tt: an undeclared tt, tan or ter means ONVIF's namespace. The body's
        // own declarations come later and win. Bound at the outermost level, so that they
        // stay in scope to the end.
        const auto level = soap->level;
        soap->level = 0;
        soap_push_namespace(soap, "tt", kTtNs);
        soap_push_namespace(soap, "tan", kTanNs);
        soap_push_namespace(soap, "ter", "http://www.onvif.org/ver10/error");
        soap->level = level;
        soap_serve_request(soap);
    }
    // A declared body that ended before its elements did: gSOAP would let it go unanswered.
    if (soap->error == SOAP_EOF && soap_valid_socket(soap->socket) && soap->length > 0) {
        refuse_whole(soap, 400, "The request is not well-formed XML");
        return false;
    }
    // What went wrong before the body, gSOAP has answered itself (as its soap_serve relies
    // on); what stopped it, it has answered or let go.
    if ((!begun && soap->error < SOAP_STOP) || soap->error >= SOAP_STOP)
        return false;
    if (soap->error == SOAP_NO_METHOD)
        receiver_fault(soap, "ActionNotSupported", nullptr,
                       std::string("The camera has no operation ") +
                           (soap->tag[0] ? soap->tag : "of that name"));
    if (soap->error) {
        soap_send_fault(soap); // gSOAP closes the connection after a fault
        return false;
    }
    return soap->keep_alive != 0;
}

void end_request(struct soap *) {
    answered_from.reset();
    if (answer_scratch) {
        soap_destroy(answer_scratch->get());
        soap_end(answer_scratch->get());
    }
}

// The client's credentials, checked first by every operation; the request's header is not
// echoed in the answer.
int authorize(struct soap *soap) {
    const bool let_in = credentials_->empty() || credentials_->check(soap);
    soap->header = nullptr;
    if (!let_in)
        return sender_fault(soap, "NotAuthorized", nullptr, "Sender not Authorized");
    return SOAP_OK;
}

void configure_service(Credentials &credentials, ServiceOptions options) {
    credentials_ = &credentials;
    options_ = options;
}

std::string rule_memo_report() {
    const RuleMemo::Held held = rule_memo().held();
    return "sources=" + std::to_string(held.sources) + " rules=" + std::to_string(held.rules) +
           " text-bytes=" + std::to_string(held.text_bytes) +
           " snapshots=" + std::to_string(RuleSnapshot::alive());
}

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

} // namespace wsa::onvif

using namespace wsa::onvif;

// ---- The operations, as soapcpp2's dispatcher calls them ---------------------------------

extern "C" {

int __tan__GetServiceCapabilities(struct soap *soap, _tan__GetServiceCapabilities *,
                                  _tan__GetServiceCapabilitiesResponse *answer) {
    if (int e = authorize(soap))
        return e;
    static xsd__boolean yes = xsd__boolean__true_, no = xsd__boolean__false_;
    auto *c = static_cast<tan__Capabilities *>(soap_malloc(soap, sizeof(tan__Capabilities)));
    soap_default_tan__Capabilities(soap, c);
    c->RuleSupport = c->AnalyticsModuleSupport = c->RuleOptionsSupported =
        c->AnalyticsModuleOptionsSupported = c->SupportedMetadata = &yes;
    c->CellBasedSceneDescriptionSupported = &no;
    answer->Capabilities = c;
    return SOAP_OK;
}

int __tan__GetSupportedRules(struct soap *soap, _tan__GetSupportedRules *request,
                             _tan__GetSupportedRulesResponse *answer) {
    int channel;
    if (int e = channel_from(soap, request->ConfigurationToken, channel))
        return e;
    std::vector<std::string> descriptions;
    for (const auto &t : registered_types())
        descriptions.push_back(t.description);
    auto *rules = static_cast<tt__SupportedRules *>(soap_malloc(soap, sizeof(tt__SupportedRules)));
    soap_default_tt__SupportedRules(soap, rules);
    rules->__size = static_cast<int>(descriptions.size());
    rules->__any = literal_list(soap, descriptions);
    answer->SupportedRules = rules;
    return SOAP_OK;
}

int __tan__GetRuleOptions(struct soap *soap, _tan__GetRuleOptions *request,
                          _tan__GetRuleOptionsResponse *answer) {
    int channel;
    if (int e = channel_from(soap, request->ConfigurationToken, channel))
        return e;
    const auto types = registered_types();
    const RuleType *only = nullptr;
    if (request->RuleType && !(only = find_type(types, request->RuleType)))
        return sender_fault(soap, "InvalidArgVal", "InvalidRule",
                            std::string("No rule provider offers the rule type ") +
                                request->RuleType);
    // A provider's options may be one element or several side by side; each is one
    // tan:RuleOptions.
    std::vector<soap_dom_element *> options;
    for (const auto &t : types) {
        if (only && only != &t)
            continue;
        const std::string wrapped =
            "<o xmlns:tt=\"" + std::string(kTtNs) + "\">" + t.options + "</o>";
        soap_dom_element *all = read_element(answer_memory(), wrapped);
        for (soap_dom_element *o = all ? all->elts : nullptr; o; o = o->next) {
            o->name = "tan:RuleOptions";
            o->nstr = kTanNs;
            options.push_back(o);
        }
    }
    answer->__size = static_cast<int>(options.size());
    answer->__any = static_cast<soap_dom_element *>(
        soap_malloc(soap, sizeof(soap_dom_element) * (options.size() + 1)));
    for (size_t i = 0; i < options.size(); ++i) {
        // Copied as the C record it is: the C++ view of the DOM has no copy of its own here.
        memcpy(static_cast<void *>(&answer->__any[i]), options[i], sizeof(soap_dom_element));
        answer->__any[i].next = nullptr;
        answer->__any[i].prnt = nullptr;
    }
    return SOAP_OK;
}

int __tan__GetRules(struct soap *soap, _tan__GetRules *request, _tan__GetRulesResponse *answer) {
    int channel;
    if (int e = channel_from(soap, request->ConfigurationToken, channel))
        return e;
    std::shared_ptr<const RuleSnapshot> snapshot = rule_memo().snapshot(
        channel, [channel](const auto &visit) { cached_rules_of(channel, visit); });
    const auto &rules = snapshot->rules();
    answer->Rule =
        static_cast<tt__Config *>(soap_malloc(soap, sizeof(tt__Config) * (rules.size() + 1)));
    answer->__sizeRule = 0;
    for (const auto &rule : rules) {
        if (!rule.read) {
            g_message("GetRules leaves out rule '%s' of video source %d: its Parameters do "
                      "not parse",
                      rule.name.c_str(), channel);
            continue;
        }
        // The answer points into the snapshot, which the request holds until it is sent.
        tt__Config &out = answer->Rule[answer->__sizeRule++];
        soap_default_tt__Config(soap, &out);
        out.Name = const_cast<char *>(rule.name.c_str());
        out.Type = const_cast<char *>(rule.type.c_str());
        out.Parameters = rule.read;
    }
    answered_from = std::move(snapshot);
    return SOAP_OK;
}

int __tan__CreateRules(struct soap *soap, _tan__CreateRules *request, _tan__CreateRulesResponse *) {
    return change_rules(soap, Change::create, request->ConfigurationToken, request->__sizeRule,
                        request->Rule);
}

int __tan__ModifyRules(struct soap *soap, _tan__ModifyRules *request, _tan__ModifyRulesResponse *) {
    return change_rules(soap, Change::modify, request->ConfigurationToken, request->__sizeRule,
                        request->Rule);
}

int __tan__DeleteRules(struct soap *soap, _tan__DeleteRules *request, _tan__DeleteRulesResponse *) {
    int channel;
    if (int e = channel_from(soap, request->ConfigurationToken, channel))
        return e;
    std::lock_guard<std::mutex> changing(change_lock);
    const auto types = registered_types();
    const auto existing = rules_of_channel(channel);
    std::vector<RuleItem> items;
    std::set<std::string> names;
    for (int i = 0; i < request->__sizeRuleName; ++i) {
        const char *name = request->RuleName[i];
        const auto found = existing.find(name ? name : "");
        if (found == existing.end())
            return sender_fault(soap, "InvalidArgVal", "RuleNotExistent",
                                std::string("No rule '") + (name ? name : "") + "'");
        if (!names.insert(found->first).second)
            return sender_fault(soap, "InvalidArgVal", "InvalidRule",
                                "Rule '" + found->first + "' is named twice in the request");
        RuleItem item;
        item.name = found->first;
        for (const auto &t : types)
            if (t.name == found->second.type)
                item.type = &t;
        if (!item.type)
            return receiver_fault(soap, "Action", "ConfigurationConflict",
                                  "No rule provider holds rule '" + item.name + "'");
        items.push_back(std::move(item));
    }
    return apply_rules(soap, Change::remove, items, existing, channel);
}

int __tan__GetSupportedAnalyticsModules(struct soap *soap,
                                        _tan__GetSupportedAnalyticsModules *request,
                                        _tan__GetSupportedAnalyticsModulesResponse *answer) {
    int channel;
    if (int e = channel_from(soap, request->ConfigurationToken, channel))
        return e;
    bool answered = false;
    std::vector<std::string> descriptions;
    for (const auto &t : module_types(answered))
        descriptions.push_back("<tt:AnalyticsModuleDescription Name=\"" + module_qname(t) +
                               "\"><tt:Parameters/></tt:AnalyticsModuleDescription>");
    if (!answered)
        return receiver_fault(soap, "Action", nullptr, "The service is busy");
    auto *m = static_cast<tt__SupportedAnalyticsModules *>(
        soap_malloc(soap, sizeof(tt__SupportedAnalyticsModules)));
    soap_default_tt__SupportedAnalyticsModules(soap, m);
    m->__size = static_cast<int>(descriptions.size());
    m->__any = literal_list(soap, descriptions);
    answer->SupportedAnalyticsModules = m;
    return SOAP_OK;
}

int __tan__GetAnalyticsModules(struct soap *soap, _tan__GetAnalyticsModules *request,
                               _tan__GetAnalyticsModulesResponse *answer) {
    int channel;
    if (int e = channel_from(soap, request->ConfigurationToken, channel))
        return e;
    GList *modules = module_registry_get_all_modules_with_token(channel);
    answer->AnalyticsModule = static_cast<tt__Config *>(
        soap_malloc(soap, sizeof(tt__Config) * (g_list_length(modules) + 1)));
    answer->__sizeAnalyticsModule = 0;
    for (GList *l = modules; l; l = l->next) {
        auto *c = static_cast<ModuleConfig *>(l->data);
        // Listed exactly when Modify and Delete take it.
        if (c->name && c->token && cacheable_name(c->token) &&
            module_registry_contains_module(c->name, c->token, channel) == 1) {
            tt__Config &out = answer->AnalyticsModule[answer->__sizeAnalyticsModule++];
            soap_default_tt__Config(soap, &out);
            out.Name = soap_strdup(soap, c->token);
            out.Type = soap_strdup(soap, module_qname(c->name).c_str());
            out.Parameters = static_cast<tt__ItemList *>(soap_malloc(soap, sizeof(tt__ItemList)));
            soap_default_tt__ItemList(soap, out.Parameters);
        }
        module_config_free(c);
    }
    g_list_free(modules);
    return SOAP_OK;
}

int __tan__CreateAnalyticsModules(struct soap *soap, _tan__CreateAnalyticsModules *request,
                                  _tan__CreateAnalyticsModulesResponse *) {
    return change_modules(soap, Change::create, request->ConfigurationToken,
                          request->__sizeAnalyticsModule, request->AnalyticsModule, nullptr);
}

int __tan__ModifyAnalyticsModules(struct soap *soap, _tan__ModifyAnalyticsModules *request,
                                  _tan__ModifyAnalyticsModulesResponse *) {
    return change_modules(soap, Change::modify, request->ConfigurationToken,
                          request->__sizeAnalyticsModule, request->AnalyticsModule, nullptr);
}

int __tan__DeleteAnalyticsModules(struct soap *soap, _tan__DeleteAnalyticsModules *request,
                                  _tan__DeleteAnalyticsModulesResponse *) {
    return change_modules(soap, Change::remove, request->ConfigurationToken,
                          request->__sizeAnalyticsModuleName, nullptr,
                          request->AnalyticsModuleName);
}

int __tan__GetAnalyticsModuleOptions(struct soap *soap, _tan__GetAnalyticsModuleOptions *request,
                                     _tan__GetAnalyticsModuleOptionsResponse *) {
    int channel;
    if (int e = channel_from(soap, request->ConfigurationToken, channel))
        return e;
    std::string type;
    if (request->Type && !module_type_of(request->Type, type))
        return sender_fault(soap, "InvalidArgVal", "InvalidModule",
                            std::string("No analytics module type ") + request->Type);
    // The metadata server's modules take no parameters, so there are no options to tell.
    return SOAP_OK;
}

int __tan__GetSupportedMetadata(struct soap *soap, _tan__GetSupportedMetadata *request,
                                _tan__GetSupportedMetadataResponse *answer) {
    if (int e = authorize(soap))
        return e;
    std::vector<std::string> types;
    if (request->Type) {
        std::string name;
        if (!module_type_of(request->Type, name))
            return sender_fault(soap, "InvalidArgVal", "InvalidModule",
                                std::string("No analytics module type ") + request->Type);
        types.push_back(name);
    } else {
        bool answered = false;
        types = module_types(answered);
        if (!answered)
            return receiver_fault(soap, "Action", nullptr, "The service is busy");
    }
    answer->AnalyticsModule = static_cast<tan__MetadataInfo *>(
        soap_malloc(soap, sizeof(tan__MetadataInfo) * (types.size() + 1)));
    answer->__sizeAnalyticsModule = 0;
    for (const auto &t : types) {
        tan__MetadataInfo &info = answer->AnalyticsModule[answer->__sizeAnalyticsModule++];
        soap_default_tan__MetadataInfo(soap, &info);
        info.Type = soap_strdup(soap, module_qname(t).c_str());
        gchar *frame = module_registry_get_sample_frame(t.c_str());
        // The sample is a tt:Frame; its attributes and children make the SampleFrame.
        soap_dom_element *dom = frame ? read_element(answer_memory(), frame) : nullptr;
        g_free(frame);
        if (dom && dom->nstr && strcmp(dom->nstr, kTtNs) == 0 && dom->name &&
            (strcmp(dom->name, "Frame") == 0 || strcmp(dom->name, "tt:Frame") == 0)) {
            dom->name = "tan:SampleFrame";
            dom->nstr = kTanNs;
            info.SampleFrame = dom;
        }
    }
    return SOAP_OK;
}

// WS-Addressing's one-way fault relay, which its import declares: nothing to relay to.
int SOAP_ENV__Fault(struct soap *soap, char *, char *, char *, SOAP_ENV__Detail *, SOAP_ENV__Code *,
                    SOAP_ENV__Reason *, char *, char *, SOAP_ENV__Detail *) {
    return soap_send_empty_response(soap, SOAP_OK);
}

} // extern "C"
