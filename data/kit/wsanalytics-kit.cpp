// SPDX-License-Identifier: MIT
// Copyright 2025 libwsanalytics maintainers
//
// Permission is hereby granted, free of charge, to any person obtaining a copy of this
// software and associated documentation files (the "Software"), to deal in the Software
// without restriction, including without limitation the rights to use, copy, modify,
// merge, publish, distribute, sublicense, and/or sell copies of the Software, and to
// permit persons to whom the Software is furnished to do so, subject to the following
// conditions: The above copyright notice and this permission notice shall be included in
// all copies or substantial portions of the Software. THE SOFTWARE IS PROVIDED "AS IS",
// WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE
// WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN
// NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR
// OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT
// OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.
//
// The analytics kit (wsanalytics-kit.h): the ONVIF Analytics service's operations, one
// short function each over libwsanalytics, compiled against the daemon's generated code in
// the daemon's mode. Request threads run them; they take rule_cache_mutex as the library's
// host duties say, and ask the main-loop thread for what must be asked there.
#include "wsanalytics-kit.h"

#include "wsanalytics-host.h"
#include "wsanalytics-kit-gsoap.h"
#include "wsanalytics-kit-memo.h"
#include "wsanalytics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace wsanalytics_kit {

namespace {

constexpr const char *kDefaultMedia = "/etc/ws/onvif/media/media.conf";

struct Settings {
    wsanalytics_kit_options options{};
    std::string media = kDefaultMedia;
    int change_wait_ms = 5000;
    bool started = false;
    GMainLoop *loop = nullptr; // the kit's own loop, or NULL
    GThread *loop_thread = nullptr;
};
Settings settings;

// Holds rule_cache_mutex for one scope. Never held while waiting for the main loop: the
// library's own handlers take it there, and it is not recursive.
class CacheLock {
  public:
    CacheLock() noexcept { g_mutex_lock(&rule_cache_mutex); }
    ~CacheLock() { g_mutex_unlock(&rule_cache_mutex); }
    CacheLock(const CacheLock &) = delete;
    CacheLock &operator=(const CacheLock &) = delete;
};

// The key of rule `name` on video source `channel` in the library's rule table.
std::string rule_key(const std::string &name, int channel) {
    return name + "_" + std::to_string(channel);
}

// Held by a change of rules or modules on one video source from its checks until it
// shows, so that two requests never both find room for one more rule or both find a name
// free there. One per source: a change that waits for its provider holds up no change of
// another source. Never taken under rule_cache_mutex.
std::mutex &change_lock(int channel) {
    static std::mutex locks_lock;
    static std::map<int, std::unique_ptr<std::mutex>> locks;
    std::lock_guard<std::mutex> hold(locks_lock);
    auto &lock = locks[channel];
    if (!lock)
        lock = std::make_unique<std::mutex>();
    return *lock;
}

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

// Runs `work` in the main-loop thread (GLib's default context: the daemon's loop or the
// kit's own) and waits for it, at most `timeout_ms` (-1: as long as it takes). False when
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
    if (timeout_ms < 0) {
        call->done_cv.wait(hold, [&] { return call->done; });
        return true;
    }
    return call->done_cv.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                  [&] { return call->done; });
}

// How often a waiting change looks at the cache or the registry. A look is one lookup
// under the lock, so looking often costs little; a change shows within a few bus round
// trips, and a coarse pause would add a good part of that to every answer.
constexpr gulong kLookEveryUs = 200;

// Waits until `shown` holds or the change time-out passes. The library tells its host
// nothing when the cache or the registry changes, so the request thread looks every 0.2 ms.
bool wait_until(const std::function<bool()> &shown) {
    const gint64 deadline = g_get_monotonic_time() + gint64(settings.change_wait_ms) * 1000;
    while (!shown()) {
        if (g_get_monotonic_time() >= deadline)
            return false;
        g_usleep(kLookEveryUs);
    }
    return true;
}

void add_subcodes(struct soap *soap, const char *subcode, const char *subsubcode) {
    SOAP_ENV__Code *code = fault_code_of(soap);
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

int sender_fault(struct soap *soap, const char *subcode, const char *subsubcode,
                 const std::string &reason) {
    return wsanalytics_kit_fault(soap, 1, subcode, subsubcode, reason.c_str());
}

int receiver_fault(struct soap *soap, const char *subcode, const char *subsubcode,
                   const std::string &reason) {
    return wsanalytics_kit_fault(soap, 0, subcode, subsubcode, reason.c_str());
}

// ---- What the kit keeps in a context for its request --------------------------------------

constexpr const char kPluginId[] = "wsanalytics-kit";

// What an answer is sent from, beside the request's context: parsed texts live in a
// context of their own (parsing in the request's context would reset its connection's
// input), and GetRules answers from a snapshot of the memo that it holds until sent.
struct RequestState {
    std::unique_ptr<Scratch> scratch;
    std::shared_ptr<const RuleSnapshot> answered_from;
    int (*daemon_header)(struct soap *) = nullptr;     // the fheader the kit chains to
    int (*daemon_serve_loop)(struct soap *) = nullptr; // the fserveloop it chains to
    int (*daemon_prepare_recv)(struct soap *, const char *, size_t) = nullptr; // fpreparerecv
    // A character reference to NUL ("&#0;", "&#x00;") is no XML, and gSOAP would read it
    // as the end of the string it is in (a Name "A&#0;B" would be "A"): the request's
    // bytes are watched for one as they arrive. `reference` is how far into one the last
    // bytes were: 1 after "&", 2 after "&#", 3 after "&#x", 4 after zeros.
    int reference = 0;
    bool nul_reference = false;

    // After an answer: nothing of this request is kept for the next.
    void done() {
        release();
        reference = 0;
        nul_reference = false;
    }

    void release() {
        answered_from.reset();
        if (scratch) {
            soap_destroy(scratch->get());
            soap_end(scratch->get());
        }
    }
};

RequestState *state_of(struct soap *soap) {
    return static_cast<RequestState *>(soap_lookup_plugin(soap, kPluginId));
}

// After the header, before the body: clients echo the QNames GetSupportedRules gave
// (Type="tt:LineDetector") without declaring tt, so an undeclared tt, tan or ter means
// ONVIF's namespace. The body's own declarations come later and win. Bound at the
// outermost level, so that they stay in scope to the end.
int on_header(struct soap *soap) {
    restore_daemon_namespaces(soap); // the last answer may have been a fault under the kit's
    const auto level = soap->level;
    soap->level = 0;
    soap_push_namespace(soap, "tt", kTtNs);
    soap_push_namespace(soap, "tan", kTanNs);
    soap_push_namespace(soap, "ter", kTerNs);
    soap->level = level;
    RequestState *state = state_of(soap);
    return state && state->daemon_header ? state->daemon_header(soap) : SOAP_OK;
}

int on_received(struct soap *soap, const char *bytes, size_t length) {
    RequestState *state = state_of(soap);
    if (!state)
        return SOAP_OK;
    for (size_t i = 0; i < length; ++i) {
        const char c = bytes[i];
        int &at = state->reference;
        if (c == '&')
            at = 1;
        else if (at == 1)
            at = c == '#' ? 2 : 0;
        else if (at == 2 || at == 3)
            at = c == '0' ? 4 : at == 2 && c == 'x' ? 3 : 0;
        else if (at == 4 && c == ';')
            state->nul_reference = true, at = 0;
        else if (at == 4 && c != '0')
            at = 0;
    }
    return state->daemon_prepare_recv ? state->daemon_prepare_recv(soap, bytes, length) : SOAP_OK;
}

// After each answer that soap_serve sent: what it was sent from is let go.
int on_answer_sent(struct soap *soap) {
    RequestState *state = state_of(soap);
    if (!state)
        return SOAP_OK;
    state->done();
    return state->daemon_serve_loop ? state->daemon_serve_loop(soap) : SOAP_OK;
}

int copy_plugin(struct soap *, struct soap_plugin *dst, struct soap_plugin *src) {
    auto *state = new (std::nothrow) RequestState;
    if (!state)
        return SOAP_EOM;
    state->daemon_header = static_cast<RequestState *>(src->data)->daemon_header;
    state->daemon_serve_loop = static_cast<RequestState *>(src->data)->daemon_serve_loop;
    state->daemon_prepare_recv = static_cast<RequestState *>(src->data)->daemon_prepare_recv;
    dst->data = state;
    return SOAP_OK;
}

void delete_plugin(struct soap *, struct soap_plugin *p) {
    delete static_cast<RequestState *>(p->data);
    p->data = nullptr;
}

int create_plugin(struct soap *soap, struct soap_plugin *p, void *) {
    auto *state = new (std::nothrow) RequestState;
    if (!state)
        return SOAP_EOM;
    state->daemon_header = soap->fheader;
    state->daemon_serve_loop = soap->fserveloop;
    state->daemon_prepare_recv = soap->fpreparerecv;
    soap->fheader = on_header;
    soap->fserveloop = on_answer_sent;
    soap->fpreparerecv = on_received;
    p->id = kPluginId;
    p->data = state;
    p->fcopy = copy_plugin;
    p->fdelete = delete_plugin;
    return SOAP_OK;
}

// The memory an answer's parsed texts live in until it is sent.
struct soap *answer_memory(struct soap *soap) {
    RequestState *state = state_of(soap);
    if (!state)
        return nullptr;
    if (!state->scratch)
        state->scratch = std::make_unique<Scratch>();
    return state->scratch->get();
}

// ---- Checks ----------------------------------------------------------------------------

int no_config(struct soap *soap, const char *token) {
    return sender_fault(soap, "InvalidArgVal", "NoConfig",
                        std::string("No video analytics configuration with the token '") +
                            (token ? token : "") + "'");
}

// Every operation starts here: the kit is attached, what the last answer held is let go,
// and the client's credentials are checked, unless ONVIF answers the operation without
// them (GetServiceCapabilities: a client learns there how to go on). The request's header
// is not echoed.
int begin_operation(struct soap *soap, bool needs_credentials = true) {
    RequestState *state = state_of(soap);
    if (!state)
        return receiver_fault(soap, "Action", nullptr,
                              "The analytics service is not attached to this context");
    state->release();
    if (state->nul_reference)
        return sender_fault(soap, "WellFormed", nullptr,
                            "The message holds a character reference to NUL");
    const int let_in = settings.options.authorize && needs_credentials
                           ? settings.options.authorize(soap, settings.options.data)
                           : SOAP_OK;
    soap->header = nullptr;
    return let_in;
}

// The token's channel, or a fault.
int channel_from(struct soap *soap, const char *token, int &channel) {
    if (int e = begin_operation(soap))
        return e;
    channel = wsanalytics_kit_source(token);
    return channel < 0 ? no_config(soap, token) : SOAP_OK;
}

// The longest rule Name the library caches, in bytes: a provider may keep a longer one,
// but it would never be listed or deletable.
constexpr size_t kMaxRuleNameBytes = 255;

// A name the library can keep: UTF-8 text without control characters (no XML reader
// gives them back as sent), and without markup characters, since its rule records and
// cache keys hold the name as XML text without escaping. (A NUL cannot reach here: a
// message with a reference to one is refused whole.)
bool cacheable_name(const char *name) {
    if (!name || !*name || strpbrk(name, "&<>\"'") || !g_utf8_validate(name, -1, nullptr))
        return false;
    for (const char *c = name; *c; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
            return false;
    return true;
}

bool cacheable_rule_name(const char *name) {
    return cacheable_name(name) && strlen(name) <= kMaxRuleNameBytes;
}

// A QName as gSOAP writes it after reading: "tt:Local" for ONVIF's namespaces,
// "\"URI\":Local" for any other, which gSOAP writes back with a declaration of its own.
std::string normal_qname(const std::string &ns, const std::string &local) {
    if (ns == kTtNs)
        return "tt:" + local;
    if (ns == kTanNs)
        return "tan:" + local;
    return "\"" + ns + "\":" + local;
}

// Whether an untyped tree is one that gSOAP writes as XML anyone reads back: its DOM
// keeps a name whose prefix no declaration binds as it stands (false: such a tree is
// refused). The declarations it read stay as attributes where they were: gSOAP's writer
// takes them into scope there (outside canonical mode), so they are written once, and
// the prefixes that values use (Type="ex:Zone") stay declared. Only an unprefixed
// element's declaration of its own namespace as the default goes: the writer declares
// that itself (it takes a namespace of its table read in scope for undeclared, and would
// write the declaration twice).
bool make_writable(soap_dom_element *e) {
    for (; e; e = e->next) {
        if (e->name && strchr(e->name, ':') && !e->nstr)
            return false;
        const bool unprefixed = e->name && !strchr(e->name, ':');
        for (soap_dom_attribute **a = &e->atts; *a;) {
            const char *name = (*a)->name ? (*a)->name : "";
            if (unprefixed && strcmp(name, "xmlns") == 0 && e->nstr && (*a)->text &&
                strcmp((*a)->text, e->nstr) == 0) {
                *a = (*a)->next;
                continue;
            }
            if (strncmp(name, "xmlns", 5) != 0 && strchr(name, ':') && !(*a)->nstr)
                return false;
            a = &(*a)->next;
        }
        if (!make_writable(e->elts))
            return false;
    }
    return true;
}

// ---- Untyped texts through the library's streams -----------------------------------------

// Parses `text` as one element into `into`'s memory; NULL when it is not XML.
soap_dom_element *read_element(struct soap *into, const std::string &text) {
    if (!into)
        return nullptr;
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

constexpr const char *kXsNs = "http://www.w3.org/2001/XMLSchema";

// What a type's description and options allow for one of its parameters.
struct ItemRule {
    bool element = false; // an ElementItem; otherwise a SimpleItem
    std::string type;     // its Type, "{namespace}local"
    long min_occurs = 0, max_occurs = 1;
    bool has_range = false;           // IntRange, FloatRange: a SimpleItem's value, an
    double low = 0, high = 0;         // ElementItem's points; VertexLimits: a polygon's points
    std::vector<std::string> allowed; // StringList: a SimpleItem's values
};

struct RuleType {
    std::string name;  // as registered, e.g. "tt:LineDetector"
    std::string qname; // as gSOAP reads a Type naming it, and writes it back declared
    std::string description, options;
    std::string provider; // service, object and interface: one provider
    long max_instances = -1;
    bool described = false;                // its description parsed: `items` are its own
    std::map<std::string, ItemRule> items; // by Name
};
using RuleTypes = std::vector<RuleType>;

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

// Whether a read element is `local` of namespace `ns`.
bool is(const soap_dom_element *e, const char *ns, const char *local) {
    if (!e || !e->name || !e->nstr || strcmp(e->nstr, ns) != 0)
        return false;
    const char *colon = strchr(e->name, ':');
    return strcmp(colon ? colon + 1 : e->name, local) == 0;
}

// The value of a read element's unprefixed attribute, or NULL.
const char *attribute(const soap_dom_element *e, const char *name) {
    for (const soap_dom_attribute *a = e ? e->atts : nullptr; a; a = a->next)
        if (a->name && strcmp(a->name, name) == 0)
            return a->text ? a->text : "";
    return nullptr;
}

// The provider a type's record names: its service, object and interface.
std::string provider_of(const RuleProvider &p) {
    return std::string(p.service ? p.service : "") + " " + (p.object ? p.object : "") + " " +
           (p.interface ? p.interface : "");
}

// The registered types, read once for each set of registrations: a request compares what
// is registered now with what the catalogue was read from, and reads the descriptions
// again only when they differ.
class TypeCatalogue {
  public:
    std::shared_ptr<const RuleTypes> now() {
        RuleTypes registered;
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
                    static_cast<RuleTypes *>(data)->push_back(std::move(t));
                },
                &registered);
        }
        std::sort(registered.begin(), registered.end(),
                  [](const RuleType &a, const RuleType &b) { return a.name < b.name; });
        std::lock_guard<std::mutex> hold(lock_);
        if (types_ && same_registrations(*types_, registered))
            return types_;
        for (auto &t : registered)
            read_type(t);
        types_ = std::make_shared<const RuleTypes>(std::move(registered));
        return types_;
    }

  private:
    static bool same_registrations(const RuleTypes &a, const RuleTypes &b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto &x, const auto &y) {
            return x.name == y.name && x.description == y.description && x.options == y.options &&
                   x.provider == y.provider;
        });
    }
    static void read_type(RuleType &t) {
        const size_t colon = t.name.find(':');
        const std::string prefix = colon == std::string::npos ? "" : t.name.substr(0, colon);
        const std::string ns = declared_namespace(t.description, prefix);
        if (!ns.empty())
            t.qname = normal_qname(ns, t.name.substr(colon + 1));
        Scratch scratch;
        if (soap_dom_element *root = read_element(scratch.get(), t.description)) {
            for (soap_dom_attribute *a = root->atts; a; a = a->next)
                if (a->name && strcmp(a->name, "maxInstances") == 0 && a->text)
                    t.max_instances = g_ascii_strtoll(a->text, nullptr, 10);
            t.described = true;
            read_items(t, root);
        }
        const std::string wrapped =
            "<o xmlns:tt=\"" + std::string(kTtNs) + "\">" + t.options + "</o>";
        if (soap_dom_element *all = read_element(scratch.get(), wrapped))
            for (soap_dom_element *o = all->elts; o; o = o->next)
                read_options(t, o);
    }

    // The parameters a description names, each with its Type resolved by the
    // description's declarations (tt and xs mean the schemas' namespaces when undeclared).
    static void read_items(RuleType &t, soap_dom_element *root) {
        for (soap_dom_element *part = root->elts; part; part = part->next) {
            if (!is(part, kTtNs, "Parameters"))
                continue;
            for (soap_dom_element *d = part->elts; d; d = d->next) {
                const bool element = is(d, kTtNs, "ElementItemDescription");
                if (!element && !is(d, kTtNs, "SimpleItemDescription"))
                    continue;
                const char *name = attribute(d, "Name"), *type = attribute(d, "Type");
                if (!name)
                    continue;
                ItemRule &item = t.items[name];
                item.element = element;
                item.type = resolved(t.description, type ? type : "");
            }
        }
    }

    // One tt:RuleOptions: how often its item may occur, and the values it may take.
    static void read_options(RuleType &t, soap_dom_element *o) {
        const char *name = attribute(o, "Name");
        const auto found = name ? t.items.find(name) : t.items.end();
        if (found == t.items.end())
            return;
        ItemRule &item = found->second;
        if (const char *min = attribute(o, "minOccurs"))
            item.min_occurs = g_ascii_strtoll(min, nullptr, 10);
        if (const char *max = attribute(o, "maxOccurs")) {
            char *end = nullptr;
            const gint64 n = g_ascii_strtoll(max, &end, 10);
            item.max_occurs = *max && end && !*end ? long(n) : G_MAXLONG; // "unbounded"
        }
        for (soap_dom_element *c = o->elts; c; c = c->next) {
            soap_dom_element *limits = c;
            if (is(c, kTtNs, "PolygonOptions"))
                for (limits = c->elts; limits && !is(limits, kTtNs, "VertexLimits");)
                    limits = limits->next;
            if (limits && (is(limits, kTtNs, "IntRange") || is(limits, kTtNs, "FloatRange") ||
                           is(limits, kTtNs, "VertexLimits"))) {
                item.has_range = true;
                item.low = child_number(limits, "Min", -G_MAXDOUBLE);
                item.high = child_number(limits, "Max", G_MAXDOUBLE);
            } else if (is(c, kTtNs, "StringList") && c->text) {
                gchar **values = g_strsplit_set(c->text, " \t\r\n", -1);
                for (char **v = values; v && *v; ++v)
                    if (**v)
                        item.allowed.push_back(*v);
                g_strfreev(values);
            }
        }
    }

    static std::string resolved(const std::string &text, const std::string &qname) {
        const size_t colon = qname.find(':');
        const std::string prefix = colon == std::string::npos ? "" : qname.substr(0, colon);
        std::string ns = declared_namespace(text, prefix);
        if (ns.empty() && (prefix == "xs" || prefix == "xsd"))
            ns = kXsNs;
        return "{" + ns + "}" + qname.substr(colon == std::string::npos ? 0 : colon + 1);
    }

    static double child_number(soap_dom_element *e, const char *local, double otherwise) {
        for (soap_dom_element *c = e->elts; c; c = c->next)
            if (is(c, kTtNs, local) && c->text)
                return g_ascii_strtod(c->text, nullptr);
        return otherwise;
    }

    std::mutex lock_;
    std::shared_ptr<const RuleTypes> types_;
};

std::shared_ptr<const RuleTypes> registered_types() {
    static TypeCatalogue catalogue;
    return catalogue.now();
}

const RuleType *find_type(const RuleTypes &types, const char *qname) {
    for (const auto &t : types)
        if (qname && !t.qname.empty() && t.qname == qname)
            return &t;
    return nullptr;
}

const RuleType *type_named(const RuleTypes &types, const std::string &name) {
    for (const auto &t : types)
        if (t.name == name)
            return &t;
    return nullptr;
}

// ---- Parameters against their type's description and options ------------------------------

bool whole_number(const char *text, gint64 &n) {
    char *end = nullptr;
    n = g_ascii_strtoll(text, &end, 10);
    return *text && end && !*end;
}

bool real_number(const char *text, double &x) {
    char *end = nullptr;
    x = g_ascii_strtod(text, &end);
    return *text && end && !*end && std::isfinite(x);
}

// Why a SimpleItem's value does not fit its item, or "".
std::string value_misfit(const char *value, const ItemRule &item) {
    const std::string &t = item.type;
    const std::string xs = std::string("{") + kXsNs + "}";
    double x = 0;
    gint64 n = 0;
    bool numeric = false;
    if (t == std::string("{") + kTtNs + "}Direction") {
        if (strcmp(value, "Left") != 0 && strcmp(value, "Right") != 0 && strcmp(value, "Any") != 0)
            return "is not a tt:Direction (Left, Right or Any)";
    } else if (t == xs + "boolean") {
        if (strcmp(value, "true") != 0 && strcmp(value, "false") != 0 && strcmp(value, "1") != 0 &&
            strcmp(value, "0") != 0)
            return "is not an xs:boolean";
    } else if (t == xs + "int" || t == xs + "integer" || t == xs + "long" || t == xs + "short") {
        if (!whole_number(value, n))
            return "is not a whole number";
        x = double(n), numeric = true;
    } else if (t == xs + "unsignedInt" || t == xs + "nonNegativeInteger") {
        if (!whole_number(value, n) || n < 0)
            return "is not a whole number of zero or more";
        x = double(n), numeric = true;
    } else if (t == xs + "float" || t == xs + "double" || t == xs + "decimal") {
        if (!real_number(value, x))
            return "is not a number";
        numeric = true;
    }
    if (!item.allowed.empty() &&
        std::find(item.allowed.begin(), item.allowed.end(), value) == item.allowed.end())
        return "is not one of the values the options allow";
    if (item.has_range && numeric && (x < item.low || x > item.high))
        return "is outside the range the options allow";
    return "";
}

// Why an ElementItem's tree does not fit its item, or "". Polylines and polygons are
// counted by their points: the schema's least (2, 3), and the options' range.
std::string element_misfit(const soap_dom_element *root, const ItemRule &item) {
    const std::string tt = std::string("{") + kTtNs + "}";
    const bool line = item.type == tt + "Polyline", area = item.type == tt + "Polygon";
    if (!line && !area)
        return "";
    if (!is(root, kTtNs, line ? "Polyline" : "Polygon"))
        return line ? "is not a tt:Polyline" : "is not a tt:Polygon";
    long points = 0;
    for (const soap_dom_element *c = root->elts; c; c = c->next) {
        if (!is(c, kTtNs, "Point"))
            continue;
        ++points;
        for (const char *axis : {"x", "y"}) {
            double x = 0;
            const char *v = attribute(c, axis);
            if (v && !real_number(v, x))
                return std::string("has a point whose ") + axis + " is not a number";
        }
    }
    const long least = line ? 2 : 3;
    if (points < least || (item.has_range && (points < item.low || points > item.high)))
        return "has " + std::to_string(points) + " points, which " +
               (points < least ? "the schema" : "the options") + " do not allow";
    return "";
}

// Why a rule's Parameters do not match its type's description and options, or "".
std::string parameters_misfit(const tt__ItemList *parameters, const RuleType &type) {
    if (!type.described)
        return "";
    std::map<std::string, long> seen;
    const int simple = parameters ? parameters->__sizeSimpleItem : 0;
    const int element = parameters ? parameters->__sizeElementItem : 0;
    for (int i = 0; i < simple + element; ++i) {
        const bool is_element = i >= simple;
        const char *name =
            is_element ? parameters->ElementItem[i - simple].Name : parameters->SimpleItem[i].Name;
        const std::string what =
            std::string(is_element ? "ElementItem '" : "SimpleItem '") + (name ? name : "") + "'";
        const auto found = name ? type.items.find(name) : type.items.end();
        if (found == type.items.end() || found->second.element != is_element)
            return what + " is not a parameter of " + type.name;
        ++seen[name];
        const std::string misfit =
            is_element ? element_misfit(&parameters->ElementItem[i - simple].__any, found->second)
                       : value_misfit(
                             parameters->SimpleItem[i].Value ? parameters->SimpleItem[i].Value : "",
                             found->second);
        if (!misfit.empty())
            return what + " " + misfit;
    }
    for (const auto &[name, item] : type.items) {
        const long n = seen.count(name) ? seen[name] : 0;
        if (n < item.min_occurs || n > item.max_occurs)
            return "Parameter '" + name + "' is given " + std::to_string(n) + " times; " +
                   type.name + " takes it " + std::to_string(item.min_occurs) + " to " +
                   std::to_string(item.max_occurs) + " times";
    }
    return "";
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

Change inverse_of(Change change) {
    return change == Change::create   ? Change::remove
           : change == Change::remove ? Change::create
                                      : Change::modify;
}

struct RuleItem {
    std::string name;
    const RuleType *type = nullptr;
    std::string text; // the whole tt:Rule element, serialised by the generated code
};

// What a text passed on declares at its root: the schema namespace only.
struct Namespace rule_namespaces[] = {{"tt", kTtNs, nullptr, nullptr},
                                      {nullptr, nullptr, nullptr, nullptr}};

// A serialisation through the library's send stream into memory, as the daemon
// serialises what it passes on; "" when it could not be written. Element items keep the
// declarations the client wrote where it wrote them (gSOAP's DOM writer takes them into
// scope), so a namespace declared on a parent is not declared again on each child that
// uses it: what a provider is given is no larger than what was sent.
template <typename Write> std::string written(Write &&write) {
    Scratch scratch;
    struct soap *soap = scratch.get();
    if (!soap)
        return {};
    soap_set_namespaces(soap, rule_namespaces);
    fsend_start(soap, 1024);
    std::string text;
    if (soap_begin_send(soap) == SOAP_OK && write(soap) == SOAP_OK &&
        soap_end_send(soap) == SOAP_OK && fsend_get_buf(soap))
        text = fsend_get_buf(soap);
    fsend_end(soap);
    return text;
}

std::string rule_text(const tt__Config &rule, const RuleType &type) {
    tt__Config named = rule;
    named.Type = const_cast<char *>(type.name.c_str());
    return written([&](struct soap *soap) {
        return soap_out_tt__Config(soap, "tt:Rule", -1, &named, nullptr);
    });
}

std::string parameters_text(tt__ItemList *parameters) {
    tt__ItemList none;
    if (!parameters) {
        memset(static_cast<void *>(&none), 0, sizeof none);
        parameters = &none;
    }
    return written([&](struct soap *soap) {
        return soap_out_tt__ItemList(soap, "tt:Parameters", -1, parameters, nullptr);
    });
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

// Whether a rule's Parameters, as a client sent them, are the ones cached: both written
// the same way.
bool same_parameters(tt__ItemList *sent, const std::string &cached) {
    Scratch scratch;
    tt__ItemList *read = read_parameters(scratch.get(), cached);
    return read && parameters_text(read) == parameters_text(sent);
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

RuleMemo &rule_memo() {
    static RuleMemo memo(read_all_parameters);
    return memo;
}

// ---- One batch engine for rules and modules ----------------------------------------------

// One call of a batch: a provider's rules or one module. `undo` is empty when nothing can
// be undone (a module's modification changes nothing a client sees).
struct Step {
    std::function<bool()> apply, shown, undo, undone;
};

// The time-out of the library's calls to providers and the metadata server: GDBus's
// default, which they use.
constexpr gint64 kCallTimeoutMs = 25000;

// Applies the steps one after the other; what one accepted is undone when a later one
// refuses (once it shows, so that its late arrival cannot bring it back after the undo),
// and the client gets `refused(i)`. The answer waits until every change shows: the
// client's next request sees it.
int run_batch(struct soap *soap, const std::vector<Step> &steps,
              const std::function<int(size_t)> &refused, const std::string &who,
              const std::string &undo_failed) {
    for (size_t i = 0; i < steps.size(); ++i) {
        const gint64 called = g_get_monotonic_time();
        if (steps[i].apply())
            continue;
        // No answer within the call's time-out is no refusal: the provider may still make
        // the change. It counts as made when it shows within the change wait.
        const bool unanswered = g_get_monotonic_time() - called >= kCallTimeoutMs * 1000;
        if (unanswered && wait_until(steps[i].shown))
            continue;
        for (size_t u = 0; u < i; ++u) {
            if (!steps[u].undo)
                continue;
            wait_until(steps[u].shown);
            if (!steps[u].undo() || !wait_until(steps[u].undone))
                g_message("%s", undo_failed.c_str());
        }
        if (unanswered)
            return receiver_fault(soap, "Action", nullptr,
                                  who + " did not answer within " +
                                      std::to_string(kCallTimeoutMs / 1000) +
                                      " s, and the change did not show within " +
                                      std::to_string(settings.change_wait_ms) +
                                      " ms: whether it is made is not known");
        return refused(i);
    }
    for (const Step &s : steps)
        if (!wait_until(s.shown))
            return receiver_fault(soap, "Action", nullptr,
                                  who + " accepted the change, but it did not show within " +
                                      std::to_string(settings.change_wait_ms) + " ms");
    return SOAP_OK;
}

// ---- Rules -------------------------------------------------------------------------------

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
// provider may write them its own way: a modification to the same Parameters is done
// before it is sent); a deletion once no rule of that Name is the sent one's.
bool cache_shows(Change change, const std::vector<const RuleItem *> &items,
                 const std::map<std::string, CachedRule> &existing, int channel) {
    CacheLock hold;
    for (const RuleItem *item : items) {
        const std::string key = rule_key(item->name, channel);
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

// The rules as they were before, for the undo of a modification or a deletion.
std::vector<RuleItem> rules_before(const std::vector<const RuleItem *> &group,
                                   const std::map<std::string, CachedRule> &existing) {
    std::vector<RuleItem> before;
    for (const RuleItem *i : group) {
        RuleItem b = *i;
        const auto found = existing.find(i->name);
        if (found != existing.end())
            b.text = "<tt:Rule Name=\"" + b.name + "\" Type=\"" + b.type->name +
                     "\"><tt:Parameters>" + found->second.parameters + "</tt:Parameters></tt:Rule>";
        before.push_back(std::move(b));
    }
    return before;
}

// The providers' calls of a change of rules, one step per provider.
int apply_rules(struct soap *soap, Change change, const std::vector<RuleItem> &items,
                const std::map<std::string, CachedRule> &existing, int channel) {
    std::vector<std::vector<const RuleItem *>> groups;
    std::map<std::string, size_t> group_of;
    for (const auto &item : items) {
        auto [at, fresh] = group_of.emplace(item.type->provider, groups.size());
        if (fresh)
            groups.emplace_back();
        groups[at->second].push_back(&item);
    }
    // Each step's undo holds the rules as they were.
    std::vector<Step> steps;
    for (const auto &group : groups) {
        auto before = std::make_shared<std::vector<RuleItem>>(rules_before(group, existing));
        auto undo = std::make_shared<std::vector<const RuleItem *>>();
        for (const auto &b : *before)
            undo->push_back(&b);
        const Change inverse = inverse_of(change);
        steps.push_back(Step{
            [&group, change, channel] { return provider_call(change, group, channel); },
            [&group, &existing, change, channel] {
                return cache_shows(change, group, existing, channel);
            },
            [undo, before, inverse, channel] { return provider_call(inverse, *undo, channel); },
            [undo, before, &existing, inverse, channel] {
                return cache_shows(inverse, *undo, existing, channel);
            }});
    }
    return run_batch(
        soap, steps,
        [&](size_t refused) {
            return sender_fault(soap, "InvalidArgVal", "InvalidRule",
                                "The rule provider of type " + groups[refused].front()->type->name +
                                    " refused the rules; nothing was changed");
        },
        "The rule provider",
        "Could not undo a rule change on video source " + std::to_string(channel));
}

// What one provider's answer for a source may hold for the library to read it back
// (include/wsanalytics.h): 4 MiB of text and 1024 rules. A change that would take a
// provider's list past either is refused before the provider is called: the source's
// list would be refused whole, and its rules would vanish from every answer.
constexpr size_t kMaxListBytes = size_t(4) << 20;
constexpr size_t kMaxListRules = 1024;

// The bytes one rule takes in a provider's list, in the form providers answer.
size_t listed_bytes(const std::string &name, const std::string &type, const std::string &p) {
    return name.size() + type.size() + p.size() +
           std::string("<tt:Rule Name=\"\" Type=\"\"><tt:Parameters></tt:Parameters></tt:Rule>")
               .size();
}

int check_list_bound(struct soap *soap, const RuleTypes &types, const std::vector<RuleItem> &items,
                     const std::map<std::string, CachedRule> &existing) {
    std::map<std::string, std::pair<size_t, size_t>> lists; // provider: bytes, rules
    std::set<std::string> changed;
    for (const auto &i : items)
        changed.insert(i.name);
    for (const auto &[name, rule] : existing) {
        const RuleType *type = type_named(types, rule.type);
        if (!type || changed.count(name))
            continue;
        auto &list = lists[type->provider];
        list.first += listed_bytes(name, rule.type, rule.parameters);
        ++list.second;
    }
    for (const auto &i : items) {
        auto &list = lists[i.type->provider];
        list.first += i.text.size();
        ++list.second;
        if (list.first > kMaxListBytes || list.second > kMaxListRules)
            return receiver_fault(soap, "Action", "TooManyRules",
                                  "Rule '" + i.name + "' would take the rules of type " +
                                      i.type->name + " on this video source past " +
                                      std::to_string(kMaxListBytes) + " bytes or " +
                                      std::to_string(kMaxListRules) + " rules");
    }
    return SOAP_OK;
}

// Create and modify: every rule is checked before any provider is called.
int change_rules(struct soap *soap, Change change, const char *token, int count,
                 tt__Config *rules) {
    int channel;
    if (int e = channel_from(soap, token, channel))
        return e;
    std::lock_guard<std::mutex> changing(change_lock(channel));
    const auto types = registered_types();
    const auto existing = rules_of_channel(channel);
    std::vector<RuleItem> items;
    std::set<std::string> names;
    for (int i = 0; i < count; ++i) {
        tt__Config &rule = rules[i];
        if (!cacheable_rule_name(rule.Name))
            return sender_fault(soap, "InvalidArgVal", "InvalidRule",
                                "A rule's Name must be text of at most " +
                                    std::to_string(kMaxRuleNameBytes) +
                                    " bytes without markup or control characters");
        RuleItem item;
        item.name = rule.Name;
        item.type = find_type(*types, rule.Type);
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
        const std::string misfit = parameters_misfit(rule.Parameters, *item.type);
        if (!misfit.empty())
            return sender_fault(soap, "InvalidArgVal", "InvalidRule",
                                "Rule '" + item.name + "': " + misfit);
        item.text = rule_text(rule, *item.type);
        if (item.text.empty())
            return receiver_fault(soap, "Action", nullptr, "The rule could not be written");
        // A modification to what is cached already is done: nothing would show.
        if (change == Change::modify && same_parameters(rule.Parameters, found->second.parameters))
            continue;
        items.push_back(std::move(item));
    }
    if (change == Change::create) {
        for (const auto &t : *types) {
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
    if (int e = check_list_bound(soap, *types, items, existing))
        return e;
    return apply_rules(soap, change, items, existing, channel);
}

int delete_rules(struct soap *soap, const char *token, int count, char **rule_names) {
    int channel;
    if (int e = channel_from(soap, token, channel))
        return e;
    std::lock_guard<std::mutex> changing(change_lock(channel));
    const auto types = registered_types();
    const auto existing = rules_of_channel(channel);
    std::vector<RuleItem> items;
    std::set<std::string> names;
    for (int i = 0; i < count; ++i) {
        const char *name = rule_names[i];
        const auto found = existing.find(name ? name : "");
        if (found == existing.end())
            return sender_fault(soap, "InvalidArgVal", "RuleNotExistent",
                                std::string("No rule '") + (name ? name : "") + "'");
        if (!names.insert(found->first).second)
            return sender_fault(soap, "InvalidArgVal", "InvalidRule",
                                "Rule '" + found->first + "' is named twice in the request");
        RuleItem item;
        item.name = found->first;
        item.type = type_named(*types, found->second.type);
        if (!item.type)
            return receiver_fault(soap, "Action", "ConfigurationConflict",
                                  "No rule provider holds rule '" + item.name + "'");
        items.push_back(std::move(item));
    }
    return apply_rules(soap, Change::remove, items, existing, channel);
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

// module_registry_get_all_types() in the main-loop thread: its vector has one slot per
// object of module_manager's list, which only that thread may read, and a slot whose Name
// could not be read is NULL (g_strfreev would stop early).
std::vector<std::string> module_types(bool &answered) {
    auto types = std::make_shared<std::vector<std::string>>();
    answered = in_main_loop(
        [types] {
            gchar **all = module_registry_get_all_types();
            guint slots = 0;
            if (module_manager) {
                GList *objects = g_dbus_object_manager_get_objects(module_manager);
                slots = g_list_length(objects);
                g_list_free_full(objects, g_object_unref);
            }
            for (guint i = 0; all && i < slots; ++i) {
                if (all[i])
                    types->push_back(all[i]);
                g_free(all[i]);
            }
            g_free(all);
        },
        settings.change_wait_ms);
    std::sort(types->begin(), types->end());
    return answered ? *types : std::vector<std::string>{};
}

struct ModuleItem {
    std::string name, type;
};

// Whether `channel` has an enabled instance of module type `type` (named `name`, or any
// when NULL): one that is listed, and that Modify takes.
bool has_enabled_module(const std::string &type, int channel, const char *name = nullptr) {
    GList *modules = module_registry_get_enabled_modules_with_token(channel);
    bool found = false;
    for (GList *l = modules; l; l = l->next) {
        auto *c = static_cast<ModuleConfig *>(l->data);
        found = found || (c->name && type == c->name &&
                          (!name || (c->token && strcmp(c->token, name) == 0)));
        module_config_free(c);
    }
    g_list_free(modules);
    return found;
}

bool module_call(Change change, const ModuleItem &m, int channel) {
    return change == Change::create
               ? wsanalytics_dbus_create_modules(m.type.c_str(), m.name.c_str(), channel) == 1
           : change == Change::modify
               ? wsanalytics_dbus_modify_modules(m.type.c_str(), m.name.c_str(), channel) == 1
               : wsanalytics_dbus_delete_module(m.name.c_str(), channel) == 1;
}

bool module_shows(Change change, const ModuleItem &m, int channel) {
    const bool there =
        module_registry_contains_module(m.type.c_str(), m.name.c_str(), channel) == 1;
    return there != (change == Change::remove);
}

int apply_modules(struct soap *soap, Change change, const std::vector<ModuleItem> &items,
                  int channel) {
    std::vector<Step> steps;
    const Change inverse = inverse_of(change);
    for (const auto &m : items) {
        Step step{[&m, change, channel] { return module_call(change, m, channel); },
                  [&m, change, channel] { return module_shows(change, m, channel); }, nullptr,
                  nullptr};
        if (change != Change::modify) {
            step.undo = [&m, inverse, channel] { return module_call(inverse, m, channel); };
            step.undone = [&m, inverse, channel] { return module_shows(inverse, m, channel); };
        }
        steps.push_back(std::move(step));
    }
    return run_batch(
        soap, steps,
        [&](size_t refused) {
            return receiver_fault(soap, "Action", "ConfigurationConflict",
                                  "The metadata server refused module '" + items[refused].name +
                                      "'; nothing was changed");
        },
        "The metadata server",
        "Could not undo a module change on video source " + std::to_string(channel));
}

int change_modules(struct soap *soap, Change change, const char *token, int count,
                   const tt__Config *modules, char **names_sent) {
    int channel;
    if (int e = channel_from(soap, token, channel))
        return e;
    std::lock_guard<std::mutex> changing(change_lock(channel));
    std::vector<ModuleItem> items;
    std::set<std::string> names;
    for (int i = 0; i < count; ++i) {
        ModuleItem item;
        const char *name = change == Change::remove ? names_sent[i] : modules[i].Name;
        if (!cacheable_name(name))
            return sender_fault(soap, "InvalidArgVal", "InvalidModule",
                                "A module's Name must be text without markup or control "
                                "characters");
        item.name = name;
        if (change == Change::remove) {
            gchar *type = module_dbus_client_get_module_type(name, channel + 1);
            if (!type)
                return sender_fault(soap, "InvalidArgVal", "NameNotExistent",
                                    "No analytics module '" + item.name + "'");
            item.type = type;
            g_free(type);
            // A disabled entry is no instance: it is not listed, so it is not deleted.
            if (!has_enabled_module(item.type, channel, name))
                return sender_fault(soap, "InvalidArgVal", "NameNotExistent",
                                    "No analytics module '" + item.name + "'");
        } else {
            if (!module_type_of(modules[i].Type, item.type))
                return sender_fault(soap, "InvalidArgVal", "InvalidModule",
                                    "Module '" + item.name + "' has no known Type");
            // The metadata server's modules take no parameters: their descriptions name
            // none, so any item is one no description names.
            const tt__ItemList *p = modules[i].Parameters;
            if (p && (p->__sizeSimpleItem > 0 || p->__sizeElementItem > 0))
                return sender_fault(soap, "InvalidArgVal", "InvalidModule",
                                    "Module '" + item.name + "': " + module_qname(item.type) +
                                        " takes no parameters");
            const bool exists = module_registry_contains_module(nullptr, name, channel) == 1;
            if (change == Change::create && exists)
                return sender_fault(soap, "InvalidArgVal", "NameAlreadyExistent",
                                    "Analytics module '" + item.name + "' exists");
            if (change == Change::modify && !has_enabled_module(item.type, channel, name))
                return sender_fault(soap, "InvalidArgVal", "NameNotExistent",
                                    "No analytics module '" + item.name + "' of that type");
        }
        if (!names.insert(item.name).second)
            return sender_fault(soap, "InvalidArgVal", "InvalidModule",
                                "Module '" + item.name + "' is named twice in the request");
        // The metadata server keeps one entry per type and source: a second instance
        // would replace the first.
        if (change == Change::create &&
            (has_enabled_module(item.type, channel) ||
             std::any_of(items.begin(), items.end(),
                         [&](const ModuleItem &m) { return m.type == item.type; })))
            return receiver_fault(soap, "Action", "TooManyModules",
                                  "At most one analytics module of type " +
                                      module_qname(item.type) + " per video source");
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

// The default mapping: a token names a source when the media configuration has a
// WS.ONVIF.Media.VideoAnalytics group of that token, the index in canonical decimal ("01"
// or "+1" name no configuration).
int source_in_media_configuration(const char *token, void *) {
    const std::string t = token ? token : "";
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos ||
        (t.size() > 1 && t[0] == '0'))
        return -1;
    const int channel = static_cast<int>(g_ascii_strtoll(t.c_str(), nullptr, 10));
    ws_conf *conf = ws_conf_get(settings.media.c_str(), 0);
    ws_conf_grp *group =
        ws_conf_find_grp_by_token(conf, "WS.ONVIF.Media.VideoAnalytics", t.c_str());
    if (!group)
        return -1;
    g_free(group);
    return channel;
}

gpointer run_loop(gpointer loop) {
    g_main_loop_run(static_cast<GMainLoop *>(loop));
    return nullptr;
}

} // namespace

} // namespace wsanalytics_kit

using namespace wsanalytics_kit;

// ---- The kit's calls ---------------------------------------------------------------------

extern "C" {

int wsanalytics_kit_start(const wsanalytics_kit_options *options) {
    if (settings.started)
        return 0;
    settings.options = options ? *options : wsanalytics_kit_options{};
    settings.media =
        settings.options.media_configuration ? settings.options.media_configuration : kDefaultMedia;
    settings.options.media_configuration = nullptr; // the kit's copy is `media`
    settings.change_wait_ms =
        settings.options.change_wait_ms > 0 ? settings.options.change_wait_ms : 5000;
    if (settings.options.own_main_loop) {
        settings.loop = g_main_loop_new(nullptr, FALSE);
        settings.loop_thread =
            g_thread_try_new("wsanalytics-loop", run_loop, settings.loop, nullptr);
        if (!settings.loop_thread) {
            g_main_loop_unref(settings.loop);
            settings.loop = nullptr;
            return 0;
        }
        in_main_loop([] { analytics_init_dbus(); }, -1);
    } else {
        analytics_init_dbus();
    }
    settings.started = true;
    return 1;
}

void wsanalytics_kit_stop(void) {
    if (!settings.started)
        return;
    settings.started = false;
    if (!settings.loop) {
        analytics_close_dbus();
        return;
    }
    in_main_loop([] { analytics_close_dbus(); }, -1);
    GMainLoop *loop = settings.loop;
    g_idle_add(
        [](gpointer l) {
            g_main_loop_quit(static_cast<GMainLoop *>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_thread_join(settings.loop_thread);
    g_main_loop_unref(loop);
    settings.loop = nullptr;
    settings.loop_thread = nullptr;
}

int wsanalytics_kit_attach(struct soap *soap) {
    if (!soap)
        return SOAP_EOM;
    soap_set_mode(soap, SOAP_C_UTFSTRING);
    if (RequestState *state = state_of(soap)) {
        // Attached before the daemon set a receive hook of its own: chained to it now.
        if (soap->fpreparerecv != on_received) {
            state->daemon_prepare_recv = soap->fpreparerecv;
            soap->fpreparerecv = on_received;
        }
        return SOAP_OK;
    }
    return soap_register_plugin_arg(soap, create_plugin, nullptr);
}

int wsanalytics_kit_serve_request(struct soap *soap) {
    const int e = serve_analytics_request(soap);
    if (RequestState *state = state_of(soap))
        state->done();
    return e;
}

int wsanalytics_kit_serve(struct soap *soap) {
    if (!state_of(soap)) {
        if (int e = wsanalytics_kit_attach(soap))
            return e;
    }
#if defined(WSANALYTICS_KIT_MODULE)
    return wsanalytics_kit_serve_with(soap, nullptr);
#else
    return soap_serve(soap);
#endif
}

// soapcpp2's soap_serve, with the kit's dispatcher asked first and the daemon's after it.
int wsanalytics_kit_serve_with(struct soap *soap, int (*daemon_serve_request)(struct soap *)) {
    if (!state_of(soap)) {
        if (int e = wsanalytics_kit_attach(soap))
            return e;
    }
    soap->keep_alive = soap->max_keep_alive + 1;
    do {
        if (soap->keep_alive > 0 && soap->max_keep_alive > 0)
            soap->keep_alive--;
        restore_daemon_namespaces(soap);
        if (soap_begin_serve(soap)) {
            if (soap->error >= SOAP_STOP)
                continue;
            return soap->error;
        }
        int e = wsanalytics_kit_serve_request(soap);
        if (e == SOAP_NO_METHOD) {
            soap->error = SOAP_OK;
            e = daemon_serve_request ? daemon_serve_request(soap) : (soap->error = SOAP_NO_METHOD);
        }
        if ((e || (soap->fserveloop && soap->fserveloop(soap))) && soap->error &&
            soap->error < SOAP_STOP)
            return soap_send_fault(soap);
    } while (soap->keep_alive);
    return SOAP_OK;
}

int wsanalytics_kit_fault(struct soap *soap, int sender, const char *subcode,
                          const char *subsubcode, const char *reason) {
    const int e = sender ? soap_sender_fault(soap, reason, nullptr)
                         : soap_receiver_fault(soap, reason, nullptr);
    add_subcodes(soap, subcode, subsubcode);
    return e;
}

int wsanalytics_kit_source(const char *token) {
    const wsanalytics_kit_source_of_token mapping = settings.options.source_of_token
                                                        ? settings.options.source_of_token
                                                        : source_in_media_configuration;
    return mapping(token ? token : "", settings.options.data);
}

void wsanalytics_kit_memo_held(wsanalytics_kit_memo *held) {
    const RuleMemo::Held h = rule_memo().held();
    held->sources = h.sources;
    held->rules = h.rules;
    held->text_bytes = h.text_bytes;
    held->snapshots = RuleSnapshot::alive();
}

} // extern "C"

// ---- The operations, as the daemon's generated dispatcher calls them ---------------------

namespace wsanalytics_kit {
namespace {

// The rules of a GetRules answer, pointing into the snapshot that the request holds until
// the answer is sent; Types as gSOAP writes them back declared (a vendor's namespace).
int answer_rules(struct soap *soap, int channel, _tan__GetRulesResponse *answer) {
    std::shared_ptr<const RuleSnapshot> snapshot = rule_memo().snapshot(
        channel, [channel](const auto &visit) { cached_rules_of(channel, visit); });
    const auto types = registered_types();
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
        tt__Config &out = answer->Rule[answer->__sizeRule++];
        soap_default_tt__Config(soap, &out);
        out.Name = const_cast<char *>(rule.name.c_str());
        const RuleType *type = type_named(*types, rule.type);
        out.Type = type && !type->qname.empty() && type->qname[0] == '"'
                       ? soap_strdup(soap, type->qname.c_str())
                       : const_cast<char *>(rule.type.c_str());
        out.Parameters = rule.read;
    }
    state_of(soap)->answered_from = std::move(snapshot);
    return SOAP_OK;
}

// A provider's options may be one element or several side by side; each is one
// tan:RuleOptions.
int answer_rule_options(struct soap *soap, const char *rule_type,
                        _tan__GetRuleOptionsResponse *answer) {
    const auto types = registered_types();
    const RuleType *only = nullptr;
    if (rule_type && !(only = find_type(*types, rule_type)))
        return sender_fault(soap, "InvalidArgVal", "RuleNotExistent",
                            std::string("No rule provider offers the rule type ") + rule_type);
    std::vector<soap_dom_element *> options;
    for (const auto &t : *types) {
        if (only && only != &t)
            continue;
        const std::string wrapped =
            "<o xmlns:tt=\"" + std::string(kTtNs) + "\">" + t.options + "</o>";
        soap_dom_element *all = read_element(answer_memory(soap), wrapped);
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
        // Copied as the record it is: in C++ the DOM's own copy would deep-copy the tree.
        memcpy(static_cast<void *>(&answer->__any[i]), static_cast<const void *>(options[i]),
               sizeof(soap_dom_element));
        answer->__any[i].next = nullptr;
        answer->__any[i].prnt = nullptr;
    }
    return SOAP_OK;
}

int answer_modules(struct soap *soap, int channel, _tan__GetAnalyticsModulesResponse *answer) {
    // Enabled entries only: a disabled one is no instance that Modify would take.
    GList *modules = module_registry_get_enabled_modules_with_token(channel);
    answer->AnalyticsModule = static_cast<tt__Config *>(
        soap_malloc(soap, sizeof(tt__Config) * (g_list_length(modules) + 1)));
    answer->__sizeAnalyticsModule = 0;
    for (GList *l = modules; l; l = l->next) {
        auto *c = static_cast<ModuleConfig *>(l->data);
        // Listed exactly when Modify and Delete take it.
        if (c->name && c->token && cacheable_name(c->token)) {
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

int answer_metadata(struct soap *soap, const char *type,
                    _tan__GetSupportedMetadataResponse *answer) {
    std::vector<std::string> types;
    if (type) {
        std::string name;
        if (!module_type_of(type, name))
            return sender_fault(soap, "InvalidArgVal", "TypeNotExistent",
                                std::string("No analytics module type ") + type);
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
        soap_dom_element *dom = frame ? read_element(answer_memory(soap), frame) : nullptr;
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

} // namespace
} // namespace wsanalytics_kit

WSANALYTICS_KIT_OPERATIONS_BEGIN

int __tan__GetServiceCapabilities(struct soap *soap, _tan__GetServiceCapabilities *,
                                  _tan__GetServiceCapabilitiesResponse *answer) {
    if (int e = begin_operation(soap, false))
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
    for (const auto &t : *registered_types())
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
    return answer_rule_options(soap, request->RuleType, answer);
}

int __tan__GetRules(struct soap *soap, _tan__GetRules *request, _tan__GetRulesResponse *answer) {
    int channel;
    if (int e = channel_from(soap, request->ConfigurationToken, channel))
        return e;
    return answer_rules(soap, channel, answer);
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
    return delete_rules(soap, request->ConfigurationToken, request->__sizeRuleName,
                        request->RuleName);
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
                               "\" maxInstances=\"1\"><tt:Parameters/>"
                               "</tt:AnalyticsModuleDescription>");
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
    return answer_modules(soap, channel, answer);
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
        return sender_fault(soap, "InvalidArgVal", "TypeNotExistent",
                            std::string("No analytics module type ") + request->Type);
    // The metadata server's modules take no parameters, so there are no options to tell.
    return SOAP_OK;
}

int __tan__GetSupportedMetadata(struct soap *soap, _tan__GetSupportedMetadata *request,
                                _tan__GetSupportedMetadataResponse *answer) {
    if (int e = begin_operation(soap))
        return e;
    return answer_metadata(soap, request->Type, answer);
}

WSANALYTICS_KIT_OPERATIONS_END
