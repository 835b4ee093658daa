// What the programs beside ZARN (ZARN-study, ZARN-merge, ZARN-qq) share at
// their entry: their one error print, the whole-token numbers of their
// options, and small texts of their reports.
#ifndef ZARN_APP_PROGRAM_ENTRY_H
#define ZARN_APP_PROGRAM_ENTRY_H

#include <ctime>
#include <string>
#include <vector>

// Runs run(args) and returns its status; an error that travels up is
// printed once on standard error, standing alone (without ZARN's console
// layout), then its fact, and gives status 1. A termination signal that
// stops the run removes its temporary outputs first.
int run_program(int argc, char **argv, int (*run)(const std::vector<std::string> &));

// True for --help or -h (setting help) and --version (setting version),
// the words every program takes.
bool help_or_version(const std::string &word, bool &help, bool &version);

// The number that the whole of text spells (as std::stod and std::stoi
// read it); false for anything else.
bool whole_decimal(const std::string &text, double &value);
bool whole_integer(const std::string &text, int &value);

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
