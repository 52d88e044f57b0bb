/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The literal tags of a rule list: where each rule's start tag, end tag and Parameters
// section stand in the raw text, found with searches that read each byte of the text a
// bounded number of times whatever the list looks like.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wsa::rules {

/// The forms a rule's tags are written in, as providers write them.
inline constexpr std::string_view kStartTag = "<tt:Rule Name=\"";
inline constexpr std::string_view kBetween = "\" Type=\"";
inline constexpr std::string_view kEndTag = "</tt:Rule>";
inline constexpr std::string_view kParametersStart = "<tt:Parameters>";
inline constexpr std::string_view kParametersEnd = "</tt:Parameters>";

/// How many bytes of the text the literal searches read, so that tests can hold the
/// parse to linear work without timing it.
struct ScanStats {
    std::size_t text_length = 0;
    std::size_t start_tag_bytes = 0; // finding the rules' start tags
    std::size_t other_bytes = 0;     // end tags and Parameters sections
};

/// The rules' tags as the text writes them, found in one pass, so that matching every
/// rule of the DOM to its own start tag, in document order and each from where the
/// previous matched rule's text ended, reads each byte of the text a bounded number of
/// times: a rule whose tag is not there sends no search through the rest of the text.
/// The text is borrowed and NUL-terminated; `stats` may be NULL.
class RuleText {
  public:
    RuleText(const char *text, ScanStats *stats);

    /// The first start tag <tt:Rule Name="name" Type="type" at or after `from`, or NULL.
    /// `from` never decreases from one call to the next.
    const char *find_start(std::string_view name, std::string_view type, const char *from);

    /// The first </tt:Rule> at or after `from`, or NULL.
    const char *find_end(const char *from);

    /// Just past the '>' of the start tag at `start` when it is written self-closing
    /// ("/>"), or NULL. `matched` bytes of it are the literal Name and Type; values in
    /// quotes after them may hold '>' and are stepped over.
    const char *self_closing_end(const char *start, std::size_t matched) const;

    /// The text between <tt:Parameters> and </tt:Parameters>, both inside the rule's own
    /// text [start, end), or nothing. Rules come in document order.
    std::optional<std::string_view> parameters(const char *start, const char *end);

  private:
    // What a start tag writes from its Name value to the end of its Type value.
    struct Literal {
        std::string_view name, type;
        bool operator==(const Literal &o) const { return name == o.name && type == o.type; }
    };
    struct LiteralHash {
        std::size_t operator()(const Literal &l) const;
    };

    // The next occurrence of a marker at or after a position, remembered: asked in
    // document order, it reads each byte once.
    class NextMarker {
      public:
        explicit NextMarker(std::string_view marker) : marker_(marker) {}
        const char *find(const char *from, const RuleText &text);

      private:
        std::string_view marker_;
        bool searched_ = false;
        const char *from_ = nullptr;
        const char *at_ = nullptr;
    };

    struct StartTag {
        const char *at;
        std::optional<Literal> literal;
    };

    void count_other(std::size_t bytes) const;
    std::optional<Literal> literal(const char *tag) const;
    void index();
    const char *find_by_literal(std::string_view name, std::string_view type, const char *from);

    static constexpr std::size_t kNone = SIZE_MAX;
    const char *text_;
    const char *end_;
    ScanStats *stats_;
    bool indexed_ = false;
    std::vector<StartTag> starts_;   // every <tt:Rule Name=" in document order
    std::vector<const char *> ends_; // every </tt:Rule> in document order
    bool by_literal_built_ = false;
    std::unordered_map<Literal, std::size_t, LiteralHash> by_literal_; // first tag of each
    std::vector<std::size_t> next_same_; // the next tag with the same literal, or kNone
    NextMarker next_open_{kParametersStart};
    NextMarker next_close_{kParametersEnd};
};

} // namespace wsa::rules
