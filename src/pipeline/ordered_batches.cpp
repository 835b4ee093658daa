#include "pipeline/ordered_batches.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t NO_FAULT = static_cast<std::size_t>(-1);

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
                changed_.wait(lock, [&] { return done_taking() || taken_ - emitted_ < window_; });
                if (done_taking()) return;
                bool more = false;
                try {
                    more = take_(taken_);
                } catch (...) {
                    fault_at(taken_, std::current_exception());
                    return;
                }
                if (!more) {
                    drained_ = true;
                    changed_.notify_all();
                    return;
                }
                batch = taken_++;
            }
            // The work runs outside the lock.
            std::exception_ptr fault;
            try {
                work_(batch);
            } catch (...) {
                fault = std::current_exception();
            }
            std::unique_lock<std::mutex> lock(lock_);
            if (fault) {
                fault_at(batch, fault);
            } else {
                finished_.insert(batch);
            }
            // One thread emits at a time; it goes on while the next batch in
            // order is finished, so a batch finished meanwhile by another
            // thread is not left behind. Nothing is emitted from the lowest
            // fault on.
            if (emitting_) continue;
            emitting_ = true;
            while (emitted_ < fault_batch_ && !finished_.empty() && *finished_.begin() == emitted_) {
                finished_.erase(finished_.begin());
                lock.unlock();
                try {
                    emit_(emitted_);
                    fault = nullptr;
                } catch (...) {
                    fault = std::current_exception();
                }
                lock.lock();
                if (fault) {
                    fault_at(emitted_, fault);
                    break;
                }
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
    // No batch is taken after the last one or after a fault: the batches
    // before the lowest fault are all taken by then.
    bool done_taking() const { return drained_ || fault_batch_ != NO_FAULT; }

    // A fault of batch i, with the lock held: it replaces a fault of a
    // later batch, which one thread would never have met.
    void fault_at(std::size_t i, std::exception_ptr fault) {
        if (i < fault_batch_) {
            fault_batch_ = i;
            fault_ = std::move(fault);
        }
        changed_.notify_all();
    }

    const std::size_t window_;
    const std::function<bool(std::size_t)> &take_;
    const std::function<void(std::size_t)> &work_, &emit_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t taken_ = 0, emitted_ = 0;
    std::set<std::size_t> finished_;
    bool emitting_ = false, drained_ = false;
    std::size_t fault_batch_ = NO_FAULT;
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
