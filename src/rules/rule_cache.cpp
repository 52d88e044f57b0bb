// SPDX-License-Identifier: LGPL-2.1-or-later
// The rule tables: registered rule types and the rules their providers reported.
#include "common/cache_lock.h"
#include "common/dbus_util.h"
#include "common/glib_ptr.h"
#include "common/log.h"
#include "rules/asked_names.h"
#include "rules/name_refusals.h"
#include "rules/rule_cache_internal.h"
#include "wsanalytics.h"

#include <atomic>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

extern "C" {
WSA_EXPORT GHashTable *rule_hash = nullptr;
WSA_EXPORT GHashTable *rule_provider_hash = nullptr;
// Zero-filled static storage is a valid unlocked GMutex; it is never cleared.
WSA_EXPORT GMutex rule_cache_mutex;
}

using wsa::log_user;

namespace wsa::rules {
namespace {
void note_record_left(const RuleConfig *config);
} // namespace
} // namespace wsa::rules

namespace {

// rule_hash's value destructor: runs for every record that leaves the table, whoever
// removes or replaces it, always under rule_cache_mutex.
void free_ruleconfig_cb(gpointer config) {
    wsa::rules::note_record_left(static_cast<RuleConfig *>(config));
    free_ruleconfig(static_cast<RuleConfig *>(config));
}
void free_ruleprovider_cb(gpointer provider) {
    free_ruleprovider(static_cast<RuleProvider *>(provider));
}

gboolean rule_has_type(gpointer, gpointer value, gpointer name) {
    auto *config = static_cast<RuleConfig *>(value);
    // A NULL record (stored through add_ruleconfig_to_cache) has no type.
    const char *type = config ? config->type : nullptr;
    return g_strcmp0(type, static_cast<const char *>(name)) == 0;
}

} // namespace

namespace wsa::rules {

namespace {
std::atomic<bool (*)(RuleProvider *)> release_hook{nullptr};
std::atomic<bool (*)(const gchar *, guint32 *)> user_lookup{nullptr};

// rule_hash by Type and channel, and the registered types by provider, so that a type's
// rules, or a provider's rules on one channel, are found without a pass over the whole
// table. A speed-up only: the host daemon may change rule_hash itself under the lock
// (the table is exported). A record it removes or replaces leaves through the table's
// value destructor, which takes it out of the index at once and notes its key, so that
// a record the host put in its place is indexed when the index is next used. What no
// destructor shows (a record the host stole, or inserted under a new key) shows in the
// count of entries the index accounts for: when that differs from the table's, the
// index is built again from the table, one pass, before it is used. Guarded by
// rule_cache_mutex; lives as long as the process, like the tables.
struct Index {
    std::unordered_map<std::string, std::unordered_map<gint32, std::unordered_set<std::string>>>
        rules_by_type;
    std::unordered_map<std::string, std::unordered_set<std::string>> types_by_provider;
    // The keys of indexed records stored under a key other than their own ("%s_%i" of
    // Name and channel) or without a Type: the destructor, which sees only the record,
    // finds every other's key from the record itself.
    std::unordered_map<const RuleConfig *, std::string> key_of;
    std::size_t entries = 0;          // entries of rule_hash accounted for, typeless ones included
    std::vector<std::string> recheck; // keys whose record the host removed or replaced
    bool rebuild = false;             // more such keys than are worth looking at one by one
    int own_changes = 0;              // > 0 while the functions here change rule_hash
};
// Past this many keys to look at again, one pass over the table is as cheap.
constexpr std::size_t kMaxRechecks = 4096;
Index *const rule_index WSA_PT_GUARDED_BY(wsa::rule_cache) = new Index;

// Marks a change of rule_hash made here, so that the records it releases are expected.
class OwnChange {
  public:
    OwnChange() WSA_REQUIRES(wsa::rule_cache) { ++rule_index->own_changes; }
    ~OwnChange() WSA_NO_THREAD_SAFETY_ANALYSIS { --rule_index->own_changes; }
    OwnChange(const OwnChange &) = delete;
    OwnChange &operator=(const OwnChange &) = delete;
};

void unindex_rule(const char *key, const RuleConfig *config) WSA_REQUIRES(wsa::rule_cache);

// The record's own key, "%s_%i" of Name and channel, under which the cache stores it.
std::string own_key(const RuleConfig *config) {
    return std::string(config->name) + '_' + std::to_string(config->channel);
}
bool is_own_key(const char *key, const RuleConfig *config) {
    if (!config->name)
        return false;
    const std::size_t n = std::strlen(config->name);
    return std::strncmp(key, config->name, n) == 0 && key[n] == '_' &&
           std::to_string(config->channel) == key + n + 1;
}

// Whether the index holds this typed record under `key`.
bool indexed_at(const std::string &key, const RuleConfig *config) WSA_REQUIRES(wsa::rule_cache) {
    auto type = rule_index->rules_by_type.find(config->type);
    if (type == rule_index->rules_by_type.end())
        return false;
    auto channel = type->second.find(config->channel);
    return channel != type->second.end() && channel->second.count(key) > 0;
}

// A record left rule_hash by the host daemon's hand (the functions here keep the index
// themselves): it leaves the index, and its key is looked at again before the next use.
// A record the index does not know (the host's own, or NULL) was never counted.
void note_record_left(const RuleConfig *config) WSA_NO_THREAD_SAFETY_ANALYSIS {
    if (rule_index->own_changes > 0 || !config)
        return;
    std::string key;
    if (auto known = rule_index->key_of.find(config); known != rule_index->key_of.end()) {
        key = std::move(known->second);
    } else {
        if (!config->type || !config->name)
            return;
        key = own_key(config);
        if (!indexed_at(key, config))
            return;
    }
    unindex_rule(key.c_str(), config);
    --rule_index->entries;
    if (rule_index->recheck.size() < kMaxRechecks)
        rule_index->recheck.push_back(std::move(key));
    else
        rule_index->rebuild = true;
}

std::string provider_key(const gchar *service, const gchar *object, const gchar *interface) {
    std::string key;
    for (const gchar *part : {service, object, interface}) {
        key += part ? part : "";
        key += '\n';
    }
    return key;
}

// Indexes the record under `key`; false when it was indexed there already.
bool index_rule(const char *key, const RuleConfig *config) WSA_REQUIRES(wsa::rule_cache) {
    if (!config)
        return false;
    if (!config->type || !is_own_key(key, config))
        rule_index->key_of[config] = key;
    return !config->type ||
           rule_index->rules_by_type[config->type][config->channel].insert(key).second;
}

void unindex_rule(const char *key, const RuleConfig *config) WSA_REQUIRES(wsa::rule_cache) {
    if (!config)
        return;
    rule_index->key_of.erase(config);
    if (!config->type)
        return;
    auto type = rule_index->rules_by_type.find(config->type);
    if (type == rule_index->rules_by_type.end())
        return;
    auto channel = type->second.find(config->channel);
    if (channel == type->second.end())
        return;
    channel->second.erase(key);
    if (channel->second.empty())
        type->second.erase(channel);
    if (type->second.empty())
        rule_index->rules_by_type.erase(type);
}

// Indexes what the host daemon put in place of the records it removed, and builds the
// index of rules again from the table when it has missed a change.
void catch_up() WSA_REQUIRES(wsa::rule_cache) {
    if (!rule_hash)
        return;
    for (const std::string &key : rule_index->recheck) {
        gpointer stored_key = nullptr, value = nullptr;
        if (g_hash_table_lookup_extended(rule_hash, key.c_str(), &stored_key, &value) &&
            index_rule(static_cast<const char *>(stored_key), static_cast<RuleConfig *>(value)))
            ++rule_index->entries;
    }
    rule_index->recheck.clear();
    if (!rule_index->rebuild && rule_index->entries == g_hash_table_size(rule_hash))
        return;
    rule_index->rules_by_type.clear();
    rule_index->key_of.clear();
    g_hash_table_foreach(
        rule_hash,
        [](gpointer key, gpointer value, gpointer) {
            wsa::cache_held_by_caller(); // run right here
            index_rule(static_cast<const char *>(key), static_cast<RuleConfig *>(value));
        },
        nullptr);
    rule_index->entries = g_hash_table_size(rule_hash);
    rule_index->rebuild = false;
}

// Removes the indexed rules of `type` on `channel`, or on every channel when `channel` is
// null, that the table still holds with that type; into `taken` while it has room, and
// the channel's keys into `released` while it has room.
guint remove_indexed(const gchar *type, const gint32 *channel,
                     std::vector<TakenRule> *taken = nullptr,
                     std::vector<ChannelKeys> *released = nullptr) WSA_REQUIRES(wsa::rule_cache) {
    catch_up();
    auto entry = rule_index->rules_by_type.find(type);
    if (entry == rule_index->rules_by_type.end() || !rule_hash)
        return 0;
    guint removed = 0;
    OwnChange own;
    auto take = [&](std::unordered_set<std::string> &keys) {
        wsa::cache_held_by_caller(); // run right here
        for (const auto &key : keys) {
            if (taken && taken->size() < taken->capacity()) {
                // One look into the table: a record that is not of the type (the index
                // may hold a key the host daemon gave another record) goes back at once.
                gpointer stolen_key = nullptr, stolen_config = nullptr;
                if (!g_hash_table_steal_extended(rule_hash, key.c_str(), &stolen_key,
                                                 &stolen_config))
                    continue;
                auto *config = static_cast<RuleConfig *>(stolen_config);
                if (!config || g_strcmp0(config->type, type) != 0) {
                    g_hash_table_insert(rule_hash, stolen_key, stolen_config);
                    continue;
                }
                rule_index->key_of.erase(config);
                taken->push_back({static_cast<gchar *>(stolen_key), config});
                ++removed;
                --rule_index->entries;
                continue;
            }
            auto *config = static_cast<RuleConfig *>(g_hash_table_lookup(rule_hash, key.c_str()));
            if (!config || g_strcmp0(config->type, type) != 0)
                continue;
            rule_index->key_of.erase(config);
            if (g_hash_table_remove(rule_hash, key.c_str())) {
                ++removed;
                --rule_index->entries;
            }
        }
    };
    if (channel) {
        auto on_channel = entry->second.find(*channel);
        if (on_channel == entry->second.end())
            return 0;
        take(on_channel->second);
        if (released && released->size() < released->capacity())
            released->push_back({entry->first, std::move(on_channel->second)});
        entry->second.erase(on_channel);
    } else {
        for (auto &[c, keys] : entry->second)
            take(keys);
        entry->second.clear();
    }
    if (entry->second.empty())
        rule_index->rules_by_type.erase(entry);
    return removed;
}
} // namespace

void set_provider_release_hook(bool (*hook)(RuleProvider *record)) {
    release_hook = hook;
}

void set_user_lookup(bool (*lookup)(const gchar *service, guint32 *user)) {
    user_lookup = lookup;
}

bool user_of_service(const gchar *service, guint32 *user) noexcept {
    auto *lookup = user_lookup.load();
    return lookup && service && lookup(service, user);
}

const char *first_missing_field(const RuleProvider *p) noexcept {
    if (!p->name)
        return "No name";
    if (!p->parameters_name)
        return "No parameters name";
    if (!p->options)
        return "No options";
    if (!p->options_type)
        return "No options type";
    if (!p->service)
        return "No service";
    if (!p->object)
        return "No object";
    if (!p->interface)
        return "No interface";
    if (!p->type)
        return "No type";
    return nullptr;
}

bool registered_by(const gchar *name, const gchar *service, const gchar *object,
                   const gchar *interface) noexcept WSA_REQUIRES(rule_cache) {
    const RuleProvider *p = get_rule_provider(name);
    return p && g_strcmp0(p->service, service) == 0 && g_strcmp0(p->object, object) == 0 &&
           g_strcmp0(p->interface, interface) == 0;
}

guint remove_provider_rules_on_channel(const gchar *service, const gchar *object,
                                       const gchar *interface, gint32 channel,
                                       std::vector<TakenRule> *taken,
                                       std::vector<ChannelKeys> *released) noexcept
    WSA_REQUIRES(rule_cache) {
    auto types = rule_index->types_by_provider.find(provider_key(service, object, interface));
    if (types == rule_index->types_by_provider.end())
        return 0;
    guint removed = 0;
    for (const auto &type : types->second)
        if (registered_by(type.c_str(), service, object, interface))
            removed += remove_indexed(type.c_str(), &channel, taken, released);
    return removed;
}

void adopt_channel_keys(gint32 channel, ChannelKeys &prepared) noexcept WSA_REQUIRES(rule_cache) {
    if (prepared.keys.empty())
        return;
    catch_up();
    auto &keys = rule_index->rules_by_type[prepared.type][channel];
    if (keys.empty())
        keys.swap(prepared.keys);
}

bool take_rule(const gchar *key, std::vector<TakenRule> &taken) noexcept WSA_REQUIRES(rule_cache) {
    if (!rule_hash || !key || taken.size() >= taken.capacity())
        return false;
    catch_up();
    gpointer stolen_key = nullptr, stolen_config = nullptr;
    if (!g_hash_table_lookup_extended(rule_hash, key, &stolen_key, &stolen_config))
        return false;
    auto *config = static_cast<RuleConfig *>(stolen_config);
    unindex_rule(key, config);
    OwnChange own;
    g_hash_table_steal(rule_hash, key);
    --rule_index->entries;
    taken.push_back({static_cast<gchar *>(stolen_key), config});
    return true;
}

std::size_t rules_indexed() noexcept WSA_REQUIRES(rule_cache) {
    catch_up();
    std::size_t n = 0;
    for (const auto &[type, channels] : rule_index->rules_by_type)
        for (const auto &[channel, keys] : channels)
            n += keys.size();
    return n;
}

} // namespace wsa::rules

extern "C" {

WSA_EXPORT int init_rule_cache(void) noexcept {
    // The tables live as long as the process: a second start of the service keeps what
    // the first one cached instead of orphaning it.
    if (!rule_hash)
        rule_hash = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, free_ruleconfig_cb);
    if (!rule_provider_hash)
        rule_provider_hash =
            g_hash_table_new_full(g_str_hash, g_str_equal, g_free, free_ruleprovider_cb);
    return 0;
}

WSA_EXPORT gboolean register_rule_provider(RuleProvider *provider) noexcept {
    if (!provider) {
        log_user("%s%s: %s", "", "register_rule_provider", "No RuleProvider");
        return FALSE;
    }
    if (const char *missing = wsa::rules::first_missing_field(provider)) {
        log_user("%s%s: %s", "", "register_rule_provider", missing);
        return FALSE;
    }
    if (!rule_provider_hash || g_hash_table_contains(rule_provider_hash, provider->name)) {
        log_user("%sFailed to cache rule type", "");
        return FALSE;
    }
    g_hash_table_insert(rule_provider_hash, provider->name, provider);
    wsa::cache_held_by_caller();
    wsa::rules::rule_index
        ->types_by_provider[wsa::rules::provider_key(provider->service, provider->object,
                                                     provider->interface)]
        .insert(provider->name);
    print_rule_provider(provider);
    return TRUE;
}

WSA_EXPORT void deregister_rule_provider(const gchar *name) noexcept {
    if (!rule_provider_hash || !name || !g_hash_table_contains(rule_provider_hash, name)) {
        log_user("%sno such provider %s", "", wsa::peer_text(name).c_str());
        return;
    }
    // `name` may be the stored record's own key: it is read here, before the table frees it.
    remove_rules_with_type(name);
    wsa::cache_held_by_caller();
    wsa::rules::names_freed_by(name);
    const auto *record = static_cast<RuleProvider *>(g_hash_table_lookup(rule_provider_hash, name));
    auto types = wsa::rules::rule_index->types_by_provider.find(
        wsa::rules::provider_key(record->service, record->object, record->interface));
    if (types != wsa::rules::rule_index->types_by_provider.end()) {
        types->second.erase(name);
        if (types->second.empty()) {
            wsa::rules::rule_index->types_by_provider.erase(types);
            wsa::rules::forget_refusals_of(record->service, record->object, record->interface);
            wsa::rules::forget_asked_names_of(record->service, record->object, record->interface);
        }
    }
    g_hash_table_remove(rule_provider_hash, name);
}

WSA_EXPORT guint remove_rules_with_type(const gchar *name) noexcept {
    if (!rule_hash)
        return 0;
    wsa::cache_held_by_caller();
    // Records without a type (a NULL record) are found only by a pass over the table.
    if (!name) {
        wsa::rules::catch_up();
        wsa::rules::OwnChange own;
        const guint removed = g_hash_table_foreach_remove(
            rule_hash,
            [](gpointer key, gpointer value, gpointer) -> gboolean {
                if (!rule_has_type(key, value, nullptr))
                    return FALSE;
                wsa::cache_held_by_caller(); // run right here
                wsa::rules::rule_index->key_of.erase(static_cast<RuleConfig *>(value));
                return TRUE;
            },
            nullptr);
        wsa::rules::rule_index->entries -= removed;
        return removed;
    }
    return wsa::rules::remove_indexed(name, nullptr);
}

WSA_EXPORT RuleProvider *get_rule_provider(const gchar *name) noexcept {
    if (!rule_provider_hash || !name)
        return nullptr;
    return static_cast<RuleProvider *>(g_hash_table_lookup(rule_provider_hash, name));
}

WSA_EXPORT RuleConfig *get_rule_config(const gchar *key) noexcept {
    if (!rule_hash || !key)
        return nullptr;
    return static_cast<RuleConfig *>(g_hash_table_lookup(rule_hash, key));
}

WSA_EXPORT gboolean cache_contains_rule(const gchar *key) noexcept {
    return rule_hash && key && g_hash_table_contains(rule_hash, key);
}

WSA_EXPORT void get_foreach_rule(GHFunc visitor, gpointer user_data) noexcept {
    if (rule_hash && visitor)
        g_hash_table_foreach(rule_hash, visitor, user_data);
}

WSA_EXPORT void get_foreach_rule_provider(GHFunc visitor, gpointer user_data) noexcept {
    if (rule_provider_hash && visitor)
        g_hash_table_foreach(rule_provider_hash, visitor, user_data);
}

WSA_EXPORT gboolean add_ruleconfig_to_cache(gchar *key, RuleConfig *config) noexcept {
    print_rule_config(config);
    if (!rule_hash || !key) {
        g_free(key);
        free_ruleconfig(config);
        return FALSE;
    }
    wsa::cache_held_by_caller();
    wsa::rules::catch_up();
    const std::string indexed_key = key; // the table may free `key` on insert
    wsa::rules::unindex_rule(indexed_key.c_str(), static_cast<RuleConfig *>(g_hash_table_lookup(
                                                      rule_hash, indexed_key.c_str())));
    // g_hash_table_insert keeps the stored key, frees the one passed and releases the
    // replaced record: exactly the replacement the cache promises.
    wsa::rules::OwnChange own;
    const gboolean added = g_hash_table_insert(rule_hash, key, config);
    if (added)
        ++wsa::rules::rule_index->entries;
    wsa::rules::index_rule(indexed_key.c_str(), config);
    return added;
}

WSA_EXPORT void print_rule_provider(const RuleProvider *provider) noexcept {
    if (!provider)
        log_user("%sRuleProvider is NULL", "");
}

WSA_EXPORT void print_rule_config(const RuleConfig *config) noexcept {
    if (!config)
        log_user("%sRuleConfig is NULL", "");
}

WSA_EXPORT void free_ruleconfig(RuleConfig *config) noexcept {
    if (!config)
        return;
    g_free(config->name);
    g_free(config->type);
    g_free(config->parameters);
    g_free(config);
}

WSA_EXPORT void free_ruleprovider(RuleProvider *provider) noexcept {
    if (!provider)
        return;
    // The registration's records share their peer's watch, which its bookkeeping ends
    // with the last of them. Any other record's watch is its own; one discarded before its
    // watch was set has watch_id 0, which GLib refuses.
    bool (*hook)(RuleProvider *) = wsa::rules::release_hook;
    const bool followed = hook && hook(provider);
    if (!followed && provider->watch_id)
        g_bus_unwatch_name(provider->watch_id);
    // Someone else may still hold the proxy (the host daemon got it through the record):
    // the signal handler that points at this record goes before the record does.
    if (provider->proxy)
        g_signal_handlers_disconnect_matched(provider->proxy, G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                             nullptr, provider);
    g_clear_object(&provider->proxy);
    g_free(provider->parameters_name);
    g_free(provider->options);
    g_free(provider->options_type);
    g_free(provider->service);
    g_free(provider->object);
    g_free(provider->interface);
    g_free(provider->type);
    // `name` is the table's key and is freed by the table.
    g_free(provider);
}

WSA_EXPORT gchar *extract_string(const gchar *text, const gchar *start, const gchar *end) noexcept {
    if (!text || !start || !end)
        return nullptr;
    const char *from = std::strstr(text, start);
    if (!from)
        return nullptr;
    from += std::strlen(start);
    const char *to = std::strstr(from, end);
    if (!to)
        return nullptr;
    return g_strndup(from, static_cast<gsize>(to - from));
}

} // extern "C"
