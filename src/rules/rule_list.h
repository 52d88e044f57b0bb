/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Parsing a provider's rule list into RuleConfig records, apart from storing them, so
// that a GetRules worker parses without rule_cache_mutex and holds it only to store.
#pragma once

#include "common/cache_lock.h"
#include "common/glib_ptr.h"
#include "rules/rule_text.h"
#include "wsanalytics.h"

#include <cstddef>
#include <functional>
#include <vector>

namespace wsa::g {
template <> struct Free<RuleConfig> {
    void operator()(RuleConfig *c) const noexcept { free_ruleconfig(c); }
};
} // namespace wsa::g

namespace wsa::rules {

/// One record ready for rule_hash, under its key "%s_%i" (Name, channel).
struct ParsedRule {
    g::Ptr<char> key;
    g::Ptr<RuleConfig> config;
};

/// The parser's limits beyond the text's own shape. gSOAP keeps one record per distinct
/// attribute name of the whole document and compares every attribute with all of them,
/// so a flood of names costs time and memory quadratic in their number.
inline constexpr unsigned kMaxDepth = 1000;
inline constexpr std::size_t kMaxAttributeNames = 128;

/// Takes over the records of one parse, in document order (typically: store_rules).
using StoreRecords = std::function<void(std::vector<ParsedRule> &)>;

/// Parses one rule list (borrowed, NUL-terminated) and hands its records to `store`,
/// once, before the parse's own memory is released. Logs "Failed to parse rules" and
/// returns false, without calling `store`, when gSOAP could not read the text as one
/// XML element within the limits; every skipped rule is logged as it is met. Takes no
/// lock and touches no table itself. May throw std::bad_alloc.
bool parse_rule_list(gint32 channel, const char *text, const StoreRecords &store,
                     ScanStats *stats = nullptr);

/// Hands the records to rule_hash in order (add_ruleconfig_to_cache). The caller holds
/// rule_cache_mutex.
void store_rules(std::vector<ParsedRule> &rules) noexcept WSA_REQUIRES(rule_cache);

/// The provider that gave a GetRules answer (borrowed names).
struct Answerer {
    const gchar *service;
    const gchar *object;
    const gchar *interface;
};

/// The one way a GetRules answer reaches the cache: the rule list out of the "(s)" reply
/// (borrowed) is parsed without any lock, then stored under rule_cache_mutex, which the
/// caller must not hold. Told who answered, it keeps only the rules whose Type that
/// provider still registers, and they replace that provider's rules on the channel;
/// told nothing, every rule is stored and nothing removed. A reply of another shape, or
/// a text that does not parse, logs "Failed to parse rules", changes nothing and gives
/// false.
bool store_get_rules_reply(GVariant *reply, gint32 channel, const Answerer *from) noexcept;

} // namespace wsa::rules
