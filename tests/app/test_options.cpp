// The option scan, where the console report does not show it: the names of
// the results files of several methods, and the settings that reach the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options.h"
#include "base/error.h"

namespace {

// Runs the option scan in-process on word lists laid out as main would receive them, then checks
// the settings it returns or the report of the FatalError it throws. File naming is tested
// directly through results_files and again through scan, where outFiles follows from -ofile and
// the methods. The argv pointers refer to the local words, so they are valid only until scan
// returns.
Options scan(std::vector<std::string> words) {
    words.insert(words.begin(), "ZARN");
    std::vector<char *> argv;
    // Taken after the insert above, which moves the strings and would leave earlier pointers
    // stale.
    for (auto &w : words) argv.push_back(w.data());
    // The closing null is not counted in the argc passed below, as for main.
    argv.push_back(nullptr);
    return scan_options(static_cast<int>(words.size()), argv.data());
}

}  // namespace

TEST(ResultsFiles, MethodNameGoesBeforeTheExtension) {
    const std::vector<int> two = {METHOD_QUADRATIC, METHOD_SKATO};
    struct Case {
        const char *out, *first, *second;
    } cases[] = {
        {"meta.out", "meta.quadratic.out", "meta.skato.out"},
        {"meta", "meta.quadratic", "meta.skato"},
        // A dot in a folder name or a leading dot is no extension.
        {"run.1/meta", "run.1/meta.quadratic", "run.1/meta.skato"},
        {".hidden", ".hidden.quadratic", ".hidden.skato"},
        {"a/b.c.tsv", "a/b.c.quadratic.tsv", "a/b.c.skato.tsv"},
    };
    for (const Case &c : cases) {
        const std::vector<std::string> files = results_files(c.out, two);
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files[0], c.first) << c.out;
        EXPECT_EQ(files[1], c.second) << c.out;
    }
    // One method: -ofile as given.
    EXPECT_EQ(results_files("meta.out", {METHOD_ACAT}), std::vector<std::string>{"meta.out"});
}

TEST(ScanOptions, SettingsOfTheRun) {
    const Options o = scan({"-nstudy", "3", "-method", "maximum", "-method", "quadratic,acat", "-mvn", "lattice",
                            "-threads", "1", "-chunk", "2/5", "-MAC_LB", "4", "-MAC", "m.txt", "-ofile", "r.out"});
    const RunSettings &s = o.settings;
    EXPECT_EQ(s.N_STUDY, 3);
    // The second -method replaces the first: maximum is gone, not joined to the list.
    EXPECT_EQ(s.methods, (std::vector<int>{METHOD_QUADRATIC, METHOD_ACAT}));
    EXPECT_EQ(s.outFiles, (std::vector<std::string>{"r.quadratic.out", "r.acat.out"}));
    EXPECT_EQ(s.mvn_engine, MVN_LATTICE);
    EXPECT_EQ(s.n_threads, 1);
    EXPECT_EQ(s.chunk_k, 2);
    EXPECT_EQ(s.chunk_n, 5);
    // -MAC_LB stands before -MAC here and is accepted, though without -MAC it is an error, so that
    // check has to wait until all words are scanned.
    EXPECT_EQ(s.MAC_LB, 4);
    EXPECT_TRUE(s.m_macfile);
    EXPECT_GE(scan({}).settings.n_threads, 1);
}

TEST(ScanOptions, UsageErrorsCarryTheirConsoleText) {
    struct Case {
        std::vector<std::string> words;
        const char *report;
    } cases[] = {
        {{"-nstudy"}, "\nError: Command line option '-nstudy' needs a value.\n"},
        {{"-bogus", "1"}, "\nError: Unknown command line option '-bogus'.\n"},
        {{"-MAC_LB", "5"}, "\nError: MAC information not provided.\n"},
        {{"-chunk", "3/2"},
         "\nError: Unknown parameters '3/2' for -chunk option. The parameter is K/N, part K of N parts, with 1 <= K "
         "<= N.\n"},
    };
    for (const Case &c : cases) {
        try {
            scan(c.words);
            // Reached only when scan accepts the words, which fails the case.
            ADD_FAILURE() << c.words[0];
        } catch (const FatalError &error) {
            EXPECT_EQ(error.report, c.report);
        }
    }
}
