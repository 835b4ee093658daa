// Batches of work shared by threads and handed on in the order they were
// taken, so that what is written from them is the same for any number of
// threads.
#ifndef ZARN_PIPELINE_ORDERED_BATCHES_H
#define ZARN_PIPELINE_ORDERED_BATCHES_H

#include <cstddef>
#include <functional>

// Runs batches 0, 1, 2, ... on `threads` threads, the calling one among
// them:
//   take(i)  prepares batch i, or returns false when there is none left;
//            called one at a time, in the order of i;
//   work(i)  does batch i; called on any thread, for several batches at once;
//   emit(i)  hands batch i on; called one at a time, in the order of i.
// At most `window` batches are taken and not yet emitted, so the caller may
// keep batch i in slot i % window. A FatalError (or any exception) of
// take, work or emit stops the run: the batches still at work are dropped,
// and the first fault is thrown here once every thread has stopped.
void run_ordered_batches(int threads, std::size_t window, const std::function<bool(std::size_t)> &take,
                         const std::function<void(std::size_t)> &work, const std::function<void(std::size_t)> &emit);

#endif
