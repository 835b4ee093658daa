// ZARN-merge end to end: runs of the binary on the fixture folders under
// tests/e2e_merge (the layout of tests/e2e, see its README), and the chain
// from per-study files through the merge to the analysis.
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

namespace fs = std::filesystem;

namespace {

struct RunResult {
    int status;
    std::string out, err;
};

// Runs `program args` through the shell in dir.
RunResult run_in(const fs::path &dir, const std::string &program, const std::string &args) {
    const std::string command =
        "cd '" + dir.string() + "' && '" + program + "' " + args + " >.stdout 2>.stderr </dev/null";
    const int raw = std::system(command.c_str());
    RunResult r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir / ".stdout"), read_file(dir / ".stderr")};
    fs::remove(dir / ".stdout");
    fs::remove(dir / ".stderr");
    return r;
}

fs::path copy_fixture(const std::string &name) {
    const fs::path source = fs::path(ZARN_E2E_MERGE) / name;
    const fs::path dir = fresh_dir("merge-" + name);
    for (const auto &entry : fs::directory_iterator(source)) {
        const std::string file = entry.path().filename().string();
        if (file.rfind("expected.", 0) == 0 || file == "args" || file == "absent") continue;
        fs::copy(entry.path(), dir / file, fs::copy_options::recursive);
    }
    return dir;
}

std::vector<std::string> fixture_names() {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(ZARN_E2E_MERGE))
        if (entry.is_directory() && fs::exists(entry.path() / "args")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

class MergeFixture : public testing::TestWithParam<std::string> {};

TEST_P(MergeFixture, RunMatchesExpectations) {
    const fs::path source = fs::path(ZARN_E2E_MERGE) / GetParam();
    const fs::path dir = copy_fixture(GetParam());
    std::string args = read_file(source / "args");
    while (!args.empty() && (args.back() == '\n' || args.back() == '\r')) args.pop_back();

    const RunResult r = run_in(dir, ZARN_MERGE_BIN, args);

    int status = 0;
    if (fs::exists(source / "expected.status")) status = std::stoi(read_file(source / "expected.status"));
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, read_file(source / "expected.stdout"));
    EXPECT_EQ(r.err, fs::exists(source / "expected.stderr") ? read_file(source / "expected.stderr") : "");
    for (const auto &entry : fs::directory_iterator(source)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("expected.", 0) != 0) continue;
        const std::string target = name.substr(std::strlen("expected."));
        if (target == "stdout" || target == "stderr" || target == "status") continue;
        ASSERT_TRUE(fs::exists(dir / target)) << target;
        EXPECT_EQ(read_file(dir / target), read_file(entry.path())) << target;
    }
    if (fs::exists(source / "absent")) {
        std::istringstream names(read_file(source / "absent"));
        for (std::string name; names >> name;) EXPECT_FALSE(fs::exists(dir / name)) << name;
    }
    // Nothing half-written is left under a temporary name.
    for (const auto &entry : fs::recursive_directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Merge, MergeFixture, testing::ValuesIn(fixture_names()),
                         [](const testing::TestParamInfo<std::string> &info) {
                             std::string name = info.param;
                             for (char &c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// Three per-study files of two genes (one variant swapped, variants missing
// in two studies, a gene two studies lack), merged and analysed by the
// quadratic test, give the results of the score file summed by hand.
TEST(MergeChain, MergedStudiesAnalyseAsTheHandSummedScores) {
    const fs::path dir = copy_fixture("three_studies");
    const RunResult merged = run_in(dir, ZARN_MERGE_BIN, "--study s1.study.txt --study s2.study.txt --study s3.study.txt --out m");
    ASSERT_EQ(merged.status, 0) << merged.err;
    // The printed command, with the method added, analyses the merge.
    std::string command = merged.out.substr(merged.out.rfind("ZARN -nstudy"));
    command.pop_back();
    EXPECT_EQ(command, "ZARN -nstudy 3 -ifile m.score.txt -MAC m.mac.txt -weight m.weight.txt");
    const std::string options = command.substr(5) + " -method quadratic -ofile merged.out";
    ASSERT_EQ(run_in(dir, ZARN_BIN, options).status, 0);
    ASSERT_EQ(run_in(dir, ZARN_BIN, "-nstudy 1 -ifile summed.score.txt -method quadratic -ofile summed.out").status, 0);
    const std::string expected = read_file(dir / "summed.out");
    EXPECT_NE(expected.find("G1\t"), std::string::npos);
    EXPECT_EQ(read_file(dir / "merged.out"), expected);
    fs::remove_all(dir);
}
