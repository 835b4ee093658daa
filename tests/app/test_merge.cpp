// ZARN-merge end to end: runs of the binary on the fixture folders under
// tests/e2e_merge (the layout of tests/e2e, see its README), and the chain
// from per-study files through the merge to the analysis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "chain_files.h"
#include "stopped_run.h"
#include "test_files.h"
#include "version_text.h"

namespace fs = std::filesystem;

namespace {

fs::path copy_fixture(const std::string &name) {
    const fs::path dir = fresh_dir("merge-" + name);
    copy_fixture_inputs(fs::path(ZARN_E2E_MERGE) / name, dir);
    return dir;
}

}  // namespace

class MergeFixture : public testing::TestWithParam<std::string> {};

TEST_P(MergeFixture, RunMatchesExpectations) {
    const fs::path source = fs::path(ZARN_E2E_MERGE) / GetParam();
    const fs::path dir = copy_fixture(GetParam());
    expect_fixture_outcome(source, dir, run_in(dir, ZARN_MERGE_BIN, fixture_args(source)));
    // Nothing half-written is left under a temporary name.
    for (const auto &entry : fs::recursive_directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Merge, MergeFixture, testing::ValuesIn(fixture_names(ZARN_E2E_MERGE)), fixture_test_name);

// --version: the version line, then the build's provenance; nothing is
// written.
TEST(MergeVersion, TheVersionLineThenTheBuild) {
    const fs::path dir = fresh_dir("merge-version");
    const RunResult r = run_in(dir, ZARN_MERGE_BIN, "--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(is_version_text(r.out, "ZARN-merge 3\\.0 \\(per-study format ZARN-study-1\\)")) << r.out;
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove_all(dir);
}

// A run stopped by a termination signal while it waits for the rest of a
// study file (a FIFO): the existing outputs stay as they were, and none of
// the temporary files of the new ones is left.
TEST(MergeStopped, ASignalLeavesNoTemporaryOutput) {
    const std::string study = read_file(fs::path(ZARN_E2E_MERGE) / "three_studies" / "s1.study.txt");
    const std::string part = study.substr(0, study.find("#GENE"));
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        const fs::path dir = fresh_dir("merge-stopped");
        write_file(dir / "m.score.txt", "the score file of before\n");
        const int status = stop_while_reading_fifo(dir, ZARN_MERGE_BIN, {"--study", "s.fifo", "--out", "m"}, "s.fifo",
                                                   part, sig);
        ASSERT_NE(status, -1) << "the run did not wait for its input";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << " " << status;
        EXPECT_FALSE(temporary_output_in(dir)) << sig;
        EXPECT_EQ(read_file(dir / "m.score.txt"), "the score file of before\n");
        for (const char *name : {"m.mac.txt", "m.weight.txt", "m.log"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
        fs::remove_all(dir);
    }
}

// An output that is one of the study files, by any of its names, is
// refused before anything is written.
TEST(MergeOutputs, AnOutputThatIsAStudyFileIsRefused) {
    const fs::path dir = copy_fixture("three_studies");
    const std::string study = read_file(dir / "s1.study.txt");
    fs::create_hard_link(dir / "s1.study.txt", dir / "m.log");
    fs::create_symlink("s1.study.txt", dir / "n.mac.txt");
    for (const char *out : {"m", "n"}) {
        const RunResult r = run_in(dir, ZARN_MERGE_BIN, std::string("--study s1.study.txt --out ") + out);
        EXPECT_EQ(r.status, 1);
        const std::string output = std::string(out) + (out[0] == 'm' ? ".log" : ".mac.txt");
        EXPECT_EQ(r.err, "Error: The output file '" + output + "' is the study file 's1.study.txt'.\n");
        EXPECT_FALSE(fs::exists(dir / (std::string(out) + ".score.txt")));
    }
    EXPECT_EQ(read_file(dir / "s1.study.txt"), study);
    EXPECT_TRUE(fs::is_symlink(dir / "n.mac.txt"));
    fs::remove_all(dir);
}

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

namespace {

// A per-study file's text with the CHR column of its rows renamed by name.
std::string respelled(const std::string &study, const std::function<std::string(const std::string &)> &name) {
    std::istringstream in(study);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line[0] != '#') {
            const std::size_t from = line.find('\t') + 1, to = line.find('\t', from);
            line = line.substr(0, from) + name(line.substr(from, to - from)) + line.substr(to);
        }
        out += line + "\n";
    }
    return out;
}

// Every method's results for the merged files of prefix in dir, a file each.
std::vector<std::string> every_method(const fs::path &dir, const std::string &prefix) {
    const std::string methods[] = {"quadratic", "maximum", "wquadratic", "burden", "skato", "acat"};
    const RunResult r = run_in(dir, ZARN_BIN,
                               "-nstudy 3 -ifile " + prefix + ".score.txt -MAC " + prefix + ".mac.txt -weight " + prefix +
                                   ".weight.txt -method quadratic,maximum,wquadratic,burden,skato,acat -ofile " + prefix +
                                   ".out");
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> results;
    for (const std::string &method : methods) {
        results.push_back(read_file(dir / (prefix + "." + method + ".out")));
        EXPECT_NE(results.back().find("\nGX\t"), std::string::npos) << method << ": " << results.back();
    }
    return results;
}

}  // namespace

// Studies that name one chromosome otherwise (`chr1`, `CHR1` or `1`; `chrX`,
// `X` or `23`; `chrM`, `MT` or `26`...) merge to the bytes of studies that
// all spell it as the first study does: the score, MAC and weight files, the
// console, the log, and so every method's results. With the first study
// spelled otherwise, the merged files keep their bytes and the log and
// messages take the first study's spelling.
TEST(MergeChain, ChromosomeSpellingsMergeToTheBytesOfOneSpelling) {
    const fs::path dir = copy_fixture("chromosome_names");
    const std::string args = "--study s1.study.txt --study s2.study.txt --study s3.study.txt --out chr";
    const RunResult spelled = run_in(dir, ZARN_MERGE_BIN, args);
    ASSERT_EQ(spelled.status, 0) << spelled.err;
    // The fixture's studies share every chromosome, spelled apart.
    EXPECT_NE(spelled.out.find("3 study files, 4 genes, 9 variants merged."), std::string::npos) << spelled.out;
    const std::map<std::string, std::string> first_spelling = {
        {"chr1", "1"}, {"CHR1", "1"}, {"chrX", "X"}, {"23", "X"}, {"chrM", "MT"}, {"26", "MT"},
        {"chrY", "Y"}, {"24", "Y"},   {"chrXY", "XY"}, {"25", "XY"}};
    const auto as_first = [&](const std::string &chrom) {
        const auto found = first_spelling.find(chrom);
        return found == first_spelling.end() ? chrom : found->second;
    };
    const fs::path one = dir / "one";
    fs::create_directory(one);
    for (const char *name : {"s1.study.txt", "s2.study.txt", "s3.study.txt"})
        write_file(one / name, respelled(read_file(dir / name), as_first));
    EXPECT_EQ(read_file(one / "s1.study.txt"), read_file(dir / "s1.study.txt"));
    const RunResult plain = run_in(one, ZARN_MERGE_BIN, args);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(spelled.out, plain.out);
    EXPECT_EQ(spelled.err, plain.err);
    for (const char *name : {"chr.score.txt", "chr.mac.txt", "chr.weight.txt", "chr.log"})
        EXPECT_EQ(without_run_context(read_file(dir / name)), without_run_context(read_file(one / name))) << name;
    EXPECT_EQ(every_method(dir, "chr"), every_method(one, "chr"));

    // Study 1 written with chr: the same merged files; its spelling in the
    // log and the messages.
    const fs::path prefixed = dir / "prefixed";
    fs::create_directory(prefixed);
    write_file(prefixed / "s1.study.txt",
               respelled(read_file(dir / "s1.study.txt"), [](const std::string &c) { return "chr" + c; }));
    for (const char *name : {"s2.study.txt", "s3.study.txt"}) fs::copy(dir / name, prefixed / name);
    const RunResult first = run_in(prefixed, ZARN_MERGE_BIN, args);
    ASSERT_EQ(first.status, 0) << first.err;
    for (const char *name : {"chr.score.txt", "chr.mac.txt", "chr.weight.txt"})
        EXPECT_EQ(read_file(prefixed / name), read_file(dir / name)) << name;
    EXPECT_EQ(first.err,
              "Warning: file 's2.study.txt', gene 'G1': the alleles of variant chr1:300:G:A match those of "
              "chr1:300:G:T in neither orientation; it is kept as a variant of its own.\n");
    EXPECT_NE(read_file(prefixed / "chr.log").find("\n  GX chrX:400:A:T in studies 2,3\n"), std::string::npos);
    fs::remove_all(dir);
}

// The cohort of tests/reference/study_cohort split into three studies
// (study_cohort.py): study 2 has REF and ALT swapped for three variants (its
// genotypes recoded, the same people), study 3 lacks three variants, none
// of which has a copy of its alternative allele among study 3's samples.
// The pooled analysis is the whole cohort with an intercept and covariate
// effects per study (study indicators and covariate-by-study products), so
// that its likelihood is the product of the studies' and its null fit the
// studies' fits. Study 3's samples then add exactly nothing to the pooled
// scores and information of the variants it lacks (their genotypes are all
// 0 there), so the meta-analysis can equal the pooled analysis exactly; a
// study lacking a variant its samples carry could not.
namespace {

const std::string split_dir = std::string(ZARN_REFERENCE) + "/study_cohort/split";

struct SplitRun {
    std::vector<StudyText> studies;  // s1, s2, s3, then the pooled cohort
    std::vector<ScoreGene> merged;   // m.score.txt: the three studies side by side
    std::vector<ScoreGene> pooled;   // p.score.txt: the pooled cohort
};

// ZARN-study on each study and on the pooled cohort for one trait, then
// ZARN-merge of the three studies (m.*) and of the pooled cohort alone (p.*).
SplitRun run_split(const fs::path &dir, const std::string &trait) {
    SplitRun run;
    const std::string common = " --pheno-name " + trait + " --groups " + split_dir + "/../groups.txt --no-compress";
    for (const std::string name : {"study1", "study2", "study3", "pooled"}) {
        const std::string prefix = split_dir + "/" + name;
        const std::string pheno = name == "pooled" ? split_dir + "/../pheno.txt" : prefix + "_pheno.txt";
        const RunResult r = run_in(dir, ZARN_STUDY_BIN,
                                   "--bfile " + prefix + " --pheno " + pheno + " --covar " + prefix + "_covar.txt --out " +
                                       name + common);
        EXPECT_EQ(r.status, 0) << r.err;
        run.studies.push_back(read_study_text(dir / (name + ".study.txt")));
    }
    EXPECT_EQ(run_in(dir, ZARN_MERGE_BIN, "--study study1.study.txt --study study2.study.txt --study study3.study.txt --out m")
                  .status,
              0);
    EXPECT_EQ(run_in(dir, ZARN_MERGE_BIN, "--study pooled.study.txt --out p").status, 0);
    run.merged = read_score_file(dir / "m.score.txt", 3);
    run.pooled = read_score_file(dir / "p.score.txt", 1);
    return run;
}

// Expects sum_s c_s U_s = c U and sum_s c_s V_s = c V (U, V pooled), missing
// tokens adding nothing, to tolerance in units of the pooled standard
// deviations (exactly, for a variant monomorphic in the cohort).
void expect_summed(const SplitRun &run, const std::vector<double> &c, double c_pooled, double tolerance) {
    ASSERT_EQ(run.merged.size(), run.pooled.size());
    for (std::size_t g = 0; g < run.pooled.size(); ++g) {
        const ScoreGene &m = run.merged[g], &p = run.pooled[g];
        ASSERT_EQ(m.id, p.id);
        ASSERT_EQ(m.k, p.k);
        const auto sum = [&](const std::vector<std::vector<double>> &values, std::size_t i) {
            double total = 0;
            for (std::size_t s = 0; s < 3; ++s)
                if (!std::isnan(values[s][i])) total += c[s] * values[s][i];
            return total;
        };
        for (std::size_t i = 0; i < p.k; ++i) {
            const double sd_i = std::sqrt(c_pooled * p.v[0][i * p.k + i]);
            EXPECT_NEAR(sum(m.u, i), c_pooled * p.u[0][i], tolerance * sd_i) << p.id << " score " << i;
            for (std::size_t j = 0; j < p.k; ++j)
                EXPECT_NEAR(sum(m.v, i * p.k + j), c_pooled * p.v[0][i * p.k + j],
                            tolerance * sd_i * std::sqrt(c_pooled * p.v[0][j * p.k + j]))
                    << p.id << " covariance " << i << "," << j;
        }
    }
}

}  // namespace

// Logistic null models: the summed scores and information are the pooled
// ones to rounding (1e-11 of a standard deviation allowed; about 1e-13
// seen), and so every method's result, with the merge's MAC and weight
// files for both runs (the merge's weights take the pooled allele frequency
// over the studies that have a variant; the pooled run would count study
// 3's samples too). Statistics to 1e-8 relative: they are printed with 10
// digits and the inputs differ by rounding. P-values to 1e-4 relative: they
// are printed with 5 digits, and two values that agree far beyond that may
// still round one unit apart (the maximum test's numerical error is the same
// for both, a deterministic function of nearly equal inputs).
TEST(MergeChain, StudiesSumToTheStratifiedPooledLogisticAnalysis) {
    const fs::path dir = fresh_dir("merge-pooled-bt");
    const SplitRun run = run_split(dir, "bt");
    // The fixture swaps and drops what it should.
    std::size_t swapped = 0, lacking = 0;
    for (const StudyRow &a : run.studies[0].rows)
        for (const StudyRow &b : run.studies[1].rows)
            swapped += a.pos == b.pos && a.ref == b.alt && a.alt == b.ref;
    for (const ScoreGene &gene : run.merged)
        for (double u : gene.u[2]) lacking += std::isnan(u);
    EXPECT_EQ(swapped, 3u);
    EXPECT_EQ(lacking, 3u);
    expect_summed(run, {1, 1, 1}, 1, 1e-11);

    EXPECT_EQ(read_file(dir / "m.mac.txt"), read_file(dir / "p.mac.txt"));
    const std::string options = " -MAC m.mac.txt -weight m.weight.txt -method quadratic,maximum,wquadratic,burden,skato,acat";
    ASSERT_EQ(run_in(dir, ZARN_BIN, "-nstudy 3 -ifile m.score.txt -ofile meta.out" + options).status, 0);
    ASSERT_EQ(run_in(dir, ZARN_BIN, "-nstudy 1 -ifile p.score.txt -ofile pooled.out" + options).status, 0);
    for (const std::string method : {"quadratic", "maximum", "wquadratic", "burden", "skato", "acat"}) {
        const auto meta = read_results(dir / ("meta." + method + ".out"));
        const auto pooled = read_results(dir / ("pooled." + method + ".out"));
        ASSERT_EQ(meta.size(), run.pooled.size()) << method;
        ASSERT_EQ(pooled.size(), meta.size()) << method;
        for (std::size_t g = 0; g < meta.size(); ++g) {
            ASSERT_EQ(meta[g].size(), pooled[g].size());
            EXPECT_EQ(meta[g][0], pooled[g][0]);
            const double statistic = std::stod(pooled[g][1]), p = std::stod(pooled[g][2]);
            EXPECT_NEAR(std::stod(meta[g][1]), statistic, 1e-8 * std::fabs(statistic)) << method << " " << meta[g][0];
            EXPECT_NEAR(std::stod(meta[g][2]), p, 1e-4 * p) << method << " " << meta[g][0];
            if (meta[g].size() > 3) {
                EXPECT_EQ(meta[g][3], pooled[g][3]) << method << " " << meta[g][0];
            }
        }
    }
    fs::remove_all(dir);
}

// Least squares: each study scales its scores by its own dispersion
// phi_s = RSS_s / (n_s - p_s), the pooled analysis by the pooled
// RSS / (n - p), their mean weighted by the residual degrees of freedom, so
// the statistics differ unless the studies' dispersions are equal. What
// holds exactly is the sum before scaling: sum_s phi_s U_s = phi U and
// sum_s phi_s V_s = phi V (the residuals and projections are the studies').
TEST(MergeChain, LeastSquaresStudiesSumToThePooledAnalysisBeforeScaling) {
    const fs::path dir = fresh_dir("merge-pooled-qt");
    const SplitRun run = run_split(dir, "qt");
    const StudyText &pooled = run.studies[3];
    double rss = 0;
    for (std::size_t s = 0; s < 3; ++s) rss += run.studies[s].phi * static_cast<double>(run.studies[s].samples - 4);
    EXPECT_NEAR(pooled.phi, rss / static_cast<double>(pooled.samples - 12), 1e-13 * pooled.phi);
    expect_summed(run, {run.studies[0].phi, run.studies[1].phi, run.studies[2].phi}, pooled.phi, 1e-11);
    fs::remove_all(dir);
}
