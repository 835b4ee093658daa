#include "pipeline/workers.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/file_io.h"

namespace {

// A batch closes at about a millisecond of estimated work (gene_cost is in
// nanoseconds), or at this many genes: enough to make the hand-out and the
// write of a batch cheap beside its work.
constexpr double BATCH_WORK_NS = 1e6;
constexpr std::size_t BATCH_MAX_GENES = 256;
// Batches per worker that may be done ahead of the writer. Wide, because a
// gene's cost can be far above its estimate (the maximum test), and a narrow
// window leaves the other workers idle behind one slow gene.
constexpr std::size_t WINDOW_PER_WORKER = 32;

std::size_t gene_bytes(const GeneOutput &out) {
    std::size_t bytes = sizeof(GeneOutput) + out.before.size() + out.after.size() + out.fault.report.size();
    for (const std::string &line : out.lines) bytes += sizeof(std::string) + line.size();
    return bytes;
}

std::size_t output_bytes(const std::vector<GeneOutput> &outs) {
    std::size_t bytes = 0;
    for (const GeneOutput &out : outs) bytes += gene_bytes(out);
    return bytes;
}

// The text [from, to) of an input: in place when mapped, else read from its
// copy into buffer.
std::string_view text_of(const TextSource &source, std::uint64_t from, std::uint64_t to, std::string &buffer) {
    if (source.fd < 0) return source.text.substr(from, to - from);
    buffer.resize(to - from);
    int error = 0;
    if (pread_fully(source.fd, buffer.data(), buffer.size(), from, error) != buffer.size())
        throw FatalError("\nError: Cannot read input file '" + *source.path + "'.\n");
    return buffer;
}

}  // namespace

Workers::Workers(const GeneWork &analysis, int threads, TextSource score, PerAligned<TextSource> aligned,
                 std::size_t hold_bytes)
    : analysis_(analysis), score_(score), aligned_(aligned), hold_bytes_(hold_bytes),
      window_(WINDOW_PER_WORKER * static_cast<std::size_t>(threads)) {
    for (int t = 0; t < threads; t++) try {
        pool_.emplace_back([this]() {
            try {
                work();
            } catch (...) {
                // Outside a batch (storage that runs out while handing one
                // out): the writer reports it when it next waits.
                std::lock_guard<std::mutex> guard(lock_);
                if (!escaped_) escaped_ = std::make_unique<FatalError>(fatal_error_of(std::current_exception()));
                stop_ = true;
            }
            batch_done_.notify_all();
        });
    } catch (const std::system_error &) {
        // The system's limits allow no more threads: the work is shared by
        // those that could be started.
        if (pool_.empty()) throw;
        break;
    }
}

Workers::~Workers() { halt_workers(); }

void Workers::add_gene(const GeneJob &job, const TextMarks &readable) {
    std::size_t before;
    {
        std::lock_guard<std::mutex> guard(lock_);
        jobs_.push_back(job);
        readable_.score = std::max(readable_.score, readable.score);
        for (std::size_t a = 0; a < ALIGNED_KINDS; a++)
            readable_.aligned[a] = std::max(readable_.aligned[a], readable.aligned[a]);
        work_ += analysis_.cost(job.n);
        if (work_ >= BATCH_WORK_NS || added() - batch_start_.back() >= BATCH_MAX_GENES) close_open_batch();
        before = published_;
        hand_out_readable();
    }
    // A worker is woken for each batch that can be handed out, none for a
    // gene that only grows the open batch.
    for (std::size_t b = before; b < published_; b++) more_work_.notify_one();
}

void Workers::close_intake() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (added() != batch_start_.back()) close_open_batch();
        readable_ = TextMarks();
        closed_ = true;
        hand_out_readable();
    }
    more_work_.notify_all();
}

void Workers::emit_in_order(Progress &progress, const Emit &emit,
                            const std::function<void(const TextMarks &)> &release) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        writing_ = true;
    }
    more_work_.notify_all();
    const std::size_t batches = batch_start_.size() - 1;
    for (std::size_t idx = 0; idx < batches; idx++) {
        progress.update(static_cast<long long>(batch_start_[idx]));
        std::size_t taken = 0;
        for (bool whole = false; !whole;) {
            std::vector<GeneOutput> outs;
            {
                std::unique_lock<std::mutex> guard(lock_);
                awaited_ = idx;
                batch_done_.wait(guard, [&] {
                    const auto it = done_.find(idx);
                    return (it != done_.end() && (it->second.outs.size() > taken || it->second.complete)) || escaped_;
                });
                const auto it = done_.find(idx);
                if (it == done_.end() || (it->second.outs.size() == taken && !it->second.complete)) throw *escaped_;
                Done &done = it->second;
                for (std::size_t g = taken; g < done.outs.size(); g++) outs.push_back(std::move(done.outs[g]));
                taken = done.outs.size();
                held_ -= output_bytes(outs);
                whole = done.complete;
                if (whole) {
                    done_.erase(it);
                    emitted_ = idx + 1;
                }
            }
            if (whole) more_work_.notify_one();
            emit(outs);
        }
        if (idx + 1 < batches) release(batch_first_[idx + 1]);
    }
}

// The open batch ends after the last gene added.
void Workers::close_open_batch() {
    const GeneJob &first = job_at(batch_start_.back());
    TextMarks marks{first.score.offset};
    for (std::size_t a = 0; a < ALIGNED_KINDS; a++) marks.aligned[a] = first.aligned[a].offset;
    batch_first_.push_back(marks);
    batch_start_.push_back(added());
    work_ = 0.0;
}

// Batches that are cut and whose text is readable are handed out.
void Workers::hand_out_readable() {
    auto readable = [&](const GeneJob &job) {
        bool all = job.score_end <= readable_.score;
        for (std::size_t a = 0; a < ALIGNED_KINDS; a++) all = all && job.aligned_end[a] <= readable_.aligned[a];
        return all;
    };
    while (published_ + 1 < batch_start_.size() && readable(job_at(batch_start_[published_ + 1] - 1))) ++published_;
}

// Waits for the next batch to hand out; false when the workers stop.
bool Workers::take_batch(std::size_t &idx, std::vector<GeneJob> &jobs) {
    std::unique_lock<std::mutex> guard(lock_);
    more_work_.wait(guard, [&] {
        return stop_ || (next_ < published_ && admitted(next_)) || (closed_ && next_ + 1 >= batch_start_.size());
    });
    if (stop_ || next_ >= published_) return false;
    idx = next_++;
    for (std::size_t i = batch_start_[idx]; i < batch_start_[idx + 1]; i++) jobs.push_back(job_at(i));
    // Batches are handed out in order: the genes before the next one are
    // done with.
    while (dropped_ < batch_start_[next_]) {
        jobs_.pop_front();
        ++dropped_;
    }
    return true;
}

// A gene done, for the writer.
void Workers::deliver(std::size_t idx, GeneOutput out) {
    bool awaited;
    {
        std::lock_guard<std::mutex> guard(lock_);
        held_ += gene_bytes(out);
        done_[idx].outs.push_back(std::move(out));
        awaited = awaited_ == idx;
    }
    if (awaited) batch_done_.notify_all();
}

// Every gene of a batch is done (or it ended at a fault).
void Workers::complete(std::size_t idx) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        done_[idx].complete = true;
    }
    batch_done_.notify_all();
}

// The genes of one batch, whose text is read at once from each input; the
// batch ends at the first fault.
void Workers::analyse_batch(std::size_t idx, const std::vector<GeneJob> &jobs, std::string buffers[]) {
    try {
        const GeneJob &first = jobs.front(), &last = jobs.back();
        const std::string_view score_text = text_of(score_, first.score.offset, last.score_end, buffers[0]);
        PerAligned<std::string_view> aligned_text;
        for (std::size_t a = 0; a < ALIGNED_KINDS; a++)
            if (aligned_[a].path)
                aligned_text[a] = text_of(aligned_[a], first.aligned[a].offset, last.aligned_end[a], buffers[1 + a]);
        auto rows = [](const TextSource &source, std::string_view text, std::uint64_t base, const BlockStart &start,
                       std::uint64_t end) {
            return TextRows(*source.path, text.substr(start.offset - base, end - start.offset), start.line);
        };
        for (const GeneJob &job : jobs) {
            TextRows s = rows(score_, score_text, first.score.offset, job.score, job.score_end);
            // Rows of the inputs not used stand in unread.
            PerAligned<TextRows> texts = per_aligned(s);
            AlignedRows<TextRows> aligned{};
            for (std::size_t a = 0; a < ALIGNED_KINDS; a++) {
                if (!aligned_[a].path) continue;
                texts[a] = rows(aligned_[a], aligned_text[a], first.aligned[a].offset, job.aligned[a],
                                job.aligned_end[a]);
                aligned[a] = &texts[a];
            }
            GeneOutput out = analysis_.analyse_text(job.k, job.n, s, aligned);
            const bool fault = out.has_fault;
            deliver(idx, std::move(out));
            if (fault) break;
        }
    } catch (...) {
        // A fault (a numeric error, storage that runs out) is reported in
        // gene order, after the genes before it, and never before the end of
        // a check that still runs.
        deliver(idx, fault_output(fatal_error_of(std::current_exception())));
    }
    complete(idx);
}

void Workers::work() {
    std::string buffers[1 + ALIGNED_KINDS];
    for (;;) {
        std::size_t idx;
        std::vector<GeneJob> jobs;
        if (!take_batch(idx, jobs)) return;
        analyse_batch(idx, jobs, buffers);
    }
}

// Stops the workers after their current batch (a fatal error that unwinds,
// or the end of the run).
void Workers::halt_workers() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    more_work_.notify_all();
    for (auto &t : pool_)
        if (t.joinable()) t.join();
}
