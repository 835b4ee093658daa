// The plan of a run: its settings as the option scan leaves them, the gene
// blocks as the checking pass finds them, the estimated cost of a gene and
// the parts of a split run.
#ifndef ZARN_PIPELINE_PLAN_H
#define ZARN_PIPELINE_PLAN_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/file_descriptor.h"
#include "io/null_file.h"
#include "stats/calibrated.h"
#include "stats/methods.h"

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
    // The studies' null law of their scores (-null), for calibrated tests.
    std::string nullFile;
    bool m_null = false;
    // Worker threads of the gene phase.
    int n_threads = 1;
    // Only the genes of part chunk_k of chunk_n (-chunk K/N).
    int chunk_k = 1, chunk_n = 1;
    // Engine of the maximum test (-mvn).
    int mvn_engine = MVN_SUBREGION;
    // Per gene also the variants used, their cumulative minor allele count
    // and the studies with a score (-info yes).
    bool info = false;
};

// The inputs aligned row by row with the score file, in the order they are
// checked: one row per score-file row, the same gene ID in every row. A
// kind is its option, its rule for the checking pass (aligned_inputs.h)
// and its reader in the gene phase (gene_analysis.cpp).
enum AlignedKind : std::size_t { ALIGNED_MAC, ALIGNED_WEIGHT, ALIGNED_NULL };
inline constexpr std::size_t ALIGNED_KINDS = 3;

// One value per aligned kind.
template <typename T>
using PerAligned = std::array<T, ALIGNED_KINDS>;
template <typename T, std::size_t... I>
constexpr PerAligned<T> per_aligned(const T &value, std::index_sequence<I...>) {
    return {{(static_cast<void>(I), value)...}};
}
template <typename T>
constexpr PerAligned<T> per_aligned(const T &value) {
    return per_aligned(value, std::make_index_sequence<ALIGNED_KINDS>());
}

// Whether the run reads an aligned input of this kind, and its path.
bool aligned_used(const RunSettings &settings, std::size_t kind);
const std::string &aligned_path(const RunSettings &settings, std::size_t kind);

// The methods of a run and their results files, in order.
std::vector<int> run_methods(const RunSettings &settings);
std::vector<std::string> run_results_files(const RunSettings &settings);

// An aligned input as the checking pass found it: where each gene block
// starts in it, the rows of its header before the aligned rows, and its
// copy when it could not be read twice (-1 where none was made).
struct AlignedPlan {
    std::vector<BlockStart> starts;
    long long header_rows = 0;
    FileDescriptor copy;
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
    std::vector<BlockStart> score_starts;
    FileDescriptor score_copy;
    PerAligned<AlignedPlan> aligned;
    // With -null: each study as the null file's header describes it, and
    // what the calibrated tests take of it.
    std::vector<NullStudy> null_studies;
    std::vector<StudyLawKind> study_kinds;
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

#endif
