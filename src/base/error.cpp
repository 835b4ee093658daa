#include "base/error.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

extern char **environ;

namespace {

// Hands the fixed command "pause" to the shell and waits for it. Its
// standard streams are tied to /dev/null so that it can neither wait for a
// key nor add lines to the error report.
void run_pause() {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    char sh[] = "/bin/sh", dash_c[] = "-c", cmd[] = "pause";
    char *argv[] = {sh, dash_c, cmd, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ) == 0) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}

// The numeric error routine's report: three lines on standard error, the
// shell command "pause", exit status 1.
[[noreturn]] void stop_numeric(const std::string &text) {
    std::fprintf(stderr, "Numerical Recipes run-time error...\n");
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fprintf(stderr, "...now exiting to system...\n");
    std::fflush(nullptr);
#ifdef ZARN_FUZZ
    throw FatalStop{1};
#endif
    run_pause();
    // The process ends here, with every stream flushed as by an ordinary exit.
    std::_Exit(1);
}

}  // namespace

FatalError out_of_memory() { return FatalError("\nError: Not enough memory to go on.\n"); }

void kill_ZARN() {
    std::printf("\nZARN was stopped due to error(s) listed above.\n");
    std::printf("\n");
    // Flush the streams and end.
    std::fflush(nullptr);
#ifdef ZARN_FUZZ
    throw FatalStop{1};
#endif
    std::_Exit(1);
}

bool stdout_is_stderr() {
    struct stat out, err;
    return ::fstat(1, &out) == 0 && ::fstat(2, &err) == 0 && out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

std::string standalone_report(std::string report) {
    // The console layout: a "fail" ending the loading line, empty lines.
    if (report.rfind("fail\n", 0) == 0) report.erase(0, 5);
    while (!report.empty() && report.front() == '\n') report.erase(0, 1);
    if (!report.empty() && report.back() != '\n') report += '\n';
    return report;
}

void stop_run(const FatalError &error) {
    if (error.kind == FatalError::Kind::numeric) stop_numeric(error.report);
    std::fputs(error.report.c_str(), stdout);
    std::fflush(stdout);
    // A run whose console report goes to a log still shows its error on the
    // terminal; where both streams are one file it is shown once.
    if (!stdout_is_stderr()) std::fputs(standalone_report(error.report).c_str(), stderr);
    if (!error.fact.empty()) note("%s", error.fact.c_str());
    kill_ZARN();
}

FatalError fatal_error_of(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const FatalError &error) {
        return error;
    } catch (const std::bad_alloc &) {
        return out_of_memory();
    } catch (const std::exception &error) {
        return FatalError(format_text("\nError: %s.\n", error.what()));
    }
}

void note(const char *format, ...) {
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

std::string format_text(const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}
