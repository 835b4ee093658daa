// The driver: its calendar text, and end-to-end runs of the binary on the
// fixture folders under tests/e2e and on inputs written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/ZARN.h"
#include "fixture_folders.h"
#include "gzip_writer.h"
#include "test_files.h"
#include "version_text.h"

namespace fs = std::filesystem;

namespace {

// Standard error without the line that says -threads was cut to the CPUs
// the process may use: it appears or not with the machine (and with
// taskset), while the tests compare what the run itself says.
std::string without_thread_cap(const std::string &err) {
    static const std::regex cap("-threads [0-9]+ is more than the [0-9]+ CPUs this process may use; [0-9]+ worker "
                                "threads are used\\.\n");
    return std::regex_replace(err, cap, "");
}

// Runs the binary with `args` (already shell-quoted) in directory `dir`.
RunResult run_zarn(const fs::path &dir, const std::string &args, const std::string &env = "") {
    return run_command(dir, env + " '" + ZARN_BIN + "' " + args);
}

}  // namespace

// The masking of the console's time lines that the fixtures rely on.
TEST(MaskTimes, ReplacesTheCalendarText) {
    EXPECT_EQ(mask_times("at Wed Dec 15 16:05:07 2026\n"), "at <TIME>\n");
}

// ---------------------------------------------------------------------------
// End-to-end runs on fixture folders
//
// A folder holds the input files, `args` (the command-line arguments),
// `expected.stdout` (time texts written as <TIME>), optionally
// `expected.status` (default 0), `expected.stderr`, and `expected.NAME` for
// every file NAME whose content after the run is checked. Files listed in
// `absent` must not exist after the run.

class Fixture : public testing::TestWithParam<std::string> {};

TEST_P(Fixture, RunMatchesExpectations) {
    const fs::path source = fs::path(ZARN_E2E) / GetParam();
    const fs::path dir = fresh_dir(GetParam());
    copy_fixture_inputs(source, dir);
    RunResult r = run_zarn(dir, fixture_args(source));
    r.out = mask_times(r.out);
    expect_fixture_outcome(source, dir, r);
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Data, Fixture, testing::ValuesIn(fixture_names(ZARN_E2E)), fixture_test_name);

// With one variant every method reduces to the single-variant chi-square
// P(chi-square_1 > U^2 / V) = erfc(|U| / sqrt(2 V)): the results files of the
// fixture one_variant_all_methods (checked against the binary above) hold
// these values, from mpmath at 30 digits, in every method's file.
TEST(OneVariant, EveryMethodGivesTheSingleVariantChiSquare) {
    const std::vector<std::pair<std::string, std::string>> genes = {
        {"A", "4.5500E-02"},   // U 2, V 1: erfc(sqrt 2) = 0.0455003
        {"B", "1.0000E+00"},   // U 0
        {"C", "9.8134E-198"},  // U -30, V 1: 9.81343e-198
        {"D", "NA"},           // V 0: no variant retained
        {"E", "1.2419E-02"},   // U 5, V 4: 0.0124193
        {"F", "6.1708E-01"}};  // U 0.125, V 0.0625: 0.617075
    const fs::path dir = fs::path(ZARN_E2E) / "one_variant_all_methods";
    for (const char *method : {"quadratic", "maximum", "wquadratic", "burden", "skato", "acat"}) {
        std::istringstream in(read_file(dir / (std::string("expected.one.") + method + ".txt")));
        std::string line;
        std::getline(in, line);
        for (const auto &gene : genes) {
            ASSERT_TRUE(std::getline(in, line)) << method;
            std::istringstream fields(line);
            std::string id, statistic, pvalue;
            fields >> id >> statistic >> pvalue;
            EXPECT_EQ(id, gene.first) << method;
            EXPECT_EQ(pvalue, gene.second) << method << " " << id;
        }
    }
}

// Several methods in one pass write, per method, the bytes of a run of that
// method alone.
TEST(SeveralMethods, EachFileIsThatOfTheMethodAlone) {
    const fs::path source = fs::path(ZARN_E2E) / "all_methods_one_pass";
    const fs::path dir = fs::temp_directory_path() / ("zarn_methods_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const char *name : {"score.txt", "mac.txt", "weight.txt"}) fs::copy_file(source / name, dir / name);
    for (const char *method : {"quadratic", "maximum", "wquadratic", "burden", "skato", "acat"}) {
        const RunResult r = run_zarn(dir, std::string("-nstudy 3 -MAC_LB 5 -MAC mac.txt -weight weight.txt -method ") +
                                              method + " -ofile alone.out");
        EXPECT_EQ(r.status, 0) << method;
        EXPECT_EQ(read_file(dir / "alone.out"), read_file(source / (std::string("expected.meta.") + method + ".out")))
            << method;
    }
    fs::remove_all(dir);
}

// A fatal stop in a later gene keeps the lines of the genes before it: here
// a gene of 200000 variants (read with no study columns) cannot have its
// covariance matrix allocated.
TEST(FatalStop, KeepsTheLinesOfFinishedGenes) {
    const fs::path dir = fresh_dir("fatal-later-gene");
    std::string score = "A\nB\n";
    for (int i = 0; i < 200000; i++) score += "HUGE\n";
    score += "C\n";
    write_file(dir / "score.txt", score);
    // Compressed, with threads, the gene phase starts while the file is
    // still being checked: the stop still comes after the check and after
    // the lines of the genes before it.
    write_file(dir / "score.txt.gz", gzip_writer::gzip(score));
    // On worker threads the error waits until the genes before it are
    // written.
    for (const char *file : {"score.txt", "score.txt.gz"})
        for (const char *threads : {"1", "2"}) {
            const RunResult r = run_zarn(dir, std::string("-nstudy 0 -ifile ") + file + " -threads " + threads,
                                         "ASAN_OPTIONS=allocator_may_return_null=1");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(without_thread_cap(r.err), "Warning: -nstudy 0 is below 1: no study is read and every gene will be NA.\n"
                             "Numerical Recipes run-time error...\nallocation failure 2 in matrix()\n"
                             "...now exiting to system...\n");
            EXPECT_EQ(read_file(dir / "meta.out"), "Gene_ID\tStatistic\tP-value\nA\tNA\tNA\nB\tNA\tNA\n")
                << file << " " << threads;
            EXPECT_NE(r.out.find("#GENE = 4\n"), std::string::npos);
        }
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Inputs and outputs that are not plain files

namespace {

// Runs a shell command line in `dir`; the binary is $Z.
RunResult run_shell(const fs::path &dir, const std::string &command) {
    const std::string line = "cd '" + dir.string() + "' && Z='" + ZARN_BIN + "' && (" + command +
                             ") >.stdout 2>.stderr </dev/null";
    int raw = std::system(line.c_str());
    RunResult r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir / ".stdout"), read_file(dir / ".stderr")};
    fs::remove(dir / ".stdout");
    fs::remove(dir / ".stderr");
    return r;
}

const char small_score[] = "G1 1 2 0.5\nG1 -0.5 0.5 1\nG2 0.3 1\n";
const char small_mac[] = "G1 3\nG1 5\nG2 8\n";

}  // namespace

// Pipes and FIFOs cannot be read twice: they are copied while checked, and
// the run gives the results of the same files given as plain files.
TEST(UnseekableInputs, PipesAndFifosGiveTheResultsOfPlainFiles) {
    const fs::path dir = fresh_dir("unseekable");
    write_file(dir / "score.txt", small_score);
    write_file(dir / "mac.txt", small_mac);
    ASSERT_EQ(run_zarn(dir, "-MAC mac.txt -MAC_LB 4 -ofile plain.out").status, 0);
    const std::string plain = read_file(dir / "plain.out");
    ASSERT_NE(plain.find("G2\t"), std::string::npos);

    // The score file through a pipe on standard input.
    RunResult r = run_shell(dir, "cat score.txt | $Z -ifile /dev/stdin -MAC mac.txt -MAC_LB 4 -ofile pipe.out");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(dir / "pipe.out"), plain);
    // Alone, and with threads: the gene phase starts during the check.
    ASSERT_EQ(run_zarn(dir, "-ofile alone.out").status, 0);
    r = run_shell(dir, "cat score.txt | $Z -ifile /dev/stdin -threads 2 -ofile pipe-alone.out");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(dir / "pipe-alone.out"), read_file(dir / "alone.out"));

    // Both files through FIFOs, each written once by its own writer.
    ASSERT_EQ(::mkfifo((dir / "score.fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "mac.fifo").c_str(), 0600), 0);
    r = run_shell(dir, "(cat score.txt > score.fifo &) ; (cat mac.txt > mac.fifo &) ; "
                       "timeout 300 $Z -ifile score.fifo -MAC mac.fifo -MAC_LB 4 -ofile fifo.out");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(dir / "fifo.out"), plain);

    // Compressed data through a pipe are recognised and decompressed once.
    r = run_shell(dir, "gzip -c score.txt | $Z -ifile /dev/stdin -MAC mac.txt -MAC_LB 4 -ofile gzip-pipe.out");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(dir / "gzip-pipe.out"), plain);
    fs::remove_all(dir);
}

namespace {

// A run (report with its times masked) and its results file meta.out, empty
// when none was written.
struct Outcome {
    RunResult run;
    std::string results;
};

// Runs `args` (which write meta.out) with 1, 2 and 8 threads and expects
// the same status, report, messages and results from each; returns the
// outcome of the run with one thread.
Outcome same_outcome_for_threads(const fs::path &dir, const std::string &args, const std::string &what) {
    auto run = [&](const char *threads) {
        fs::remove(dir / "meta.out");
        Outcome o{run_zarn(dir, args + " -threads " + threads), ""};
        o.run.out = mask_times(o.run.out);
        o.run.err = without_thread_cap(o.run.err);
        if (fs::exists(dir / "meta.out")) o.results = read_file(dir / "meta.out");
        return o;
    };
    const Outcome one = run("1");
    for (const char *threads : {"2", "8"}) {
        const Outcome o = run(threads);
        EXPECT_EQ(o.run.status, one.run.status) << what << " with " << threads << " threads";
        EXPECT_EQ(o.run.out, one.run.out) << what << " with " << threads << " threads";
        EXPECT_EQ(o.run.err, one.run.err) << what << " with " << threads << " threads";
        EXPECT_TRUE(o.results == one.results) << what << " with " << threads << " threads";
    }
    return one;
}

}  // namespace

// Compressed input is decompressed ahead of the checking pass when threads
// are allowed (BGZF blocks by several workers): larger files than the ring
// holds, sound or damaged in the middle, give the same report, messages and
// results for 1, 2 and 8 threads, and the sound ones the results of the
// plain file.
TEST(CompressedInput, SameOutcomeForAnyNumberOfThreads) {
    const fs::path dir = fresh_dir("compressed-threads");
    // Some 4 MB of genes of 20 variants, one study: more than the whole ring
    // holds (ten buffers of 256 KB with two workers), so that the fault lies
    // in a later turn of it.
    std::mt19937 random(5);
    std::normal_distribution<double> normal;
    std::string text;
    char value[32];
    for (int gene = 0; text.size() < (std::size_t(4) << 20); gene++)
        for (int i = 0; i < 20; i++) {
            std::snprintf(value, sizeof value, "%.6g", normal(random));
            text += "GENE" + std::to_string(gene) + " " + value;
            for (int j = 0; j < 20; j++) text += i == j ? " 1" : std::abs(i - j) == 1 ? " 0.25" : " 0";
            text += "\n";
        }
    std::vector<std::size_t> at;
    const std::string blocks = gzip_writer::bgzf(text, 0xff00, &at);
    const std::string one = gzip_writer::gzip(text);
    auto damaged = [](std::string data, std::size_t where) {
        data[where] = static_cast<char>(data[where] ^ 0x55);
        return data;
    };
    const std::size_t middle = at.size() * 2 / 3;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"score.bgz", blocks},
        {"score.gz", one},
        {"damaged.bgz", damaged(blocks, at[middle] + 1000)},
        {"crc.bgz", damaged(blocks, at[middle + 1] - 8)},
        {"truncated.bgz", blocks.substr(0, at[middle] + 1000)},
        {"damaged.gz", damaged(one, one.size() * 2 / 3)},
    };
    write_file(dir / "score.txt", text);
    ASSERT_EQ(run_zarn(dir, "-ifile score.txt -ofile plain.out -threads 1").status, 0);
    const std::string plain = read_file(dir / "plain.out");
    for (const auto &file : files) {
        write_file(dir / file.first, file.second);
        const Outcome one = same_outcome_for_threads(dir, "-ifile " + file.first + " -ofile meta.out", file.first);
        if (file.first.rfind("score", 0) == 0) {
            EXPECT_EQ(one.run.status, 0) << file.first << one.run.out << one.run.err;
            EXPECT_TRUE(one.results == plain) << file.first;
        } else {
            // Damaged deflate data may still decode, to rows of another
            // shape: whichever fault comes first stops the run.
            EXPECT_EQ(one.run.status, 1) << file.first << one.run.out << one.run.err;
            if (file.first != "damaged.gz") {
                EXPECT_NE(one.run.out.find("Error: Cannot read input file '" + file.first + "'."), std::string::npos)
                    << file.first << one.run.out;
            }
        }
    }
    fs::remove_all(dir);
}

// With a compressed score file and threads, the MAC and weight files are
// checked in step with it so that the gene phase can start early; whatever
// they hold is reported in its turn, after the score file's check: the same
// report, messages and results as with one thread, and for sound files the
// results of the plain files.
TEST(CompressedInput, FilesCheckedInStepReportInTurn) {
    const fs::path dir = fresh_dir("compressed-in-step");
    // Some 2 MB of genes of 10 variants, one study.
    std::mt19937 random(9);
    std::normal_distribution<double> normal;
    std::string score, mac, weight;
    char value[32];
    int rows = 0;
    for (int gene = 0; score.size() < (std::size_t(2) << 20); gene++)
        for (int i = 0; i < 10; i++, rows++) {
            const std::string id = "GENE" + std::to_string(gene);
            std::snprintf(value, sizeof value, "%.6g", normal(random));
            score += id + " " + value;
            for (int j = 0; j < 10; j++) score += i == j ? " 1" : std::abs(i - j) == 1 ? " 0.3" : " 0";
            score += "\n";
            mac += id + " " + std::to_string(1 + (gene + i) % 7) + "\n";
            weight += id + " " + std::to_string(0.5 + (i % 3)) + "\n";
        }
    // Row r (from 0) of a text replaced.
    auto with_row = [](const std::string &text, int r, const std::string &row) {
        std::size_t at = 0;
        for (int i = 0; i < r; i++) at = text.find('\n', at) + 1;
        return text.substr(0, at) + row + text.substr(text.find('\n', at));
    };
    const int middle = rows / 2, late = rows * 3 / 4;
    const std::string bad_score = with_row(score, late, "GENEX 1 2");
    std::string damaged_mac = gzip_writer::gzip(mac);
    damaged_mac[damaged_mac.size() / 2] = static_cast<char>(damaged_mac[damaged_mac.size() / 2] ^ 0x55);
    struct Case {
        std::string name, score, mac, weight;
    };
    const std::vector<Case> cases = {
        {"sound", gzip_writer::gzip(score), mac, gzip_writer::bgzf(weight)},
        {"sound-gzip-mac", gzip_writer::bgzf(score), gzip_writer::gzip(mac), weight},
        {"mac-gene-id", gzip_writer::gzip(score), with_row(mac, middle, "OTHER 3"), weight},
        {"mac-shape", gzip_writer::gzip(score), with_row(mac, middle, "GENE0 3 4"), weight},
        {"mac-fewer-rows", gzip_writer::gzip(score), mac.substr(0, mac.size() / 2 + 1), weight},
        {"mac-more-rows", gzip_writer::gzip(score), mac + "GENEZ 1\n", weight},
        {"weight-negative", gzip_writer::gzip(score), mac, gzip_writer::gzip(with_row(weight, middle, "W -1"))},
        {"mac-damaged", gzip_writer::gzip(score), damaged_mac, weight},
        {"mac-nul-then-score-fault", gzip_writer::gzip(bad_score), with_row(mac, middle, std::string("A\0B", 3)),
         weight},
        {"mac-damaged-weight-negative", gzip_writer::gzip(score), damaged_mac, with_row(weight, middle, "W -1")},
    };
    write_file(dir / "score.txt", score);
    write_file(dir / "mac.txt", mac);
    write_file(dir / "weight.txt", weight);
    const std::string args = " -method wquadratic -MAC_LB 3 -ofile meta.out";
    ASSERT_EQ(run_zarn(dir, "-ifile score.txt -MAC mac.txt -weight weight.txt -threads 1" + args).status, 0);
    const std::string plain = read_file(dir / "meta.out");
    for (const Case &c : cases) {
        write_file(dir / "s.in", c.score);
        write_file(dir / "m.in", c.mac);
        write_file(dir / "w.in", c.weight);
        const Outcome one = same_outcome_for_threads(dir, "-ifile s.in -MAC m.in -weight w.in" + args, c.name);
        EXPECT_EQ(one.run.status, c.name.rfind("sound", 0) == 0 ? 0 : 1) << c.name << one.run.out << one.run.err;
        if (one.run.status == 0) {
            EXPECT_TRUE(one.results == plain) << c.name;
        }
    }
    fs::remove_all(dir);
}

namespace {

// The inputs of the fixture made from the bundled studies with a binary
// trait (three studies, a null file).
const char null_fixture[] = "null_binary_studies";
const char null_inputs[] = "-nstudy 3 -MAC_LB 5 -MAC meta.mac.txt -weight meta.weight.txt -ifile meta.score.txt";

fs::path null_fixture_dir(const std::string &name) {
    const fs::path dir = fresh_dir(name);
    for (const char *file : {"meta.score.txt", "meta.mac.txt", "meta.weight.txt", "meta.null.txt"})
        fs::copy_file(fs::path(ZARN_E2E) / null_fixture / file, dir / file);
    return dir;
}

// The fields of a results file's lines without the columns of these names.
std::string without_columns(const std::string &text, const std::vector<std::string> &names) {
    std::istringstream lines(text);
    std::string header, out;
    std::getline(lines, header);
    std::vector<bool> keep;
    for (std::size_t at = 0;; at = header.find('\t', at) + 1) {
        const std::string name = header.substr(at, header.find('\t', at) - at);
        keep.push_back(std::find(names.begin(), names.end(), name) == names.end());
        if (header.find('\t', at) == std::string::npos) break;
    }
    lines.seekg(0);
    for (std::string line; std::getline(lines, line);) {
        std::string kept;
        std::size_t c = 0, at = 0;
        for (;; c++) {
            const std::size_t tab = line.find('\t', at);
            if (c < keep.size() && keep[c]) kept += (kept.empty() ? "" : "\t") + line.substr(at, tab - at);
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        out += kept + "\n";
    }
    return out;
}

}  // namespace

namespace {

// The null file with every study taken as normal: each field N, or NA.
std::string normal_null_file(const std::string &text) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("##study=", 0) == 0) {
            out += line.substr(0, line.find(',')) + ",normal\n";
            continue;
        }
        if (line[0] == '#') {
            out += line + "\n";
            continue;
        }
        std::istringstream fields(line);
        std::string field, row;
        std::getline(fields, row, '\t');
        while (std::getline(fields, field, '\t')) row += field == "NA" ? "\tNA" : "\tN";
        out += row + "\n";
    }
    return out;
}

}  // namespace

// With -null every method's results gain Flag (the quadratic test) and
// Calibrated, with -info N_Calibrated. Studies taken as normal give the
// results without -null, Calibrated 0; binary studies with carriers give
// Calibrated 1 and the statistics of the tests that keep theirs; the parts
// of a split run concatenate to the whole run either way.
TEST(NullFile, ColumnsStatisticsAndPartsInEveryMethod) {
    const fs::path dir = null_fixture_dir("null-columns");
    write_file(dir / "normal.null.txt", normal_null_file(read_file(dir / "meta.null.txt")));
    const std::string options = std::string(null_inputs) + " -info yes -method quadratic,maximum,wquadratic,burden,skato,acat";
    ASSERT_EQ(run_zarn(dir, options + " -ofile plain.out").status, 0);
    for (const std::string null : {"normal.null.txt", "meta.null.txt"}) {
        const RunResult r = run_zarn(dir, options + " -null " + null + " -ofile whole.out");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const bool normal = null == "normal.null.txt";
        for (const std::string method : {"quadratic", "maximum", "wquadratic", "burden", "skato", "acat"}) {
            const std::string whole = read_file(dir / ("whole." + method + ".out"));
            const std::string plain = read_file(dir / ("plain." + method + ".out"));
            std::vector<std::string> added = {"Calibrated", "N_Calibrated"};
            if (method == "quadratic") added.push_back("Flag");
            if (normal) {
                EXPECT_EQ(without_columns(whole, added), plain) << method;
            }
            // The statistics kept: all but SKAT-O's and ACAT-O's, which are
            // built from the calibrated p-values.
            if (method != "skato" && method != "acat") {
                EXPECT_EQ(without_columns(whole, {"P-value", "Flag", "Calibrated", "N_Calibrated"}),
                          without_columns(plain, {"P-value", "Flag"}))
                    << method;
            }
            // Calibrated 1 exactly where a carrier counts; N_Calibrated the
            // variants used that have carriers: all of them in binary
            // studies, none in normal ones.
            const std::string columns =
                without_columns(whole, {"Gene_ID", "Statistic", "P-value", "Flag", "Cum_MAC", "N_Studies"});
            std::istringstream lines(columns);
            std::string line;
            std::getline(lines, line);
            EXPECT_EQ(line, "Calibrated\tN_Variants\tN_Calibrated") << method;
            int genes = 0;
            while (std::getline(lines, line)) {
                std::istringstream fields(line);
                std::string calibrated, variants, carriers;
                fields >> calibrated >> variants >> carriers;
                if (normal) {
                    EXPECT_TRUE(calibrated == "0" || calibrated == "NA") << method << " " << line;
                    EXPECT_EQ(carriers, "0") << method << " " << line;
                } else {
                    EXPECT_TRUE(calibrated == "1" || calibrated == "NA") << method << " " << line;
                    EXPECT_EQ(carriers, variants) << method << " " << line;
                }
                genes++;
            }
            EXPECT_EQ(genes, 14) << method;
            std::string parts;
            for (int k = 1; k <= 3; k++) {
                ASSERT_EQ(run_zarn(dir, options + " -null " + null + " -chunk " + std::to_string(k) + "/3 -ofile part.out").status, 0);
                const std::string part = read_file(dir / ("part." + method + ".out"));
                parts += k == 1 ? part : part.substr(part.find('\n') + 1);
            }
            EXPECT_EQ(parts, whole) << method;
        }
    }
    fs::remove_all(dir);
}

// The null file through a pipe, a FIFO, and compressed through a pipe: the
// results of the plain file, on one thread and several.
TEST(NullFile, PipesFifosAndCompressedGiveThePlainResults) {
    const fs::path dir = null_fixture_dir("null-pipes");
    const std::string options = std::string(null_inputs) + " -method burden";
    ASSERT_EQ(run_zarn(dir, options + " -null meta.null.txt -ofile plain.out").status, 0);
    const std::string plain = read_file(dir / "plain.out");
    ASSERT_NE(plain.find("Calibrated"), std::string::npos);
    write_file(dir / "null.gz", gzip_writer::gzip(read_file(dir / "meta.null.txt")));
    write_file(dir / "null.bgz", gzip_writer::bgzf(read_file(dir / "meta.null.txt")));
    ASSERT_EQ(::mkfifo((dir / "null.fifo").c_str(), 0600), 0);
    for (const char *threads : {"1", "2"}) {
        const std::string z = "$Z " + options + " -threads " + threads;
        for (const std::string &command :
             {"cat meta.null.txt | " + z + " -null /dev/stdin -ofile got.out",
              // The writer blocks until ZARN opens the FIFO; should ZARN
              // stop before, the writer is ended rather than left behind.
              "cat meta.null.txt > null.fifo & w=$!; " + z +
                  " -null null.fifo -ofile got.out; s=$?; kill $w 2>/dev/null; wait; exit $s",
              "gzip -c meta.null.txt | " + z + " -null /dev/stdin -ofile got.out",
              z + " -null null.gz -ofile got.out", z + " -null null.bgz -ofile got.out"}) {
            fs::remove(dir / "got.out");
            const RunResult r = run_shell(dir, command);
            EXPECT_EQ(r.status, 0) << command << r.out << r.err;
            EXPECT_EQ(read_file(dir / "got.out"), plain) << command;
        }
    }
    fs::remove_all(dir);
}

// With a compressed score file and threads the null file is checked in step
// with it, the gene phase begun early; what it holds is reported in its
// turn, after the MAC and weight files' checks: the same report, messages
// and results as with one thread, and for a sound file the results of the
// plain score file.
TEST(NullFile, CheckedInStepReportsInTurn) {
    const fs::path dir = null_fixture_dir("null-in-step");
    const std::string null = read_file(dir / "meta.null.txt");
    write_file(dir / "s.gz", gzip_writer::gzip(read_file(dir / "meta.score.txt")));
    // Row r (from 0, the header's rows counted) of a text replaced.
    auto with_row = [](const std::string &text, int r, const std::string &row) {
        std::size_t at = 0;
        for (int i = 0; i < r; i++) at = text.find('\n', at) + 1;
        return text.substr(0, at) + row + text.substr(text.find('\n', at));
    };
    const std::string mac = read_file(dir / "meta.mac.txt");
    const struct {
        std::string name, null, mac;
        const char *error;
    } cases[] = {
        {"sound", null, mac, nullptr},
        {"bad-field", with_row(null, 60, "GENE8\tN\t0.1|1:0.5\tNA"), mac, "holds the field '0.1|1:0.5' for study 2"},
        {"gene-id", with_row(null, 60, "GENEX\tN\tN\tN"), mac, "The gene IDs do not match"},
        {"fewer-rows", null.substr(0, null.size() / 2 + 1), mac, "The number of rows does not match"},
        {"header", "##fileformat=ZARN-null-1\n" + null.substr(null.find("##study=2")), mac, "it describes study '2'"},
        {"mac-and-null", with_row(null, 60, "GENEX\tN\tN\tN"), with_row(mac, 30, "OTHER 3"),
         "file 's.gz' and file 'm.txt'"},
    };
    const std::string args = " -nstudy 3 -MAC_LB 5 -MAC m.txt -weight meta.weight.txt -method skato -ofile meta.out";
    ASSERT_EQ(run_zarn(dir, "-ifile meta.score.txt -null meta.null.txt -threads 1" +
                                std::string(" -nstudy 3 -MAC_LB 5 -MAC meta.mac.txt -weight meta.weight.txt -method skato -ofile plain.out"))
                  .status,
              0);
    const std::string plain = read_file(dir / "plain.out");
    for (const auto &c : cases) {
        write_file(dir / "n.txt", c.null);
        write_file(dir / "m.txt", c.mac);
        const Outcome one = same_outcome_for_threads(dir, "-ifile s.gz -null n.txt" + args, c.name);
        if (!c.error) {
            EXPECT_EQ(one.run.status, 0) << c.name << one.run.out << one.run.err;
            EXPECT_TRUE(one.results == plain) << c.name;
        } else {
            EXPECT_EQ(one.run.status, 1) << c.name;
            EXPECT_NE(one.run.out.find(c.error), std::string::npos) << c.name << one.run.out;
            EXPECT_TRUE(one.results.empty()) << c.name;
        }
    }
    fs::remove_all(dir);
}

// An input without line feeds cannot grow the row buffer without bound:
// memory that runs out before the reader's limit on a row ends the run
// through the fatal stop (status 1, not an abort). The limit itself is
// tested with the reader.
TEST(EndlessRows, StopWithAMessage) {
    const fs::path dir = fresh_dir("endless");
#if !defined(__SANITIZE_ADDRESS__)
    // Without line feeds on a pipe, in 300 MB of address space.
    RunResult r = run_shell(dir, "ulimit -v 300000; yes abc | tr -d '\\n' | $Z -ifile /dev/stdin");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\nError: Not enough memory to go on.\n"), std::string::npos) << r.out;
#endif
    fs::remove_all(dir);
}

// The console report is line buffered: a run killed while it waits for its
// input has written its report so far. A report that cannot be written
// (a full disk) makes the run fail.
TEST(ConsoleReport, SurvivesAKillAndReportsAFailedWrite) {
    const fs::path dir = fresh_dir("console");
    write_file(dir / "score.txt", small_score);
    ASSERT_EQ(::mkfifo((dir / "never.fifo").c_str(), 0600), 0);
    // The FIFO's writer opens it, which returns once the run has opened it
    // (after the line naming it), writes nothing and sends the signal: the
    // run is killed while it waits for its first row. The timeout only
    // guards against a run that never opens its input.
    RunResult r = run_shell(dir, "$Z -ifile never.fifo > log.txt & pid=$!; "
                                 "timeout 300 sh -c 'exec 3> never.fifo; kill -TERM $0' $pid || kill -KILL $pid; "
                                 "wait $pid");
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    const std::string log = read_file(dir / "log.txt");
    EXPECT_NE(log.find("INPUT FILE: 'never.fifo'.........."), std::string::npos) << log;

    r = run_shell(dir, "$Z > /dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot write the console report"), std::string::npos) << r.err;
    fs::remove_all(dir);
}

// The results file is never one of the inputs, whatever its name: here a
// hard link to the score file.
TEST(ResultsFile, RefusesAHardLinkToAnInput) {
    const fs::path dir = fresh_dir("hard-link");
    write_file(dir / "score.txt", small_score);
    fs::create_hard_link(dir / "score.txt", dir / "other.txt");
    RunResult r = run_zarn(dir, "-ofile other.txt");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error: The results file 'other.txt' is the input file 'score.txt'"), std::string::npos);
    EXPECT_EQ(read_file(dir / "score.txt"), small_score);
    fs::remove_all(dir);
}

// The results file may not be the file that receives the console report
// (the report and the results would garble each other); a terminal or
// /dev/null may be shared.
TEST(ResultsFile, RefusesTheConsoleStreams) {
    const fs::path dir = fresh_dir("console-output");
    write_file(dir / "score.txt", small_score);
    RunResult r = run_shell(dir, "$Z -ofile log > log");
    EXPECT_EQ(r.status, 1);
    const std::string log = read_file(dir / "log");
    EXPECT_NE(log.find("Error: The results file 'log' is the console's standard output; it is left as it is."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find('\0'), std::string::npos);
    r = run_shell(dir, "$Z -ofile /dev/stdout | cat > piped");
    EXPECT_NE(read_file(dir / "piped").find("is the console's standard output"), std::string::npos);
    r = run_shell(dir, "$Z -ofile err.txt 2> err.txt");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("is the console's standard error"), std::string::npos) << r.out;
    EXPECT_EQ(run_shell(dir, "$Z -ofile /dev/null > /dev/null").status, 0);
    fs::remove_all(dir);
}

// A FIFO as the results file is kept open for the whole run: its reader
// gets every line, and the run does not wait for a second reader.
TEST(ResultsFile, FifoGetsEveryLine) {
    const fs::path dir = fresh_dir("fifo-output");
    write_file(dir / "score.txt", small_score);
    ASSERT_EQ(run_zarn(dir, "-ofile plain.out").status, 0);
    ASSERT_EQ(::mkfifo((dir / "ff").c_str(), 0600), 0);
    const RunResult r = run_shell(dir, "cat ff > got & timeout 300 $Z -ofile ff; s=$?; wait; exit $s");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(dir / "got"), read_file(dir / "plain.out"));
    fs::remove_all(dir);
}

// A results file that cannot take a write (here a file size limit, as a
// full disk) stops the run with status 1, and the file ends in a whole line.
TEST(ResultsFile, AFailedWriteLeavesWholeLines) {
    const fs::path dir = fresh_dir("full-output");
    std::string score;
    for (int k = 0; k < 3000; k++) score += "GENE" + std::to_string(k) + " 1.5 2\n";
    write_file(dir / "score.txt", score);
    for (const char *threads : {"1", "2"}) {
        const RunResult r = run_shell(dir, std::string("trap '' XFSZ; ulimit -f 8; $Z -threads ") + threads);
        EXPECT_EQ(r.status, 1) << threads;
        EXPECT_NE(r.out.find("Error: Cannot write output file 'meta.out'."), std::string::npos) << r.out;
        const std::string results = read_file(dir / "meta.out");
        ASSERT_FALSE(results.empty());
        EXPECT_EQ(results.back(), '\n') << threads;
        EXPECT_LE(results.size(), 8192u);
    }
    fs::remove_all(dir);
}

// The parts' results files, concatenated in order without their repeated
// headers, are the results file of the whole run, for every method.
TEST(ChunkParts, MergedPartsAreTheWholeRun) {
    const fs::path dir = fresh_dir("chunks");
    for (const char *name : {"score.txt", "mac.txt"})
        fs::copy(fs::path(ZARN_E2E) / "example" / name, dir / name);
    for (const std::string method : {"quadratic", "maximum", "wquadratic"}) {
        const std::string common = "-nstudy 3 -MAC_LB 5 -MAC mac.txt -method " + method;
        ASSERT_EQ(run_zarn(dir, common + " -ofile whole.out").status, 0);
        std::string merged;
        for (int k = 1; k <= 3; k++) {
            const RunResult r = run_zarn(dir, common + " -chunk " + std::to_string(k) + "/3 -ofile part.out");
            ASSERT_EQ(r.status, 0);
            EXPECT_NE(r.out.find("-- Only the genes of part " + std::to_string(k) + " of 3 are analysed."),
                      std::string::npos);
            const std::string part = read_file(dir / "part.out");
            merged += k == 1 ? part : part.substr(part.find('\n') + 1);
        }
        EXPECT_EQ(merged, read_file(dir / "whole.out")) << method;
    }
    fs::remove_all(dir);
}

namespace {

// The results file's whole lines (each with its line feed).
std::vector<std::string> whole_lines(const std::string &text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end + 1 - at));
    return lines;
}

}  // namespace

// A run killed once its results file shows the fast genes before the slow
// ones keeps whole lines, the lines of a run that ends, up to where it was
// stopped (the prompt writing of finished genes is shown by the workers'
// own test). The signal waits for what the file holds, never for a time.
TEST(Threads, AKilledRunKeepsTheLinesOfTheGenesBefore) {
    const fs::path dir = fresh_dir("prompt-genes");
    std::string score, slow;
    for (int k = 0; k < 100; k++) score += "A" + std::to_string(k) + " 0.5 1\n";
    // Maximum tests of 300 correlated variables at p near 0.02 (the lattice
    // engines, whose points cost the size squared): the run is likely still
    // at work on them when the signal comes, whatever the machine. The
    // first batch holds the 100 fast genes and a slow one.
    const int n = 300;
    for (int i = 0; i < n; i++) {
        slow += " " + std::string(i == 0 ? "4" : (i % 2 ? "-0.1" : "0.1"));
        for (int j = 0; j < n; j++) {
            char cov[32];
            std::snprintf(cov, sizeof cov, " %g", i == j ? 1.0 : 0.6 * std::pow(0.9, std::abs(i - j)));
            slow += cov;
        }
        slow += "\n";
    }
    for (int g = 0; g < 8; g++) {
        const std::string name = "SLOW" + std::to_string(g);
        for (std::size_t at = 0; at < slow.size();) {
            const std::size_t end = slow.find('\n', at) + 1;
            score += name + slow.substr(at, end - at);
            at = end;
        }
    }
    for (int k = 0; k < 100; k++) score += "B" + std::to_string(k) + " 0.5 1\n";
    write_file(dir / "score.txt", score);
    ASSERT_EQ(run_zarn(dir, "-method maximum -threads 2 -ofile whole.out").status, 0);
    const std::vector<std::string> whole = whole_lines(read_file(dir / "whole.out"));
    ASSERT_EQ(whole.size(), 209u);

    const std::string command =
        "cd '" + dir.string() + "' && exec '" + ZARN_BIN + "' -method maximum -threads 2 >.stdout 2>.stderr </dev/null";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    // The file is polled until it holds the header and the 100 fast genes,
    // or the run has ended; the deadline only guards against a hang.
    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        if (whole_lines(read_file(dir / "meta.out")).size() >= 101) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the run neither wrote its fast genes nor ended";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!ended) {
        ::kill(pid, SIGTERM);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    // Killed by the signal, or ended before it came.
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << status;
    const std::string results = read_file(dir / "meta.out");
    const std::vector<std::string> lines = whole_lines(results);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), '\n');
    ASSERT_GE(lines.size(), 101u) << results.substr(0, 200);
    ASSERT_LE(lines.size(), whole.size());
    for (std::size_t i = 0; i < lines.size(); i++) ASSERT_EQ(lines[i], whole[i]) << "line " << i + 1;
    fs::remove_all(dir);
}

// Workers beyond the CPUs are not started (one line on standard error),
// and threads that the system's limits refuse never abort the run: it goes
// on with those it has, or stops with a message and status 1.
TEST(Threads, CappedAtTheCpusAndNeverAborted) {
    const fs::path dir = fresh_dir("thread-limits");
    std::string score;
    for (int k = 0; k < 3000; k++) score += "G" + std::to_string(k) + " 0." + std::to_string(k % 9 + 1) + " 1\n";
    write_file(dir / "score.txt", score);
    ASSERT_EQ(run_zarn(dir, "-threads 1 -ofile one.out").status, 0);
    RunResult r = run_zarn(dir, "-threads 9999 -ofile many.out");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("-threads 9999 is more than the "), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "many.out"), read_file(dir / "one.out"));
#if !defined(__SANITIZE_ADDRESS__)
    for (const char *limit : {"15000", "20000", "30000"}) {
        r = run_shell(dir, std::string("ulimit -v ") + limit + "; $Z -threads 64 -ofile limited.out");
        EXPECT_TRUE(r.status == 0 || r.status == 1) << limit << ": " << r.status << r.err;
        if (r.status == 1) {
            // Where storage runs out depends on the CPUs and on which worker
            // asks first: the console's error, or the numeric error
            // routine's lines for a gene's matrices.
            const bool console_error = r.out.find("\nError: ") != std::string::npos;
            const bool numeric_error = r.err.find("Numerical Recipes run-time error...\n") != std::string::npos &&
                                       r.err.find("...now exiting to system...\n") != std::string::npos;
            EXPECT_TRUE(console_error || numeric_error) << limit << r.out << r.err;
        } else if (r.status == 0) {
            EXPECT_EQ(read_file(dir / "limited.out"), read_file(dir / "one.out")) << limit;
        }
    }
#endif
    fs::remove_all(dir);
}

// The gene phase runs on any number of worker threads with the same console
// report and results file, byte for byte, for plain and compressed inputs,
// warnings and faults included.
TEST(Threads, SameBytesForAnyNumberOfThreads) {
    for (const char *name : {"example", "compressed_gzip_score", "compressed_bgzf_score", "wquadratic_flagged_gene",
                             "nonfinite_gene_maximum", "nonfinite_gene_wquadratic", "mac_bound_edges",
                             "defaults_and_blocks", "wquadratic_weights", "quadratic_tail_and_rank",
                             "maximum_small_p_reproducer", "maximum_lattice_option", "info_chunk_without_mac_file",
                             "null_binary_studies", "null_compressed_quantitative"}) {
        const fs::path source = fs::path(ZARN_E2E) / name;
        std::string args = read_file(source / "args");
        while (!args.empty() && (args.back() == '\n' || args.back() == '\r')) args.pop_back();
        std::string first_out, first_results;
        for (const char *threads : {"1", "2", "8"}) {
            const fs::path dir = fresh_dir(std::string("threads-") + name);
            for (const auto &entry : fs::directory_iterator(source)) {
                const std::string file = entry.path().filename().string();
                if (file.rfind("expected.", 0) == 0 || file == "args" || file == "absent") continue;
                fs::copy(entry.path(), dir / file);
            }
            const RunResult r = run_zarn(dir, args + " -ofile threads.out -threads " + threads);
            EXPECT_EQ(r.status, 0) << name;
            const std::string results = read_file(dir / "threads.out");
            if (first_out.empty()) {
                first_out = mask_times(r.out);
                first_results = results;
                EXPECT_EQ(results, read_file(source / "expected.meta.out")) << name;
            } else {
                EXPECT_EQ(mask_times(r.out), first_out) << name << " with " << threads << " threads";
                EXPECT_EQ(results, first_results) << name << " with " << threads << " threads";
            }
            fs::remove_all(dir);
        }
    }
}

// The lattice engines draw their random shifts from each gene's position in
// the file: two runs give byte-identical results and reports.
TEST(MaximumTest, RepeatedRunsAreByteIdentical) {
    const fs::path source = fs::path(ZARN_E2E) / "maximum_twenty_one_and_hundred";
    std::string results[2], reports[2];
    for (int run = 0; run < 2; run++) {
        const fs::path dir = fresh_dir("repeat-" + std::to_string(run));
        fs::copy(source / "score.txt", dir / "score.txt");
        const RunResult r = run_zarn(dir, "-method maximum -mvn lattice");
        EXPECT_EQ(r.status, 0);
        results[run] = read_file(dir / "meta.out");
        reports[run] = mask_times(r.out);
        fs::remove_all(dir);
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(reports[0], reports[1]);
    EXPECT_NE(results[0].find("G100S\t"), std::string::npos);
}

// A large score file is checked by several threads at once; the outcome is
// that of one reading, for a well-formed file and for its first fault (a
// malformed row, a NUL byte, whichever one reading meets first).
TEST(Threads, SplitCheckingPassGivesTheSameOutcome) {
    const fs::path dir = fresh_dir("split-check");
    // About 5 MB: genes of 1 to 4 variants, one study, with a block that
    // crosses the middle of the file.
    std::string text;
    text.reserve(6u << 20);
    const std::string pad(40, '0');
    for (int g = 0; text.size() < (5u << 20); g++) {
        const int n = 1 + g % 4;
        for (int i = 0; i < n; i++) {
            text += "G" + std::to_string(g) + " 0.5";
            for (int j = 0; j < n; j++) text += i == j ? " 2." + pad : " 0.1";
            text += '\n';
        }
    }
    const std::size_t middle = text.find('\n', text.size() / 2) + 1;
    auto outcome = [&](const std::string &content, const char *threads) {
        write_file(dir / "score.txt", content);
        RunResult r = run_zarn(dir, std::string("-ofile out.txt -threads ") + threads);
        r.out = mask_times(r.out);
        r.err = without_thread_cap(r.err);
        return std::make_tuple(r.status, r.out, r.err, fs::exists(dir / "out.txt") ? read_file(dir / "out.txt") : "");
    };
    std::string malformed = text, nul_first = text;
    // A missing token in a row late in the file, and a NUL byte before it.
    const std::size_t late = text.find('\n', text.size() * 3 / 4) + 1;
    malformed.insert(text.find('\n', late) - 1, " 9");
    nul_first[middle + 2] = '\0';
    nul_first.insert(nul_first.find('\n', late) - 1, " 9");
    for (const std::string *content : {&text, &malformed, &nul_first}) {
        const auto one = outcome(*content, "1");
        const auto two = outcome(*content, "2");
        EXPECT_EQ(std::get<0>(one), std::get<0>(two));
        EXPECT_EQ(std::get<1>(one), std::get<1>(two));
        EXPECT_EQ(std::get<2>(one), std::get<2>(two));
        EXPECT_EQ(std::get<3>(one), std::get<3>(two));
    }
    EXPECT_EQ(std::get<0>(outcome(text, "2")), 0);
    EXPECT_NE(std::get<1>(outcome(malformed, "2")).find("tokens where"), std::string::npos);
    EXPECT_NE(std::get<1>(outcome(nul_first, "2")).find("NUL byte"), std::string::npos);
    fs::remove_all(dir);
}

// A fatal error reaches the terminal when the console report goes to a log,
// and is printed once when both streams are one file (or one pipe).
TEST(FatalErrors, ShownOnStandardErrorUnlessItIsStandardOutput) {
    const fs::path dir = fresh_dir("error-streams");
    const std::string message = "\nError: Unknown command line option '-nstudi'.\n";
    const std::string facts = "Did you mean '-nstudy'?\nRun ZARN --help for the options.\n";
    RunResult r = run_shell(dir, "$Z -nstudi 3 >log.txt 2>err.txt");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(read_file(dir / "log.txt").find(message), std::string::npos);
    EXPECT_EQ(read_file(dir / "err.txt"), message.substr(1) + facts);
    for (const char *both : {"$Z -nstudi 3 >log.txt 2>&1", "$Z -nstudi 3 2>&1 | cat >log.txt"}) {
        r = run_shell(dir, both);
        const std::string log = read_file(dir / "log.txt");
        EXPECT_EQ(log.find("Error:"), log.rfind("Error:")) << both;
        EXPECT_NE(log.find(message + facts + "\nZARN was stopped"), std::string::npos) << both << log;
    }
    fs::remove_all(dir);
}

// -info yes adds three columns and changes nothing before them, for every
// method; the parts of a split run still concatenate to the whole run.
TEST(InfoColumns, AddedAfterTheResultsOfEveryMethodAndPart) {
    const fs::path source = fs::path(ZARN_E2E) / "all_methods_one_pass";
    const fs::path dir = fresh_dir("info-columns");
    for (const char *name : {"score.txt", "mac.txt", "weight.txt"}) fs::copy_file(source / name, dir / name);
    const std::string options = "-nstudy 3 -MAC_LB 5 -MAC mac.txt -weight weight.txt -info yes "
                                "-method quadratic,maximum,wquadratic,burden,skato,acat";
    ASSERT_EQ(run_zarn(dir, options + " -ofile whole.out").status, 0);
    for (const char *method : {"quadratic", "maximum", "wquadratic", "burden", "skato", "acat"}) {
        const std::string whole = read_file(dir / (std::string("whole.") + method + ".out"));
        // Without the last three columns: the file of a run without -info.
        std::istringstream lines(whole);
        std::string stripped;
        for (std::string line; std::getline(lines, line);) {
            for (int c = 0; c < 3; c++) line.erase(line.rfind('\t'));
            stripped += line + "\n";
        }
        EXPECT_EQ(stripped, read_file(source / (std::string("expected.meta.") + method + ".out"))) << method;
        std::string parts;
        for (int k = 1; k <= 3; k++) {
            const std::string out = "part" + std::to_string(k) + ".out";
            ASSERT_EQ(run_zarn(dir, options + " -chunk " + std::to_string(k) + "/3 -ofile " + out).status, 0);
            const std::string part = read_file(dir / ("part" + std::to_string(k) + "." + method + ".out"));
            parts += k == 1 ? part : part.substr(part.find('\n') + 1);
        }
        EXPECT_EQ(parts, whole) << method;
    }
    fs::remove_all(dir);
}

// --version keeps its line and adds the build's provenance; the facts that
// change from build to build are matched by their form.
TEST(Version, TheVersionLineThenTheBuild) {
    const fs::path dir = fresh_dir("version");
    const RunResult r = run_zarn(dir, "--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(is_version_text(r.out, "ZARN 3\\.0 \\(19/March/2013\\)")) << r.out;
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove_all(dir);
}
