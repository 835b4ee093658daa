// The one way a run fails. Every layer below the entry reports a fatal
// condition by throwing FatalError with the text it is reported by; the
// entry catches it and calls stop_run, the only place that prints a fatal
// error and ends the process.
#ifndef ZARN_BASE_ERROR_H
#define ZARN_BASE_ERROR_H

#include <exception>
#include <new>
#include <string>

struct FatalError : std::exception {
    enum class Kind {
        // A usage or input error: report on standard output, then the
        // closing line of kill_ZARN.
        stop,
        // A fatal numeric error (allocation failure, a zero row in the LU
        // factorisation): the three lines of the numeric error routine on
        // standard error.
        numeric
    };
    Kind kind = Kind::stop;
    // Console text for a stop; the error text for a numeric error.
    std::string report;
    // One more fact for standard error (empty when there is none).
    std::string fact;

    FatalError() = default;
    FatalError(std::string report_text, std::string fact_text = std::string(), Kind k = Kind::stop)
        : kind(k), report(std::move(report_text)), fact(std::move(fact_text)) {}
    const char *what() const noexcept override { return report.c_str(); }
};

// A fatal numeric error with its text.
inline FatalError numeric_error(std::string text) { return FatalError(std::move(text), {}, FatalError::Kind::numeric); }

// The report of storage that runs out.
FatalError out_of_memory();

#ifdef ZARN_FUZZ
// In fuzzing builds a fatal stop unwinds to the fuzz target instead of
// ending the process, so that one bad input does not end the campaign.
struct FatalStop {
    int status;
};
#endif

// Prints the closing line of a failed run and ends it with exit status 1.
[[noreturn]] void kill_ZARN();

// Reports a fatal error as its kind is reported and ends the run with
// exit status 1. A stop's report goes to standard output and, unless
// standard output and standard error are the same file (device and inode),
// to standard error too, as standalone_report gives it; then its fact.
[[noreturn]] void stop_run(const FatalError &error);

// Whether standard output and standard error are the same open file.
bool stdout_is_stderr();

// A stop's report without the console layout (a leading "fail" line, empty
// lines), ending in a line feed.
std::string standalone_report(std::string report);

// The error that an exception escaping a run stands for: itself, storage
// that runs out, or another standard exception with its message.
FatalError fatal_error_of(std::exception_ptr thrown);

// Runs f; anything it throws ends the run through stop_run.
template <class F>
void stop_on_exceptions(F &&f) {
    try {
        f();
    } catch (...) {
        stop_run(fatal_error_of(std::current_exception()));
    }
}

// One more fact about the error just printed, as a line on standard error
// (the console report is flushed first, so that the two read in order).
__attribute__((format(printf, 1, 2))) void note(const char *format, ...);

// printf into a string.
__attribute__((format(printf, 1, 2))) std::string format_text(const char *format, ...);

#endif
