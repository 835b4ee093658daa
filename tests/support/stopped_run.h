// A run stopped by a signal at a point it is held at by construction: the
// program reads an input from a FIFO that the test opens, writes part of a
// file into and keeps open, so that the run waits for the rest; the signal
// goes once a temporary output is seen in the run's folder.
#ifndef ZARN_TESTS_STOPPED_RUN_H
#define ZARN_TESTS_STOPPED_RUN_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Whether a name in dir holds ".tmp." (a temporary output).
inline bool temporary_output_in(const std::filesystem::path &dir) {
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().find(".tmp.") != std::string::npos) return true;
    return false;
}

// Runs program with args in dir (standard streams to /dev/null), writes
// part into the FIFO dir/fifo once the program opens it for reading and
// keeps it open, sends sig once a temporary output is in dir, and returns
// the wait status of the program; -1 when the program ended before, or
// did not get there within five minutes (a broken program's hang).
inline int stop_while_reading_fifo(const std::filesystem::path &dir, const std::string &program,
                                   const std::vector<std::string> &args, const std::string &fifo,
                                   const std::string &part, int sig) {
    const std::string fifo_path = (dir / fifo).string();
    if (::mkfifo(fifo_path.c_str(), 0600) != 0) return -1;
    // Made before the fork: the child only calls what is safe there.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // No core file of SIGQUIT.
        const struct rlimit none = {0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    // Polls for a state of the run; false when the program ended first or
    // five minutes went by.
    const auto wait_for = [&](const std::function<bool()> &reached) {
        for (int k = 0; k < 300000; ++k) {
            if (reached()) return true;
            if (::waitpid(pid, &status, WNOHANG) == pid) return false;
            ::usleep(1000);
        }
        return false;
    };
    int writer = -1;
    const bool opened = wait_for([&] {
        writer = ::open(fifo_path.c_str(), O_WRONLY | O_NONBLOCK);
        return writer >= 0;
    });
    bool held = opened && ::write(writer, part.data(), part.size()) == static_cast<ssize_t>(part.size());
    held = held && wait_for([&] { return temporary_output_in(dir); });
    if (!held) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        if (writer >= 0) ::close(writer);
        return -1;
    }
    ::kill(pid, sig);
    ::waitpid(pid, &status, 0);
    ::close(writer);
    return status;
}

#endif
