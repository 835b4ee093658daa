// ZARN-study end to end: a tiny study written by the test, through
// ZARN-study, ZARN-merge and the quadratic test of ZARN, against the
// statistic computed here from the same genotypes; and the simulated cohort
// of tests/reference/study_cohort against R's score test and plink2's
// regression (the reference scripts there).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include "chain_files.h"
#include "plink_writer.h"
#include "stopped_run.h"
#include "test_files.h"
#include "version_text.h"

namespace fs = std::filesystem;

namespace {

// Twelve samples, three variants; sample 5 has no phenotype.
const std::vector<std::vector<int>> genotypes = {
    {0, 1, 0, 0, 2, 0, 1, 0, 0, -1, 0, 1},
    {1, 0, 0, 1, 0, 1, 0, 0, 2, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
const double phenotype[12] = {1.2, 3.4, 0.5, 2.2, 4.1, 0, -0.3, 1.9, 2.8, 0.7, 1.1, 3.0};

void write_study(const fs::path &dir) {
    write_plink_set(dir / "s", {"1 rs1 0 100 T C", "1 rs2 0 200 G A", "2 rs3 0 300 C G"}, genotypes, 12);
    std::string pheno = "FID IID y\n";
    for (int i = 0; i < 12; ++i)
        pheno += "F" + std::to_string(i) + " I" + std::to_string(i) + " " +
                 (i == 5 ? std::string("NA") : std::to_string(phenotype[i])) + "\n";
    write_file(dir / "p.txt", pheno);
    // rs2 named by position with REF and ALT swapped; rs9 is absent; the
    // monomorphic rs3 forms a gene of its own; GONE has no variant found.
    write_file(dir / "g.txt", "G1 rs1 1:200:A:G rs9\nG2 rs3\nGONE 5:5:A:C\n");
}

// The closed form of an intercept-only least-squares model over the samples
// with a phenotype: U_j = sum g (y - ybar) / phi, V_jk = (sum g_j g_k -
// n gbar_j gbar_k) / phi, missing calls imputed by the mean.
double quadratic_statistic() {
    std::vector<double> y;
    std::vector<std::vector<double>> g(2);
    for (int j = 0; j < 2; ++j) {
        double sum = 0, called = 0;
        for (int i = 0; i < 12; ++i)
            if (i != 5 && genotypes[j][i] >= 0) sum += genotypes[j][i], called += 1;
        for (int i = 0; i < 12; ++i)
            if (i != 5) g[j].push_back(genotypes[j][i] >= 0 ? genotypes[j][i] : sum / called);
    }
    for (int i = 0; i < 12; ++i)
        if (i != 5) y.push_back(phenotype[i]);
    const double n = static_cast<double>(y.size());
    double ybar = 0, rss = 0;
    for (double v : y) ybar += v / n;
    for (double v : y) rss += (v - ybar) * (v - ybar);
    const double phi = rss / (n - 1);
    double u[2] = {0, 0}, v[2][2] = {{0, 0}, {0, 0}}, mean[2] = {0, 0};
    for (int j = 0; j < 2; ++j)
        for (std::size_t i = 0; i < y.size(); ++i) u[j] += g[j][i] * (y[i] - ybar) / phi, mean[j] += g[j][i] / n;
    for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 2; ++k) {
            for (std::size_t i = 0; i < y.size(); ++i) v[j][k] += g[j][i] * g[k][i];
            v[j][k] = (v[j][k] - n * mean[j] * mean[k]) / phi;
        }
    const double det = v[0][0] * v[1][1] - v[0][1] * v[1][0];
    return (u[0] * u[0] * v[1][1] - 2 * u[0] * u[1] * v[0][1] + u[1] * u[1] * v[0][0]) / det;
}

}  // namespace

TEST(StudyChain, QuadraticStatisticEqualsTheClosedForm) {
    const fs::path dir = fresh_dir("study-chain");
    write_study(dir);
    const RunResult study = run_in(dir, ZARN_STUDY_BIN, "--bfile s --pheno p.txt --groups g.txt --out st");
    ASSERT_EQ(study.status, 0) << study.err;
    EXPECT_NE(study.out.find("11 samples used, 1 left out; quantitative trait"), std::string::npos) << study.out;
    EXPECT_NE(study.out.find("2 genes, 3 variants written."), std::string::npos) << study.out;
    EXPECT_NE(study.out.find("2 variants of the group file not in the .bim"), std::string::npos) << study.out;
    EXPECT_NE(study.out.find("1 gene with no variant in the .bim left out"), std::string::npos) << study.out;
    const std::string log = read_file(dir / "st.log");
    EXPECT_NE(log.find("  G1 rs9\n"), std::string::npos) << log;
    EXPECT_NE(log.find("  GONE\n"), std::string::npos) << log;
    // By default the per-study file is BGZF; --no-compress writes the same
    // text plain.
    EXPECT_FALSE(fs::exists(dir / "st.study.txt"));
    const RunResult plain =
        run_in(dir, ZARN_STUDY_BIN, "--bfile s --pheno p.txt --groups g.txt --out pl --no-compress");
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_FALSE(fs::exists(dir / "pl.study.gz"));
    const std::string file = read_file(dir / "pl.study.txt");
    const RunResult unpacked = run_in(dir, "gzip", "-dc st.study.gz");
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_TRUE(unpacked.out == file) << "the compressed and plain files differ";
    // rs2 is written in the .bim's orientation: REF A (A2), ALT G (A1),
    // four copies of G among the eleven samples used.
    EXPECT_NE(file.find("G1\t1\t200\tA\tG\t4\t11\t"), std::string::npos) << file;
    // The monomorphic variant is kept with score and variance 0.
    EXPECT_NE(file.find("G2\t2\t300\tG\tC\t0\t11\t0\t0\n"), std::string::npos) << file;

    const RunResult merged = run_in(dir, ZARN_MERGE_BIN, "--study st.study.gz --out m");
    ASSERT_EQ(merged.status, 0) << merged.err;
    ASSERT_EQ(run_in(dir, ZARN_BIN, "-nstudy 1 -ifile m.score.txt -method quadratic -ofile q.out").status, 0);
    std::istringstream out(read_file(dir / "q.out"));
    std::string line, gene;
    double statistic = 0;
    while (std::getline(out, line))
        if (line.rfind("G1\t", 0) == 0) std::istringstream(line) >> gene >> statistic;
    ASSERT_EQ(gene, "G1");
    const double expected = quadratic_statistic();
    EXPECT_NEAR(statistic, expected, 1e-8 * expected);
    fs::remove_all(dir);
}

// The log places its run after the command line: the machine, the threads
// (--threads, by default the CPUs the process may use) and the start time;
// the end time is its last line. The console says none of it.
TEST(StudyLog, NamesTheMachineTheThreadsAndTheTimes) {
    const fs::path dir = fresh_dir("study-log");
    write_study(dir);
    const std::regex time_line("(Start|End) time: [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} "
                               "[0-9]{4}");
    for (const std::string threads : {"3", ""}) {
        const RunResult r = run_in(dir, ZARN_STUDY_BIN, "--bfile s --pheno p.txt --groups g.txt --out st" +
                                                            (threads.empty() ? "" : " --threads " + threads));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> lines = split_words(read_file(dir / "st.log"), '\n');
        ASSERT_GT(lines.size(), 6u);
        EXPECT_EQ(lines[1].rfind("Command: ZARN-study ", 0), 0u) << lines[1];
        EXPECT_EQ(lines[2], "Hostname: " + host_name());
        EXPECT_EQ(lines[3], "Threads: " + (threads.empty() ? std::to_string(usable_cpus()) : threads));
        EXPECT_TRUE(std::regex_match(lines[4], time_line)) << lines[4];
        EXPECT_EQ(lines[4].rfind("Start time: ", 0), 0u) << lines[4];
        EXPECT_TRUE(std::regex_match(lines.back(), time_line)) << lines.back();
        EXPECT_EQ(lines.back().rfind("End time: ", 0), 0u) << lines.back();
        EXPECT_EQ(lines[lines.size() - 2], "Wrote st.study.gz and st.log.");
        for (const char *word : {"Hostname", "Threads", "time:"}) EXPECT_EQ(r.out.find(word), std::string::npos) << r.out;
    }
    fs::remove_all(dir);
}

// --version: the version line, then the build's provenance; nothing is
// written.
TEST(StudyVersion, TheVersionLineThenTheBuild) {
    const fs::path dir = fresh_dir("study-version");
    const RunResult r = run_in(dir, ZARN_STUDY_BIN, "--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(is_version_text(r.out, "ZARN-study 3\\.0 \\(per-study format ZARN-study-1\\)")) << r.out;
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove_all(dir);
}

// A study large enough for many batches of genes (more genes and variants
// than one batch holds), with covariates, missing calls, variants named by
// position and absent ones: the per-study file and the log are the same
// bytes for any number of threads.
TEST(StudyChain, SameBytesForAnyNumberOfThreads) {
    const fs::path dir = fresh_dir("study-threads");
    std::mt19937 random(3);
    const std::size_t samples = 40;
    std::vector<std::string> bim;
    std::vector<std::vector<int>> genotypes;
    std::string groups;
    for (int gene = 0; gene < 700; ++gene) {
        groups += "G" + std::to_string(gene);
        for (unsigned v = 0, k = 1 + random() % 7; v < k; ++v) {
            const std::string id = "v" + std::to_string(bim.size());
            const long pos = 100 + static_cast<long>(bim.size());
            bim.push_back("1 " + id + " 0 " + std::to_string(pos) + " A G");
            std::vector<int> g(samples);
            const unsigned rate = 1 + random() % 30;
            for (int &c : g) c = random() % 100 < rate ? 1 + static_cast<int>(random() % 2) : random() % 200 == 0 ? -1 : 0;
            genotypes.push_back(g);
            // Some by position (REF is A2), one in three of those swapped.
            groups += v % 5 != 4 ? " " + id : " 1:" + std::to_string(pos) + (gene % 3 ? ":G:A" : ":A:G");
        }
        if (gene % 50 == 7) groups += " absent" + std::to_string(gene);
        groups += "\n";
    }
    write_plink_set(dir / "s", bim, genotypes, samples);
    std::string pheno = "FID IID y\n", covar = "FID IID age\n";
    for (std::size_t i = 0; i < samples; ++i) {
        const std::string ids = "F" + std::to_string(i) + " I" + std::to_string(i) + " ";
        pheno += ids + std::to_string(static_cast<double>(random() % 1000) / 100) + "\n";
        covar += ids + (i == 3 ? std::string("NA") : std::to_string(20 + random() % 50)) + "\n";
    }
    write_file(dir / "p.txt", pheno);
    write_file(dir / "c.txt", covar);
    write_file(dir / "g.txt", groups);
    // The log without its command line, the lines that place its run (the
    // threads among them) and its own name.
    const auto log_body = [&](const std::string &name) {
        std::string log = without_run_context(read_file(dir / (name + ".log")));
        log = log.substr(log.find('\n', log.find("Command:")) + 1);
        for (std::size_t at; (at = log.find(name + ".")) != std::string::npos;) log.replace(at, name.size(), "NAME");
        return log;
    };
    std::string gz, txt, log;
    for (const char *threads : {"1", "2", "3", "8"}) {
        const std::string base = "--bfile s --pheno p.txt --covar c.txt --groups g.txt --threads " + std::string(threads);
        const RunResult packed = run_in(dir, ZARN_STUDY_BIN, base + " --out t" + threads);
        ASSERT_EQ(packed.status, 0) << packed.err;
        const RunResult plain = run_in(dir, ZARN_STUDY_BIN, base + " --no-compress --out u" + threads);
        ASSERT_EQ(plain.status, 0) << plain.err;
        if (gz.empty()) {
            gz = read_file(dir / "t1.study.gz");
            txt = read_file(dir / "u1.study.txt");
            log = log_body("t1");
            EXPECT_NE(log.find("700 genes, 2"), std::string::npos);
            EXPECT_NE(log.find("\n14 variants of the group file not in the .bim"), std::string::npos);
            EXPECT_NE(log.find("variants named with REF and ALT swapped"), std::string::npos);
            continue;
        }
        EXPECT_TRUE(read_file(dir / ("t" + std::string(threads) + ".study.gz")) == gz) << threads << " threads";
        EXPECT_TRUE(read_file(dir / ("u" + std::string(threads) + ".study.txt")) == txt) << threads << " threads";
        EXPECT_TRUE(log_body(std::string("t") + threads) == log) << threads << " threads";
    }
    // The same genes in SKAT's SetID form, a variant a line, across the
    // batches: the same file.
    std::string setid;
    for (const std::string &line : split_words(groups, '\n')) {
        const std::vector<std::string> words = split_words(line, ' ');
        for (std::size_t k = 1; k < words.size(); ++k) setid += words[0] + "\t" + words[k] + "\n";
    }
    write_file(dir / "setid.txt", setid);
    for (const char *threads : {"1", "3"}) {
        const RunResult r = run_in(dir, ZARN_STUDY_BIN,
                                   "--bfile s --pheno p.txt --covar c.txt --groups setid.txt --out t9 --threads " +
                                       std::string(threads));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(dir / "t9.study.gz") == gz) << threads << " threads";
        EXPECT_TRUE(log_body("t9") == log) << threads << " threads";
    }
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Inputs of every kind

namespace {

void edit_line(const fs::path &path, std::size_t line, const std::string &text) {
    std::vector<std::string> lines = split_words(read_file(path), '\n');
    lines.at(line - 1) = text;
    std::string joined;
    for (const std::string &l : lines) joined += l + "\n";
    write_file(path, joined);
}

void as_folder(const fs::path &path) {
    fs::remove(path);
    fs::create_directory(path);
}

// The per-study file and the log of a run, the log without its command line
// and the lines that place the run.
struct StudyOutput {
    int status;
    std::string err, study, log;
};

StudyOutput run_study_in(const fs::path &dir, const std::string &args, const std::string &before = "") {
    const RunResult r = run_command(dir, before + "timeout 300 '" + std::string(ZARN_STUDY_BIN) + "' " + args +
                                             " --no-compress --out st");
    std::string log = without_run_context(read_file(dir / "st.log"));
    if (log.find("Command:") != std::string::npos) log.erase(log.find("Command:"), log.find('\n', log.find("Command:")) + 1 - log.find("Command:"));
    StudyOutput out{r.status, r.err, read_file(dir / "st.study.txt"), log};
    fs::remove(dir / "st.study.txt");
    fs::remove(dir / "st.log");
    return out;
}

}  // namespace

// The same study given in other spellings of its files: compressed, with a
// byte-order mark and CRLF line ends, tab-separated tables with a trailing
// carriage return, and through FIFOs, gives the same per-study file and log.
TEST(StudyInputs, EverySpellingOfTheFilesGivesTheSameStudy) {
    const fs::path dir = fresh_dir("study-spellings");
    write_study(dir);
    write_file(dir / "c.txt", [] {
        std::string covar = "FID IID age\n";
        for (int i = 0; i < 12; ++i) covar += "F" + std::to_string(i) + " I" + std::to_string(i) + " " + std::to_string(30 + i * i % 7) + "\n";
        return covar;
    }());
    const std::string args = "--bfile s --pheno p.txt --covar c.txt --groups g.txt";
    const StudyOutput plain = run_study_in(dir, args);
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_NE(plain.study.find("\nG1\t1\t100\t"), std::string::npos) << plain.study;

    const auto crlf_bom = [](const std::string &text) {
        std::string out = "\xEF\xBB\xBF";
        for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    const auto tabs = [](std::string text) {
        for (char &c : text)
            if (c == ' ') c = '\t';
        return text;
    };
    fs::create_directory(dir / "v");
    for (const char *name : {"s.fam", "s.bim", "s.bed"}) fs::copy(dir / name, dir / "v" / name);
    for (const char *name : {"s.fam", "s.bim", "p.txt", "c.txt", "g.txt"})
        write_file(dir / "v" / name, crlf_bom(read_file(dir / name)));
    write_file(dir / "v" / "p.txt", tabs(read_file(dir / "v" / "p.txt")));
    const StudyOutput spelled = run_study_in(dir, "--bfile v/s --pheno v/p.txt --covar v/c.txt --groups v/g.txt");
    ASSERT_EQ(spelled.status, 0) << spelled.err;
    EXPECT_EQ(spelled.study, plain.study);

    ASSERT_EQ(run_command(dir, "for f in s.fam s.bim p.txt c.txt g.txt; do gzip -c $f > $f.gz; done").status, 0);
    fs::create_directory(dir / "z");
    for (const char *name : {"s.fam", "s.bim"}) fs::rename(dir / (std::string(name) + ".gz"), dir / "z" / name);
    fs::copy(dir / "s.bed", dir / "z" / "s.bed");
    const StudyOutput packed = run_study_in(dir, "--bfile z/s --pheno p.txt.gz --covar c.txt.gz --groups g.txt.gz");
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.study, plain.study);

    ASSERT_EQ(run_command(dir, "mkfifo p.fifo c.fifo g.fifo").status, 0);
    const StudyOutput piped = run_study_in(dir, "--bfile s --pheno p.fifo --covar c.fifo --groups g.fifo",
                                           "(cat p.txt > p.fifo & cat c.txt > c.fifo & cat g.txt > g.fifo &) && ");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.study, plain.study);
    // The log differs in the file names alone.
    for (const StudyOutput *other : {&spelled, &packed, &piped}) {
        EXPECT_EQ(other->log.size() > 0, true);
        EXPECT_EQ(other->log.substr(other->log.find("Trait:")), plain.log.substr(plain.log.find("Trait:")));
    }
    fs::remove_all(dir);
}

namespace {

// The tiny study's covariates, in the layout of its phenotypes.
void write_covariates(const fs::path &dir) {
    std::string covar = "FID IID age\n";
    for (int i = 0; i < 12; ++i)
        covar += "F" + std::to_string(i) + " I" + std::to_string(i) + " " + std::to_string(30 + i * i % 7) + "\n";
    write_file(dir / "c.txt", covar);
}

// What becomes of a table's FIDs.
enum class Fids { kept, dropped, zero };

// A table's text with its header line replaced (dropped when header is
// empty) and its FIDs kept, dropped or made 0.
std::string relaid(const std::string &text, const std::string &header, Fids fids) {
    std::string out = header.empty() ? "" : header + "\n";
    const std::vector<std::string> lines = split_words(text, '\n');
    for (std::size_t k = 1; k < lines.size(); ++k) {
        const std::string &line = lines[k];
        if (line.empty()) continue;
        const std::string rest = line.substr(line.find(' ') + 1);
        out += (fids == Fids::kept ? line : fids == Fids::dropped ? rest : "0 " + rest) + "\n";
    }
    return out;
}

}  // namespace

// The tables as plink2 and plink 1 write them give the per-study file of
// the plain form, byte for byte: headers #FID IID, IID and #IID (the
// samples then matched on IID alone, also against a .fam with plink2's FID
// 0), and tables without a header (--no-header), whose file differs in the
// covariate's name alone.
TEST(StudyInputs, EveryFormOfTheTablesGivesTheSameStudy) {
    const fs::path dir = fresh_dir("study-table-forms");
    write_study(dir);
    write_covariates(dir);
    const std::string pheno = read_file(dir / "p.txt"), covar = read_file(dir / "c.txt");
    const StudyOutput plain = run_study_in(dir, "--bfile s --pheno p.txt --covar c.txt --groups g.txt");
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_NE(plain.study.find("##covariates=age\n"), std::string::npos) << plain.study;
    // The .fam as plink2 writes it from a VCF: FID 0.
    for (const char *name : {"s.bed", "s.bim"}) fs::copy_file(dir / name, dir / ("z" + std::string(name).substr(1)));
    write_file(dir / "z.fam", relaid("\n" + read_file(dir / "s.fam"), "", Fids::zero));
    const struct {
        const char *what, *pheno_header, *covar_header;
        Fids pheno_fids, covar_fids;
        const char *bfile;
    } cases[] = {
        {"#FID", "#FID IID y", "#FID IID age", Fids::kept, Fids::kept, "s"},
        {"IID", "IID y", "IID age", Fids::dropped, Fids::dropped, "s"},
        {"#IID", "#IID y", "#IID age", Fids::dropped, Fids::dropped, "s"},
        {"#IID and FID IID", "#IID y", "FID IID age", Fids::dropped, Fids::kept, "s"},
        {"#IID, FID 0 in the .fam", "#IID y", "IID age", Fids::dropped, Fids::dropped, "z"},
        {"FID 0 in both", "FID IID y", "#FID IID age", Fids::zero, Fids::zero, "z"},
    };
    for (const auto &c : cases) {
        write_file(dir / "p2.txt", relaid(pheno, c.pheno_header, c.pheno_fids));
        write_file(dir / "c2.txt", relaid(covar, c.covar_header, c.covar_fids));
        const StudyOutput other =
            run_study_in(dir, "--bfile " + std::string(c.bfile) + " --pheno p2.txt --covar c2.txt --groups g.txt");
        ASSERT_EQ(other.status, 0) << c.what << ": " << other.err;
        EXPECT_EQ(other.study, plain.study) << c.what;
        // The log lists the samples left out by their .fam IDs.
        std::string log = other.log.substr(other.log.find("Trait:"));
        if (std::string(c.bfile) == "z") log.replace(log.find("  0 I5\n"), 7, "  F5 I5\n");
        EXPECT_EQ(log, plain.log.substr(plain.log.find("Trait:"))) << c.what;
    }

    // PLINK 1's tables without a header line: the columns are PHENO1 and
    // COVAR1, by default and by name.
    write_file(dir / "p2.txt", relaid(pheno, "", Fids::kept));
    write_file(dir / "c2.txt", relaid(covar, "", Fids::kept));
    for (const char *names : {"", " --pheno-name PHENO1 --covar-name COVAR1"}) {
        const StudyOutput bare =
            run_study_in(dir, "--bfile s --pheno p2.txt --covar c2.txt --groups g.txt --no-header" + std::string(names));
        ASSERT_EQ(bare.status, 0) << bare.err;
        std::string study = bare.study;
        for (std::size_t at; (at = study.find("COVAR1")) != std::string::npos;) study.replace(at, 6, "age");
        EXPECT_EQ(study, plain.study) << names;
        EXPECT_NE(bare.log.find("Trait: PHENO1, quantitative\nCovariates: COVAR1\n"), std::string::npos) << bare.log;
    }
    fs::remove_all(dir);
}

// The conventions of gene-set files give the per-study file and the log of
// the plain group file, byte for byte: a header line, variants separated by
// commas, SKAT's SetID form (a variant a line), and regenie's set list
// through --set-list.
TEST(StudyInputs, EveryFormOfTheGroupFileGivesTheSameStudy) {
    const fs::path dir = fresh_dir("study-group-forms");
    write_study(dir);
    const StudyOutput plain = run_study_in(dir, "--bfile s --pheno p.txt --groups g.txt");
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_NE(plain.log.find("  G1 rs9\n"), std::string::npos) << plain.log;
    const struct {
        const char *what, *text, *option;
    } cases[] = {
        {"header", "#GENE VARIANTS\nG1 rs1 1:200:A:G rs9\nG2 rs3\nGONE 5:5:A:C\n", "--groups"},
        {"commas", "G1 rs1,1:200:A:G,rs9\nG2 rs3\nGONE 5:5:A:C\n", "--groups"},
        {"commas and blanks", "G1\trs1, 1:200:A:G, rs9,\nG2 rs3\nGONE 5:5:A:C\n", "--groups"},
        {"SetID", "G1\trs1\nG1\t1:200:A:G\nG1\trs9\nG2\trs3\nGONE\t5:5:A:C\n", "--groups"},
        {"set list", "G1 1 100 rs1,1:200:A:G,rs9\nG2 2 300 rs3\nGONE 5 5 5:5:A:C\n", "--set-list"},
        {"set list with a header", "#GENE CHR POS VARIANTS\nG1 1 1 rs1,1:200:A:G,rs9\nG2 2 1 rs3\nGONE 5 1 5:5:A:C\n",
         "--set-list"},
    };
    for (const auto &c : cases) {
        write_file(dir / "g2.txt", c.text);
        const StudyOutput other = run_study_in(dir, "--bfile s --pheno p.txt " + std::string(c.option) + " g2.txt");
        ASSERT_EQ(other.status, 0) << c.what << ": " << other.err;
        EXPECT_EQ(other.study, plain.study) << c.what;
        EXPECT_EQ(other.log.substr(other.log.find("Trait:")), plain.log.substr(plain.log.find("Trait:"))) << c.what;
    }
    fs::remove_all(dir);
}

// --help names the forms of the tables and of the group file.
TEST(StudyInputs, HelpNamesTheFormsOfTheInputs) {
    const fs::path dir = fresh_dir("study-help");
    const RunResult help = run_in(dir, ZARN_STUDY_BIN, "--help");
    ASSERT_EQ(help.status, 0) << help.err;
    for (const char *text : {"#IID NAME...", "--no-header", "PHENO1", "COVAR1", "separated by spaces or commas",
                             "--set-list FILE", "GENE CHR POS VAR1,VAR2,..."})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    fs::remove_all(dir);
}

namespace {

// An input of the tiny study of write_study made hostile, with the
// standard error of the refusal. Each runs with --out st and must leave no
// st.study.gz, st.log or temporary file, then with --out kept, whose files
// exist already, and must leave them as they were.
struct HostileCase {
    const char *name;
    std::function<void(const fs::path &)> setup;
    std::string args;  // the run's options before --out
    std::string err;
};

// Shown by its name in the test's name and messages.
void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

const std::string plain_args = "--bfile s --pheno p.txt --groups g.txt";

std::string covar_text(const std::string &header, const std::function<std::string(int)> &value) {
    std::string text = "FID IID " + header + "\n";
    for (int i = 0; i < 12; ++i) text += "F" + std::to_string(i) + " I" + std::to_string(i) + " " + value(i) + "\n";
    return text;
}

const std::string bed_kind = ", not a regular file: the genotypes are memory-mapped, which needs a regular file.\n";

const std::vector<HostileCase> hostile_cases = {
    // Files that are not what they are named.
    {"fam_folder", [](const fs::path &d) { as_folder(d / "s.fam"); }, plain_args,
     "Error: Cannot open input file 's.fam'.\nCannot open 's.fam': Is a directory\n"},
    {"bim_folder", [](const fs::path &d) { as_folder(d / "s.bim"); }, plain_args,
     "Error: Cannot open input file 's.bim'.\nCannot open 's.bim': Is a directory\n"},
    {"bed_folder", [](const fs::path &d) { as_folder(d / "s.bed"); }, plain_args, "Error: s.bed is a directory" + bed_kind},
    {"bed_fifo_without_writer",
     [](const fs::path &d) {
         fs::remove(d / "s.bed");
         ASSERT_EQ(run_command(d, "mkfifo s.bed").status, 0);
     },
     plain_args, "Error: s.bed is a FIFO" + bed_kind},
    {"bed_dev_null",
     [](const fs::path &d) {
         fs::remove(d / "s.bed");
         fs::create_symlink("/dev/null", d / "s.bed");
     },
     plain_args, "Error: s.bed is a character device" + bed_kind},
    {"pheno_folder", [](const fs::path &d) { as_folder(d / "p.txt"); }, plain_args,
     "Error: Cannot open input file 'p.txt'.\nCannot open 'p.txt': Is a directory\n"},
    {"covar_folder", [](const fs::path &d) { fs::create_directory(d / "c.txt"); }, plain_args + " --covar c.txt",
     "Error: Cannot open input file 'c.txt'.\nCannot open 'c.txt': Is a directory\n"},
    {"groups_folder", [](const fs::path &d) { as_folder(d / "g.txt"); }, plain_args,
     "Error: Cannot open input file 'g.txt'.\nCannot open 'g.txt': Is a directory\n"},
    // Phenotypes that leave nothing to fit, or a fit that is not finite.
    {"pheno_all_missing",
     [](const fs::path &d) { write_file(d / "p.txt", covar_text("y", [](int) { return std::string("NA"); })); },
     plain_args, "Error: No sample of s.fam has a value of the phenotype y in p.txt.\n"},
    {"pheno_shares_no_sample", [](const fs::path &d) { write_file(d / "p.txt", "FID IID y\nA B 1\nC D 2\n"); },
     plain_args,
     "Error: None of the samples of p.txt is in s.fam (samples are matched by FID and IID).\n"
     "First samples of p.txt: A B, C D.\nFirst samples of s.fam: F0 I0, F1 I1, F2 I2.\n"},
    // plink2 writes FID 0 for the samples of a VCF; a table from plink 1.9
    // repeats the IID as FID.
    {"pheno_other_fids",
     [](const fs::path &d) {
         std::string fam, pheno = "FID IID y\n";
         for (int i = 0; i < 12; ++i) {
             fam += "0 I" + std::to_string(i) + " 0 0 0 -9\n";
             pheno += "I" + std::to_string(i) + " I" + std::to_string(i) + " " + std::to_string(i) + "\n";
         }
         write_file(d / "s.fam", fam);
         write_file(d / "p.txt", pheno);
     },
     plain_args,
     "Error: None of the samples of p.txt is in s.fam (samples are matched by FID and IID).\n"
     "First samples of p.txt: I0 I0, I1 I1, I2 I2.\nFirst samples of s.fam: 0 I0, 0 I1, 0 I2.\n"
     "Their IIDs are in s.fam with other FIDs, as I0 I0 is 0 I0 (row 1); a table without an FID column (a header IID "
     "NAME... or #IID NAME...) is matched on IID alone.\n"},
    {"pheno_iid_shares_no_sample", [](const fs::path &d) { write_file(d / "p.txt", "#IID y\nF1 1\nF2 2\n"); },
     plain_args,
     "Error: None of the samples of p.txt is in s.fam (samples are matched by IID, as p.txt has no FID column).\n"
     "First samples of p.txt: F1, F2.\nFirst samples of s.fam: I0, I1, I2.\n"},
    {"fam_iid_twice_for_iid_table",
     [](const fs::path &d) {
         edit_line(d / "s.fam", 7, "F9 I2 0 0 0 -9");
         write_file(d / "p.txt", "IID y\nI0 1\nI1 2\n");
     },
     plain_args,
     "Error: s.fam, row 7: the IID I2 is that of row 3 as well; p.txt has no FID column, so its samples are matched "
     "on IID alone, and an IID must then name one sample.\n"},
    {"covar_iid_with_fam_iid_twice",
     [](const fs::path &d) {
         edit_line(d / "s.fam", 12, "F9 I0 0 0 0 -9");
         write_file(d / "c.txt", "#IID age\nI0 1\nI1 2\n");
     },
     plain_args + " --covar c.txt",
     "Error: s.fam, row 12: the IID I0 is that of row 1 as well; c.txt has no FID column, so its samples are matched "
     "on IID alone, and an IID must then name one sample.\n"},
    {"pheno_without_header_line", [](const fs::path &d) { write_file(d / "p.txt", "F0 I0 1\nF1 I1 2\n"); },
     plain_args,
     "Error: p.txt, row 1: the header must begin with FID and IID (or #FID and IID, IID, #IID) and name at least one "
     "column; a table without a header line needs --no-header.\n"},
    {"no_header_given_a_header", [](const fs::path &) {}, plain_args + " --no-header",
     "Error: p.txt, row 1: the row begins as a header line does, with 'FID', but the table is read without one "
     "(--no-header).\n"},
    {"no_header_column_by_name",
     [](const fs::path &d) { write_file(d / "p.txt", "F0 I0 1 2\nF1 I1 2 3\n"); },
     plain_args + " --no-header --pheno-name y",
     "Error: p.txt, row 1: no column is named 'y' (its columns are PHENO1 to PHENO2).\n"},
    // Names mistyped: the near column suggested, the message as it is.
    {"pheno_name_case",
     [](const fs::path &d) { write_file(d / "p.txt", covar_text("COUNT y", [](int i) { return std::to_string(i) + " 1"; })); },
     plain_args + " --pheno-name count",
     "Error: p.txt, row 1: no column is named 'count'.\nDid you mean 'COUNT'? Upper and lower case differ.\n"},
    {"covar_name_one_edit",
     [](const fs::path &d) { write_file(d / "c.txt", covar_text("age sex", [](int i) { return std::to_string(i) + " 1"; })); },
     plain_args + " --covar c.txt --covar-name age,sx", "Error: c.txt, row 1: no column is named 'sx'.\nDid you mean 'sex'?\n"},
    {"covar_name_far", [](const fs::path &d) { write_file(d / "c.txt", covar_text("age", [](int i) { return std::to_string(i); })); },
     plain_args + " --covar c.txt --covar-name pc1", "Error: c.txt, row 1: no column is named 'pc1'.\n"},
    {"no_header_column_case",
     [](const fs::path &d) { write_file(d / "p.txt", "F0 I0 1 2\nF1 I1 2 3\n"); },
     plain_args + " --no-header --pheno-name pheno2",
     "Error: p.txt, row 1: no column is named 'pheno2' (its columns are PHENO1 to PHENO2).\n"
     "Did you mean 'PHENO2'? Upper and lower case differ.\n"},
    {"option_suggested", [](const fs::path &) {}, plain_args + " --pheno-nmae y",
     "Error: unknown option '--pheno-nmae'.\nDid you mean '--pheno-name'?\nRun ZARN-study --help for the options.\n"},
    // The refusal of every whole-number option of the programs.
    {"threads_not_whole", [](const fs::path &) {}, plain_args + " --threads 4.0",
     "Error: --threads takes a whole number from 1 to 1024, not '4.0'.\nRun ZARN-study --help for the options.\n"},
    {"pheno_fid_after_iid",
     [](const fs::path &d) { write_file(d / "p.txt", "IID FID y\nI0 F0 1\n"); }, plain_args,
     "Error: p.txt, row 1: the header names FID in column 2, after IID; FID comes first (FID IID NAME...).\n"},
    {"pheno_header_only", [](const fs::path &d) { write_file(d / "p.txt", "FID IID y\n\n"); }, plain_args,
     "Error: p.txt lists no sample: it holds its header line only.\n"},
    {"covar_shares_no_sample", [](const fs::path &d) { write_file(d / "c.txt", "FID IID age\nA B 1\n"); },
     plain_args + " --covar c.txt",
     "Error: None of the samples of c.txt is in s.fam (samples are matched by FID and IID).\n"
     "First samples of c.txt: A B.\nFirst samples of s.fam: F0 I0, F1 I1, F2 I2.\n"},
    {"covar_leaves_no_sample",
     [](const fs::path &d) { write_file(d / "c.txt", covar_text("age", [](int i) { return i % 2 ? "NA" : "-9"; })); },
     plain_args + " --covar c.txt",
     "Error: No sample of s.fam has both a value of the phenotype y and of every covariate of c.txt.\n"},
    {"pheno_overflows", [](const fs::path &d) { edit_line(d / "p.txt", 3, "F1 I1 1e300"); }, plain_args,
     "Error: The least-squares null model is not finite (phi=inf): the phenotype's values or their sum of squares "
     "exceed the range of double precision; rescale it.\n"},
    {"pheno_among_covariates", [](const fs::path &d) { fs::copy(d / "p.txt", d / "c.txt"); },
     plain_args + " --covar c.txt",
     "Error: The covariates fit the phenotype exactly: its residuals are 0 to rounding (is the phenotype one of the "
     "covariates?).\n"},
    {"covariate_overflows",
     [](const fs::path &d) { write_file(d / "c.txt", covar_text("big", [](int i) { return std::to_string(i) + "e200"; })); },
     plain_args + " --covar c.txt",
     "Error: The covariate big is too large in magnitude: its sums of squares and products exceed the range of double "
     "precision; rescale it.\n"},
    // Samples, variants and columns given twice.
    {"fam_sample_twice", [](const fs::path &d) { edit_line(d / "s.fam", 4, "F1 I1 0 0 0 -9"); }, plain_args,
     "Error: s.fam, row 4: the sample F1 I1 is listed twice (first at row 2).\n"},
    {"pheno_sample_twice", [](const fs::path &d) { edit_line(d / "p.txt", 4, "F1 I1 3"); }, plain_args,
     "Error: p.txt, row 4: the sample F1 I1 is listed twice (first at row 3).\n"},
    {"pheno_column_twice",
     [](const fs::path &d) { write_file(d / "p.txt", covar_text("y y", [](int i) { return std::to_string(i) + " 1"; })); },
     plain_args, "Error: p.txt, row 1: the header names two columns 'y' (columns 3 and 4).\n"},
    {"covar_name_twice",
     [](const fs::path &d) { write_file(d / "c.txt", covar_text("age sex", [](int i) { return std::to_string(i) + " 1"; })); },
     plain_args + " --covar c.txt --covar-name age,sex,age", "Error: The column 'age' of c.txt is chosen twice.\n"},
    {"bim_id_twice_named", [](const fs::path &d) { edit_line(d / "s.bim", 3, "2 rs1 0 300 C G"); }, plain_args,
     "Error: g.txt, row 1: the variant 'rs1' of gene 'G1' is ambiguous: rows 1 and 3 of s.bim carry this ID; name "
     "the variant as CHR:POS:REF:ALT.\n"},
    {"bim_dot_ids_named",
     [](const fs::path &d) {
         write_file(d / "s.bim", "1 . 0 100 T C\n1 . 0 200 G A\n2 . 0 300 C G\n");
         write_file(d / "g.txt", "G1 1:100:C:T\nG2 .\n");
     },
     plain_args,
     "Error: g.txt, row 2: the variant '.' of gene 'G2' is ambiguous: rows 1, 2 and 3 of s.bim carry this ID; name "
     "the variant as CHR:POS:REF:ALT.\n"},
    {"bim_variant_twice_at_a_position", [](const fs::path &d) { edit_line(d / "s.bim", 3, "1 rs3 0 200 A G"); },
     plain_args,
     "Error: g.txt, row 1: the variant '1:200:A:G' of gene 'G1' is ambiguous: rows 2 and 3 of s.bim hold this "
     "variant (in either orientation); keep one of them in the .bim.\n"},
    {"bim_alleles_alike", [](const fs::path &d) { edit_line(d / "s.bim", 1, "1 rs1 0 100 T T"); }, plain_args,
     "Error: g.txt, row 1: the variant 'rs1' of gene 'G1' is row 1 of s.bim, where the reference and alternative "
     "alleles are the same, 'T'.\n"},
    {"bim_one_variant_two_ids",
     [](const fs::path &d) {
         edit_line(d / "s.bim", 3, "1 rs3 0 100 C T");
         write_file(d / "g.txt", "G1 rs1 rs3\n");
     },
     plain_args,
     "Error: g.txt, row 1: gene 'G1' lists the variant 1:100:T:C twice (as 'rs1' and 'rs3').\n"},
    // NUL bytes anywhere.
    {"fam_nul", [](const fs::path &d) { edit_line(d / "s.fam", 2, std::string("F1 I1\0 0 0 0 -9", 15)); }, plain_args,
     "Error: Row 2 of file 's.fam' holds a NUL byte; input files must be plain text.\n"},
    {"bim_nul_id", [](const fs::path &d) { edit_line(d / "s.bim", 2, std::string("1 rs2\0 0 200 G A", 16)); },
     plain_args, "Error: Row 2 of file 's.bim' holds a NUL byte; input files must be plain text.\n"},
    {"bim_nul_allele", [](const fs::path &d) { edit_line(d / "s.bim", 3, std::string("2 rs3 0 300 C G\0", 16)); },
     plain_args, "Error: Row 3 of file 's.bim' holds a NUL byte; input files must be plain text.\n"},
    {"pheno_nul_after_value", [](const fs::path &d) { edit_line(d / "p.txt", 5, std::string("F3 I3 2.2\0x", 11)); },
     plain_args, "Error: Row 5 of file 'p.txt' holds a NUL byte; input files must be plain text.\n"},
    {"groups_nul_gene", [](const fs::path &d) { write_file(d / "g.txt", std::string("G1 rs1\nG\0 rs3\n", 15)); },
     plain_args, "Error: Row 2 of file 'g.txt' holds a NUL byte; input files must be plain text.\n"},
    // Group files that ZARN-merge would refuse in the per-study file.
    {"groups_variant_twice_by_id", [](const fs::path &d) { write_file(d / "g.txt", "G1 rs1 rs2 rs1\n"); }, plain_args,
     "Error: g.txt, row 1: gene 'G1' lists the variant 1:100:C:T twice (as 'rs1' and 'rs1').\n"},
    {"groups_variant_twice_by_id_and_place", [](const fs::path &d) { write_file(d / "g.txt", "G1 rs1 1:100:C:T\n"); },
     plain_args, "Error: g.txt, row 1: gene 'G1' lists the variant 1:100:C:T twice (as 'rs1' and '1:100:C:T').\n"},
    {"groups_variant_twice_swapped",
     [](const fs::path &d) { write_file(d / "g.txt", "G2 rs3\nG1 1:100:C:T 1:100:T:C\n"); }, plain_args,
     "Error: g.txt, row 2: gene 'G1' lists the variant 1:100:C:T twice (as '1:100:C:T' and '1:100:T:C').\n"},
    {"groups_gene_on_two_lines", [](const fs::path &d) { write_file(d / "g.txt", "G1 rs1\nG2 rs3\n\nG1 rs2\n"); },
     plain_args,
     "Error: g.txt, row 4: gene 'G1' is listed again (first at row 1); the lines of a gene must be adjacent.\n"},
    {"groups_setid_gene_again",
     [](const fs::path &d) { write_file(d / "g.txt", "G1 rs1\nG1 rs2\nG2 rs3\nG1 1:200:A:G\n"); }, plain_args,
     "Error: g.txt, row 4: gene 'G1' is listed again (first at row 1); the lines of a gene must be adjacent.\n"},
    // A fault of a gene's later line names that line.
    {"groups_setid_variant_twice",
     [](const fs::path &d) { write_file(d / "g.txt", "G1 rs1\nG1 rs2\nG1 1:100:C:T\n"); }, plain_args,
     "Error: g.txt, row 3: gene 'G1' lists the variant 1:100:C:T twice (as 'rs1' and '1:100:C:T').\n"},
    {"groups_setid_variant_ambiguous",
     [](const fs::path &d) {
         edit_line(d / "s.bim", 3, "2 rs2 0 300 C G");
         write_file(d / "g.txt", "G1 rs1\nG1 rs2\n");
     },
     plain_args,
     "Error: g.txt, row 2: the variant 'rs2' of gene 'G1' is ambiguous: rows 2 and 3 of s.bim carry this ID; name "
     "the variant as CHR:POS:REF:ALT.\n"},
    // The gene's fault comes before that of the line after it.
    {"groups_fault_before_the_next_line",
     [](const fs::path &d) { write_file(d / "g.txt", "G1 rs1,rs1\n#G2 rs3\n"); }, plain_args,
     "Error: g.txt, row 1: gene 'G1' lists the variant 1:100:C:T twice (as 'rs1' and 'rs1').\n"},
    {"groups_commented_line", [](const fs::path &d) { write_file(d / "g.txt", "#GENE VARIANTS\nG1 rs1\n#G2 rs3\n"); },
     plain_args,
     "Error: g.txt, row 3: the gene ID '#G2' begins with '#', which marks the header lines of a per-study file.\n"},
    {"set_list_group_file",
     [](const fs::path &) {}, "--bfile s --pheno p.txt --set-list g.txt",
     "Error: g.txt, row 1: the position '1:200:A:G' of gene 'G1' is not a whole number.\n"},
    {"set_list_gene_twice",
     [](const fs::path &d) { write_file(d / "g.txt", "G1 1 100 rs1\nG1 1 100 rs2\n"); },
     "--bfile s --pheno p.txt --set-list g.txt",
     "Error: g.txt, row 2: gene 'G1' is listed again (first at row 1); a gene takes one line of a set list.\n"},
    {"groups_and_set_list", [](const fs::path &) {}, plain_args + " --set-list g.txt",
     "Error: --groups and --set-list exclude each other.\nRun ZARN-study --help for the options.\n"},
    {"groups_gene_without_variants", [](const fs::path &d) { write_file(d / "g.txt", "G1 rs1\nG2\n"); }, plain_args,
     "Error: g.txt, row 2: the gene G2 lists no variant.\n"},
    {"groups_long_last_line",
     [](const fs::path &d) { write_file(d / "g.txt", "G1 rs1\n" + std::string(1 << 20, 'X')); }, plain_args,
     "Error: g.txt, row 2: the gene " + std::string(60, 'X') + "... (1048576 bytes) lists no variant.\n"},
    {"groups_empty", [](const fs::path &d) { write_file(d / "g.txt", "\n \n"); }, plain_args,
     "Error: The group file g.txt lists no gene.\n"},
};

}  // namespace

class StudyHostileInput : public testing::TestWithParam<HostileCase> {};

TEST_P(StudyHostileInput, RefusedWithItsReasonAndNoOutput) {
    const HostileCase &c = GetParam();
    const fs::path dir = fresh_dir(std::string("study-hostile-") + c.name);
    write_study(dir);
    c.setup(dir);
    const std::string command = "timeout 300 '" + std::string(ZARN_STUDY_BIN) + "' " + c.args;
    const RunResult r = run_command(dir, command + " --out st");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    for (const char *name : {"st.study.gz", "st.study.txt", "st.log"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
    // Existing outputs stay as they were.
    write_file(dir / "kept.study.gz", "an earlier study\n");
    write_file(dir / "kept.log", "an earlier log\n");
    const RunResult again = run_command(dir, command + " --out kept");
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, c.err);
    EXPECT_EQ(read_file(dir / "kept.study.gz"), "an earlier study\n");
    EXPECT_EQ(read_file(dir / "kept.log"), "an earlier log\n");
    for (const auto &entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, StudyHostileInput, testing::ValuesIn(hostile_cases),
                         [](const testing::TestParamInfo<HostileCase> &info) { return std::string(info.param.name); });

// A FIFO named as the .bed that has a writer is refused as well, without
// reading from it.
TEST(StudyHostileInput, BedFifoWithAWriterIsRefused) {
    const fs::path dir = fresh_dir("study-bed-fifo-writer");
    write_study(dir);
    fs::remove(dir / "s.bed");
    ASSERT_EQ(run_command(dir, "mkfifo s.bed").status, 0);
    // The shell holds the FIFO open for reading and writing while the
    // program runs.
    const RunResult r =
        run_command(dir, "exec 3<>s.bed; timeout 300 '" + std::string(ZARN_STUDY_BIN) + "' " + plain_args + " --out st");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: s.bed is a FIFO" + bed_kind);
    fs::remove_all(dir);
}

// Faults of the group file in different batches: the first in file order
// is reported whatever the number of threads (a variant named twice in an
// early gene, a gene listed again far later).
TEST(StudyHostileInput, FirstFaultOfTheGroupFileForAnyNumberOfThreads) {
    const fs::path dir = fresh_dir("study-first-fault");
    write_study(dir);
    std::string groups;
    for (int g = 0; g < 3000; ++g) groups += "G" + std::to_string(g) + (g == 700 ? " rs1 rs1\n" : " rs1 rs2\n");
    groups += "G5 rs1\n";
    write_file(dir / "g.txt", groups);
    for (const char *threads : {"1", "2", "8"}) {
        const RunResult r =
            run_in(dir, ZARN_STUDY_BIN, plain_args + " --out st --threads " + std::string(threads));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: g.txt, row 701: gene 'G700' lists the variant 1:100:C:T twice (as 'rs1' and 'rs1').\n")
            << threads << " threads";
        // The genes before it were written to a temporary file, removed.
        for (const auto &entry : fs::directory_iterator(dir))
            EXPECT_EQ(entry.path().filename().string().rfind("st.", 0), std::string::npos) << entry.path();
    }
    fs::remove_all(dir);
}

// A group file's CHR:POS:REF:ALT names find the .bim's variants whichever
// way each file spells the chromosome (a leading chr in any case; X, Y, XY
// and MT also as PLINK's 23 to 26, M for MT), so that one group file serves
// every study; the per-study file writes the .bim's spelling. Other names
// of a chromosome are not its names.
TEST(StudyInputs, GroupFileNamesFindTheBimUnderAnyNameOfTheChromosome) {
    const fs::path dir = fresh_dir("study-chromosome-names");
    std::string pheno = "FID IID y\n";
    for (int i = 0; i < 12; ++i) pheno += "F" + std::to_string(i) + " I" + std::to_string(i) + " " + std::to_string(phenotype[i]) + "\n";
    write_file(dir / "p.txt", pheno);
    const auto write_names = [&](const std::string &bim, const std::string &group) {
        write_plink_set(dir / "s", {bim + " v1 0 100 T C", bim + " v2 0 200 G A"}, {genotypes[0], genotypes[1]}, 12);
        // The first named with REF and ALT swapped.
        write_file(dir / "g.txt", "G1 " + group + ":100:T:C " + group + ":200:A:G\n");
    };
    write_names("1", "1");
    const StudyOutput plain = run_study_in(dir, plain_args);
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_NE(plain.study.find("\nG1\t1\t100\tC\tT\t"), std::string::npos) << plain.study;
    const struct {
        const char *bim, *group;
    } found[] = {
        {"chr1", "1"}, {"1", "chr1"}, {"CHR1", "Chr1"}, {"X", "chrX"}, {"23", "X"}, {"chrX", "23"}, {"x", "X"},
        {"Y", "24"},   {"chrXY", "25"}, {"26", "chrM"}, {"MT", "M"},  {"chrMT", "26"}, {"m", "mt"},
    };
    for (const auto &c : found) {
        write_names(c.bim, c.group);
        const StudyOutput named = run_study_in(dir, plain_args);
        ASSERT_EQ(named.status, 0) << c.bim << " " << c.group << ": " << named.err;
        std::string expected = plain.study;
        for (std::size_t at = 0; (at = expected.find("\nG1\t1\t", at)) != std::string::npos; at += 4)
            expected.replace(at + 4, 1, c.bim);
        EXPECT_EQ(named.study, expected) << c.bim << " " << c.group;
        EXPECT_NE(named.log.find("\n  G1 " + std::string(c.group) + ":100:T:C\n"), std::string::npos) << named.log;
    }
    const struct {
        const char *bim, *group;
    } apart[] = {{"1", "01"}, {"X", "XY"}, {"chr1", "chr_1"}, {"Y", "23"}, {"MT", "chrMX"}};
    for (const auto &c : apart) {
        write_names(c.bim, c.group);
        const StudyOutput named = run_study_in(dir, plain_args);
        EXPECT_EQ(named.status, 1) << c.bim << " " << c.group;
        EXPECT_EQ(named.err, "Error: None of the variants of the group file g.txt is in s.bim.\n") << c.bim << " " << c.group;
    }
    fs::remove_all(dir);
}

// Two rows of the .bim that hold one variant under two names of its
// chromosome are one variant: a gene that names both is refused, as for any
// variant named twice, since the merge would take them for one.
TEST(StudyInputs, OneVariantUnderTwoNamesOfItsChromosomeIsNamedTwice) {
    const fs::path dir = fresh_dir("study-chromosome-twice");
    write_study(dir);
    write_plink_set(dir / "s", {"1 rs1 0 100 T C", "chr1 rs2 0 100 C T"}, {genotypes[0], genotypes[1]}, 12);
    write_file(dir / "g.txt", "G1 rs1 rs2\n");
    const StudyOutput out = run_study_in(dir, plain_args);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, "Error: g.txt, row 1: gene 'G1' lists the variant chr1:100:T:C twice (as 'rs1' and 'rs2').\n");
    fs::remove_all(dir);
}

// The bundled studies with study 2 written as `plink2 --bfile study2
// --make-bed --output-chr chrM` writes it (the .bim's chromosomes `chr1`,
// `chr2`; the .bed the same bytes), its IDs kept (`1:1101445:T:C`, found by
// ID) or set with `--set-all-var-ids @:#:$r:$a` (`chr1:1101445:T:C`, so that
// the bundled group file's names are found by position): the per-study file
// differs in its CHR column alone, and the merge gives the bytes of the
// unprefixed study's, on the console, in the log, the merged files and every
// method's results.
TEST(StudyChain, ChrPrefixedStudyMergesToTheBytesOfTheUnprefixedOne) {
    const fs::path dir = fresh_dir("study-chr-prefixed");
    const std::string examples = std::string(ZARN_EXAMPLES) + "/studies/";
    const std::string args = "--study study1.study.txt --study study2.study.txt --study study3.study.txt --out meta";
    const auto study = [&](const std::string &bfile, const std::string &name, const std::string &out) {
        const RunResult r = run_in(dir, ZARN_STUDY_BIN,
                                   "--bfile " + bfile + " --pheno " + examples + name + ".pheno --covar " + examples +
                                       name + ".covar --groups " + examples + "genes.txt --no-compress --out " + out);
        EXPECT_EQ(r.status, 0) << r.err;
    };
    const auto analyse = [&](const fs::path &folder) {
        const RunResult r = run_in(folder, ZARN_BIN,
                                   "-nstudy 3 -ifile meta.score.txt -MAC meta.mac.txt -weight meta.weight.txt -MAC_LB 5 "
                                   "-method quadratic,maximum,wquadratic,burden,skato,acat -ofile meta.out");
        EXPECT_EQ(r.status, 0) << r.err;
    };
    fs::create_directory(dir / "plain");
    for (const std::string name : {"study1", "study2", "study3"}) study(examples + name, name, "plain/" + name);
    const RunResult plain = run_in(dir / "plain", ZARN_MERGE_BIN, args);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find("3 study files, 14 genes, 101 variants merged."), std::string::npos) << plain.out;
    analyse(dir / "plain");
    const std::string plain_file = read_file(dir / "plain" / "study2.study.txt");
    ASSERT_NE(plain_file.find("\nGENE1\t1\t1102510\t"), std::string::npos);
    std::string expected;
    {
        std::istringstream rows(plain_file);
        for (std::string row; std::getline(rows, row);) {
            if (row[0] != '#') row.insert(row.find('\t') + 1, "chr");
            expected += row + "\n";
        }
    }

    for (const bool ids : {false, true}) {
        const fs::path chr = dir / (ids ? "chr-ids" : "chr"), prefixed = dir / (ids ? "prefixed-ids" : "prefixed");
        fs::create_directory(chr);
        fs::create_directory(prefixed);
        std::istringstream bim(read_file(examples + "study2.bim"));
        std::string prefixed_bim;
        for (std::string row; std::getline(bim, row);) {
            row.insert(0, "chr");
            if (ids) row.insert(row.find('\t') + 1, "chr");
            prefixed_bim += row + "\n";
        }
        write_file(chr / "study2.bim", prefixed_bim);
        for (const char *name : {"study2.bed", "study2.fam"}) fs::copy(examples + name, chr / name);
        study((chr / "study2").string(), "study2", (prefixed / "study2").string());
        EXPECT_EQ(read_file(prefixed / "study2.study.txt"), expected) << ids;
        for (const char *name : {"study1.study.txt", "study3.study.txt"}) fs::copy(dir / "plain" / name, prefixed / name);

        const RunResult merged = run_in(prefixed, ZARN_MERGE_BIN, args);
        ASSERT_EQ(merged.status, 0) << merged.err;
        EXPECT_EQ(merged.out, plain.out) << ids;
        EXPECT_EQ(merged.err, plain.err) << ids;
        for (const char *name : {"meta.score.txt", "meta.mac.txt", "meta.weight.txt", "meta.log"})
            EXPECT_EQ(without_run_context(read_file(prefixed / name)), without_run_context(read_file(dir / "plain" / name))) << ids << " " << name;
        analyse(prefixed);
        for (const std::string method : {"quadratic", "maximum", "wquadratic", "burden", "skato", "acat"}) {
            const std::string results = read_file(dir / "plain" / ("meta." + method + ".out"));
            EXPECT_NE(results.find("\nGENE14\t"), std::string::npos) << method << ": " << results;
            EXPECT_EQ(read_file(prefixed / ("meta." + method + ".out")), results) << ids << " " << method;
        }
    }
    fs::remove_all(dir);
}

TEST(StudyChain, ErrorLeavesNoOutput) {
    const fs::path dir = fresh_dir("study-error");
    write_study(dir);
    write_file(dir / "s.bed", "xyz");
    const RunResult r = run_in(dir, ZARN_STUDY_BIN, "--bfile s --pheno p.txt --groups g.txt --out st");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("s.bed, bytes 1-2: not a PLINK 1 .bed file"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "st.study.gz"));
    EXPECT_FALSE(fs::exists(dir / "st.study.txt"));
    EXPECT_FALSE(fs::exists(dir / "st.log"));
    fs::remove_all(dir);
}

// An output that is one of the inputs, by the same name, a hard link or a
// symbolic link, is refused before anything is written: the input stays as
// it was and no output appears.
TEST(StudyOutputs, AnOutputThatIsAnInputIsRefused) {
    struct Case {
        const char *args, *output, *kind, *input;
        // The output made a link to the input before the run (else the
        // input is named as the output).
        bool hard_link, symbolic_link;
    } cases[] = {
        {"--pheno x.log --groups g.txt", "x.log", "phenotype file", "x.log", false, false},
        {"--pheno p.txt --groups x.study.gz", "x.study.gz", "group file", "x.study.gz", false, false},
        {"--pheno p.txt --set-list x.log", "x.log", "set list", "x.log", false, false},
        {"--pheno p.txt --covar x.study.txt --groups g.txt --no-compress", "x.study.txt", "covariate file",
         "x.study.txt", false, false},
        {"--pheno p.txt --groups g.txt", "x.log", "group file", "g.txt", true, false},
        {"--pheno p.txt --groups g.txt", "x.study.gz", "phenotype file", "p.txt", false, true},
        {"--pheno p.txt --groups g.txt", "x.log", "PLINK file", "s.fam", false, true},
    };
    for (const Case &c : cases) {
        const fs::path dir = fresh_dir("study-output-input");
        write_study(dir);
        if (!fs::exists(dir / c.input)) fs::copy_file(dir / "p.txt", dir / c.input);
        if (c.hard_link) fs::create_hard_link(dir / c.input, dir / c.output);
        if (c.symbolic_link) fs::create_symlink(c.input, dir / c.output);
        const std::string input = read_file(dir / c.input);
        const RunResult r = run_in(dir, ZARN_STUDY_BIN, std::string("--bfile s --out x ") + c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.err, std::string("Error: The output file '") + c.output + "' is the " + c.kind + " '" + c.input +
                             "'.\n")
            << c.args;
        EXPECT_EQ(read_file(dir / c.input), input) << c.args;
        for (const char *name : {"x.log", "x.study.gz", "x.study.txt"}) {
            if (name == std::string(c.output) || name == std::string(c.input)) continue;
            EXPECT_FALSE(fs::exists(dir / name)) << c.args << ": " << name;
        }
        EXPECT_FALSE(temporary_output_in(dir)) << c.args;
        fs::remove_all(dir);
    }
}

// A run stopped by a termination signal while it waits for the rest of its
// group file (a FIFO): the existing log stays as it was, and no temporary
// output is left.
TEST(StudyStopped, ASignalLeavesNoTemporaryOutput) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        const fs::path dir = fresh_dir("study-stopped");
        write_study(dir);
        write_file(dir / "st.log", "the log of before\n");
        const int status = stop_while_reading_fifo(
            dir, ZARN_STUDY_BIN, {"--bfile", "s", "--pheno", "p.txt", "--groups", "g.fifo", "--out", "st"}, "g.fifo",
            "G1 rs1 1:200:A:G rs9\n", sig);
        ASSERT_NE(status, -1) << "the run did not wait for its input";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << " " << status;
        EXPECT_FALSE(temporary_output_in(dir)) << sig;
        EXPECT_EQ(read_file(dir / "st.log"), "the log of before\n");
        EXPECT_FALSE(fs::exists(dir / "st.study.gz"));
        fs::remove_all(dir);
    }
}

// The simulated cohort (tests/reference/study_cohort, written by
// study_cohort.py): 400 samples, 10 of them left out for a missing phenotype
// or covariate, six genes of 1 to 8 variants, 8 genotype calls missing.
namespace {

const std::string cohort = std::string(ZARN_REFERENCE) + "/study_cohort";

struct Statistic {
    double value = 0, p = 0;
};

// R's score test of the cohort for one trait (study_rao_reference.txt).
struct RaoReference {
    long long n = 0;
    double phi = 0;
    std::map<std::string, Statistic> genes, variants;
};

RaoReference rao_reference(const std::string &trait) {
    RaoReference r;
    std::istringstream in(read_file(std::string(ZARN_REFERENCE) + "/study_rao_reference.txt"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string name, kind, id;
        words >> name >> kind;
        if (name != trait) continue;
        if (kind == "model") {
            int p = 0;
            words >> r.n >> p >> r.phi;
            continue;
        }
        int df = 0;
        Statistic s;
        words >> id >> df >> s.value >> s.p;
        (kind == "gene" ? r.genes : r.variants)[id] = s;
    }
    return r;
}

// The .bim ID of each cohort variant by chromosome and position.
std::map<std::string, std::string> cohort_ids() {
    std::map<std::string, std::string> ids;
    std::istringstream in(read_file(cohort + "/cohort.bim"));
    for (std::string chrom, id, cm, pos, a1, a2; in >> chrom >> id >> cm >> pos >> a1 >> a2;) ids[chrom + ":" + pos] = id;
    return ids;
}

// ZARN-study on the cohort for one trait with the three covariates, in dir;
// the per-study file is st.study.txt.
RunResult study_cohort(const fs::path &dir, const std::string &trait) {
    return run_in(dir, ZARN_STUDY_BIN,
                  "--bfile " + cohort + "/cohort --pheno " + cohort + "/pheno.txt --pheno-name " + trait +
                      " --covar " + cohort + "/covar.txt --groups " + cohort + "/groups.txt --out st --no-compress");
}

}  // namespace

class CohortAgainstR : public testing::TestWithParam<std::string> {};

// The quadratic statistic of every gene, through ZARN-study, ZARN-merge and
// ZARN, is R's Rao statistic for adding the gene's variants to the null
// model (missing calls imputed by the mean over the samples used), divided
// by the null dispersion, to 1e-8 relative (the statistic is printed with 10
// digits); the p-value is R's chi-square tail on anova's degrees of freedom
// (the monomorphic variant adds none) to the 5 digits printed.
TEST_P(CohortAgainstR, GeneStatisticsAreRsRaoStatistics) {
    const std::string trait = GetParam();
    const RaoReference ref = rao_reference(trait);
    ASSERT_EQ(ref.genes.size(), 6u);
    const fs::path dir = fresh_dir("cohort-genes-" + trait);
    const RunResult study = study_cohort(dir, trait);
    ASSERT_EQ(study.status, 0) << study.err;
    EXPECT_NE(study.out.find(std::to_string(ref.n) + " samples used, 10 left out"), std::string::npos) << study.out;
    EXPECT_NEAR(read_study_text(dir / "st.study.txt").phi, ref.phi, 1e-12 * ref.phi);
    ASSERT_EQ(run_in(dir, ZARN_MERGE_BIN, "--study st.study.txt --out m").status, 0);
    ASSERT_EQ(run_in(dir, ZARN_BIN, "-nstudy 1 -ifile m.score.txt -method quadratic -ofile q.out").status, 0);
    const auto results = read_results(dir / "q.out");
    ASSERT_EQ(results.size(), ref.genes.size());
    for (const auto &line : results) {
        const Statistic &want = ref.genes.at(line[0]);
        EXPECT_NEAR(std::stod(line[1]), want.value, 1e-8 * want.value) << line[0];
        EXPECT_NEAR(std::stod(line[2]), want.p, 1e-4 * want.p) << line[0];
    }
    fs::remove_all(dir);
}

// Each polymorphic variant alone, read from the per-study file at full
// precision: U^2 / V is R's Rao statistic to 1e-8 relative (a statistic near
// 0 is a difference of nearly equal sums, so 1e-12 absolute besides).
TEST_P(CohortAgainstR, VariantStatisticsAreRsRaoStatistics) {
    const std::string trait = GetParam();
    const RaoReference ref = rao_reference(trait);
    const std::map<std::string, std::string> ids = cohort_ids();
    const fs::path dir = fresh_dir("cohort-variants-" + trait);
    ASSERT_EQ(study_cohort(dir, trait).status, 0);
    std::size_t compared = 0;
    for (const StudyRow &row : read_study_text(dir / "st.study.txt").rows) {
        const std::string id = ids.at(row.chrom + ":" + std::to_string(row.pos));
        const auto want = ref.variants.find(id);
        if (row.variance == 0) {
            EXPECT_EQ(want, ref.variants.end()) << id << " is polymorphic";
            continue;
        }
        ASSERT_NE(want, ref.variants.end()) << id;
        EXPECT_NEAR(row.score * row.score / row.variance, want->second.value, 1e-8 * want->second.value + 1e-12) << id;
        ++compared;
    }
    EXPECT_EQ(compared, ref.variants.size());
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Traits, CohortAgainstR, testing::Values("qt", "bt"),
                         [](const testing::TestParamInfo<std::string> &info) { return info.param; });

// The quantitative trait's single-variant statistics against plink2 --glm
// (study_plink2_reference.txt): for one variant, with S = U^2 / V the score
// statistic at the null dispersion RSS0 / (n - p) and t plink2's Wald t of
// the full fit, S = (n - p) t^2 / (n - p - 1 + t^2) exactly (derived in the
// script). Where plink2 used every sample (no missing call; it leaves a
// sample without a call out, ZARN-study imputes it), S agrees to the 6
// digits of plink2's t: 1e-5 relative at most, 1.1e-5 allowed.
TEST(CohortAgainstPlink2, LinearRegressionWaldStatisticsGiveTheScoreStatistics) {
    const RaoReference ref = rao_reference("qt");
    const std::map<std::string, std::string> ids = cohort_ids();
    const fs::path dir = fresh_dir("cohort-plink2");
    ASSERT_EQ(study_cohort(dir, "qt").status, 0);
    std::map<std::string, StudyRow> rows;
    for (const StudyRow &row : read_study_text(dir / "st.study.txt").rows)
        rows[ids.at(row.chrom + ":" + std::to_string(row.pos))] = row;
    std::istringstream in(read_file(std::string(ZARN_REFERENCE) + "/study_plink2_reference.txt"));
    std::size_t compared = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string id;
        long long observed = 0;
        double t = 0, want = 0;
        words >> id >> observed >> t >> want;
        const StudyRow &row = rows.at(id);
        if (observed != ref.n) {
            EXPECT_LT(row.n_called, ref.n) << id;
            continue;
        }
        EXPECT_EQ(row.n_called, ref.n) << id;
        EXPECT_NEAR(row.score * row.score / row.variance, want, 1.1e-5 * want) << id;
        ++compared;
    }
    EXPECT_EQ(compared, 20u);
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// The null law of the scores (format 2)

namespace {

// The fields of the rows of a per-study file of format 2, by column name.
std::vector<std::map<std::string, std::string>> study_rows(const std::string &text) {
    std::vector<std::map<std::string, std::string>> rows;
    std::vector<std::string> names;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("##", 0) == 0) continue;
        std::vector<std::string> fields;
        std::istringstream words(line);
        for (std::string w; std::getline(words, w, '\t');) fields.push_back(w);
        if (line[0] == '#') {
            names = fields;
            continue;
        }
        std::map<std::string, std::string> row;
        for (std::size_t c = 0; c < fields.size() && c < names.size(); ++c) row[names[c]] = fields[c];
        rows.push_back(row);
    }
    return rows;
}

}  // namespace

// A binary trait's per-study file gives its cases and controls, each
// variant's alleles in cases and in controls, its carriers (one number per
// sample over the gene) and its p-value in the study: the normal one where
// that is at least 0.05.
TEST(StudyLaw, BinaryStudyGivesCasesCarriersAndItsPvalues) {
    const fs::path dir = fresh_dir("study-law-binary");
    write_plink_set(dir / "s", {"1 rs1 0 100 T C", "1 rs2 0 200 G A", "2 rs3 0 300 C G"}, genotypes, 12);
    // Cases: samples 1, 4 and 8 (sample 5 has no phenotype).
    std::string pheno = "FID IID y\n";
    for (int i = 0; i < 12; ++i)
        pheno += "F" + std::to_string(i) + " I" + std::to_string(i) + " " +
                 (i == 5 ? std::string("NA") : (i == 1 || i == 4 || i == 8) ? "1" : "0") + "\n";
    write_file(dir / "p.txt", pheno);
    write_file(dir / "g.txt", "G1 rs1 rs2\nG2 rs3\n");
    const RunResult r = run_in(dir, ZARN_STUDY_BIN, "--bfile s --pheno p.txt --groups g.txt --out st --no-compress");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("3 cases, 8 controls.\n"), std::string::npos) << r.out;
    const std::string file = read_file(dir / "st.study.txt");
    EXPECT_EQ(file.rfind("##fileformat=ZARN-study-2\n", 0), 0u) << file;
    EXPECT_NE(file.find("\n##cases=3\n##controls=8\n"), std::string::npos) << file;
    const auto rows = study_rows(file);
    ASSERT_EQ(rows.size(), 3u);
    // rs1: carriers 1 (1, case), 4 (2, case), 6 (1), 11 (1), and 9 missing
    // (imputed by the mean, a carrier too); rs2: 0 (1), 3 (1), 5 has no
    // phenotype, 8 (2, case).
    const auto &v1 = rows[0], &v2 = rows[1], &v3 = rows[2];
    EXPECT_EQ(v1.at("CASE_ALT_COUNT"), "3");
    EXPECT_EQ(v1.at("CONTROL_ALT_COUNT"), "2");
    EXPECT_EQ(v2.at("CASE_ALT_COUNT"), "2");
    EXPECT_EQ(v2.at("CONTROL_ALT_COUNT"), "2");
    // Numbers in the order the samples first appear over the gene: rs1's
    // five carriers 1..5, then rs2's own (0 and 3 new: 6, 7; 8 new: 8).
    const auto ids = [](const std::string &field) {
        std::string out;
        std::istringstream list(field);
        for (std::string c; std::getline(list, c, ',');) out += (out.empty() ? "" : ",") + c.substr(0, c.find(':'));
        return out;
    };
    EXPECT_EQ(ids(v1.at("CARRIERS")), "1,2,3,4,5");
    EXPECT_EQ(ids(v2.at("CARRIERS")), "6,7,8");
    // The monomorphic variant has none.
    EXPECT_EQ(v3.at("CARRIERS"), ".");
    for (const auto &v : rows) {
        const double p = std::stod(v.at("P"));
        EXPECT_TRUE(p >= 0 && p <= 1) << p;
    }
    // The merge reads it; its score file is that of the same study's file
    // as format 1 would give it (the law's columns go to the null file).
    const RunResult merged = run_in(dir, ZARN_MERGE_BIN, "--study st.study.txt --out m");
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_NE(merged.out.find(" -null m.null.txt\n"), std::string::npos) << merged.out;
    const RunResult plain = run_in(dir, ZARN_MERGE_BIN, "--study st.study.txt --out n --no-calibration");
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_FALSE(fs::exists(dir / "n.null.txt"));
    EXPECT_EQ(read_file(dir / "m.score.txt"), read_file(dir / "n.score.txt"));
    EXPECT_EQ(plain.out.find("-null"), std::string::npos) << plain.out;
    fs::remove_all(dir);
}

namespace {

// A number's text with 17 significant digits, which reads back to it.
std::string number_string(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// The rank-based inverse normal transform as the test computes it: Blom's
// offsets, ties given their mean rank.
std::vector<double> blom(const std::vector<double> &y) {
    std::vector<double> out(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
        double below = 0, equal = 0;
        for (double v : y) below += v < y[i], equal += v == y[i];
        const double rank = below + (equal + 1) / 2;
        const double q = (rank - 0.375) / (static_cast<double>(y.size()) + 0.25);
        // Phi^-1 by bisection on erfc.
        double lo = -10, hi = 10;
        for (int k = 0; k < 200; ++k) {
            const double mid = (lo + hi) / 2;
            (0.5 * std::erfc(-mid / std::sqrt(2.0)) < q ? lo : hi) = mid;
        }
        out[i] = (lo + hi) / 2;
    }
    return out;
}

}  // namespace

// A quantitative trait: near-normal residuals give format 1 as before;
// skewed ones give format 2 with the residuals' law, and a warning; --rint
// fits the transformed phenotype, whose residuals are near normal again.
TEST(StudyLaw, SkewedResidualsGiveTheirLawAndRintTransforms) {
    const fs::path dir = fresh_dir("study-law-skewed");
    const std::size_t n = 300;
    std::mt19937 random(11);
    std::vector<std::vector<int>> g(2, std::vector<int>(n, 0));
    for (std::size_t i = 0; i < n; ++i) g[0][i] = random() % 20 == 0, g[1][i] = random() % 3 == 0;
    write_plink_set(dir / "s", {"1 v1 0 100 A G", "1 v2 0 200 C T"}, g, n);
    std::vector<double> skewed(n);
    std::exponential_distribution<double> exponential(1.0);
    std::string pheno = "FID IID y\n", rint = "FID IID y\n";
    for (double &v : skewed) v = exponential(random);
    const std::vector<double> transformed = blom(skewed);
    for (std::size_t i = 0; i < n; ++i) {
        pheno += "F" + std::to_string(i) + " I" + std::to_string(i) + " " + number_string(skewed[i]) + "\n";
        rint += "F" + std::to_string(i) + " I" + std::to_string(i) + " " + number_string(transformed[i]) + "\n";
    }
    write_file(dir / "p.txt", pheno);
    write_file(dir / "r.txt", rint);
    write_file(dir / "g.txt", "G v1 v2\n");
    const RunResult skew = run_in(dir, ZARN_STUDY_BIN, "--bfile s --pheno p.txt --groups g.txt --out a --no-compress");
    ASSERT_EQ(skew.status, 0) << skew.err;
    EXPECT_NE(skew.out.find("Warning: the residuals are far from normal"), std::string::npos) << skew.out;
    const std::string a = read_file(dir / "a.study.txt");
    EXPECT_EQ(a.rfind("##fileformat=ZARN-study-2\n", 0), 0u);
    EXPECT_NE(a.find("\n##residuals=skewness="), std::string::npos);
    EXPECT_NE(a.find("\n##residual_law="), std::string::npos);
    EXPECT_EQ(a.find("##cases"), std::string::npos);
    // --rint on the skewed phenotype is the transformed phenotype given as
    // it is: the same file, of format 1.
    const RunResult t = run_in(dir, ZARN_STUDY_BIN, "--bfile s --pheno p.txt --groups g.txt --out b --no-compress --rint");
    const RunResult given = run_in(dir, ZARN_STUDY_BIN, "--bfile s --pheno r.txt --groups g.txt --out c --no-compress");
    ASSERT_EQ(t.status, 0) << t.err;
    ASSERT_EQ(given.status, 0) << given.err;
    EXPECT_EQ(t.out.find("Warning"), std::string::npos) << t.out;
    const std::string b = read_file(dir / "b.study.txt"), c = read_file(dir / "c.study.txt");
    EXPECT_EQ(b.rfind("##fileformat=ZARN-study-1\n", 0), 0u) << b.substr(0, 200);
    // The rows agree to the rounding of the given phenotype's text.
    const auto rb = study_rows(b), rc = study_rows(c);
    ASSERT_EQ(rb.size(), rc.size());
    for (std::size_t v = 0; v < rb.size(); ++v)
        EXPECT_NEAR(std::stod(rb[v].at("SCORE")), std::stod(rc[v].at("SCORE")), 1e-9 * (1 + std::fabs(std::stod(rc[v].at("SCORE")))));
    // A binary trait is not transformed.
    write_file(dir / "bin.txt", "FID IID y\nF0 I0 1\nF1 I1 0\nF2 I2 1\n");
    const RunResult refused = run_in(dir, ZARN_STUDY_BIN, "--bfile s --pheno bin.txt --groups g.txt --out d --rint");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("--rint transforms a quantitative phenotype"), std::string::npos) << refused.err;
    fs::remove_all(dir);
}
