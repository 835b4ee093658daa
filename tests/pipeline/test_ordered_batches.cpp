#include "pipeline/ordered_batches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "error_report.h"

namespace {

// Events that batches wait for, each set once. A wait ends after a
// generous time, so that an engine that never lets the event happen fails
// the test instead of hanging it; a test checks that no wait ran out.
class Events {
public:
    void set(std::size_t event) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            set_.insert(event);
        }
        changed_.notify_all();
    }
    void wait(std::size_t event) {
        std::unique_lock<std::mutex> lock(lock_);
        if (!changed_.wait_for(lock, std::chrono::minutes(2), [&] { return set_.count(event) > 0; })) ran_out_ = true;
    }
    bool ran_out() const {
        std::lock_guard<std::mutex> guard(lock_);
        return ran_out_;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::set<std::size_t> set_;
    bool ran_out_ = false;
};

}  // namespace

// Every batch is taken once, done once and emitted once, in the order
// taken, and no more than `window` are ever between take and emit, for any
// number of threads and window. With two threads or more and room for two
// batches, each even batch waits until the odd one after it is done, so
// that batches finish out of order on any machine.
TEST(OrderedBatches, EmitsInOrderWithinTheWindow) {
    const std::size_t batches = 200;
    for (int threads : {1, 2, 3, 8})
        for (std::size_t window : {1u, 2u, 5u, 64u}) {
            const bool swapped = threads > 1 && window > 1;
            Events done_events;
            std::mutex lock;
            std::vector<std::size_t> taken, emitted, finished;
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
                    if (swapped && i % 2 == 0 && i + 1 < batches) done_events.wait(i + 1);
                    ++done[i];
                    {
                        std::lock_guard<std::mutex> guard(lock);
                        finished.push_back(i);
                    }
                    --at_work;
                    done_events.set(i);
                },
                [&](std::size_t i) {
                    std::lock_guard<std::mutex> guard(lock);
                    EXPECT_EQ(done[i], 1) << "batch " << i << " emitted before it was done";
                    emitted.push_back(i);
                });
            const std::string label = std::to_string(threads) + " threads, window " + std::to_string(window);
            EXPECT_FALSE(done_events.ran_out()) << label;
            ASSERT_EQ(emitted.size(), batches) << label;
            for (std::size_t i = 0; i < batches; ++i) {
                EXPECT_EQ(taken[i], i) << label;
                EXPECT_EQ(emitted[i], i) << label;
                EXPECT_EQ(done[i], 1) << label;
            }
            if (swapped) {
                const auto at = [&](std::size_t i) { return std::find(finished.begin(), finished.end(), i); };
                EXPECT_LT(at(1), at(0)) << label;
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
// every batch before the faulty one is emitted, none from it on.
TEST(OrderedBatches, FaultStopsTheRunAfterTheBatchesBefore) {
    for (const char *where : {"take", "work", "emit"})
        for (int threads : {1, 3, 8}) {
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
            ASSERT_EQ(emitted.size(), 20u) << where << ", " << threads << " threads";
            for (std::size_t i = 0; i < emitted.size(); ++i) EXPECT_EQ(emitted[i], i);
        }
}

// The fault of the lowest batch is the one thrown, as with one thread, even
// when a later batch fails first: batch 7 fails at once (its take or its
// work), and batch 3 (its work or its emit) fails only once batch 7 has
// failed. Batches 0 to 2 are emitted, nothing after them.
TEST(OrderedBatches, TheLowestBatchsFaultWinsWhateverFailsFirst) {
    struct Case {
        const char *later, *earlier;
    };
    const Case cases[] = {{"work", "work"}, {"take", "work"}, {"work", "emit"}, {"take", "emit"}};
    for (const Case &c : cases)
        for (int threads : {1, 2, 3, 8}) {
            const std::string label = std::string(c.later) + " of 7, " + c.earlier + " of 3, " +
                                      std::to_string(threads) + " threads";
            Events failed;
            std::vector<std::size_t> emitted;
            std::mutex lock;
            const auto stage = [&](const char *name, std::size_t i) {
                if (i == 7 && std::string(c.later) == name) {
                    failed.set(7);
                    throw FatalError("Error: batch 7\n");
                }
                if (i == 3 && std::string(c.earlier) == name) {
                    // With one thread batch 7 is never reached.
                    if (threads > 1) failed.wait(7);
                    throw FatalError("Error: batch 3\n");
                }
            };
            // A window wide enough for batch 7 to be taken while batch 3
            // waits.
            const std::string error = error_of([&] {
                run_ordered_batches(
                    threads, 16,
                    [&](std::size_t i) {
                        stage("take", i);
                        return i < 100;
                    },
                    [&](std::size_t i) { stage("work", i); },
                    [&](std::size_t i) {
                        stage("emit", i);
                        std::lock_guard<std::mutex> guard(lock);
                        emitted.push_back(i);
                    });
            });
            EXPECT_FALSE(failed.ran_out()) << label;
            EXPECT_EQ(error, "Error: batch 3\n") << label;
            EXPECT_EQ(emitted, (std::vector<std::size_t>{0, 1, 2})) << label;
        }
}

namespace {

// A batch of the ring: its number and a text that grows with it.
struct RingBatch {
    std::size_t number = 0;
    std::string text;
    bool cleared = true;
    void clear() {
        recycle_text(text);
        cleared = true;
    }
};

}  // namespace

// The run keeps the batches in a ring of BATCHES_PER_THREAD slots per
// thread, each cleared before it is taken again; the batches are emitted in
// order, each with what its take and work put in it.
TEST(OrderedBatches, RingOfSlotsReusedInTurn) {
    const std::size_t batches = 300;
    for (int threads : {1, 2, 5}) {
        std::size_t next = 0;
        std::set<const RingBatch *> slots;
        std::vector<std::size_t> emitted;
        bool all_cleared = true, all_whole = true;
        run_ordered_batches<RingBatch>(
            threads,
            [&](RingBatch &batch) {
                if (next == batches) return false;
                all_cleared = all_cleared && batch.cleared && batch.text.empty();
                batch.cleared = false;
                batch.number = next++;
                slots.insert(&batch);
                return true;
            },
            [&](RingBatch &batch) { batch.text = "batch " + std::to_string(batch.number); },
            [&](RingBatch &batch) {
                all_whole = all_whole && batch.text == "batch " + std::to_string(batch.number);
                emitted.push_back(batch.number);
            });
        EXPECT_TRUE(all_cleared) << threads << " threads";
        EXPECT_TRUE(all_whole) << threads << " threads";
        EXPECT_EQ(slots.size(), BATCHES_PER_THREAD * static_cast<std::size_t>(threads)) << threads << " threads";
        ASSERT_EQ(emitted.size(), batches);
        for (std::size_t i = 0; i < batches; ++i) EXPECT_EQ(emitted[i], i);
    }
}

// A batch's text keeps its memory for the next batch of its slot up to
// KEPT_TEXT_BYTES and lets go of it beyond.
TEST(OrderedBatches, RecycledTextKeepsItsMemoryUpToTheLimit) {
    struct Case {
        std::size_t size;
        bool kept;
    };
    for (const Case c : {Case{1000, true}, Case{KEPT_TEXT_BYTES - 4096, true}, Case{KEPT_TEXT_BYTES + 4096, false}}) {
        std::string text(c.size, 'x');
        const std::size_t capacity = text.capacity();
        recycle_text(text);
        EXPECT_TRUE(text.empty()) << c.size;
        if (c.kept) {
            EXPECT_EQ(text.capacity(), capacity) << c.size;
        } else {
            EXPECT_LT(text.capacity(), 1000u) << c.size;
        }
    }
}
