// SPDX-License-Identifier: LGPL-2.1-or-later
#include "rules/asked_names.h"

#include "common/glib_ptr.h"
#include "common/thread_safety.h"
#include "rules/rule_cache_internal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

namespace wsa::rules {
namespace {

using Key = std::tuple<std::string, std::string, std::string, gint32>;

struct Note {
    std::string name;
    gint64 expires_us;
    std::uint64_t stamp;
};

// asked_mutex guards the notes. It is taken by the host daemon's threads in create and
// modify, under rule_cache_mutex when the host holds it, and by the GetRules workers
// before and after they store, never the other way round; nothing waits under it.
Mutex asked_mutex;
// Provider channel -> its notes, oldest first. Bounded by kMaxAskedNamesPerChannel per
// provider channel and by the providers the host calls; expired notes go whenever a note
// is made, a provider's notes with its last type.
std::map<Key, std::vector<Note>> *const
    notes WSA_PT_GUARDED_BY(asked_mutex) = new std::map<Key, std::vector<Note>>;
std::uint64_t last_stamp WSA_GUARDED_BY(asked_mutex) = 0;
gint64 test_age_us WSA_GUARDED_BY(asked_mutex) = 0;

std::string text(const gchar *s) {
    return s ? s : "";
}

Key key_of(const AskedOf &of) {
    return Key{text(of.service), text(of.object), text(of.interface), of.channel};
}

gint64 now_us() WSA_REQUIRES(asked_mutex) {
    return g_get_monotonic_time() + test_age_us;
}

void drop_expired(gint64 now) WSA_REQUIRES(asked_mutex) {
    for (auto entry = notes->begin(); entry != notes->end();) {
        auto &list = entry->second;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [now](const Note &n) { return n.expires_us <= now; }),
                   list.end());
        entry = list.empty() ? notes->erase(entry) : std::next(entry);
    }
}

// The names of the Rule elements at the top of the text, as far as a count that is
// worth noting.
struct Collect {
    int depth = 0;
    std::vector<std::string> names;
};

void on_start(GMarkupParseContext *, const gchar *element, const gchar **attributes,
              const gchar **values, gpointer data, GError **) {
    auto *c = static_cast<Collect *>(data);
    if (c->depth++ != 1) // inside the wrapper: the host's own elements
        return;
    const char *colon = strchr(element, ':');
    if (strcmp(colon ? colon + 1 : element, "Rule") != 0)
        return;
    for (int i = 0; attributes[i]; ++i) {
        if (strcmp(attributes[i], "Name") != 0)
            continue;
        const std::size_t length = strlen(values[i]);
        if (length > 0 && length <= kMaxRuleNameBytes && c->names.size() < kMaxAskedNamesPerChannel)
            c->names.emplace_back(values[i], length);
        return;
    }
}

void on_end(GMarkupParseContext *, const gchar *, gpointer data, GError **) {
    --static_cast<Collect *>(data)->depth;
}

// The Rule names of a text of one or more rules; empty when it is not well-formed.
std::vector<std::string> rule_names(const gchar *rules) {
    if (!rules || !g_utf8_validate(rules, -1, nullptr))
        return {};
    static const GMarkupParser parser{on_start, on_end, nullptr, nullptr, nullptr};
    Collect collect;
    g::Ptr<GMarkupParseContext> context(
        g_markup_parse_context_new(&parser, static_cast<GMarkupParseFlags>(0), &collect, nullptr));
    const char open[] = "<rules>", close[] = "</rules>";
    g::Error error;
    if (!g_markup_parse_context_parse(context.get(), open, -1, error.out()) ||
        !g_markup_parse_context_parse(context.get(), rules, -1, error.out()) ||
        !g_markup_parse_context_parse(context.get(), close, -1, error.out()) ||
        !g_markup_parse_context_end_parse(context.get(), error.out()))
        return {};
    return std::move(collect.names);
}

// The notes of the provider channel for which `erase` holds go.
template <typename Erase> void erase_notes_if(const AskedOf &of, Erase erase) noexcept {
    try {
        const Key key = key_of(of);
        Lock lock(asked_mutex);
        auto entry = notes->find(key);
        if (entry == notes->end())
            return;
        auto &list = entry->second;
        list.erase(std::remove_if(list.begin(), list.end(), erase), list.end());
        if (list.empty())
            notes->erase(entry);
    } catch (...) { // out of memory: the notes expire
    }
}

} // namespace

std::uint64_t note_asked_names(const AskedOf &of, const gchar *rules) noexcept {
    try {
        std::vector<std::string> names = rule_names(rules);
        if (names.empty())
            return 0;
        const Key key = key_of(of);
        Lock lock(asked_mutex);
        const gint64 now = now_us();
        const std::uint64_t stamp = ++last_stamp;
        // The newest request for a name on a channel stands alone: what the host asked
        // other providers for by those names before is no longer its wish.
        for (auto &[other, list] : *notes)
            if (std::get<3>(other) == of.channel && other != key)
                list.erase(std::remove_if(list.begin(), list.end(),
                                          [&names](const Note &n) {
                                              return std::find(names.begin(), names.end(),
                                                               n.name) != names.end();
                                          }),
                           list.end());
        drop_expired(now); // lists left empty go too
        auto &list = (*notes)[key];
        for (auto &name : names) {
            // The newer note of a name stands for both.
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&name](const Note &n) { return n.name == name; }),
                       list.end());
            if (list.size() == kMaxAskedNamesPerChannel)
                list.erase(list.begin());
            list.push_back({std::move(name), now + kAskedNameLifetimeUs, stamp});
        }
        return stamp;
    } catch (...) { // out of memory: the names are not noted, first come first served
        return 0;
    }
}

void withdraw_asked_names(const AskedOf &of, std::uint64_t stamp) noexcept {
    if (stamp)
        erase_notes_if(of, [stamp](const Note &n) { return n.stamp == stamp; });
}

std::vector<AskedName> asked_names_of(const AskedOf &of) {
    std::vector<AskedName> asked;
    const Key key = key_of(of);
    {
        Lock lock(asked_mutex);
        auto entry = notes->find(key);
        if (entry == notes->end())
            return asked;
        const gint64 now = now_us();
        for (const Note &n : entry->second)
            if (n.expires_us > now)
                asked.push_back({n.name, n.stamp});
    }
    std::sort(asked.begin(), asked.end(),
              [](const AskedName &a, const AskedName &b) { return a.name < b.name; });
    return asked;
}

const AskedName *find_asked(const std::vector<AskedName> &asked, std::string_view name) noexcept {
    auto at = std::lower_bound(asked.begin(), asked.end(), name,
                               [](const AskedName &a, std::string_view n) { return a.name < n; });
    return at != asked.end() && at->name == name ? &*at : nullptr;
}

void clear_asked_names(const AskedOf &of, const std::vector<const AskedName *> &stored) noexcept {
    if (stored.empty())
        return;
    erase_notes_if(of, [&stored](const Note &n) {
        return std::any_of(stored.begin(), stored.end(), [&n](const AskedName *s) {
            return s->stamp == n.stamp && s->name == n.name;
        });
    });
}

void forget_asked_names_of(const gchar *service, const gchar *object,
                           const gchar *interface) noexcept {
    try {
        const std::string s = text(service), o = text(object), i = text(interface);
        Lock lock(asked_mutex);
        for (auto entry = notes->lower_bound(Key{s, o, i, G_MININT32});
             entry != notes->end() && std::get<0>(entry->first) == s &&
             std::get<1>(entry->first) == o && std::get<2>(entry->first) == i;)
            entry = notes->erase(entry);
    } catch (...) { // out of memory: the notes expire
    }
}

std::size_t asked_names_noted(const AskedOf &of) {
    const Key key = key_of(of);
    Lock lock(asked_mutex);
    auto entry = notes->find(key);
    return entry == notes->end() ? 0 : entry->second.size();
}

void age_asked_names(gint64 by_us) {
    Lock lock(asked_mutex);
    test_age_us += by_us;
}

} // namespace wsa::rules
