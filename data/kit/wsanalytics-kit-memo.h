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
// GetRules's memo of parsed rules. Reading a source's cached Parameters through the receive
// stream costs as much as writing the answer, so the front keeps, for each video source it
// was asked about, one snapshot: the cached rules as they were when it was built, each with
// its Parameters read into a gSOAP context of the snapshot's own. A request compares the
// cached texts with the snapshot's (by text, under rule_cache_mutex, without copying them)
// and answers from it when they are the same; when anything differs it reads a new snapshot
// from what is cached now, and the one it replaces is released with the last answer that
// sends it. So the memo holds at most one snapshot per source, each the size of what is
// cached there now, whatever was created and deleted before; and its answer is exactly the
// answer a fresh read gives, a rule whose text does not parse included (it stays in the
// snapshot unread, and GetRules leaves it out and logs it every time).
#ifndef WSANALYTICS_KIT_MEMO_H
#define WSANALYTICS_KIT_MEMO_H

#include "wsanalytics-kit-gsoap.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wsanalytics_kit {

/// One rule as the library caches it; `parameters` is the content of its tt:Parameters.
struct CachedRuleText {
    const char *name;
    const char *type;
    const char *parameters;
};

/// The rules of one video source in name order, each with its Parameters read. Never
/// changed once built: answers on several request threads send it at once.
class RuleSnapshot {
  public:
    struct Rule {
        std::string name, type, parameters;
        tt__ItemList *read = nullptr; // NULL: the text does not parse
    };
    ~RuleSnapshot();
    RuleSnapshot(const RuleSnapshot &) = delete;
    RuleSnapshot &operator=(const RuleSnapshot &) = delete;
    const std::vector<Rule> &rules() const { return rules_; }
    /// Snapshots built and not yet released, in the memo or held by answers being sent.
    static size_t alive();

  private:
    friend class RuleMemo;
    RuleSnapshot();
    bool holds(const CachedRuleText &rule) const;

    Scratch memory_; // what the Parameters were read into
    std::vector<Rule> rules_;
    std::unordered_map<std::string_view, size_t> by_name_; // views of rules_' names
    size_t text_bytes_ = 0;
};

class RuleMemo {
  public:
    /// Reads the texts' Parameters into `into`, one result per text, NULL for one that
    /// does not parse.
    using Read = std::function<std::vector<tt__ItemList *>(
        struct soap *into, const std::vector<const std::string *> &texts)>;
    /// Calls `visit` once for each rule cached on the source, under rule_cache_mutex.
    using Walk = std::function<void(const std::function<void(const CachedRuleText &)> &visit)>;

    explicit RuleMemo(Read read) : read_(std::move(read)) {}
    /// The source's rules as `walk` finds them cached now.
    std::shared_ptr<const RuleSnapshot> snapshot(int channel, const Walk &walk);

    struct Held {
        size_t sources = 0, rules = 0, text_bytes = 0;
    };
    /// What the memo keeps now.
    Held held() const;

  private:
    Read read_;
    mutable std::mutex lock_; // guards snapshots_; never held while walking the cache or reading
    std::map<int, std::shared_ptr<const RuleSnapshot>> snapshots_;
};

} // namespace wsanalytics_kit

#endif
