// SPDX-License-Identifier: GPL-2.0-or-later
// The rule list parse against a bare gSOAP DOM parse of the same text and against the
// whole-document parse it replaced (tests/support/whole_document_parse.h): its time, how
// that time grows with the list, its peak heap beside the text's size, and how long the
// host daemon waits for rule_cache_mutex while a GetRules worker stores an answer.
//
// Peak heap (heap_counter.h): a figure is the highest count during one parse less the
// count when it began. The text is allocated before, so it is not in it.
#include "heap_counter.h"
#include "rule_list_gen.h"
#include "rules/rule_cache_internal.h"
#include "rules/rule_list.h"
#include "soapio/soap_runtime.h"
#include "whole_document_parse.h"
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

void clear_cache() {
    g_mutex_lock(&rule_cache_mutex);
    g_hash_table_remove_all(rule_hash);
    g_mutex_unlock(&rule_cache_mutex);
}

// The baseline: what gSOAP alone costs, with a fresh context per parse as the library
// makes one, reading the whole text into its DOM through the same receive stream.
void bare_dom_parse(const std::string &text) {
    wsa::gsoap::Context context;
    struct soap &ctx = *context.get();
    ctx.mode = ctx.imode = SOAP_XML_IGNORENS | SOAP_C_UTFSTRING;
    frecv_start(&ctx, text.c_str(), 0);
    benchmark::DoNotOptimize(wsa::gsoap::read_dom(&ctx));
    frecv_end(&ctx);
}

// The library's parse; the records are released as soon as they are handed over.
void library_parse(const std::string &text) {
    wsa::rules::parse_rule_list(
        0, text.c_str(), [](std::vector<wsa::rules::ParsedRule> &records, wsa::rules::RuleLines &) {
            benchmark::DoNotOptimize(records.data());
            records.clear();
        });
}

void whole_document(const std::string &text) {
    benchmark::DoNotOptimize(wsa::test::whole_document_parse(0, text.c_str()));
}

template <typename F> double timed(const F &f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Peak heap of one parse over the text's length. Records stay until the parse hands
// them over, so they are in the figure.
template <typename Parse> double peak_over_text(const std::string &text, Parse parse) {
    const long long before = wsa::bench::heap_now();
    wsa::bench::restart_heap_peak();
    parse(text);
    return double(wsa::bench::heap_peak() - before) / double(text.size());
}

void BM_BareDomParse(benchmark::State &state) {
    const std::string &text = rule_list(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        bare_dom_parse(text);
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
    clear_cache();
}

// The whole call and the bare parse in every iteration, in alternating order, so that
// whatever else the machine does, and whatever state one leaves the allocator in for the
// other, weighs on both alike. ratio: the median, over pairs of iterations (one of each
// order), of the whole call's time over the bare parse's.
void BM_AddRulesOverBareParse(benchmark::State &state) {
    setup();
    const std::string &text = rule_list(static_cast<size_t>(state.range(0)));
    auto full = [&] {
        g_mutex_lock(&rule_cache_mutex);
        benchmark::DoNotOptimize(add_rules_to_cache(0, text.c_str()));
        g_mutex_unlock(&rule_cache_mutex);
    };
    auto bare = [&] { bare_dom_parse(text); };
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
    state.counters["bare_parse_us"] = bare_total / double(state.iterations());
    state.counters["add_rules_us"] = full_total / double(state.iterations());
    state.counters["ratio"] = median(ratios);
    clear_cache();
}

// How the time grows from 10 000 to 100 000 rules: each iteration times both sizes with
// each of the three parses, and each ratio is the median over iterations. The bare DOM
// parse and the whole-document parse are the baselines beside the library's.
void BM_TenTimesTheRules(benchmark::State &state) {
    const std::string &small = rule_list(10000);
    const std::string &large = rule_list(100000);
    std::vector<double> library, bare, whole;
    for (auto _ : state) {
        library.push_back(timed([&] { library_parse(large); }) /
                          timed([&] { library_parse(small); }));
        bare.push_back(timed([&] { bare_dom_parse(large); }) /
                       timed([&] { bare_dom_parse(small); }));
        whole.push_back(timed([&] { whole_document(large); }) /
                        timed([&] { whole_document(small); }));
    }
    state.counters["library_ratio"] = median(library);
    state.counters["bare_dom_ratio"] = median(bare);
    state.counters["whole_document_ratio"] = median(whole);
}

// Peak heap over the text's length for the library's parse, beside the whole-document
// parse and the bare DOM parse of the same list.
void BM_PeakHeapOverText(benchmark::State &state) {
    const std::string &text = rule_list(static_cast<size_t>(state.range(0)));
    double library = 0, whole = 0, bare = 0;
    for (auto _ : state) {
        library = std::max(library, peak_over_text(text, library_parse));
        whole = std::max(whole, peak_over_text(text, whole_document));
        bare = std::max(bare, peak_over_text(text, bare_dom_parse));
    }
    state.counters["text_mb"] = double(text.size()) / 1e6;
    state.counters["library"] = library;
    state.counters["whole_document"] = whole;
    state.counters["bare_dom"] = bare;
}

// The same for rules with nothing but a Name and a Type (about 60 bytes each), where each
// record's own size outweighs its text.
void BM_PeakHeapOverTextOfBareRules(benchmark::State &state) {
    std::string text = wsa::test::rule_list_head();
    for (int64_t i = 0; i < state.range(0); ++i)
        text += "  <tt:Rule Name=\"Line " + std::to_string(i) +
                "\" Type=\"tt:LineDetector\"></tt:Rule>\n";
    text += wsa::test::rule_list_tail();
    double library = 0, whole = 0;
    for (auto _ : state) {
        library = std::max(library, peak_over_text(text, library_parse));
        whole = std::max(whole, peak_over_text(text, whole_document));
    }
    state.counters["text_mb"] = double(text.size()) / 1e6;
    state.counters["library"] = library;
    state.counters["whole_document"] = whole;
}

// An answer at both limits: 1 024 rules whose Parameters bring it just under 4 MiB.
const std::string &answer_at_the_limits() {
    static const std::string text = [] {
        const auto &limits = wsa::rules::kAnswerLimits;
        const size_t per_rule = (limits.bytes - 512) / limits.rules;
        std::string out = wsa::test::rule_list_head();
        for (size_t i = 0; i < limits.rules; ++i) {
            std::string rule = wsa::test::generated_rule(i);
            const std::string pad = "<tt:SimpleItem Name=\"Note\" Value=\"\"/>";
            const size_t fill =
                per_rule > rule.size() + pad.size() ? per_rule - rule.size() - pad.size() : 0;
            std::string item =
                "<tt:SimpleItem Name=\"Note\" Value=\"" + std::string(fill, 'n') + "\"/>";
            rule.insert(rule.find("</tt:Parameters>"), item);
            out += rule;
        }
        return out + wsa::test::rule_list_tail();
    }();
    return text;
}

// A registered provider of the generated rules' type, as a RegisterRule leaves it.
const wsa::rules::Answerer &registered_provider() {
    static const wsa::rules::Answerer from{":1.23", "/com/example/LineProvider",
                                           "com.vorn.Onvif.RuleProvider1"};
    static const bool registered = [] {
        setup();
        auto *p = g_new0(RuleProvider, 1);
        p->name = g_strdup("tt:LineDetector");
        p->type = g_strdup("<tt:RuleDescription Name=\"tt:LineDetector\"/>");
        p->parameters_name = g_strdup("tt:LineDetector");
        p->options = g_strdup("<tt:RuleOptions/>");
        p->options_type = g_strdup("tt:LineDetectorOptions");
        p->service = g_strdup(from.service);
        p->object = g_strdup(from.object);
        p->interface = g_strdup(from.interface);
        g_mutex_lock(&rule_cache_mutex);
        const bool ok = register_rule_provider(p);
        g_mutex_unlock(&rule_cache_mutex);
        return ok;
    }();
    (void)registered;
    return from;
}

// A reader that takes and releases the lock as the host daemon does, recording the
// longest wait, while the benchmark thread stores the answer `text` with `store`.
template <typename Store>
void reader_waits(benchmark::State &state, const std::string &text, Store store) {
    setup();
    GVariant *reply = g_variant_ref_sink(g_variant_new("(s)", text.c_str()));
    double longest_wait = 0, total_call = 0;
    std::vector<double> longest_waits; // one per iteration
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
        longest_waits.push_back(std::chrono::duration<double, std::milli>(wait).count());
        longest_wait = std::max(longest_wait, longest_waits.back());
    }
    g_variant_unref(reply);
    state.counters["call_ms"] = total_call / double(state.iterations());
    state.counters["longest_wait_ms"] = longest_wait;
    // The machine is shared: a holder descheduled while it holds the lock shows in the
    // longest wait; the median iteration's shows the hold itself.
    state.counters["median_longest_wait_ms"] = median(longest_waits);
    state.counters["wait_per_call"] = longest_wait / (total_call / double(state.iterations()));
    clear_cache();
}

// A GetRules worker's way with a registered provider's answer: parsed without the lock,
// which is taken only to swap the records in, replacing the previous iteration's.
void BM_ReaderWaitWhileWorkerStores(benchmark::State &state) {
    const std::string &text =
        state.range(0) ? rule_list(static_cast<size_t>(state.range(0))) : answer_at_the_limits();
    const wsa::rules::Answerer &from = registered_provider();
    reader_waits(state, text, [&from](GVariant *reply, const std::string &) {
        wsa::rules::store_get_rules_reply(reply, 0, &from);
    });
}

// The baseline: the lock held for the whole parse, as a caller of add_rules_to_cache does.
void BM_ReaderWaitWhileLockedParse(benchmark::State &state) {
    const std::string &text =
        state.range(0) ? rule_list(static_cast<size_t>(state.range(0))) : answer_at_the_limits();
    reader_waits(state, text, [](GVariant *, const std::string &t) {
        g_mutex_lock(&rule_cache_mutex);
        add_rules_to_cache(0, t.c_str());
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
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddRulesOverBareParse)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(5); // enough pairs of the largest list for a median
BENCHMARK(BM_TenTimesTheRules)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_PeakHeapOverText)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1);
BENCHMARK(BM_PeakHeapOverTextOfBareRules)->Arg(1024)->Arg(100000)->Iterations(1);
// 0: the answer at both limits; 10 000 and 350 000 rules: over the rule limit, refused.
BENCHMARK(BM_ReaderWaitWhileWorkerStores)
    ->Arg(0)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_ReaderWaitWhileWorkerStores)
    ->Arg(350000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_ReaderWaitWhileLockedParse)
    ->Arg(0)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_MAIN();
