// ZARN-study end to end: a tiny study written by the test, through
// ZARN-study, ZARN-merge and the quadratic test of ZARN, against the
// statistic computed here from the same genotypes.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>

#include "plink_writer.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

struct RunResult {
    int status;
    std::string out, err;
};

RunResult run_in(const fs::path &dir, const std::string &program, const std::string &args) {
    const std::string command =
        "cd '" + dir.string() + "' && '" + program + "' " + args + " >.stdout 2>.stderr </dev/null";
    const int raw = std::system(command.c_str());
    RunResult r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir / ".stdout"), read_file(dir / ".stderr")};
    fs::remove(dir / ".stdout");
    fs::remove(dir / ".stderr");
    return r;
}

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
    // The log without its command line and its own name.
    const auto log_body = [&](const std::string &name) {
        std::string log = read_file(dir / (name + ".log"));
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
