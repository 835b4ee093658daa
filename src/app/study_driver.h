// Command-line driver of ZARN-study: the options, the outputs named after
// --out, the report on the console and in the log, and the one place where
// an error is printed.
#ifndef ZARN_APP_STUDY_DRIVER_H
#define ZARN_APP_STUDY_DRIVER_H

#include <string>
#include <vector>

#include "pipeline/study_run.h"

struct StudyOptions {
    StudyRunOptions run;
    std::string out = "zarn";
    int threads = 0;  // 0: the CPUs this process may use
    bool compress = true;  // PREFIX.study.gz (BGZF), else PREFIX.study.txt
    bool help = false, version = false;
};

// The options of a command line (argv[0] is the program); FatalError with
// the reason for a bad one.
StudyOptions parse_study_options(const std::vector<std::string> &args);

// Runs ZARN-study; returns the exit status (0, or 1 after an error).
int study_main(int argc, char **argv);

#endif
