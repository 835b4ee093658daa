// Command-line driver: the option scan, the checking pass over the input
// files, the console report and the order of the run; the gene phase itself
// is the pipeline (pipeline.h).
#ifndef ZARN_ZARN_H
#define ZARN_ZARN_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/reader.h"

// Runs one analysis from the command line; returns the exit status of a
// complete run (0). Fatal errors end the process with status 1.
int ZARN_main(int argc, char **argv);

// The 24-character calendar text of a moment in local time, with its line
// feed: "Tue Dec 15 16:05:07 2026\n".
std::string time_text(std::time_t moment);

#endif
