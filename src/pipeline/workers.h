// Worker threads that analyse batches of adjacent genes, and the reorder
// window behind them: the batches are emitted in gene order whatever the
// number of threads, so that the output is the same for any of them.
#ifndef ZARN_PIPELINE_WORKERS_H
#define ZARN_PIPELINE_WORKERS_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/progress.h"
#include "pipeline/gene_analysis.h"
#include "pipeline/plan.h"

// Positions in the texts of the score file and of the aligned files (by
// kind).
struct TextMarks {
    std::uint64_t score = UINT64_MAX;
    PerAligned<std::uint64_t> aligned = per_aligned<std::uint64_t>(UINT64_MAX);
};

// A gene for the workers: its block, its rows, and where its text lies in
// each input (from the block's first row to the next block's).
struct GeneJob {
    int k = 0, n = 0;
    BlockStart score{};
    std::uint64_t score_end = 0;
    PerAligned<BlockStart> aligned{};
    PerAligned<std::uint64_t> aligned_end{};
};

// Where the workers find an input's text: mapped in memory, or in a copy
// that they read with pread, while it may still be being written. No path:
// the input is not used.
struct TextSource {
    const std::string *path = nullptr;
    std::string_view text;
    int fd = -1;
};

// Genes are added in order and cut into batches of about a millisecond of
// estimated work; a batch is handed out once it is cut and its text is
// readable; its genes reach the writer one by one as they are done. Memory
// stays bounded whatever the number of genes: while the
// batches are emitted, by a window of WINDOW_PER_WORKER batches per worker
// ahead of the writer; before, by the bytes of output held.
class Workers {
public:
    // Emits one batch's outputs (in gene order) on the calling thread.
    using Emit = std::function<void(const std::vector<GeneOutput> &)>;

    // Each gene's work and cost come from `analysis` (the program's
    // GeneAnalysis), which outlives the workers.
    Workers(const GeneWork &analysis, int threads, TextSource score, PerAligned<TextSource> aligned,
            std::size_t hold_bytes);
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;
    ~Workers();

    // Appends a gene. Text before `readable` in the inputs read from
    // copies is there to be read.
    void add_gene(const GeneJob &job, const TextMarks &readable);
    // Every gene is added; all of the text is readable.
    void close_intake();
    // Emits the batches in gene order as they are done, after close_intake.
    // release(marks) is called with where the first gene of each batch still
    // to come starts, once everything before it has been emitted. A fault
    // of a gene is thrown when its batch's turn comes, after the genes
    // before it have been emitted.
    void emit_in_order(Progress &progress, const Emit &emit, const std::function<void(const TextMarks &)> &release);

private:
    std::size_t added() const { return dropped_ + jobs_.size(); }
    const GeneJob &job_at(std::size_t i) const { return jobs_[i - dropped_]; }
    void close_open_batch();
    void hand_out_readable();
    bool admitted(std::size_t idx) const { return writing_ ? idx < emitted_ + window_ : held_ < hold_bytes_; }
    bool take_batch(std::size_t &idx, std::vector<GeneJob> &jobs);
    void analyse_batch(std::size_t idx, const std::vector<GeneJob> &jobs, std::string buffers[]);
    void deliver(std::size_t idx, GeneOutput out);
    void complete(std::size_t idx);
    void work();
    void halt_workers();

    const GeneWork &analysis_;
    TextSource score_;
    PerAligned<TextSource> aligned_;
    std::size_t hold_bytes_, window_;
    std::mutex lock_;
    std::condition_variable more_work_, batch_done_;
    // The genes added and not yet handed out, after the first dropped_.
    std::deque<GeneJob> jobs_;
    std::size_t dropped_ = 0;
    // Where each batch's first gene starts in the inputs.
    std::vector<TextMarks> batch_first_;
    // Batches: [batch_start_[b], batch_start_[b + 1]) of the genes; the last
    // entry starts the open batch.
    std::vector<std::size_t> batch_start_{0};
    double work_ = 0.0;
    TextMarks readable_{0, per_aligned<std::uint64_t>(0)};
    std::size_t published_ = 0, next_ = 0, emitted_ = 0, held_ = 0;
    bool closed_ = false, writing_ = false, stop_ = false;
    // The genes done of each batch in work or waiting for the writer, each
    // handed over as soon as it is done, so that the writer emits finished
    // genes promptly even when a batch takes long.
    struct Done {
        std::vector<GeneOutput> outs;
        bool complete = false;
    };
    std::map<std::size_t, Done> done_;
    // The batch whose genes the writer waits for.
    std::size_t awaited_ = SIZE_MAX;
    // A fault met outside a batch, for the writer to report.
    std::unique_ptr<FatalError> escaped_;
    std::vector<std::thread> pool_;
};

#endif
