// The gene phase: worker threads that read their own gene blocks and run the
// test, a reorder window behind them, and the writer of the results file and
// of the genes' console text, in gene order whatever the number of threads.
// It depends on the reading layer and the tests, and on nothing above them:
// what the option scan and the checking pass decided comes in as one value.
#ifndef ZARN_PIPELINE_H
#define ZARN_PIPELINE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "stats/ZARN_utility.h"
#include "io/reader.h"

// Where a gene block starts in an input: the position of its first row in
// the text (the file, or its decompressed copy) and that row's line number.
struct BlockStart {
    std::uint64_t offset;
    long long line;
};

// The settings of a run, as the option scan leaves them.
struct RunSettings {
    int N_STUDY = 1;
    int MAC_LB = 0;
    int method = METHOD_QUADRATIC;
    std::string inFile = "score.txt";
    std::string outFile = "meta.out";
    // Several methods in one pass (-method a,b,...): each method with its
    // results file, in the order given. Empty: method and outFile alone.
    std::vector<int> methods;
    std::vector<std::string> outFiles;
    std::string macFile;
    std::string wtFile;
    bool m_macfile = false;
    bool m_weight = false;
    // Worker threads of the gene phase.
    int n_threads = 1;
    // Only the genes of part chunk_k of chunk_n (-chunk K/N).
    int chunk_k = 1, chunk_n = 1;
    // Engine of the maximum test (-mvn).
    int mvn_engine = MVN_SUBREGION;
};

// The gene blocks, as the checking pass found them: per block (runs of
// adjacent rows with the same gene ID) its row count, gene ID and where it
// starts in each input; and the copies of inputs that could not be read
// twice (pipes, compressed files), -1 where none was made.
struct GenePlan {
    long long ifile_NROW = 0;
    int N_GENE = 0;
    std::vector<int> Nthresh;
    std::vector<std::string> block_geneID;
    std::vector<BlockStart> score_starts, mac_starts, weight_starts;
    int score_copy = -1, mac_copy = -1, weight_copy = -1;
};

// Tokens of a score-file row of a gene block of n rows.
inline long long score_row_tokens(long long n, int n_study) { return 1 + static_cast<long long>(n_study) * (1 + n); }

// Estimated cost of a gene block of n rows, in nanoseconds of one core, for
// one method or for several in one pass.
double gene_cost(double n, int n_study, int method);
double gene_cost(double n, int n_study, const std::vector<int> &methods);

// For a run split into `parts` parts (-chunk K/N): the part, from 1, of
// every gene block, given the blocks' row counts. Parts are runs of
// adjacent blocks with about equal estimated work for the method.
std::vector<int> chunk_parts(const std::vector<int> &block_sizes, int n_study, int method, int parts);
std::vector<int> chunk_parts(const std::vector<int> &block_sizes, int n_study, const std::vector<int> &methods,
                             int parts);

// The gene phase begun while the checking pass still reads the score file
// through its copy (a compressed file or a pipe), for a run of the whole
// file: workers analyse each gene block once the pass has checked it and its
// text is in the copy (and in the MAC and weight files, checked in step).
// Their results are held, up to hold_bytes, and written by run_gene_phase
// only after the whole check, so the output is the same bytes as that of a
// run that waits; a check that fails discards them. The settings, the plan
// and the mapped texts outlive the feed.
struct FeedInput {
    int copy_fd = -1;       // the copy while it is being written, or
    std::string_view text;  // the text, mapped
};
// Positions in the texts of the score, MAC and weight files.
struct TextMarks {
    std::uint64_t score = UINT64_MAX, mac = UINT64_MAX, weight = UINT64_MAX;
};
class GeneFeed {
public:
    GeneFeed(const RunSettings &settings, const GenePlan &plan, int score_copy, FeedInput macs = FeedInput(),
             FeedInput weights = FeedInput(), std::size_t hold_bytes = std::size_t(64) << 20);
    GeneFeed(const GeneFeed &) = delete;
    GeneFeed &operator=(const GeneFeed &) = delete;
    ~GeneFeed();
    // Gene block k of n rows, checked, starts at score (mac, weight) in the
    // inputs; the copies hold the text before `readable`. Blocks come in
    // order.
    void add_block(int k, int n, const BlockStart &score, const BlockStart &mac, const BlockStart &weight,
                   const TextMarks &readable);
    // The check has ended without fault; the texts have these sizes.
    void end(const TextMarks &sizes);
    struct State;

private:
    std::unique_ptr<State> state_;
    friend void run_gene_phase(const RunSettings &, const GenePlan &, RowReader &, RowReader *, RowReader *, GeneFeed *);
};

// Writes the results file's header, then analyses the genes of this run's
// part and emits each one's console text and results line in gene order.
// The inputs are open and positioned at their first rows. A gene that meets
// a changed input stops the run after the lines of all genes before it.
// With an ended feed, its genes are emitted instead.
void run_gene_phase(const RunSettings &settings, const GenePlan &plan, RowReader &score, RowReader *macs,
                    RowReader *weights, GeneFeed *feed = nullptr);

// Fatal stops of the results file, each with its message.
[[noreturn]] void fatal_output(const std::string &path, int error);
[[noreturn]] void fatal_write_output(const std::string &path, int error);

#endif
