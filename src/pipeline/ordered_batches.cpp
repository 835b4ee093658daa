#include "pipeline/ordered_batches.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace {

class Runner {
public:
    Runner(std::size_t window, const std::function<bool(std::size_t)> &take,
           const std::function<void(std::size_t)> &work, const std::function<void(std::size_t)> &emit)
        : window_(window < 1 ? 1 : window), take_(take), work_(work), emit_(emit) {}

    // One thread's share: take a batch, do it, emit what is next in order.
    void serve() {
        for (;;) {
            std::size_t batch;
            {
                std::unique_lock<std::mutex> lock(lock_);
                changed_.wait(lock, [&] { return stop_ || drained_ || taken_ - emitted_ < window_; });
                if (stop_ || drained_) return;
                bool more = false;
                if (!guarded([&] { more = take_(taken_); })) return;
                if (!more) {
                    drained_ = true;
                    changed_.notify_all();
                    return;
                }
                batch = taken_++;
            }
            // The work runs outside the lock.
            if (!unlocked_guarded([&] { work_(batch); })) return;
            std::unique_lock<std::mutex> lock(lock_);
            finished_.insert(batch);
            // One thread emits at a time; it goes on while the next batch in
            // order is finished, so a batch finished meanwhile by another
            // thread is not left behind.
            if (emitting_) continue;
            emitting_ = true;
            while (!stop_ && !finished_.empty() && *finished_.begin() == emitted_) {
                finished_.erase(finished_.begin());
                lock.unlock();
                const bool emitted = unlocked_guarded([&] { emit_(emitted_); });
                lock.lock();
                if (!emitted) break;
                ++emitted_;
                changed_.notify_all();
            }
            emitting_ = false;
        }
    }

    void rethrow() const {
        if (fault_) std::rethrow_exception(fault_);
    }

private:
    // Runs f with the lock held; a fault stops the run.
    template <class F>
    bool guarded(F f) {
        try {
            f();
            return true;
        } catch (...) {
            if (!fault_) fault_ = std::current_exception();
            stop_ = true;
            changed_.notify_all();
            return false;
        }
    }
    // Runs f without the lock; a fault stops the run.
    template <class F>
    bool unlocked_guarded(F f) {
        try {
            f();
            return true;
        } catch (...) {
            std::lock_guard<std::mutex> guard(lock_);
            if (!fault_) fault_ = std::current_exception();
            stop_ = true;
            changed_.notify_all();
            return false;
        }
    }

    const std::size_t window_;
    const std::function<bool(std::size_t)> &take_;
    const std::function<void(std::size_t)> &work_, &emit_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t taken_ = 0, emitted_ = 0;
    std::set<std::size_t> finished_;
    bool emitting_ = false, drained_ = false, stop_ = false;
    std::exception_ptr fault_;
};

}  // namespace

void run_ordered_batches(int threads, std::size_t window, const std::function<bool(std::size_t)> &take,
                         const std::function<void(std::size_t)> &work, const std::function<void(std::size_t)> &emit) {
    Runner runner(window, take, work, emit);
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) {
        try {
            pool.emplace_back([&runner] { runner.serve(); });
        } catch (const std::system_error &) {
            // No more threads to be had: those started share the work.
            break;
        }
    }
    runner.serve();
    for (std::thread &thread : pool) thread.join();
    runner.rethrow();
}
