// SPDX-License-Identifier: GPL-2.0-or-later
#include "http_arrival.h"

#include <algorithm>
#include <cstdlib>
#include <glib.h>
#include <strings.h>

namespace wsa::onvif {

namespace {
// Enough for any header an ONVIF client sends; what follows on a longer line is not looked at.
constexpr size_t kLongestLine = 8192;

std::string trimmed(const std::string &s) {
    const size_t start = s.find_first_not_of(" \t");
    if (start == std::string::npos)
        return "";
    return s.substr(start, s.find_last_not_of(" \t") - start + 1);
}
} // namespace

void HttpArrival::head_line() {
    if (!line_.empty() && line_.back() == '\r')
        line_.pop_back();
    if (line_.empty()) {
        if (first_line_)
            return; // empty lines before the request line are skipped (RFC 9112)
        // A head the request thread refuses as it stands needs no body.
        state_ = head_fault()  ? State::done
                 : chunked_    ? State::chunk_size
                 : length_ > 0 ? State::length_body
                               : State::done;
        return;
    }
    if (first_line_) {
        first_line_ = false; // the request line: its target may hold a colon
        return;
    }
    if (line_[0] == ' ' || line_[0] == '\t')
        folded_ = true;
    const size_t colon = line_.find(':');
    if (colon == std::string::npos)
        return;
    const std::string name = line_.substr(0, colon), value = trimmed(line_.substr(colon + 1));
    // "Content-Length : 5" is a header of another name to one reader and the length to
    // another.
    if (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        space_before_colon_ = true;
    if (strcasecmp(name.c_str(), "Content-Length") == 0) {
        ++lengths_;
        bad_length_ = bad_length_ || value.empty() ||
                      value.find_first_not_of("0123456789") != std::string::npos;
        length_ = strtoull(value.c_str(), nullptr, 10); // saturates: the cap refuses it
    } else if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
        transfer_coding(value);
    } else if (strcasecmp(name.c_str(), "Host") == 0) {
        ++hosts_;
    } else if (strcasecmp(name.c_str(), "Expect") == 0) {
        expects_continue_ = strcasecmp(value.c_str(), "100-continue") == 0;
    }
}

// The codings of one Transfer-Encoding field, in the order they were applied: only a lone
// chunked frames a body that both gSOAP and this reader take the same way.
void HttpArrival::transfer_coding(const std::string &value) {
    bool any = false;
    size_t start = 0;
    while (start <= value.size()) {
        const size_t comma = std::min(value.find(',', start), value.size());
        std::string coding = trimmed(value.substr(start, comma - start));
        start = comma + 1;
        if (coding.empty())
            continue; // an empty list element
        any = true;
        for (char &c : coding)
            c = g_ascii_tolower(c);
        // chunked twice, a coding after chunked, or any other coding
        if (coding != "chunked" || chunked_)
            other_coding_ = true;
        chunked_ = chunked_ || coding == "chunked";
    }
    if (!any)
        other_coding_ = true;
}

const char *HttpArrival::framing_fault() const {
    return head_done() ? head_fault() : nullptr;
}

const char *HttpArrival::head_fault() const {
    return folded_                                   ? "A header line is folded"
           : space_before_colon_                     ? "Whitespace before a header's colon"
           : lengths_ > 1                            ? "More than one Content-Length"
           : lengths_ && (chunked_ || other_coding_) ? "Content-Length beside Transfer-Encoding"
           : bad_length_                             ? "A Content-Length that is not a number"
           : other_coding_                           ? "A transfer coding other than chunked"
           : hosts_ == 0                             ? "No Host header"
           : hosts_ > 1                              ? "More than one Host header"
                                                     : nullptr;
}

void HttpArrival::chunk_line() {
    if (!line_.empty() && line_.back() == '\r')
        line_.pop_back();
    if (state_ == State::trailer) {
        if (line_.empty())
            state_ = State::done;
        return;
    }
    length_ = strtoull(line_.c_str(), nullptr, 16); // a chunk extension after ';' is ignored
    state_ = length_ == 0 ? State::trailer : State::chunk_data;
}

void HttpArrival::feed(const char *data, size_t length) {
    const char *p = data, *end = data + length;
    while (p < end && state_ != State::done) {
        switch (state_) {
        case State::length_body:
        case State::chunk_data: {
            const size_t take = static_cast<size_t>(
                std::min<unsigned long long>(length_, static_cast<unsigned long long>(end - p)));
            p += take;
            length_ -= take;
            if (length_ == 0)
                state_ = state_ == State::length_body ? State::done : State::chunk_data_end;
            break;
        }
        case State::chunk_data_end: // the line end after a chunk's data
            if (*p++ == '\n')
                state_ = State::chunk_size;
            break;
        default: { // a line of the head, a chunk size or the trailer
            const char c = *p++;
            if (c != '\n') {
                if (line_.size() < kLongestLine)
                    line_ += c;
                break;
            }
            if (state_ == State::head)
                head_line();
            else
                chunk_line();
            line_.clear();
        }
        }
    }
}

} // namespace wsa::onvif
