// SPDX-License-Identifier: GPL-2.0-or-later
// add_rules_to_cache against a bare gSOAP DOM parse of the same text, and how long the
// host daemon waits for rule_cache_mutex while a GetRules worker stores a reply.
#include "rule_list_gen.h"
#include "soapio/soap_runtime.h"
#include "wsanalytics.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::string &rule_list(size_t rules) {
    static std::map<size_t, std::string> lists;
    auto &text = lists[rules];
    if (text.empty())
        text = wsa::test::generated_rule_list(rules);
    return text;
}

void ignore_messages(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

void setup() {
    static bool done = false;
    if (!done) {
        g_log_set_default_handler(ignore_messages, nullptr);
        init_rule_cache();
        done = true;
    }
}

// The baseline: what gSOAP alone costs, with a fresh context per parse as the library
// makes one, reading through the same receive stream.
void BM_BareDomParse(benchmark::State &state) {
    const std::string &text = rule_list(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        wsa::gsoap::Context context;
        struct soap &ctx = *context.get();
        ctx.mode = ctx.imode = SOAP_XML_IGNORENS | SOAP_C_UTFSTRING;
        frecv_start(&ctx, text.c_str(), 0);
        benchmark::DoNotOptimize(wsa::gsoap::read_dom(&ctx));
        frecv_end(&ctx);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// The whole call: parse, match the rules in the text, build and store the records (every
// iteration replaces the previous iteration's records).
void BM_AddRulesToCache(benchmark::State &state) {
    setup();
    const std::string &text = rule_list(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        g_mutex_lock(&rule_cache_mutex);
        benchmark::DoNotOptimize(add_rules_to_cache(0, text.c_str()));
        g_mutex_unlock(&rule_cache_mutex);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    g_mutex_lock(&rule_cache_mutex);
    g_hash_table_remove_all(rule_hash);
    g_mutex_unlock(&rule_cache_mutex);
}

// Both of the above in every iteration, in alternating order, so that whatever else the
// machine does, and whatever state one leaves the allocator in for the other, weighs on
// both alike. ratio: the median, over pairs of iterations (one of each order), of the
// whole call's time over the bare parse's.
void BM_AddRulesOverBareParse(benchmark::State &state) {
    setup();
    const std::string &text = rule_list(static_cast<size_t>(state.range(0)));
    auto bare = [&] {
        wsa::gsoap::Context context;
        struct soap &ctx = *context.get();
        ctx.mode = ctx.imode = SOAP_XML_IGNORENS | SOAP_C_UTFSTRING;
        frecv_start(&ctx, text.c_str(), 0);
        benchmark::DoNotOptimize(wsa::gsoap::read_dom(&ctx));
        frecv_end(&ctx);
    };
    auto full = [&] {
        g_mutex_lock(&rule_cache_mutex);
        benchmark::DoNotOptimize(add_rules_to_cache(0, text.c_str()));
        g_mutex_unlock(&rule_cache_mutex);
    };
    auto timed = [](auto &&f) {
        auto t0 = Clock::now();
        f();
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    };
    std::vector<double> ratios;
    double bare_total = 0, full_total = 0, bare_pair = 0, full_pair = 0;
    bool bare_first = true;
    for (auto _ : state) {
        double b, f;
        if (bare_first) {
            b = timed(bare);
            f = timed(full);
        } else {
            f = timed(full);
            b = timed(bare);
            ratios.push_back((full_pair + f) / (bare_pair + b));
        }
        bare_first = !bare_first;
        bare_pair = b;
        full_pair = f;
        bare_total += b;
        full_total += f;
    }
    if (ratios.empty())
        ratios.push_back(full_total / bare_total);
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    state.counters["bare_parse_us"] = bare_total / double(state.iterations());
    state.counters["add_rules_us"] = full_total / double(state.iterations());
    state.counters["ratio"] = ratios[ratios.size() / 2];
    g_mutex_lock(&rule_cache_mutex);
    g_hash_table_remove_all(rule_hash);
    g_mutex_unlock(&rule_cache_mutex);
}

// A reader that takes and releases the lock as the host daemon does, recording the
// longest wait, while the benchmark thread stores a 10 000-rule reply.
template <typename Store> void reader_waits(benchmark::State &state, Store store) {
    setup();
    const std::string &text = rule_list(static_cast<size_t>(state.range(0)));
    GVariant *reply = g_variant_ref_sink(g_variant_new("(s)", text.c_str()));
    double longest_wait = 0, total_call = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<bool> started{false};
        Clock::duration wait{};
        std::thread reader([&] {
            while (!stop.load()) {
                auto t0 = Clock::now();
                g_mutex_lock(&rule_cache_mutex);
                auto t1 = Clock::now();
                g_mutex_unlock(&rule_cache_mutex);
                wait = std::max(wait, t1 - t0);
                started = true;
                std::this_thread::yield();
            }
        });
        while (!started.load())
            std::this_thread::yield();
        auto t0 = Clock::now();
        store(reply, text);
        total_call += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        stop = true;
        reader.join();
        longest_wait =
            std::max(longest_wait, std::chrono::duration<double, std::milli>(wait).count());
    }
    g_variant_unref(reply);
    state.counters["call_ms"] = total_call / double(state.iterations());
    state.counters["longest_wait_ms"] = longest_wait;
    state.counters["wait_per_call"] = longest_wait / (total_call / double(state.iterations()));
    g_mutex_lock(&rule_cache_mutex);
    g_hash_table_remove_all(rule_hash);
    g_mutex_unlock(&rule_cache_mutex);
}

// The worker's way: parse without the lock, take it only to store.
void BM_ReaderWaitWhileWorkerStores(benchmark::State &state) {
    reader_waits(state,
                 [](GVariant *reply, const std::string &) { handle_get_rules_response(reply, 0); });
}

// The baseline: the lock held for the whole parse, as a caller of add_rules_to_cache does.
void BM_ReaderWaitWhileLockedParse(benchmark::State &state) {
    reader_waits(state, [](GVariant *, const std::string &text) {
        g_mutex_lock(&rule_cache_mutex);
        add_rules_to_cache(0, text.c_str());
        g_mutex_unlock(&rule_cache_mutex);
    });
}

} // namespace

BENCHMARK(BM_BareDomParse)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddRulesToCache)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddRulesOverBareParse)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(5); // enough pairs of the largest list for a median
BENCHMARK(BM_ReaderWaitWhileWorkerStores)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_ReaderWaitWhileLockedParse)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_MAIN();
