// SPDX-License-Identifier: GPL-2.0-or-later
// Floods: many providers registering at once on many sources, a storm of RulesChanged
// from one provider, and host threads reading the cache while providers come and go.
// The cache must end equal to every provider's own rules, with threads and memory bounded.
#include "reliability_fixture.h"
#include "service/provider_peers.h"

#include <atomic>
#include <iostream>
#include <malloc.h>
#include <mutex>
#include <numeric>
#include <thread>

namespace wsa::test {
namespace {

// The library never runs more GetRules calls at once than this; every system bus lets
// one connection wait for 128 replies.
constexpr int kMaxInFlight = 64;

std::string ns_of(int i) {
    return "p" + std::to_string(i);
}

// The most GetRules fetches that ever ran at once in this process, as the queue counts.
int most_running() {
    return int(rules::fetch_counts().most_running);
}

// A LineDetector rule of provider `ns`, as a provider writes it.
std::string line_rule(const std::string &ns, const std::string &name, const char *direction) {
    return "<tt:Rule Name=\"" + name + "\" Type=\"" + ns +
           ":LineDetector\"><tt:Parameters><tt:SimpleItem Name=\"Direction\" Value=\"" + direction +
           "\"/></tt:Parameters></tt:Rule>";
}

int failed_get_rules() {
    int n = 0;
    for (const auto &e : LogCapture::entries())
        n += e.domain.empty() && g_str_has_prefix(e.message.c_str(), "Failed to call GetRules");
    return n;
}

template <int N> class Sources : public Camera {
    int sources() const override { return N; }

  protected:
    // Starts `count` providers at once, each with both types, and waits for their names.
    std::vector<std::string> start_providers(int count, std::vector<std::string> args) {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            start_provider(ns_of(i), args, false);
            names.push_back(provider_name(ns_of(i)));
        }
        EXPECT_TRUE(spin_until(
            [&] {
                for (const auto &n : names)
                    if (owner_of(n.c_str()).empty())
                        return false;
                return true;
            },
            30000));
        return names;
    }
};

// 80 GetRules calls asked for in order, by ten providers on eight sources that hold every
// call: 64 run, the last 16 asked wait; they start as the first ones are answered.
using EightHeld = Sources<8>;

TEST_F(EightHeld, AtMost64CallsRunAndTheOthersStartInTheOrderAsked) {
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) {
        const std::string ns = ns_of(i);
        names.push_back(provider_name(ns));
        // One after the other, so that the order of the requests is known.
        start_provider(ns, {"--seed", "--types", "line", "--delay", "GetRules=4294967295"});
        ASSERT_TRUE(spin_until([&] { return registrations().count(ns + ":LineDetector") == 1; }));
    }
    // The providers hold every call, so nothing ends: once 64 calls have reached them the
    // queue can start no other.
    auto calls_arrived = [&] {
        size_t n = 0;
        for (const auto &name : names)
            n += get_rules_calls(name);
        return n;
    };
    ASSERT_TRUE(spin_until([&] { return calls_arrived() == size_t(kMaxInFlight); }))
        << calls_arrived();
    const rules::FetchCounts full = rules::fetch_counts();
    EXPECT_EQ(full.running, size_t(kMaxInFlight));
    EXPECT_EQ(full.waiting, 16u);
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(get_rules_calls(names[i]), i < 8 ? 8u : 0u) << names[i];

    // The first two providers answer: the last two providers' requests start.
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(
            g_variant_get_uint32(g::Ptr<GVariant>(g_variant_get_child_value(
                                                      control(names[i], "ReleaseHeld").get(), 0))
                                     .get()),
            8u);
    // Both started in the order asked, but their calls may reach the providers in any
    // order: wait for both.
    ASSERT_TRUE(spin_until([&] {
        return get_rules_calls(names[8]) == 8 && get_rules_calls(names[9]) == 8;
    })) << get_rules_calls(names[8])
        << " " << get_rules_calls(names[9]);
    EXPECT_TRUE(spin_until([] { return fetches_running() == kMaxInFlight; }));
    EXPECT_EQ(rules::fetch_counts().waiting, 0u);
    EXPECT_EQ(rules::fetch_counts().started, full.started + 16);
    for (size_t i = 2; i < 10; ++i)
        control(names[i], "ReleaseHeld");
    Cache expected;
    for (int i = 0; i < 10; ++i)
        expected.merge(seeded(ns_of(i), 8, true, false));
    EXPECT_TRUE(wait_cache(expected));
    EXPECT_EQ(failed_get_rules(), 0) << LogCapture::dump();
    EXPECT_EQ(rules::fetch_counts().most_running, size_t(kMaxInFlight));
}

// One provider that holds every call on a camera of twenty sources runs no more than its
// share of the queue; another provider is served in full meanwhile.
using TwentySources = Sources<20>;

TEST_F(TwentySources, AProviderThatHoldsItsCallsTakesOnlyItsShare) {
    const std::string h = provider_name("h");
    start_provider("h", {"--seed", "--types", "line", "--delay", "GetRules=4294967295"});
    ASSERT_TRUE(spin_until([&] { return get_rules_calls(h) == rules::kMaxCallsPerGroup; }));
    start_provider("g", {"--seed", "--types", "line"});
    EXPECT_TRUE(wait_cache_of("g", seeded("g", 20, true, false)));
    EXPECT_EQ(get_rules_calls(h), rules::kMaxCallsPerGroup);
    EXPECT_EQ(rules::fetch_counts().running, rules::kMaxCallsPerGroup);
    EXPECT_EQ(rules::fetch_counts().waiting, 20 - rules::kMaxCallsPerGroup);

    control(h, "SetDelay", g_variant_new("(su)", "GetRules", 0u));
    control(h, "ReleaseHeld");
    Cache both = seeded("g", 20, true, false);
    both.merge(seeded("h", 20, true, false));
    EXPECT_TRUE(wait_cache(both));
    EXPECT_EQ(failed_get_rules(), 0) << LogCapture::dump();
}

// GetRules calls leave from the library's one connection, the owner of the service's
// name, and never hold more than 64 of the 128 replies the bus lets it wait for: while
// eight providers hold 64 calls and a ninth provider's fetches wait their turn, the host
// daemon's own 63 calls, which a provider holds as well, all go out, and a CreateRules
// beside them is answered. Nothing is refused by the bus.
using Limits = Sources<8>;

TEST_F(Limits, HeldGetRulesLeaveHalfTheConnectionToTheHost) {
    std::vector<std::string> names;
    for (int i = 0; i < 8; ++i) {
        start_provider(ns_of(i), {"--seed", "--types", "line", "--delay", "GetRules=4294967295"});
        names.push_back(provider_name(ns_of(i)));
    }
    auto held = [&] {
        size_t n = 0;
        for (const auto &name : names)
            n += get_rules_calls(name);
        return n;
    };
    ASSERT_TRUE(spin_until([&] { return held() == size_t(kMaxInFlight); })) << held();
    const std::string g = provider_name("g");
    start_provider("g", {"--seed", "--types", "line"});
    ASSERT_TRUE(spin_until([] { return registrations().count("g:LineDetector") == 1; }));
    EXPECT_EQ(rules::fetch_counts().running, size_t(kMaxInFlight));
    EXPECT_EQ(get_rules_calls(g), 0u);
    LogCapture::clear();

    // The host daemon's own calls on the library's connection, held by the first provider.
    constexpr int kHostCalls = 128 - kMaxInFlight - 1;
    int answered = 0;
    for (int i = 0; i < kHostCalls; ++i)
        g_dbus_connection_call(
            shared(), names[0].c_str(), kProviderPath, kRulesIface, "GetRules",
            g_variant_new("(iiii)", 0, 0, 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            [](GObject *source, GAsyncResult *result, gpointer answered) {
                g::Ptr<GVariant>(
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
                ++*static_cast<int *>(answered);
            },
            &answered);
    ASSERT_TRUE(spin_until([&] { return get_rules_calls(names[0]) == 8u + kHostCalls; }))
        << get_rules_calls(names[0]);
    const std::string gate = line_rule("g", "g Gate", "Left");
    {
        CacheLock lock;
        RuleProvider *provider = get_rule_provider("g:LineDetector");
        ASSERT_NE(provider, nullptr);
        EXPECT_EQ(wsanalytics_dbus_create_rules(provider, 0, gate.c_str()), 1);
    }
    EXPECT_EQ(logged_unordered(), LogSet{}) << LogCapture::dump();

    for (const auto &name : names)
        control(name, "ReleaseHeld");
    Cache expected = seeded("g", 8, true, false);
    expected["g Gate_0"] = {0, "g Gate", "g:LineDetector",
                            "<tt:SimpleItem Name=\"Direction\" Value=\"Left\"/>"};
    for (int i = 0; i < 8; ++i)
        expected.merge(seeded(ns_of(i), 8, true, false));
    EXPECT_TRUE(wait_cache(expected)) << LogCapture::dump();
    ASSERT_TRUE(spin_until([&] { return answered == kHostCalls; }));
    EXPECT_EQ(failed_get_rules(), 0) << LogCapture::dump();
}

// 30 providers with both types on 8 sources: 480 GetRules calls on the library's one
// connection. Providers that take a while to answer keep calls piling up; none may be
// refused by the bus or lost.
using EightSources = Sources<8>;

TEST_F(EightSources, ThirtyProvidersRegisteringAtOnceLoseNoRules) {
    const int providers = flood_size(30);
    const gint64 start = g_get_monotonic_time();
    const auto names = start_providers(providers, {"--seed", "--delay", "GetRules=100"});
    Cache expected;
    for (int i = 0; i < providers; ++i)
        expected.merge(seeded(ns_of(i), 8));
    EXPECT_TRUE(spin_until([&] { return fetches_idle() && snapshot() == expected; }, 120000))
        << snapshot().size() << " of " << expected.size() << " rules cached";
    const gint64 took_ms = (g_get_monotonic_time() - start) / 1000;
    std::cout << providers << " providers x 2 types x 8 sources: " << expected.size()
              << " rules cached in " << took_ms << " ms, at most " << most_running()
              << " GetRules fetches running at once\n";
    RecordProperty("ms", int(took_ms));
    RecordProperty("most_running", most_running());
    EXPECT_LE(most_running(), kMaxInFlight);
    // Nothing refused, the registrations' own queries included.
    EXPECT_EQ(logged_unordered(), LogSet{}) << LogCapture::dump();
    // Each channel asked at least once, at most once per type: a type's request that
    // finds the other type's identical one still waiting for a slot joins it.
    for (const auto &n : names) {
        const size_t calls = get_rules_calls(n);
        EXPECT_TRUE(calls >= 8 && calls <= 16) << n << ": " << calls;
    }
}

using SixteenSources = Sources<16>;

TEST_F(SixteenSources, FiftyProvidersRegisteringAtOnce) {
    const int providers = flood_size(50);
    const gint64 start = g_get_monotonic_time();
    const auto names = start_providers(providers, {"--seed"});
    Cache expected;
    for (int i = 0; i < providers; ++i)
        expected.merge(seeded(ns_of(i), 16));
    EXPECT_TRUE(spin_until([&] { return fetches_idle() && snapshot() == expected; }, 240000))
        << snapshot().size() << " of " << expected.size() << " rules cached";
    const gint64 took_ms = (g_get_monotonic_time() - start) / 1000;
    std::cout << providers << " providers x 2 types x 16 sources: " << expected.size()
              << " rules cached in " << took_ms << " ms, at most " << most_running()
              << " GetRules fetches running at once\n";
    RecordProperty("ms", int(took_ms));
    RecordProperty("most_running", most_running());
    EXPECT_LE(most_running(), kMaxInFlight);
    EXPECT_EQ(registrations().size(), size_t(2 * providers));
    EXPECT_EQ(logged_unordered(), LogSet{}) << LogCapture::dump();
    // The cache is what the providers themselves answer.
    Cache own;
    for (const auto &n : names)
        own.merge(own_rules(n, 16));
    EXPECT_EQ(snapshot(), own);
}

// 20 000 RulesChanged signals from one provider with two types, in two halves, its rules
// replaced before each. Each signal is handled once for the provider; one that finds a
// fetch of its channel still waiting is folded into it before any geometry query, so
// the device is asked only for the fetches that run, no more than one runs for a channel,
// the provider is asked at most once per answer it takes (50 ms here), and the last
// refresh of each half sees that half's rules. Memory after the second half is what it
// was after the first: nothing grows with the number of signals.
using Storm = Sources<2>;

TEST_F(Storm, TwentyThousandRulesChangedSignals) {
    const std::string s = provider_name("s");
    constexpr int kAnswerMs = 50;
    start_provider("s", {"--seed", "--delay", "GetRules=" + std::to_string(kAnswerMs)});
    ASSERT_TRUE(wait_cache(seeded("s", 2)));
    const size_t calls_before = get_rules_calls(s);
    const size_t handled_before = service::rules_changed_handled();
    const size_t started_before = rules::fetch_counts().started;
    take_device_calls();
    // The resolution library's stand-in records every call for the tests; what it keeps
    // is not the library's, nor what the allocator keeps for later.
    auto measure = [this] {
        take_resolution_calls();
        malloc_trim(0);
        return process_stats();
    };
    const ProcessStats before = measure();
    LogCapture::clear();

    const guint half = guint(flood_size(20000) / 2);
    int peak_threads = 0;
    long peak_rss = 0;
    std::vector<ProcessStats> after_half;
    const gint64 start = g_get_monotonic_time();
    for (const char *direction : {"Left", "Right"}) {
        const std::string gate = line_rule("s", "s Gate", direction);
        control(s, "SetRules", g_variant_new("(is)", 0, gate.c_str()));
        control(s, "EmitRulesChanged", g_variant_new("(iu)", 0, half));
        // The library handles the signals in order: once channel 1's new rule is cached,
        // every signal before it has been handled.
        const std::string marker = line_rule("s", std::string("s Marker ") + direction, "Any");
        control(s, "SetRules", g_variant_new("(is)", 1, marker.c_str()));
        control(s, "EmitRulesChanged", g_variant_new("(iu)", 1, 1u));
        const Cache expected{
            {"s Gate_0",
             {0, "s Gate", "s:LineDetector",
              std::string("<tt:SimpleItem Name=\"Direction\" Value=\"") + direction + "\"/>"}},
            {std::string("s Marker ") + direction + "_1",
             {1, std::string("s Marker ") + direction, "s:LineDetector",
              "<tt:SimpleItem Name=\"Direction\" Value=\"Any\"/>"}}};
        EXPECT_TRUE(spin_until(
            [&] {
                const ProcessStats now = process_stats();
                peak_threads = std::max(peak_threads, now.threads);
                peak_rss = std::max(peak_rss, now.rss_kb);
                return fetches_idle() && snapshot() == expected;
            },
            180000))
            << direction;
        after_half.push_back(measure());
    }
    const gint64 took_ms = (g_get_monotonic_time() - start) / 1000;
    const size_t calls = get_rules_calls(s) - calls_before;
    const size_t started = rules::fetch_counts().started - started_before;
    const size_t device_calls = take_device_calls().size();
    const ProcessStats &first = after_half[0], &after = after_half[1];
    std::cout << 2 * half << " RulesChanged in " << took_ms << " ms: " << calls
              << " GetRules calls, at most " << most_running() << " fetch(es) at once; threads "
              << before.threads << " before, " << peak_threads << " at most, " << after.threads
              << " after; heap in use " << before.heap_kb << " kB before, " << first.heap_kb
              << " kB after the first half, " << after.heap_kb << " kB after the second; VmRSS "
              << before.rss_kb << " kB before, " << peak_rss << " kB at most, " << first.rss_kb
              << " kB and " << after.rss_kb << " kB after the halves; VmHWM " << before.hwm_kb
              << " kB before, " << after.hwm_kb << " kB after\n";
    RecordProperty("get_rules_calls", int(calls));
    RecordProperty("heap_before_kb", int(before.heap_kb));
    RecordProperty("heap_after_first_half_kb", int(first.heap_kb));
    RecordProperty("heap_after_kb", int(after.heap_kb));
    RecordProperty("rss_before_kb", int(before.rss_kb));
    RecordProperty("rss_after_kb", int(after.rss_kb));

    // Once per provider, not once per type; every fetch that ran made one call, and only
    // those asked the device (at most three queries each: two for the resolution, one for
    // an "auto" rotation).
    EXPECT_EQ(service::rules_changed_handled() - handled_before, size_t(2 * half + 2));
    EXPECT_EQ(started, calls);
    EXPECT_LE(device_calls, 3 * started);
    std::cout << started << " fetches ran, " << device_calls << " device queries\n";
    // One fetch per channel at a time.
    EXPECT_LE(most_running(), 2);
    // Each call took at least its answer's time and none overlapped another.
    EXPECT_LE(calls, size_t(took_ms / kAnswerMs + 4));
    EXPECT_LT(calls, size_t(2 * half) / 5);
    // GLib keeps its main context's and connection's tables at the size of the longest
    // backlog they held; that is bounded, and a second half adds nothing per signal.
    // (GLib's slice allocator would keep every block it once held: the test runs with
    // G_SLICE=always-malloc.)
    if (g_strcmp0(g_getenv("G_SLICE"), "always-malloc") == 0) {
        EXPECT_LT(after.heap_kb, first.heap_kb + 1024) << "memory grows with the signals";
        EXPECT_LT(after.heap_kb, before.heap_kb + 4096);
    }
    EXPECT_EQ(failed_get_rules(), 0) << LogCapture::dump();
    EXPECT_EQ(snapshot(), own_rules(s, 2));
}

// Host threads read the cache in a loop, under rule_cache_mutex and through the
// accessors, while workers store answers and providers come and go. At every moment each
// cached rule belongs to a registered type; nothing deadlocks; at the end the cache is
// what the providers on the bus answer.
using Churn = Sources<2>;

TEST_F(Churn, HostThreadsReadWhileProvidersComeAndGo) {
    start_provider("stay1");
    start_provider("stay2");
    Cache steady = seeded("stay1", 2);
    steady.merge(seeded("stay2", 2));
    ASSERT_TRUE(wait_cache(steady));

    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    // Refreshes the test hands out, a few per round: each holds the cache lock across the
    // geometry queries, and a reader refreshing without pause would keep the main loop's
    // handlers waiting for the lock.
    std::atomic<int> refreshes{0};
    std::mutex problem_mutex;
    std::string problem;
    auto reader = [&](bool refresh) {
        while (!stop) {
            g_mutex_lock(&rule_cache_mutex);
            struct Visit {
                std::string problem;
            } visit;
            get_foreach_rule(
                [](gpointer key, gpointer value, gpointer data) {
                    auto *v = static_cast<Visit *>(data);
                    auto *r = static_cast<RuleConfig *>(value);
                    const std::string k = static_cast<const char *>(key);
                    if (!r || !r->name || !r->type)
                        v->problem = "incomplete record " + k;
                    else if (k != std::string(r->name) + "_" + std::to_string(r->channel))
                        v->problem = "key " + k + " of " + r->name;
                    else if (!get_rule_provider(r->type))
                        v->problem = "rule " + k + " of unregistered " + r->type;
                    else if (get_rule_config(k.c_str()) != r || !cache_contains_rule(k.c_str()))
                        v->problem = "lookup of " + k;
                },
                &visit);
            get_foreach_rule_provider(
                [](gpointer key, gpointer value, gpointer data) {
                    auto *p = static_cast<RuleProvider *>(value);
                    if (!p->service || g_strcmp0(p->name, static_cast<const char *>(key)) != 0)
                        static_cast<Visit *>(data)->problem =
                            "provider record of " + g::str_or_empty(p->name);
                },
                &visit);
            // As the host daemon may: ask a provider for a channel again under the lock.
            if (refresh && refreshes > 0) {
                --refreshes;
                if (RuleProvider *p = get_rule_provider("stay1:LineDetector"))
                    wsanalytics_dbus_get_rules(p, int(reads % 2));
            }
            g_mutex_unlock(&rule_cache_mutex);
            if (!visit.problem.empty()) {
                std::lock_guard<std::mutex> lock(problem_mutex);
                if (problem.empty())
                    problem = visit.problem;
            }
            ++reads;
        }
    };
    std::vector<std::thread> readers;
    readers.emplace_back(reader, false);
    readers.emplace_back(reader, false);
    readers.emplace_back(reader, true);

    // Providers come, fetch, are asked again and go, some while their answers are on
    // the way; the steady ones are asked again all the while.
    const int rounds = flood_size(24);
    std::vector<Process *> coming;
    for (int i = 0; i < rounds; ++i) {
        const std::string ns = "c" + std::to_string(i);
        refreshes += 5;
        coming.push_back(&start_provider(ns));
        control(provider_name("stay" + std::to_string(1 + i % 2)), "EmitRulesChanged",
                g_variant_new("(iu)", i % 2, 25u));
        EXPECT_TRUE(
            spin_until([&] { return registrations().count(ns + ":LineDetector") == 1; }, 20000));
        control(provider_name(ns), "EmitRulesChanged", g_variant_new("(iu)", 0, 10u));
        if (i % 3 != 2) // one in three stays on the bus
            coming.back()->kill_now();
    }
    // The host threads end before the final state is waited for: nothing of this test
    // asks for rules after this.
    stop = true;
    std::atomic<int> joined{0};
    std::thread joiner([&] {
        for (auto &t : readers)
            t.join();
        joined = 1;
    });
    if (!spin_until([&] { return joined == 1; }, 20000)) {
        // A host thread is stuck on the lock: nothing can end this process cleanly.
        std::cerr << "a host thread did not finish: deadlock\n";
        std::abort();
    }
    joiner.join();
    const long reads_during = reads;

    Cache expected = steady;
    for (int i = 2; i < rounds; i += 3)
        expected.merge(seeded("c" + std::to_string(i), 2));
    EXPECT_TRUE(wait_cache(expected, 60000)) << snapshot().size() << " of " << expected.size();

    std::cout << rounds << " providers came and went; the host threads read the cache "
              << reads_during << " times; at most " << most_running()
              << " GetRules fetches running at once\n";
    EXPECT_GT(reads_during, 0);
    EXPECT_EQ(problem, "");
    Cache own;
    for (const auto &[name, service] : registrations())
        if (g_str_has_suffix(name.c_str(), ":LineDetector"))
            own.merge(own_rules(provider_name(name.substr(0, name.find(':'))), 2));
    EXPECT_EQ(snapshot(), own);
    EXPECT_EQ(orphans(), std::vector<std::string>{});
}

} // namespace
} // namespace wsa::test
