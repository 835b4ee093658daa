// Command-line driver of ZARN-merge: the options, the outputs named after
// --out, the report on the console and in the log, and the one place where
// an error is printed.
#ifndef ZARN_APP_MERGE_DRIVER_H
#define ZARN_APP_MERGE_DRIVER_H

#include <string>
#include <vector>

#include "pipeline/study_merge.h"

struct MergeOptions {
    std::vector<std::string> studies;
    std::string out = "zarn";
    WeightRule weights;
    int threads = 0;  // 0: the CPUs this process may use
    // The null file written when a study gives the law of its scores.
    bool calibrate = true;
    bool allow_mixed_traits = false;  // binary and quantitative studies together
    bool help = false, version = false;
};

// The options of a command line (argv[0] is the program); FatalError with
// the reason for a bad one. --studies lists are read here.
MergeOptions parse_merge_options(const std::vector<std::string> &args);

// The weight rule of a --weights value: beta:A,B (A, B > 0) or flat.
WeightRule parse_weight_rule(const std::string &value);

// Runs ZARN-merge; returns the exit status (0, or 1 after an error).
int merge_main(int argc, char **argv);

#endif
