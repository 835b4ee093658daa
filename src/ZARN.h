// Command-line driver: options, input files, the per-gene loop, the results
// file and the console report.
#ifndef ZARN_ZARN_H
#define ZARN_ZARN_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "reader.h"

// Runs one analysis from the command line; returns the exit status of a
// complete run (0). Fatal errors end the process with status 1.
int ZARN_main(int argc, char **argv);

// For a run split into `parts` parts (-chunk K/N): the part, from 1, of
// every gene block, given the blocks' row counts. Parts are runs of
// adjacent blocks with about equal estimated work for the method.
std::vector<int> chunk_parts(const std::vector<int> &block_sizes, int n_study, int method, int parts);

// The 24-character calendar text of a moment in local time, with its line
// feed: "Tue Dec 15 16:05:07 2026\n".
std::string time_text(std::time_t moment);

#endif
