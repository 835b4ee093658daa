// The checking pass over the input files, and the value that holds one run:
// the score file read once for its gene blocks and the token count of every
// row, the files aligned with it (MAC, weight, null) checked against it
// row by row, so that a malformed input stops the run before any result is
// written. Where it can, the gene phase starts during the check (GeneFeed).
#ifndef ZARN_APP_INPUT_CHECK_H
#define ZARN_APP_INPUT_CHECK_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/options.h"
#include "pipeline/gene_phase.h"
#include "pipeline/plan.h"

// An input file as checked, by device and inode, so that the results file
// can never replace one of them.
struct InputIdentity {
    std::uint64_t device, inode;
    std::string path;
};

class AlignedCheck;

// One run, from the option scan to the end of the gene phase.
struct Run {
    Options options;
    GenePlan plan;
    std::vector<InputIdentity> input_identities;
    // The aligned files' checks, by kind, when they run in step with the
    // score file's (kept for their mapped texts while the gene phase runs).
    PerAligned<std::unique_ptr<AlignedCheck>> aligned_checks;
    // The gene phase begun during the score file's check, if it was; it is
    // released before the checks whose texts it reads.
    std::unique_ptr<GeneFeed> feed;
    // The sizes of the texts, for the gene phase begun early.
    TextMarks feed_sizes;

    Run();
    ~Run();
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;
};

// Prints "INPUT FILE: ..." and checks the score file, then the aligned
// files in the order of their kinds; a fault throws FatalError with its
// report.
void check_score_file(Run &run);
void check_aligned_files(Run &run);

// The results files must not be input files (the same path, a link, or the
// same file by another name): creating one would empty the input.
void refuse_input_as_output(const Run &run);

#endif
