// The end-to-end fixture folders (their layout in tests/e2e/README.md) and
// the run of a program in a folder, shared by the tests of every program.
#ifndef ZARN_TESTS_FIXTURE_FOLDERS_H
#define ZARN_TESTS_FIXTURE_FOLDERS_H

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// The fixture's command-line arguments, without the line end.
inline std::string fixture_args(const std::filesystem::path &source) {
    std::string args = read_file(source / "args");
    while (!args.empty() && (args.back() == '\n' || args.back() == '\r')) args.pop_back();
    return args;
}

// The run r in dir against the fixture's expectations: status, standard
// output (as given: the caller masks what it must), standard error, every
// `expected.NAME` file, and the files that must be absent.
inline void expect_fixture_outcome(const std::filesystem::path &source, const std::filesystem::path &dir,
                                   const RunResult &r) {
    int status = 0;
    if (std::filesystem::exists(source / "expected.status")) status = std::stoi(read_file(source / "expected.status"));
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, read_file(source / "expected.stdout"));
    EXPECT_EQ(r.err, std::filesystem::exists(source / "expected.stderr") ? read_file(source / "expected.stderr") : "");
    for (const auto &entry : std::filesystem::directory_iterator(source)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("expected.", 0) != 0) continue;
        const std::string target = name.substr(std::strlen("expected."));
        if (target == "stdout" || target == "stderr" || target == "status") continue;
        ASSERT_TRUE(std::filesystem::exists(dir / target)) << target;
        EXPECT_EQ(read_file(dir / target), read_file(entry.path())) << target;
    }
    if (std::filesystem::exists(source / "absent")) {
        std::istringstream names(read_file(source / "absent"));
        for (std::string name; names >> name;) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    }
}

#endif
