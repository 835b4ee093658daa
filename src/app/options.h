// The command line of ZARN: the option scan into the run's settings, the
// option summary of the console report, and the usage text.
#ifndef ZARN_APP_OPTIONS_H
#define ZARN_APP_OPTIONS_H

#include <string>
#include <vector>

#include "pipeline/plan.h"

// The settings, and what the option summary says of the options given.
struct Options {
    RunSettings settings;
    std::string method_name, chunk_name, mvn_name;
    bool m_mac = false, m_method = false, m_chunk = false, m_mvn = false;
};

// Scans option-value pairs; the last occurrence of an option wins. A usage
// error throws FatalError with its console text. The number of threads
// defaults to the CPUs the process may use.
Options scan_options(int argc, char **argv);

// The CPUs this process may run on (its affinity mask), at least 1.
int available_cpus();

// The results file of each method: -ofile itself for one method; for
// several, the method's name inserted before the extension of -ofile's file
// name (meta.out: meta.quadratic.out, ...), or appended when it has none.
std::vector<std::string> results_files(const std::string &out, const std::vector<int> &methods);

void print_option_summary(const Options &options);
void print_usage();

#endif
