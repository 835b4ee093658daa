// Batches of work shared by threads and handed on in the order they were
// taken, so that what is written from them, and the error that stops a
// run, are the same for any number of threads.
#ifndef ZARN_PIPELINE_ORDERED_BATCHES_H
#define ZARN_PIPELINE_ORDERED_BATCHES_H

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

// Runs batches 0, 1, 2, ... on `threads` threads, the calling one among
// them:
//   take(i)  prepares batch i, or returns false when there is none left;
//            called one at a time, in the order of i;
//   work(i)  does batch i; called on any thread, for several batches at once;
//   emit(i)  hands batch i on; called one at a time, in the order of i.
// At most `window` batches are taken and not yet emitted, so the caller may
// keep batch i in slot i % window.
//
// A FatalError (or any exception) of take(i), work(i) or emit(i) is a fault
// of batch i, and the run stops at the lowest batch with a fault, as one
// thread doing the batches in turn would: every batch before it is done and
// emitted, in order, and its fault is thrown here once every thread has
// stopped. Nothing is taken after a fault is met, nothing from the faulty
// batch on is emitted, and batches after it that are still at work finish
// and are dropped, faults and all. A fault of take(i) means there is no
// batch i; a fault of emit(i) may come after part of batch i was handed on.
void run_ordered_batches(int threads, std::size_t window, const std::function<bool(std::size_t)> &take,
                         const std::function<void(std::size_t)> &work, const std::function<void(std::size_t)> &emit);

// Batches in flight per thread: enough that a thread is rarely kept waiting
// for a slow batch ahead of it, few enough that they hold little memory.
constexpr std::size_t BATCHES_PER_THREAD = 4;

// A batch's text keeps its memory from one use of its slot to the next,
// which spares the system a fresh allocation for every batch, unless a
// large gene made it larger than this.
constexpr std::size_t KEPT_TEXT_BYTES = std::size_t(4) << 20;

// Empties a text of a batch (a std::string, or any text with capacity()
// and clear() that moves) for the next batch of its slot.
template <class Text>
void recycle_text(Text &text) {
    if (text.capacity() > KEPT_TEXT_BYTES) {
        Text fresh;
        using std::swap;
        swap(text, fresh);
    } else {
        text.clear();
    }
}

// The same over batches of type Batch that the run keeps itself, in a ring
// of BATCHES_PER_THREAD slots per thread: take(batch), work(batch) and
// emit(batch) are called as above, each with the batch's slot. A slot's
// clear() is called before each take, so that it starts empty, and again
// once the batch is emitted, so that an emitted batch holds no more memory
// than an empty one while its slot waits: a Batch that keeps memory from
// one batch to the next lets go of a large text there with recycle_text
// (a gene of thousands of variants writes hundreds of megabytes).
template <class Batch, class Take, class Work, class Emit>
void run_ordered_batches(int threads, Take &&take, Work &&work, Emit &&emit) {
    const std::size_t window = BATCHES_PER_THREAD * static_cast<std::size_t>(std::max(1, threads));
    std::vector<Batch> slots(window);
    run_ordered_batches(
        threads, window,
        [&](std::size_t i) {
            Batch &batch = slots[i % window];
            batch.clear();
            return static_cast<bool>(take(batch));
        },
        [&](std::size_t i) { work(slots[i % window]); },
        [&](std::size_t i) {
            Batch &batch = slots[i % window];
            emit(batch);
            batch.clear();
        });
}

#endif
