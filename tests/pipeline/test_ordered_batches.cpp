#include "pipeline/ordered_batches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "error_report.h"

namespace {

// Batch i takes a time that falls with i, so that later batches finish
// first and must wait for their turn.
void uneven_work(std::size_t i, std::size_t batches) {
    std::this_thread::sleep_for(std::chrono::microseconds(50 * ((batches - i) % 7)));
}

}  // namespace

// Every batch is taken once, done once and emitted once, in the order
// taken, and no more than `window` are ever between take and emit, for any
// number of threads and window.
TEST(OrderedBatches, EmitsInOrderWithinTheWindow) {
    const std::size_t batches = 200;
    for (int threads : {1, 2, 3, 8})
        for (std::size_t window : {1u, 2u, 5u, 64u}) {
            std::mutex lock;
            std::vector<std::size_t> taken, emitted;
            std::vector<int> done(batches, 0);
            std::size_t most_open = 0;
            std::atomic<int> at_work{0}, most_at_work{0};
            run_ordered_batches(
                threads, window,
                [&](std::size_t i) {
                    if (i == batches) return false;
                    taken.push_back(i);
                    std::lock_guard<std::mutex> guard(lock);
                    most_open = std::max(most_open, taken.size() - emitted.size());
                    return true;
                },
                [&](std::size_t i) {
                    const int now = ++at_work;
                    for (int seen = most_at_work; now > seen && !most_at_work.compare_exchange_weak(seen, now);) {
                    }
                    uneven_work(i, batches);
                    ++done[i];
                    --at_work;
                },
                [&](std::size_t i) {
                    std::lock_guard<std::mutex> guard(lock);
                    EXPECT_EQ(done[i], 1) << "batch " << i << " emitted before it was done";
                    emitted.push_back(i);
                });
            const std::string label = std::to_string(threads) + " threads, window " + std::to_string(window);
            ASSERT_EQ(emitted.size(), batches) << label;
            for (std::size_t i = 0; i < batches; ++i) {
                EXPECT_EQ(taken[i], i) << label;
                EXPECT_EQ(emitted[i], i) << label;
                EXPECT_EQ(done[i], 1) << label;
            }
            EXPECT_LE(most_open, window) << label;
            EXPECT_LE(most_at_work, threads) << label;
        }
}

TEST(OrderedBatches, NoBatch) {
    int calls = 0;
    run_ordered_batches(
        2, 4, [&](std::size_t) { return ++calls, false; }, [](std::size_t) { FAIL(); }, [](std::size_t) { FAIL(); });
    EXPECT_GE(calls, 1);
}

// A fault in any of the three stops the run and is thrown to the caller;
// no batch after the faulty one is emitted.
TEST(OrderedBatches, FaultStopsTheRun) {
    for (const char *where : {"take", "work", "emit"})
        for (int threads : {1, 3}) {
            std::vector<std::size_t> emitted;
            std::mutex lock;
            const auto fault = [&](const char *stage, std::size_t i) {
                if (std::string(where) == stage && i == 20) throw FatalError(std::string("Error: ") + stage + "\n");
            };
            const std::string error = error_of([&] {
                run_ordered_batches(
                    threads, 4,
                    [&](std::size_t i) {
                        fault("take", i);
                        return i < 100;
                    },
                    [&](std::size_t i) { fault("work", i); },
                    [&](std::size_t i) {
                        fault("emit", i);
                        std::lock_guard<std::mutex> guard(lock);
                        emitted.push_back(i);
                    });
            });
            EXPECT_EQ(error, std::string("Error: ") + where + "\n") << threads << " threads";
            EXPECT_LE(emitted.size(), 20u) << where << ", " << threads << " threads";
            for (std::size_t i = 0; i < emitted.size(); ++i) EXPECT_EQ(emitted[i], i);
        }
}
