/* SPDX-License-Identifier: GPL-2.0-or-later */
// How much of one HTTP/1.1 request has arrived, read from its bytes as they come: where its
// head ends, whether its head frames the request in a way two readers could take two ways,
// and whether its body is complete. The acceptor uses it to hand a connection over only
// once its request is whole; the request thread uses it to refuse ambiguous heads and
// chunked bodies that end before their last chunk.
#pragma once

#include <cstddef>
#include <string>

namespace wsa::onvif {

class HttpArrival {
  public:
    /// Takes the next bytes of the connection; bytes past the end of the request are left.
    void feed(const char *data, size_t length);
    /// The head, up to its empty line, has arrived.
    bool head_done() const { return state_ != State::head; }
    /// The head and the whole body as its framing declares it: a Content-Length's bytes,
    /// the last chunk and the trailer of a chunked body, or nothing for neither; or a head
    /// that is refused as it stands (see framing_fault()).
    bool whole() const { return state_ == State::done; }
    bool chunked() const { return chunked_; }
    /// The head asks to be told to go on before the client sends the body
    /// ("Expect: 100-continue").
    bool expects_continue() const { return expects_continue_; }
    /// Why the head's framing is refused (RFC 9112), once the head has arrived; nullptr
    /// when it is sound.
    const char *framing_fault() const;

  private:
    enum class State { head, length_body, chunk_size, chunk_data, chunk_data_end, trailer, done };
    void head_line();
    void transfer_coding(const std::string &value);
    void chunk_line();
    const char *head_fault() const;
    State state_ = State::head;
    std::string line_;       // the line being read, cut at kLongestLine
    bool first_line_ = true; // the request line, before any header
    bool folded_ = false;    // a header line began with a space or a tab
    bool space_before_colon_ = false;
    bool chunked_ = false;          // the last transfer coding is chunked
    bool other_coding_ = false;     // a transfer coding other than chunked, or one after it
    bool bad_length_ = false;       // a Content-Length that is not a decimal number
    unsigned long long length_ = 0; // the declared Content-Length, or what is left of a chunk
    int lengths_ = 0;               // Content-Length fields
    int hosts_ = 0;                 // Host fields
    bool expects_continue_ = false;
};

} // namespace wsa::onvif
