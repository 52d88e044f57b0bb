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
// GetRules' memo of parsed rules (wsanalytics-kit-memo.h).
#include "wsanalytics-kit-memo.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace wsanalytics_kit {

namespace {
std::atomic<size_t> snapshots_alive{0};

const char *text_of(const char *s) {
    return s ? s : "";
}
} // namespace

RuleSnapshot::RuleSnapshot() {
    ++snapshots_alive;
}

RuleSnapshot::~RuleSnapshot() {
    --snapshots_alive;
}

size_t RuleSnapshot::alive() {
    return snapshots_alive.load();
}

bool RuleSnapshot::holds(const CachedRuleText &rule) const {
    const auto found = by_name_.find(rule.name);
    if (found == by_name_.end())
        return false;
    const Rule &held = rules_[found->second];
    return held.type == text_of(rule.type) && held.parameters == text_of(rule.parameters);
}

std::shared_ptr<const RuleSnapshot> RuleMemo::snapshot(int channel, const Walk &walk) {
    std::shared_ptr<const RuleSnapshot> current;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (const auto found = snapshots_.find(channel); found != snapshots_.end())
            current = found->second;
    }
    if (current) {
        // Names are unique on a source: as many cached rules as held, each held as it is
        // cached, is the same set.
        size_t same = 0;
        bool differs = false;
        walk([&](const CachedRuleText &rule) {
            if (!differs && current->holds(rule))
                ++same;
            else
                differs = true;
        });
        if (!differs && same == current->rules().size())
            return current;
    }
    std::shared_ptr<RuleSnapshot> fresh(new RuleSnapshot());
    walk([&](const CachedRuleText &rule) {
        fresh->rules_.push_back({rule.name, text_of(rule.type), text_of(rule.parameters), nullptr});
    });
    std::sort(
        fresh->rules_.begin(), fresh->rules_.end(),
        [](const RuleSnapshot::Rule &a, const RuleSnapshot::Rule &b) { return a.name < b.name; });
    std::vector<const std::string *> texts;
    texts.reserve(fresh->rules_.size());
    for (size_t i = 0; i < fresh->rules_.size(); ++i) {
        const RuleSnapshot::Rule &rule = fresh->rules_[i];
        fresh->by_name_.emplace(rule.name, i);
        fresh->text_bytes_ += rule.name.size() + rule.type.size() + rule.parameters.size();
        texts.push_back(&rule.parameters);
    }
    const std::vector<tt__ItemList *> read = read_(fresh->memory_.get(), texts);
    for (size_t i = 0; i < fresh->rules_.size() && i < read.size(); ++i)
        fresh->rules_[i].read = read[i];
    {
        // The snapshot it replaces goes with the last answer that holds it.
        std::lock_guard<std::mutex> hold(lock_);
        snapshots_[channel] = fresh;
    }
    return fresh;
}

RuleMemo::Held RuleMemo::held() const {
    std::lock_guard<std::mutex> hold(lock_);
    Held held;
    for (const auto &[channel, snapshot] : snapshots_) {
        ++held.sources;
        held.rules += snapshot->rules().size();
        held.text_bytes += snapshot->text_bytes_;
    }
    return held;
}

} // namespace wsanalytics_kit
