// SPDX-License-Identifier: GPL-2.0-or-later
// The request-framing reader driven by a connection's bytes: however the bytes are cut
// into reads, it must see the same request, and it must say the request is whole exactly
// where the request ends, so that the accepting loop hands over neither too early (a
// thread would wait on the client) nor too late.
#include "http_arrival.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void require(bool ok) {
    if (!ok)
        abort();
}

struct Seen {
    bool head_done, whole, chunked, expects_continue;
    const char *fault;
};

Seen seen(const wsa::onvif::HttpArrival &a) {
    return {a.head_done(), a.whole(), a.chunked(), a.expects_continue(), a.framing_fault()};
}

bool same(const Seen &x, const Seen &y) {
    return x.head_done == y.head_done && x.whole == y.whole && x.chunked == y.chunked &&
           x.expects_continue == y.expects_continue &&
           (x.fault == y.fault || (x.fault && y.fault && strcmp(x.fault, y.fault) == 0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *bytes = reinterpret_cast<const char *>(data);
    // At once, as when the whole request came in one read.
    wsa::onvif::HttpArrival at_once;
    at_once.feed(bytes, size);
    const Seen all = seen(at_once);
    require(!all.whole || all.head_done);
    require(!all.fault || all.whole); // a refused head needs no body
    require(!all.fault || all.head_done);

    // A byte at a time, noting where the request became whole.
    wsa::onvif::HttpArrival by_byte;
    size_t whole_at = 0;
    for (size_t i = 0; i < size; ++i) {
        const bool was_whole = by_byte.whole();
        by_byte.feed(bytes + i, 1);
        if (!was_whole && by_byte.whole())
            whole_at = i + 1;
    }
    require(same(seen(by_byte), all));

    // In reads of growing sizes, as a socket hands them out.
    wsa::onvif::HttpArrival in_reads;
    for (size_t at = 0, n = 1; at < size; at += n, n = n * 2 + 1)
        in_reads.feed(bytes + at, std::min(n, size - at));
    require(same(seen(in_reads), all));

    // The bytes up to where it became whole are the whole request; one fewer is not.
    if (all.whole) {
        wsa::onvif::HttpArrival request;
        request.feed(bytes, whole_at);
        require(same(seen(request), all));
        wsa::onvif::HttpArrival short_one;
        short_one.feed(bytes, whole_at - 1);
        require(!short_one.whole());
    }
    return 0;
}
