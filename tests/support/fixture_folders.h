// The end-to-end fixture folders (their layout in tests/e2e/README.md) and
// the run of a program in a folder, shared by the tests of every program.
#ifndef ZARN_TESTS_FIXTURE_FOLDERS_H
#define ZARN_TESTS_FIXTURE_FOLDERS_H

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_files.h"

struct RunResult {
    int status;
    std::string out, err;
};

// Runs a shell command in dir, its standard input /dev/null, and returns
// its status and the two streams.
inline RunResult run_command(const std::filesystem::path &dir, const std::string &command) {
    const std::string line = "cd '" + dir.string() + "' && " + command + " >.stdout 2>.stderr </dev/null";
    const int raw = std::system(line.c_str());
    RunResult r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir / ".stdout"), read_file(dir / ".stderr")};
    std::filesystem::remove(dir / ".stdout");
    std::filesystem::remove(dir / ".stderr");
    return r;
}

// The fixture folders under root (those holding `args`), sorted.
inline std::vector<std::string> fixture_names(const std::filesystem::path &root) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(root))
        if (entry.is_directory() && std::filesystem::exists(entry.path() / "args"))
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A fixture's name as a test name: other characters than letters and
// digits become '_'.
inline std::string fixture_test_name(const testing::TestParamInfo<std::string> &info) {
    std::string name = info.param;
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// Copies a fixture's inputs (every file but `args`, `absent` and the
// `expected.*` files) into dir.
inline void copy_fixture_inputs(const std::filesystem::path &source, const std::filesystem::path &dir) {
    for (const auto &entry : std::filesystem::directory_iterator(source)) {
        const std::string file = entry.path().filename().string();
        if (file.rfind("expected.", 0) == 0 || file == "args" || file == "absent") continue;
        std::filesystem::copy(entry.path(), dir / file, std::filesystem::copy_options::recursive);
    }
}

// Replaces every 24-character calendar text by <TIME>.
inline std::string mask_times(const std::string &text) {
    static const std::regex clock("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}");
    return std::regex_replace(text, clock, "<TIME>");
}

// The name of this machine, and the CPUs this process (and the programs it
// starts) may use: what a log's Hostname and default Threads lines say.
inline std::string host_name() {
    char host[256] = {};
    return ::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' ? host : "unknown";
}
inline int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}

// An expected text with this run's machine in place of its placeholders:
// <HOST> the machine's name, <CPUS> the CPUs the programs may use.
inline std::string with_this_machine(std::string text) {
    for (const auto &[mark, value] : {std::pair<std::string, std::string>{"<HOST>", host_name()},
                                      std::pair<std::string, std::string>{"<CPUS>", std::to_string(usable_cpus())}})
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
    return text;
}

// A log without the lines that place its run (machine, threads, start and
// end), which differ between runs that must otherwise agree.
inline std::string without_run_context(const std::string &log) {
    static const std::regex context("(Hostname|Threads|Start time|End time): [^\n]*\n");
    return std::regex_replace(log, context, "");
}

// The fixture's command-line arguments, without the line end.
inline std::string fixture_args(const std::filesystem::path &source) {
    std::string args = read_file(source / "args");
    while (!args.empty() && (args.back() == '\n' || args.back() == '\r')) args.pop_back();
    return args;
}

// The run r in dir against the fixture's expectations: status, standard
// output (as given: the caller masks what it must), standard error, every
// `expected.NAME` file, and the files that must be absent. An expected
// text's <HOST> and <CPUS> stand for this machine's; a file whose expected
// text holds <TIME> is compared with its calendar texts masked (a log).
inline void expect_fixture_outcome(const std::filesystem::path &source, const std::filesystem::path &dir,
                                   const RunResult &r) {
    int status = 0;
    if (std::filesystem::exists(source / "expected.status")) status = std::stoi(read_file(source / "expected.status"));
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, with_this_machine(read_file(source / "expected.stdout")));
    EXPECT_EQ(r.err, std::filesystem::exists(source / "expected.stderr")
                         ? with_this_machine(read_file(source / "expected.stderr"))
                         : "");
    for (const auto &entry : std::filesystem::directory_iterator(source)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("expected.", 0) != 0) continue;
        const std::string target = name.substr(std::strlen("expected."));
        if (target == "stdout" || target == "stderr" || target == "status") continue;
        ASSERT_TRUE(std::filesystem::exists(dir / target)) << target;
        const std::string expected = with_this_machine(read_file(entry.path()));
        const std::string got = read_file(dir / target);
        EXPECT_EQ(expected.find("<TIME>") != std::string::npos ? mask_times(got) : got, expected) << target;
    }
    if (std::filesystem::exists(source / "absent")) {
        std::istringstream names(read_file(source / "absent"));
        for (std::string name; names >> name;) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    }
}

#endif
