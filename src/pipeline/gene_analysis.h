// One gene's analysis: its block's rows read from the inputs, the scores and
// covariances summed over the studies, the variants kept by the MAC bound,
// and each method's results line and console text.
#ifndef ZARN_PIPELINE_GENE_ANALYSIS_H
#define ZARN_PIPELINE_GENE_ANALYSIS_H

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "io/reader.h"
#include "pipeline/plan.h"

// What one gene gives, for the writer to emit in gene order: console text
// printed before its results lines, the lines, console text after them; or
// the fault that stops the run at this gene.
struct GeneOutput {
    std::string before, after;
    // One results line per method, in the order of the results files.
    std::vector<std::string> lines;
    bool has_fault = false;
    FatalError fault;
};

GeneOutput fault_output(FatalError error);

// The next row of an input file during the gene phase. The files were
// checked while loading; a file that no longer matches is reported.
template <typename Rows>
std::string_view gene_phase_row(Rows &in) {
    std::string_view row;
    if (!in.next_row(row)) throw FatalError("\nError: File '" + in.path() + "' ended before its last row was read.\n");
    return row;
}

// The rows of the aligned inputs of a gene, by kind (AlignedKind); null
// for a kind the run does not read.
template <typename Rows>
using AlignedRows = PerAligned<Rows *>;

// The work the worker threads (pipeline/workers.h) do for each gene: its
// estimated cost, by which they cut the genes into batches, and the
// analysis of its rows, given as text in memory. GeneAnalysis is the one
// the program runs.
class GeneWork {
public:
    // Estimated cost of a gene block of n rows, in nanoseconds of one core.
    virtual double cost(int n) const = 0;
    // Gene block k of n rows, as GeneAnalysis::analyse gives it. Called on
    // several threads at once.
    virtual GeneOutput analyse_text(int k, int n, TextRows &score, const AlignedRows<TextRows> &aligned) const = 0;

protected:
    ~GeneWork() = default;
};

class GeneAnalysis : public GeneWork {
public:
    // The plan gives what the checking pass found in the headers of the
    // aligned inputs (the studies of the null file).
    GeneAnalysis(const RunSettings &settings, const GenePlan &plan)
        : settings_(settings), plan_(plan), methods_(run_methods(settings)) {}

    const RunSettings &settings() const { return settings_; }
    const std::vector<int> &methods() const { return methods_; }

    // Reads gene block k of n rows from the inputs (positioned at its first
    // rows; Rows is RowReader or TextRows) and runs every method on it. A
    // fault of the inputs comes back as the output's fault; a numeric error
    // is thrown.
    template <typename Rows>
    GeneOutput analyse(int k, int n, Rows &score, const AlignedRows<Rows> &aligned) const;

    double cost(int n) const override;
    GeneOutput analyse_text(int k, int n, TextRows &score, const AlignedRows<TextRows> &aligned) const override;

private:
    const RunSettings &settings_;
    const GenePlan &plan_;
    std::vector<int> methods_;
};

#endif
