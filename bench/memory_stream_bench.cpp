// SPDX-License-Identifier: GPL-2.0-or-later
// The send stream fed in pieces, against memcpy of the same bytes in the same pieces
// into a buffer that is already large enough.
#include "soapio/soap_runtime.h"
#include "wsanalytics.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kTotal = 1 << 20; // one MiB per iteration

const std::vector<char> &source() {
    static std::vector<char> bytes(kTotal, 'x');
    return bytes;
}

void BM_FsendData(benchmark::State &state) {
    const size_t piece = static_cast<size_t>(state.range(0));
    const char *data = source().data();
    wsa::gsoap::Context context;
    struct soap &ctx = *context.get();
    for (auto _ : state) {
        fsend_start(&ctx, 4096); // a typical first guess; the stream grows from there
        for (size_t at = 0; at < kTotal; at += piece)
            ctx.fsend(&ctx, data + at, piece);
        benchmark::DoNotOptimize(fsend_get_buf(&ctx));
        fsend_end(&ctx);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_Memcpy(benchmark::State &state) {
    const size_t piece = static_cast<size_t>(state.range(0));
    const char *data = source().data();
    std::vector<char> out(kTotal + 1);
    for (auto _ : state) {
        char *to = out.data();
        for (size_t at = 0; at < kTotal; at += piece)
            memcpy(to + at, data + at, piece);
        benchmark::DoNotOptimize(to);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

} // namespace

BENCHMARK(BM_FsendData)->Arg(1)->Arg(64)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy)->Arg(1)->Arg(64)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
