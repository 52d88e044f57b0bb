/* SPDX-License-Identifier: GPL-2.0-or-later */
// How much of one HTTP/1.1 request has arrived, read from its bytes as they come: where its
// head ends, whether a header line is folded (obs-fold), its declared framing, and whether
// its body is complete. The acceptor uses it to hand a connection over only once its
// request is whole; the request thread uses it to refuse folded heads and chunked bodies
// that end before their last chunk.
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
    /// whose framing is refused as it stands (folded, more than one Content-Length, one
    /// beside Transfer-Encoding).
    bool whole() const { return state_ == State::done; }
    /// A header line began with a space or a tab (RFC 9112 refuses line folding).
    bool folded() const { return folded_; }
    bool chunked() const { return chunked_; }

  private:
    enum class State { head, length_body, chunk_size, chunk_data, chunk_data_end, trailer, done };
    void head_line();
    void chunk_line();
    State state_ = State::head;
    std::string line_;       // the line being read, cut at kLongestLine
    bool first_line_ = true; // the request line, before any header
    bool folded_ = false;
    bool chunked_ = false;
    unsigned long long length_ = 0; // the declared Content-Length, or what is left of a chunk
    int lengths_ = 0;               // Content-Length fields
};

} // namespace wsa::onvif
