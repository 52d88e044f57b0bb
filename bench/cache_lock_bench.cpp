// SPDX-License-Identifier: GPL-2.0-or-later
// How long the host daemon's request thread waits for rule_cache_mutex while GetRules
// workers store answers: the 64 fetches the library allows storing answers at both limits
// at once, beside one store alone (the least any store that swaps its channel in one step
// can give), beside the same stores each taking the lock directly once parsed (as they
// did before they took turns), and beside 64 threads that hold a plain GMutex as long as
// one store does (what the mutex alone gives such a crowd); and a store right after the
// host daemon changed rule_hash itself, with many rules cached, beside the same store
// after no change.
//
// With the test bed built, also the library started on a private bus while an app of
// another Unix user (wsa-sim-flooder as nobody) signals RulesChanged for both channels of
// its object faster than its pace of refreshes lets it be fetched, and answers each
// GetRules with 1 024 rules as big as its budget of cached rules lets both channels keep,
// so that every refresh its pace gives stores a whole answer; beside the same library for
// as long without the app. The host thread samples from the app's registration on.
//
// The host thread takes the lock, lets go, and comes back after 100 us, as a request
// thread that reads the cache does; each figure is its longest wait, and where one run
// lasts seconds, the median of its longest wait in each 100 ms (one turn of the pace).
#include "rule_list_gen.h"
#include "rules/rule_cache_internal.h"
#include "rules/rule_list.h"
#include "wsanalytics.h"

#ifdef WSA_SIM_DIR
#include "flood_camera.h"
#include "flooder_run.h"
#include "rules/get_rules_queue.h"
#include "rules/refresh_pace.h"
#include "rules/rule_budget.h"
#include "service/provider_peers.h"
#endif

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace g = wsa::g;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

void ignore_messages(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

constexpr const char *kType = "tt:LineDetector";

// A registered provider of the generated rules' type, as a RegisterRule leaves it.
const wsa::rules::Answerer &registered_provider() {
    static const wsa::rules::Answerer from{":1.23", "/com/example/LineProvider",
                                           "com.vorn.Onvif.RuleProvider1"};
    static const bool registered = [] {
        g_log_set_default_handler(ignore_messages, nullptr);
        init_rule_cache();
        auto *p = g_new0(RuleProvider, 1);
        p->name = g_strdup(kType);
        p->type = g_strdup("<tt:RuleDescription Name=\"tt:LineDetector\"/>");
        p->parameters_name = g_strdup(kType);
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

void clear_cache() {
    g_mutex_lock(&rule_cache_mutex);
    g_hash_table_remove_all(rule_hash);
    g_mutex_unlock(&rule_cache_mutex);
}

// An answer at both limits: 1 024 rules whose Parameters bring it just under 4 MiB.
GVariant *answer_at_the_limits() {
    static GVariant *reply = [] {
        const auto &limits = wsa::rules::kAnswerLimits;
        const size_t per_rule = (limits.bytes - 512) / limits.rules;
        std::string out = wsa::test::rule_list_head();
        for (size_t i = 0; i < limits.rules; ++i) {
            std::string rule = wsa::test::generated_rule(i);
            const std::string pad = "<tt:SimpleItem Name=\"Note\" Value=\"\"/>";
            const size_t fill =
                per_rule > rule.size() + pad.size() ? per_rule - rule.size() - pad.size() : 0;
            rule.insert(rule.find("</tt:Parameters>"),
                        "<tt:SimpleItem Name=\"Note\" Value=\"" + std::string(fill, 'n') + "\"/>");
            out += rule;
        }
        out += wsa::test::rule_list_tail();
        return g_variant_ref_sink(g_variant_new("(s)", out.c_str()));
    }();
    return reply;
}

// The host daemon's request thread: samples its wait for the lock until told to stop;
// with `from`, only once `from` holds (asked every millisecond), else from the start.
class HostThread {
  public:
    explicit HostThread(std::function<bool()> from = {})
        : from_(std::move(from)), thread_([this] {
              while (from_ && !stop_.load() && !from_())
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              window_began_ = Clock::now();
              while (!stop_.load()) {
                  const auto t0 = Clock::now();
                  g_mutex_lock(&rule_cache_mutex);
                  const auto t1 = Clock::now();
                  g_mutex_unlock(&rule_cache_mutex);
                  longest_ = std::max(longest_, t1 - t0);
                  if (t1 - window_began_ >= kWindow) {
                      windows_.push_back(ms(window_longest_));
                      window_longest_ = {};
                      window_began_ = t1;
                  }
                  window_longest_ = std::max(window_longest_, t1 - t0);
                  started_ = true;
                  std::this_thread::sleep_for(std::chrono::microseconds(100));
              }
          }) {
        while (!from_ && !started_.load())
            std::this_thread::yield();
    }
    /// Stops sampling; the longest wait, in ms.
    double stop() {
        stop_ = true;
        thread_.join();
        return ms(longest_);
    }
    /// After stop(): whether it sampled at all, and the median of the longest wait in
    /// each whole window, in ms.
    bool sampled() const { return started_.load(); }
    double median_of_windows() const { return median(windows_); }

  private:
    static constexpr auto kWindow = std::chrono::milliseconds(100);
    std::function<bool()> from_;
    std::atomic<bool> stop_{false}, started_{false};
    Clock::duration longest_{}, window_longest_{};
    Clock::time_point window_began_;
    std::vector<double> windows_;
    std::thread thread_;
};

// `threads` threads released at once, each running `work(i)`; returns when all are done.
template <typename Work> void all_at_once(int threads, const Work &work) {
    std::mutex mutex;
    std::condition_variable go;
    bool released = false;
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                go.wait(lock, [&] { return released; });
            }
            work(i);
        });
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    go.notify_all();
    for (auto &t : pool)
        t.join();
}

void report(benchmark::State &state, const std::vector<double> &longest,
            const std::vector<double> &batch) {
    state.counters["longest_wait_ms"] = *std::max_element(longest.begin(), longest.end());
    state.counters["median_longest_wait_ms"] = median(longest);
    state.counters["batch_ms"] = median(batch);
}

// How long one store of the answer holds the lock, by itself (the median of a few).
double one_store_hold_ms() {
    static const double hold = [] {
        const auto &from = registered_provider();
        std::vector<double> holds;
        for (int i = 0; i < 5; ++i) {
            HostThread host;
            wsa::rules::store_get_rules_reply(answer_at_the_limits(), 0, &from);
            holds.push_back(host.stop());
        }
        clear_cache();
        return median(holds);
    }();
    return hold;
}

// `stores` GetRules workers store answers at both limits for as many channels at once.
void BM_HostWaitWhileStoresAtTheCap(benchmark::State &state) {
    const auto &from = registered_provider();
    const int stores = int(state.range(0));
    std::vector<double> longest, batch;
    for (auto _ : state) {
        HostThread host;
        const auto t0 = Clock::now();
        all_at_once(stores, [&](int i) {
            wsa::rules::store_get_rules_reply(answer_at_the_limits(), i, &from);
        });
        batch.push_back(ms(Clock::now() - t0));
        longest.push_back(host.stop());
    }
    report(state, longest, batch);
    clear_cache();
}

// The stores as they were: each worker parses (all at once), then takes the cache lock
// directly for its whole swap, the channel's index keys made under it.
void BM_HostWaitWhileStoresTakeTheLockDirectly(benchmark::State &state) {
    const auto &from = registered_provider();
    const int stores = int(state.range(0));
    std::vector<double> longest, batch;
    for (auto _ : state) {
        HostThread host;
        const auto t0 = Clock::now();
        all_at_once(stores, [&](int channel) {
            const gchar *text = nullptr;
            g_variant_get(answer_at_the_limits(), "(&s)", &text);
            wsa::rules::parse_rule_list(
                channel, text,
                [&](std::vector<wsa::rules::ParsedRule> &rules, wsa::rules::RuleLines &) {
                    std::vector<wsa::rules::TakenRule> replaced;
                    replaced.reserve(rules.size());
                    {
                        wsa::CacheLock lock;
                        wsa::rules::remove_provider_rules_on_channel(
                            from.service, from.object, from.interface, channel, &replaced);
                        wsa::rules::store_rules(rules);
                    }
                    for (const auto &rule : replaced) {
                        g_free(rule.key);
                        free_ruleconfig(rule.config);
                    }
                },
                nullptr, &wsa::rules::kAnswerLimits);
        });
        batch.push_back(ms(Clock::now() - t0));
        longest.push_back(host.stop());
    }
    report(state, longest, batch);
    clear_cache();
}

// The baseline beside 64 stores: as many threads that each take the plain GMutex once,
// at once, and hold it as long as one store does.
void BM_HostWaitWhilePlainHoldersOfOneStoresHold(benchmark::State &state) {
    const auto hold = std::chrono::duration<double, std::milli>(one_store_hold_ms());
    const int holders = int(state.range(0));
    std::vector<double> longest, batch;
    for (auto _ : state) {
        HostThread host;
        const auto t0 = Clock::now();
        all_at_once(holders, [&](int) {
            g_mutex_lock(&rule_cache_mutex);
            const auto until = Clock::now() + hold;
            while (Clock::now() < until) {
            }
            g_mutex_unlock(&rule_cache_mutex);
        });
        batch.push_back(ms(Clock::now() - t0));
        longest.push_back(host.stop());
    }
    state.counters["hold_ms"] = hold.count();
    report(state, longest, batch);
}

// Many rules cached (`range(0)` channels of 1 024 rules), then the host daemon removes one
// rule itself (range(1) = 1) or changes nothing (0), then one store of 1 024 rules on
// another channel.
void BM_HostWaitForStoreAfterHostChange(benchmark::State &state) {
    const auto &from = registered_provider();
    const int channels = int(state.range(0));
    const bool host_change = state.range(1) != 0;
    g_mutex_lock(&rule_cache_mutex);
    for (int c = 1; c <= channels; ++c)
        for (int i = 0; i < 1024; ++i) {
            auto *config = g_new0(RuleConfig, 1);
            config->channel = c;
            config->name = g_strdup_printf("Line %d", i);
            config->type = g_strdup(kType);
            config->parameters = g_strdup("<tt:SimpleItem Name=\"Armed\" Value=\"true\"/>");
            add_ruleconfig_to_cache(g_strdup_printf("Line %d_%d", i, c), config);
        }
    g_mutex_unlock(&rule_cache_mutex);
    const std::string text = wsa::test::generated_rule_list(1024);
    GVariant *reply = g_variant_ref_sink(g_variant_new("(s)", text.c_str()));
    wsa::rules::store_get_rules_reply(reply, 0, &from);
    std::vector<double> longest;
    int round = 0;
    for (auto _ : state) {
        if (host_change) {
            g_mutex_lock(&rule_cache_mutex);
            g::Ptr<char> key(g_strdup_printf("Line %d_1", round++ % 1024));
            g_hash_table_remove(rule_hash, key.get());
            g_mutex_unlock(&rule_cache_mutex);
        }
        HostThread host;
        wsa::rules::store_get_rules_reply(reply, 0, &from);
        longest.push_back(host.stop());
    }
    g_variant_unref(reply);
    state.counters["cached_rules"] = double(channels) * 1024;
    state.counters["longest_wait_ms"] = *std::max_element(longest.begin(), longest.end());
    state.counters["median_longest_wait_ms"] = median(longest);
    clear_cache();
}

#ifdef WSA_SIM_DIR
// Lines the library logs refusing an answer (logged once per user), counted.
std::atomic<long> refusal_lines{0};
void count_refusals(const gchar *domain, GLogLevelFlags, const gchar *message, gpointer) {
    if (!domain && message && strstr(message, "refused"))
        ++refusal_lines;
}

// For the whole run, from the first case that needs it; ended after the run.
wsa::bench::FloodCamera *the_camera = nullptr;

// The app's answers: a rule of 815 bytes counts 1 024 against the budget (its texts and
// the record), so the answers of both channels, 2 048 rules, fill it to the rule and
// nearly to the byte; each answer is about 0.8 MiB.
constexpr const char *kAppRuleBytes = "815";

// range(0) = 1: the app signals both channels of its object every 50 ms for 10 s (the pace
// gives 10 refreshes a second after a burst of 20); 0: no app, for as long.
void BM_HostWaitWhileAnAppRefreshesAtItsBudget(benchmark::State &state) {
    registered_provider(); // the in-process cases' provider stays, with nothing cached
    if (!the_camera)
        the_camera = new wsa::bench::FloodCamera(count_refusals);
    auto &camera = *the_camera;
    if (!camera.why_not.empty()) {
        state.SkipWithError(camera.why_not.c_str());
        return;
    }
    const bool app = state.range(0) != 0;
    const guint32 user = camera.nobody.uid();
    for (auto _ : state) {
        wsa::rules::wait_fetches_idle(g_get_monotonic_time() + 60 * G_TIME_SPAN_SECOND);
        const auto refreshes_before = wsa::rules::refresh_counts(user);
        const auto fetches_before = wsa::rules::fetch_counts().started;
        const long refusals_before = refusal_lines;
        wsa::test::FlooderRun run;
        // With the app, from its registration on: the host daemon does not start its
        // apps, and this process forks to start the flooder, which stalls its other
        // threads while its page tables are copied (about 11 ms once the stores at the
        // cap have left their heap behind).
        HostThread host(app ? std::function<bool()>(
                                  [user] { return wsa::service::share_of_user(user).types > 0; })
                            : std::function<bool()>());
        const auto t0 = Clock::now();
        if (app) {
            const std::string failed = run.start(
                camera.nobody, wsa::test::sim_program("wsa-sim-flooder"),
                {"1", "1", "--answer-rules", "1024", "--rule-bytes", kAppRuleBytes, "--signals",
                 "2", "--rounds", "200", "--round-ms", "50", "--name-prefix", "paced"},
                120000);
            if (!failed.empty()) {
                host.stop();
                state.SkipWithError(failed.c_str());
                return;
            }
        } else {
            wsa::test::spin_for(10000);
        }
        // The refreshes the pace held back are fetched and stored too.
        wsa::rules::wait_fetches_idle(g_get_monotonic_time() + 60 * G_TIME_SPAN_SECOND);
        const double run_ms = ms(Clock::now() - t0);
        const double longest = host.stop();
        if (!host.sampled()) {
            state.SkipWithError("the app did not register");
            return;
        }
        const wsa::rules::CachedRules cached = wsa::rules::cached_of_user(user);
        const auto refreshes = wsa::rules::refresh_counts(user);
        state.counters["longest_wait_ms"] = longest;
        state.counters["median_longest_wait_ms"] = host.median_of_windows();
        state.counters["run_s"] = run_ms / 1000;
        state.counters["fetches"] = double(wsa::rules::fetch_counts().started - fetches_before);
        state.counters["refreshes_paced"] = double(refreshes.paced - refreshes_before.paced);
        state.counters["signalled"] = double(run.flood().signalled);
        state.counters["cached_rules"] = double(cached.rules);
        state.counters["cached_MiB_counted"] = double(cached.bytes) / (1024.0 * 1024.0);
        state.counters["refusal_lines"] = double(refusal_lines - refusals_before);
        if (app) {
            run.leave();
            wsa::test::spin_until([&] { return wsa::service::share_of_user(user).types == 0; },
                                  60000);
        }
    }
}
#endif

} // namespace

BENCHMARK(BM_HostWaitWhileStoresAtTheCap)
    ->Arg(1)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();
BENCHMARK(BM_HostWaitWhileStoresTakeTheLockDirectly)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();
BENCHMARK(BM_HostWaitWhilePlainHoldersOfOneStoresHold)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();
BENCHMARK(BM_HostWaitForStoreAfterHostChange)
    ->Args({240, 0})
    ->Args({240, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();
#ifdef WSA_SIM_DIR
BENCHMARK(BM_HostWaitWhileAnAppRefreshesAtItsBudget)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
#endif

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
#ifdef WSA_SIM_DIR
    delete the_camera;
#endif
    return 0;
}
