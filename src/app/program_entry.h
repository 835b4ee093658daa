// What the programs beside ZARN (ZARN-study, ZARN-merge, ZARN-qq) share at
// their entry: their one error print, their usage errors and the words of
// their command lines beside their own options, and small texts of their
// reports.
#ifndef ZARN_APP_PROGRAM_ENTRY_H
#define ZARN_APP_PROGRAM_ENTRY_H

#include <ctime>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "base/error.h"

// Runs run(args) and returns its status; an error that travels up is
// printed once on standard error, standing alone (without ZARN's console
// layout), then its fact, and gives status 1. A termination signal that
// stops the run removes its temporary outputs first.
int run_program(int argc, char **argv, int (*run)(const std::vector<std::string> &));

// The usage error of a program beside ZARN, on standard error:
//   Error: REASON
//   HINT                                   (when there is one)
//   Run PROGRAM --help for the options.
FatalError usage_refusal(const std::string &program, const std::string &reason, const std::string &hint = "");

// The command line of a program beside ZARN over the table of its own
// options, with the words every such program takes: --help or -h (setting
// help) and --version (setting version), wherever they stand. A word that
// is no option is refused as "unknown option 'W'." with the suggestion of
// its near options, an option without its value as "W needs a value.".
CommandLine program_command_line(const std::string &program, std::vector<CommandOption> options, bool &help,
                                 bool &version);

// The value of a whole-number option from lo to hi; anything else is
// refused with whole_number_refusal.
int whole_option_value(const std::string &program, const std::string &option, const std::string &value, int lo,
                       int hi);

// "1 gene", "2 genes".
std::string counted(long long n, const char *noun);

// The shell word of a path: as it stands when it needs no quoting, else in
// single quotes.
std::string shell_word(const std::string &text);

// True when both names reach one existing file (through links too).
bool same_file(const std::string &a, const std::string &b);

// The lines of a log that place its run, after the command line: the
// machine, the threads and the start,
//   Hostname: node17
//   Threads: 4
//   Start time: Tue Dec 15 16:05:07 2026
// and its last line, "End time: ..." (the calendar text of ZARN's console).
std::string log_start_lines(int threads, std::time_t start);
std::string log_end_line(std::time_t end);

// An input of a program, with what it is ("study file").
struct ProgramInput {
    std::string path;
    const char *kind;
};

// Refuses, before anything is written, an output that is one of the
// inputs: the same name, or the same file through a hard or symbolic link.
// "Error: The output file 'O' is the KIND 'I'."
void refuse_input_as_output(const std::vector<std::string> &outputs, const std::vector<ProgramInput> &inputs);

#endif
