// The gene phase: the results files' headers, then every gene of this run's
// part analysed (by worker threads when there are several) and emitted in
// gene order, its console text and its results lines. It depends on the
// reading layer and the tests, and on nothing above them: what the option
// scan and the checking pass decided comes in as one value.
#ifndef ZARN_PIPELINE_GENE_PHASE_H
#define ZARN_PIPELINE_GENE_PHASE_H

#include <cstddef>
#include <memory>
#include <string_view>

#include "io/reader.h"
#include "pipeline/plan.h"
#include "pipeline/workers.h"

// The gene phase begun while the checking pass still reads the score file
// through its copy (a compressed file or a pipe), for a run of the whole
// file: workers analyse each gene block once the pass has checked it and its
// text is in the copy (and in the aligned files, checked in step).
// Their results are held, up to hold_bytes, and written by run_gene_phase
// only after the whole check, so the output is the same bytes as that of a
// run that waits; a check that fails discards them. The settings, the plan
// and the mapped texts outlive the feed.
struct FeedInput {
    int copy_fd = -1;       // the copy while it is being written, or
    std::string_view text;  // the text, mapped
};

// Output held by a feed before the check ends: 64 MB, far more than the
// genes analysed ahead of a check that runs at the speed of decompression.
constexpr std::size_t FEED_HOLD_BYTES = std::size_t(64) << 20;

class GeneFeed {
public:
    GeneFeed(const RunSettings &settings, const GenePlan &plan, int score_copy,
             const PerAligned<FeedInput> &aligned = PerAligned<FeedInput>(), std::size_t hold_bytes = FEED_HOLD_BYTES);
    GeneFeed(const GeneFeed &) = delete;
    GeneFeed &operator=(const GeneFeed &) = delete;
    ~GeneFeed();
    // Gene block k of n rows, checked, starts at score (and aligned, by
    // kind) in the inputs; the copies hold the text before `readable`.
    // Blocks come in order.
    void add_block(int k, int n, const BlockStart &score, const PerAligned<BlockStart> &aligned,
                   const TextMarks &readable);
    // The check has ended without fault; the texts have these sizes.
    void check_passed(const TextMarks &sizes);
    struct State;

private:
    std::unique_ptr<State> state_;
    friend void run_gene_phase(const RunSettings &, const GenePlan &, RowReader &, const AlignedRows<RowReader> &,
                               GeneFeed *);
};

// Writes the results files' headers, then analyses the genes of this run's
// part and emits each one's console text and results lines in gene order.
// The inputs (the aligned ones by kind, null where not used) are open and
// positioned at their first rows after any header. A gene that meets a
// changed input stops the run (FatalError) after the lines of all genes
// before it. With a feed whose check passed, its genes are emitted instead.
void run_gene_phase(const RunSettings &settings, const GenePlan &plan, RowReader &score,
                    const AlignedRows<RowReader> &aligned = AlignedRows<RowReader>(), GeneFeed *feed = nullptr);

#endif
