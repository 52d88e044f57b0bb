// SPDX-License-Identifier: LGPL-2.1-or-later
#include "rules/rule_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>

namespace wsa::rules {
namespace {

// Searches bounded by the text's known end, so that none runs past it or measures the
// rest of the text again.
const char *find_in(const char *from, const char *to, std::string_view needle) {
    if (from >= to || static_cast<size_t>(to - from) < needle.size())
        return nullptr;
    return static_cast<const char *>(
        memmem(from, static_cast<size_t>(to - from), needle.data(), needle.size()));
}

const char *find_in(const char *from, const char *to, char c) {
    return from < to ? static_cast<const char *>(memchr(from, c, static_cast<size_t>(to - from)))
                     : nullptr;
}

bool starts_with(const char *at, const char *to, std::string_view prefix) {
    return static_cast<size_t>(to - at) >= prefix.size() &&
           memcmp(at, prefix.data(), prefix.size()) == 0;
}

} // namespace

RuleText::RuleText(const char *text, ScanStats *stats)
    : text_(text), end_(text + strlen(text)), stats_(stats) {
    if (stats_)
        stats_->text_length = static_cast<size_t>(end_ - text_);
}

const char *RuleText::find_start(std::string_view name, std::string_view type, const char *from) {
    // A value holding a double quote cannot stand literally between double quotes.
    if (name.find('"') != name.npos || type.find('"') != type.npos)
        return nullptr;
    index();
    auto next = std::lower_bound(starts_.begin(), starts_.end(), from,
                                 [](const StartTag &t, const char *p) { return t.at < p; });
    if (next == starts_.end())
        return nullptr;
    // The usual case: the next start tag is this rule's.
    if (next->literal && *next->literal == Literal{name, type})
        return next->at;
    return find_by_literal(name, type, from);
}

const char *RuleText::find_end(const char *from) {
    index();
    auto it = std::lower_bound(ends_.begin(), ends_.end(), from);
    return it == ends_.end() ? nullptr : *it;
}

const char *RuleText::self_closing_end(const char *start, size_t matched) const {
    for (const char *p = start + matched; p < end_; ++p) {
        if (*p == '"' || *p == '\'') {
            // A value ends at its quote; a '<' first means this is no tag.
            const char quote = *p;
            do
                ++p;
            while (p < end_ && *p != quote && *p != '<');
            if (p == end_ || *p != quote)
                return nullptr;
        } else if (*p == '>') {
            count_other(static_cast<size_t>(p + 1 - (start + matched)));
            return p[-1] == '/' ? p + 1 : nullptr;
        } else if (*p == '<') {
            return nullptr; // not a tag after all
        }
    }
    return nullptr;
}

std::optional<std::string_view> RuleText::parameters(const char *start, const char *end) {
    const char *open = next_open_.find(start, *this);
    if (!open || open >= end)
        return std::nullopt;
    const char *from = open + kParametersStart.size();
    const char *close = next_close_.find(from, *this);
    if (!close || close >= end)
        return std::nullopt;
    return std::string_view(from, static_cast<size_t>(close - from));
}

size_t RuleText::LiteralHash::operator()(const Literal &l) const {
    return std::hash<std::string_view>()(l.name) * 31 + std::hash<std::string_view>()(l.type);
}

const char *RuleText::NextMarker::find(const char *from, const RuleText &text) {
    if (searched_ && from >= from_ && (!at_ || from <= at_))
        return at_;
    searched_ = true;
    from_ = from;
    at_ = find_in(from, text.end_, marker_);
    text.count_other(static_cast<size_t>((at_ ? at_ + marker_.size() : text.end_) - from));
    return at_;
}

void RuleText::count_other(size_t bytes) const {
    if (stats_)
        stats_->other_bytes += bytes;
}

// The Name and Type a start tag writes, when it is of the form at all. Each search ends
// at the next double quote, at the latest the one that ends the next start tag's Name=",
// so that all of them together read the text about once.
std::optional<RuleText::Literal> RuleText::literal(const char *tag) const {
    const char *name = tag + kStartTag.size();
    const char *name_end = find_in(name, end_, '"');
    if (!name_end || !starts_with(name_end, end_, kBetween))
        return std::nullopt;
    const char *type = name_end + kBetween.size();
    const char *type_end = find_in(type, end_, '"');
    if (!type_end)
        return std::nullopt;
    return Literal{std::string_view(name, static_cast<size_t>(name_end - name)),
                   std::string_view(type, static_cast<size_t>(type_end - type))};
}

// One pass over the text for the 'R' of "tt:Rule", which both tags hold and which is rare
// elsewhere in a rule list, so that memchr skips most of the text.
void RuleText::index() {
    if (indexed_)
        return;
    indexed_ = true;
    constexpr std::string_view kCore = "Rule";
    for (const char *p = find_in(text_, end_, 'R'); p; p = find_in(p + 1, end_, 'R')) {
        const auto before = static_cast<size_t>(p - text_);
        if (before < 4 || p[-3] != 't' || p[-2] != 't' || p[-1] != ':' ||
            !starts_with(p, end_, kCore))
            continue;
        if (p[-4] == '/' && before >= 5 && p[-5] == '<' && starts_with(p + kCore.size(), end_, ">"))
            ends_.push_back(p - 5);
        else if (p[-4] == '<' && starts_with(p + kCore.size(), end_, kStartTag.substr(8)))
            starts_.push_back({p - 4, literal(p - 4)});
    }
    if (stats_)
        stats_->start_tag_bytes += static_cast<size_t>(end_ - text_);
}

// When the next start tag is another rule's: the first tag at or after `from` that writes
// this Name and Type, through an index by what the tags write, built once.
const char *RuleText::find_by_literal(std::string_view name, std::string_view type,
                                      const char *from) {
    if (!by_literal_built_) {
        by_literal_built_ = true;
        next_same_.assign(starts_.size(), kNone);
        for (size_t i = starts_.size(); i-- > 0;) {
            if (!starts_[i].literal)
                continue;
            auto [slot, added] = by_literal_.try_emplace(*starts_[i].literal, i);
            if (!added) {
                next_same_[i] = slot->second;
                slot->second = i;
            }
        }
        if (stats_)
            stats_->start_tag_bytes += static_cast<size_t>(end_ - text_);
    }
    auto slot = by_literal_.find(Literal{name, type});
    if (slot == by_literal_.end())
        return nullptr;
    // Each tag of a key is stepped over at most once: `from` never decreases.
    size_t i = slot->second;
    while (i != kNone && starts_[i].at < from) {
        i = next_same_[i];
        if (stats_)
            stats_->start_tag_bytes += kStartTag.size();
    }
    slot->second = i;
    return i == kNone ? nullptr : starts_[i].at;
}

} // namespace wsa::rules
