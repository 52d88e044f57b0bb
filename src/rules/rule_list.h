/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Parsing a provider's rule list into RuleConfig records, apart from storing them, so
// that a GetRules worker parses without rule_cache_mutex and holds it only to store.
#pragma once

#include "common/cache_lock.h"
#include "common/glib_ptr.h"
#include "rules/answer_lines.h"
#include "rules/rule_text.h"
#include "wsanalytics.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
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

/// What one provider's answer may hold (include/wsanalytics.h, docs/rule-providers.md):
/// storing it holds rule_cache_mutex for a time that follows its rules, and parsing it
/// takes memory that follows its bytes. An answer over either is refused whole.
struct AnswerLimits {
    std::size_t bytes; // the rule list's length, without its terminating NUL
    std::size_t rules; // children of the root element named Rule
};
inline constexpr AnswerLimits kAnswerLimits{4u << 20, 1024};

/// The per-rule lines of one list ("Unable to parse rule, malformed xml" and the like):
/// the first kRuleLinesPerList are logged as they stand, the rest only counted, in one
/// summary line at the end. Lines are held until log() so that none is written while a
/// parse may still fail or while rule_cache_mutex is held.
inline constexpr unsigned kRuleLinesPerList = 10;

class RuleLines {
  public:
    /// With a source, the lines are paced by its user (answer_lines.h).
    explicit RuleLines(gint32 channel, const LineSource *source = nullptr) noexcept
        : channel_(channel), source_(source) {}
    const LineSource *source() const noexcept { return source_; }
    /// Whether a line added now would be logged (callers may then skip formatting it).
    bool wants_line() const noexcept { return added_ < kRuleLinesPerList; }
    /// One more per-rule line (logged at level 256 with the leading "%s" filled).
    void add(std::string_view line);
    /// Logs the lines added since the last call.
    void log() noexcept;
    /// Logs the summary line when lines were left out; the list is done.
    void finish() noexcept;
    /// Drops the pending lines: the list turned out unreadable.
    void discard() noexcept { pending_.clear(); }

  private:
    gint32 channel_;
    const LineSource *source_;
    unsigned added_ = 0;
    unsigned left_out_ = 0;
    std::vector<std::string> pending_;
};

/// Takes over the records of one parse, in document order (typically: store_rules), and
/// may add per-rule lines of its own.
using StoreRecords = std::function<void(std::vector<ParsedRule> &, RuleLines &)>;

/// Parses one rule list (borrowed, NUL-terminated) and hands its records to `store`,
/// once. The root element's children are read and matched one at a time, so that the
/// parse takes time linear in the text and memory about that of its records. Logs
/// "Failed to parse rules" and returns false, without calling `store`, when gSOAP could
/// not read the text as one XML element within the limits; with `limits`, a text over
/// them is refused the same way with one line of its own. A skipped rule is logged once
/// the whole text has been read (RuleLines); with `source`, every line is paced by its
/// user. Takes no lock and touches no table itself. May throw std::bad_alloc.
bool parse_rule_list(gint32 channel, const char *text, const StoreRecords &store,
                     ScanStats *stats = nullptr, const AnswerLimits *limits = nullptr,
                     const LineSource *source = nullptr);

/// Hands the records to rule_hash in order (add_ruleconfig_to_cache). The caller holds
/// rule_cache_mutex.
void store_rules(std::vector<ParsedRule> &rules) noexcept WSA_REQUIRES(rule_cache);

/// rule_cache_mutex as the GetRules workers take it to store: one worker at a time, so
/// that of all the workers with an answer ready only one contends with the host daemon's
/// threads for the lock. The mutex is not fair, and a line of workers would take it again
/// and again ahead of a host thread that waits for it; so after each hold the next worker
/// waits as long as that hold lasted (kMaxStoreGapUs at most), which gives a thread
/// that the release woke that time to take the lock first. Taken before rule_cache_mutex,
/// never while holding it.
class WSA_SCOPED_CAPABILITY StoreLock {
  public:
    StoreLock() noexcept WSA_ACQUIRE(rule_cache);
    ~StoreLock() WSA_RELEASE();
    /// Releases the lock, and the workers' turn, before the scope ends.
    void unlock() noexcept WSA_RELEASE();
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;

  private:
    bool held_ = true;
    gint64 locked_at_ = 0;
};
inline constexpr gint64 kMaxStoreGapUs = 2000;

/// The provider that gave a GetRules answer (borrowed names).
struct Answerer {
    const gchar *service;
    const gchar *object;
    const gchar *interface;
};

/// The one way a GetRules answer reaches the cache: the rule list out of the "(s)" reply
/// (borrowed) is parsed without any lock within kAnswerLimits, then stored under
/// rule_cache_mutex, which the caller must not hold and which is held only to swap the
/// prepared records in. Told who answered, it keeps only the rules whose Type that
/// provider still registers, and they replace that provider's rules on the channel; a
/// rule whose name another provider's rule holds there is not stored, unless the holder
/// is a provider of another Unix user and either the host daemon asked the answering
/// provider for the name (asked_names.h) or the answering provider is one of the
/// camera's own (root): then the holder's rule goes and its refusal is noted instead.
/// Told nothing, every rule is stored and nothing removed. A reply of another shape, or
/// a text that does not parse, logs "Failed to parse rules", changes nothing and gives
/// false; so does an answer over kAnswerLimits, with a line of its own.
bool store_get_rules_reply(GVariant *reply, gint32 channel, const Answerer *from) noexcept;

} // namespace wsa::rules
