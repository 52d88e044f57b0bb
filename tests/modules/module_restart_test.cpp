// SPDX-License-Identifier: GPL-2.0-or-later
// The host daemon's request threads query analytics modules while its main-loop thread
// stops and starts the service again: each query answers from the client it began with,
// or gives its not-found result, and nothing is released under its feet.
#include "metadata_fixture.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace wsa::test {
namespace {

constexpr const char *kCellFrameStart = "<tt:Frame UtcTime=\"2024-05-14T09:30:00.000Z\"";

// One request thread: queries in a loop and notes, for the service's current start, that
// it has seen a found answer and a not-found one. Any other answer is a fault.
struct Querier {
    std::atomic<unsigned> found_in{0};     // the last start in which it found the modules
    std::atomic<unsigned> missed_in{0};    // the last start in which it found none
    std::atomic<unsigned> wrong{0};        // answers that are neither
    std::atomic<unsigned long> queries{0}; // how many it made

    void run(const std::atomic<unsigned> &start, const std::atomic<bool> &stop) {
        while (!stop.load()) {
            const unsigned now = start.load();
            gchar *frame = module_registry_get_sample_frame("CellMotionEngine");
            const gint contains =
                module_registry_contains_module("CellMotionEngine", "CellMotion_1", 0);
            const gint type = module_registry_contains_type("ObjectDetector");
            GList *modules = module_registry_get_all_modules_with_token(0);
            const guint listed = g_list_length(modules);
            g_list_free_full(
                modules, [](gpointer m) { module_config_free(static_cast<ModuleConfig *>(m)); });
            gchar **types = module_registry_get_all_types();
            guint named = 0;
            for (gchar **t = types; *t; ++t, ++named)
                g_free(*t);
            g_free(types);
            const bool frame_right =
                frame && std::strncmp(frame, kCellFrameStart, std::strlen(kCellFrameStart)) == 0;
            g_free(frame);
            if (frame && !frame_right)
                ++wrong;
            // A stop between two queries may give one answer of each kind: only a run of
            // answers that agree counts.
            const bool all_found =
                frame_right && contains == 1 && type == 1 && listed > 0 && named > 0;
            const bool none_found =
                !frame && contains == 0 && type == 0 && listed == 0 && named == 0;
            if (all_found)
                found_in = now;
            else if (none_found)
                missed_in = now;
            ++queries;
            // Let the bus connection's own thread in (under a memory checker, which runs
            // one thread at a time, it would otherwise wait long for its turn).
            std::this_thread::yield();
        }
    }
};

using ModuleRestart = BusTest;

TEST_F(ModuleRestart, QueriesDuringStopsAndStartsGiveTheClientsAnswerOrNotFound) {
    spawn({sim_program("wsa-sim-metadata"), "--description", test_data("modules/producers.ini")},
          kMetadataName);
    std::atomic<unsigned> start{0}; // odd: started; even: stopped
    std::atomic<bool> stop{false};
    std::vector<Querier> queriers(4);
    std::vector<std::thread> threads;
    for (auto &q : queriers)
        threads.emplace_back([&q, &start, &stop] { q.run(start, stop); });
    auto every_querier = [&](auto seen) {
        return spin_until([&] {
            for (auto &q : queriers)
                if (!seen(q))
                    return false;
            return true;
        });
    };

    for (int round = 0; round < 20 && !HasFailure(); ++round) {
        analytics_init_dbus();
        start = 2 * round + 1;
        // Every thread is seen to query the running client before it goes.
        EXPECT_TRUE(every_querier([&](Querier &q) { return q.found_in == start; }))
            << "round " << round;
        analytics_close_dbus();
        EXPECT_EQ(module_manager, nullptr);
        start = 2 * round + 2;
        EXPECT_TRUE(every_querier([&](Querier &q) { return q.missed_in == start; }))
            << "round " << round;
    }
    stop = true;
    for (auto &t : threads)
        t.join();
    for (auto &q : queriers) {
        EXPECT_EQ(q.wrong, 0u);
        EXPECT_GT(q.queries, 0u);
    }
    // A sample frame not found says so; nothing else is logged.
    for (const auto &[level, text] : logged())
        EXPECT_EQ(std::make_pair(level, text),
                  std::make_pair(kWarning,
                                 std::string("Failed to get proxy for type 'CellMotionEngine'")));
}

} // namespace
} // namespace wsa::test
