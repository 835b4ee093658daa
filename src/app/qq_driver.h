// Command-line driver of ZARN-qq: the options, the summary on standard
// output, the picture written whole, and the one place where an error is
// printed.
#ifndef ZARN_APP_QQ_DRIVER_H
#define ZARN_APP_QQ_DRIVER_H

#include <string>
#include <vector>

#include "pipeline/qq_plot.h"

struct QqOptions {
    std::vector<std::string> files;
    std::string out = "qq.svg";
    QqStyle style;
    bool help = false, version = false;
};

// The options of a command line (argv[0] is the program); FatalError with
// the reason for a bad one.
QqOptions parse_qq_options(const std::vector<std::string> &args);

// Runs ZARN-qq; returns the exit status (0, or 1 after an error).
int qq_main(int argc, char **argv);

#endif
