// SPDX-License-Identifier: GPL-2.0-or-later
// The memory streams driven by the input: reads in pieces, writes in pieces, nesting, and
// gSOAP parsing an explicit-length text (NULs and all) through the receive stream. Each
// step is checked against a model of what the stream must do.
#include "soapio/soap_runtime.h"
#include "wsanalytics.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Hands out the input's bytes; zeros once it is used up.
class Input {
  public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::string bytes(size_t n) {
        n = std::min(n, size_ - std::min(at_, size_));
        std::string out(reinterpret_cast<const char *>(data_ + at_), n);
        at_ += n;
        return out;
    }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

void require(bool ok) {
    if (!ok)
        abort();
}

size_t no_recv(struct soap *, char *, size_t) {
    return 0;
}
int no_send(struct soap *, const char *, size_t) {
    return SOAP_OK;
}

void receive(struct soap *soap, Input &in) {
    const bool whole = in.byte() & 1;
    std::string text = in.bytes(in.byte());
    void *user = soap->user;
    auto *callback = soap->frecv;
    // Length 0 delivers the text up to its NUL and then the NUL.
    const std::string expected = whole ? std::string(text.c_str(), strlen(text.c_str()) + 1) : text;
    frecv_start(soap, text.c_str(), whole ? 0 : text.size());
    if (!whole && text.empty()) { // a zero length means the whole text: nothing else to check
        frecv_end(soap);
        require(soap->user == user && soap->frecv == callback);
        return;
    }
    std::string got;
    char buffer[256];
    for (;;) {
        const size_t piece = 1 + in.byte();
        const size_t n = soap->frecv(soap, buffer, piece);
        require(n <= piece);
        if (n == 0)
            break;
        got.append(buffer, n);
    }
    require(got == expected);
    frecv_end(soap);
    require(soap->user == user && soap->frecv == callback);
}

void send(struct soap *soap, Input &in, int depth) {
    void *user = soap->user;
    auto *callback = soap->fsend;
    uint64_t capacity = in.byte();
    fsend_start(soap, capacity);
    auto *stream = static_cast<MemoryStream *>(soap->user);
    std::string written;
    for (int pieces = in.byte() % 16; pieces > 0; --pieces) {
        if (depth < 2 && (in.byte() & 7) == 0) {
            // A nested stream, ended before the next write to this one.
            if (in.byte() & 1)
                receive(soap, in);
            else
                send(soap, in, depth + 1);
            require(soap->user == stream);
        }
        const std::string piece = in.bytes(in.byte());
        // The larger of what is needed and twice the old capacity, when there is no room
        // for the piece and the NUL after it.
        if (capacity - written.size() < piece.size() + 1)
            capacity = std::max<uint64_t>(capacity + piece.size() + 1, 2 * capacity);
        require(soap->fsend(soap, piece.data(), piece.size()) == SOAP_OK);
        written += piece;
        require(stream->size == capacity && stream->position == written.size());
        require(memcmp(fsend_get_buf(soap), written.c_str(), written.size() + 1) == 0);
    }
    fsend_end(soap);
    require(soap->user == user && soap->fsend == callback);
}

void parse(struct soap *soap, Input &in) {
    const std::string text = in.bytes(SIZE_MAX);
    soap->mode = soap->imode = SOAP_XML_IGNORENS | SOAP_C_UTFSTRING;
    soap->maxlevel = 1000;
    frecv_start(soap, text.data(), text.size());
    wsa::gsoap::read_dom(soap);
    // An empty text with length 0 is read as the NUL-terminated text "".
    require(static_cast<MemoryStream *>(soap->user)->position <= std::max<size_t>(text.size(), 1));
    frecv_end(soap);
    soap_end(soap);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool initialised = [] {
        g_log_set_always_fatal(
            static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
        return true;
    }();
    (void)initialised;
    wsa::gsoap::Context context;
    struct soap &ctx = *context.get();
    int marker = 0;
    ctx.user = &marker;
    ctx.frecv = no_recv;
    ctx.fsend = no_send;
    Input in(data, size);
    // Seeds are rule lists: a leading '<' means "parse all of it".
    if (size && data[0] == '<') {
        parse(&ctx, in);
    } else {
        for (int steps = 0; steps < 32 && !in.empty(); ++steps) {
            switch (in.byte() % 3) {
            case 0:
                receive(&ctx, in);
                break;
            case 1:
                send(&ctx, in, 0);
                break;
            default:
                parse(&ctx, in);
                break;
            }
        }
    }
    require(ctx.user == &marker && ctx.frecv == no_recv && ctx.fsend == no_send);
    return 0;
}
