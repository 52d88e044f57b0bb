// SPDX-License-Identifier: GPL-2.0-or-later
// What an app of another Unix user pins in the library when it floods with everything
// it has, never answering a call. Two shapes: the probe, 100 connections
// registering 64 types each with descriptions of 60 000 bytes, each registered object
// then signalling RulesChanged for 1 000 distinct channels, and a second app of the same
// user registering 64 types on object paths of 1 MiB; and the share's worst, as many
// types as the share holds (two connections of 64) on paths of 900 bytes each (about
// the longest the bus lets the library follow) with descriptions of 31 000 bytes, each
// object signalling 200 distinct channels. The baseline is the same library in the same
// process, idle on the same camera before the flood: what the flood pins is what it
// adds to that. The figures are the heap (heap_counter.h, every allocation of the
// process) and the resident memory (VmRSS), each as the idle figure, the figure while
// the flooders hold what they took, the heap's peak during the flood, and the heap
// after they left. A third shape is the probe of cached rules: 8 connections of one user
// with 15 types each, each type on an object of its own that answers GetRules on both
// channels with 1 024 rules of about 4 000 bytes, every answer under the 4 MiB cap, and
// the same with rules of about 700 bytes, two answers of which fill the user's budget.
// Run one shape alone (--benchmark_filter=/0/ ... /3/) for resident figures that another
// shape's run has not raised.
//
// And the host's cores under a storm: 100 objects of one user (2 connections of 50
// types) that answer at the cap, 1 024 rules of about 4 000 bytes, signalling
// RulesChanged on both channels every 100 ms for 10 s: the process's CPU time over the
// storm's wall time, beside the same storm from objects that answer with one small rule
// each (what signals, folding and calls cost without the answers' size), and how long
// the paced refreshes take to drain once the storm ends; and the lines logged per second
// while the same objects answer with 12 malformed rules each.
//
// The flooders run as nobody through setpriv, so the benchmark needs root; without it
// it is skipped.
#include "bus_fixture.h"
#include "common/glib_ptr.h"
#include "flood_camera.h"
#include "flooder_run.h"
#include "heap_counter.h"
#include "process_stats.h"
#include "rules/get_rules_queue.h"
#include "rules/rule_budget.h"
#include "service/provider_peers.h"
#include "service/table_work.h"
#include "wsanalytics.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <string>
#include <sys/resource.h>
#include <vector>

using wsa::test::FlooderRun;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// Messages the library logged (no domain), counted instead of written.
std::atomic<long> messages{0};
void ignore_messages(const gchar *domain, GLogLevelFlags, const gchar *, gpointer) {
    if (!domain)
        ++messages;
}

// The camera, its flood's lines counted.
struct Camera : wsa::bench::FloodCamera {
    Camera() : FloodCamera(ignore_messages) {}
};

// Memory now: heap and resident, in MiB.
struct Memory {
    double heap = 0, rss = 0;
    static Memory now() {
        return {double(wsa::bench::heap_now()) / kMiB,
                double(wsa::test::process_stats().rss_kb) / 1024.0};
    }
};

// The table worker has nothing left, and every signal the flooders sent has been handled.
bool settled(std::size_t handled_before, long signalled) {
    return wsa::test::spin_until(
        [&] {
            return wsa::service::table_work_counts().waiting == 0 &&
                   wsa::service::rules_changed_handled() >= handled_before + std::size_t(signalled);
        },
        120000);
}

// For the whole run; ended after it, with the bus and the stand-ins it started.
Camera *the_camera = nullptr;
Camera &camera_of_run() {
    if (!the_camera)
        the_camera = new Camera;
    return *the_camera;
}

void BM_FlooderPinsBesideTheIdleLibrary(benchmark::State &state) {
    Camera &camera = camera_of_run();
    if (!camera.why_not.empty()) {
        state.SkipWithError(camera.why_not.c_str());
        return;
    }
    const std::string flooder = wsa::test::sim_program("wsa-sim-flooder");
    for (auto _ : state) {
        // The registration fetches of the library's start have ended: this is idle.
        wsa::rules::wait_fetches_idle(g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND);
        const Memory idle = Memory::now();
        wsa::bench::restart_heap_peak();
        const std::size_t handled = wsa::service::rules_changed_handled();

        const bool probe = state.range(0) == 0;
        const std::vector<std::string> shapes[] = {
            {"100", "64", "--description-bytes", "60000", "--signals", "1000"},
            {"2", "64", "--description-bytes", "31000", "--path-bytes", "900", "--signals", "200",
             "--name-prefix", "worst"},
            {"8", "15", "--answer-rules", "1024", "--rule-bytes", "4000", "--name-prefix",
             "cached"},
            {"8", "15", "--answer-rules", "1024", "--rule-bytes", "700", "--name-prefix", "filled"},
        };
        FlooderRun many, long_paths;
        std::string failed = many.start(camera.nobody, flooder, shapes[state.range(0)], 300000);
        if (failed.empty() && probe)
            failed = long_paths.start(
                camera.nobody, flooder,
                {"1", "64", "--path-bytes", "1048576", "--name-prefix", "long"}, 120000);
        if (!failed.empty() || !settled(handled, many.flood().signalled)) {
            if (failed.empty())
                failed = "the flood did not settle: " +
                         std::to_string(wsa::service::rules_changed_handled() - handled) + " of " +
                         std::to_string(many.flood().signalled) + " signals handled, " +
                         std::to_string(wsa::service::table_work_counts().waiting) +
                         " table jobs waiting";
            state.SkipWithError(failed.c_str());
            return;
        }
        // Every answer has been stored or refused.
        wsa::rules::wait_fetches_idle(g_get_monotonic_time() + 300 * G_TIME_SPAN_SECOND);
        const Memory flooding = Memory::now();
        const wsa::rules::CachedRules cached = wsa::rules::cached_of_user(camera.nobody.uid());
        const double peak = double(wsa::bench::heap_peak()) / kMiB;
        const wsa::service::UserShare share = wsa::service::share_of_user(camera.nobody.uid());
        const wsa::rules::UserFetchCounts fetches =
            wsa::rules::user_fetch_counts(camera.nobody.uid());

        many.leave();
        long_paths.leave();
        wsa::test::spin_until(
            [&] { return wsa::service::share_of_user(camera.nobody.uid()).types == 0; }, 60000);
        wsa::rules::wait_fetches_idle(g_get_monotonic_time() + 60 * G_TIME_SPAN_SECOND);
        const Memory left = Memory::now();

        state.counters["idle_heap_MiB"] = idle.heap;
        state.counters["idle_rss_MiB"] = idle.rss;
        state.counters["flood_heap_MiB"] = flooding.heap;
        state.counters["flood_rss_MiB"] = flooding.rss;
        state.counters["pinned_heap_MiB"] = flooding.heap - idle.heap;
        state.counters["pinned_rss_MiB"] = flooding.rss - idle.rss;
        state.counters["peak_heap_over_idle_MiB"] = peak - idle.heap;
        state.counters["left_heap_over_idle_MiB"] = left.heap - idle.heap;
        state.counters["registered"] = many.flood().registered + long_paths.flood().registered;
        state.counters["signalled"] = double(many.flood().signalled);
        state.counters["types_held"] = double(share.types);
        state.counters["text_MiB_held"] = double(share.text_bytes) / kMiB;
        state.counters["fetches_running"] = double(fetches.running);
        state.counters["fetches_waiting"] = double(fetches.waiting);
        state.counters["cached_rules"] = double(cached.rules);
        state.counters["cached_MiB_counted"] = double(cached.bytes) / kMiB;
    }
}

// CPU time of the whole process, in seconds.
double cpu_seconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_HostCoresUnderAStormOfAnswersAtTheCap(benchmark::State &state) {
    Camera &camera = camera_of_run();
    if (!camera.why_not.empty()) {
        state.SkipWithError(camera.why_not.c_str());
        return;
    }
    const std::string flooder = wsa::test::sim_program("wsa-sim-flooder");
    // 0: answers at the cap; 1: the baseline, one small rule per answer; 2: malformed
    // answers of 12 rules, each rule skipped with a line.
    const bool at_cap = state.range(0) == 0;
    const bool malformed = state.range(0) == 2;
    for (auto _ : state) {
        wsa::rules::wait_fetches_idle(g_get_monotonic_time() + 60 * G_TIME_SPAN_SECOND);
        const double cpu_before = cpu_seconds();
        const long messages_before = messages;
        const gint64 began = g_get_monotonic_time();
        FlooderRun storm;
        std::vector<std::string> args{"2",
                                      "50",
                                      "--answer-rules",
                                      at_cap      ? "1024"
                                      : malformed ? "12"
                                                  : "1",
                                      "--rule-bytes",
                                      at_cap ? "4000" : "200",
                                      "--signals",
                                      "2",
                                      "--rounds",
                                      "100",
                                      "--round-ms",
                                      "100",
                                      "--name-prefix",
                                      at_cap      ? "storm"
                                      : malformed ? "bad"
                                                  : "calm"};
        if (malformed)
            args.push_back("--malformed");
        std::string failed = storm.start(camera.nobody, flooder, args, 300000);
        if (!failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
        // start() returns once the storm has been sent: registration and its 10 s.
        const gint64 sent = g_get_monotonic_time();
        const double cpu_storm = cpu_seconds() - cpu_before;
        const long lines = messages - messages_before;
        wsa::rules::wait_fetches_idle(g_get_monotonic_time() + 300 * G_TIME_SPAN_SECOND);
        const gint64 drained = g_get_monotonic_time();
        state.counters["storm_s"] = double(sent - began) / G_USEC_PER_SEC;
        state.counters["host_cores"] = cpu_storm / (double(sent - began) / G_USEC_PER_SEC);
        state.counters["drain_after_storm_s"] = double(drained - sent) / G_USEC_PER_SEC;
        state.counters["log_lines_per_s"] = double(lines) / (double(sent - began) / G_USEC_PER_SEC);
        state.counters["registered"] = storm.flood().registered;
        state.counters["signalled"] = double(storm.flood().signalled);
        storm.leave();
    }
}

} // namespace

// 0: the probe; 1: the share's worst; 2: the probe of cached rules; 3: the same
// with rules of about 700 bytes, two answers of which fill the user's budget.
BENCHMARK(BM_FlooderPinsBesideTheIdleLibrary)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
// 0: answers at the cap; 1: the baseline, one small rule per answer; 2: malformed answers.
BENCHMARK(BM_HostCoresUnderAStormOfAnswersAtTheCap)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete the_camera;
    return 0;
}
