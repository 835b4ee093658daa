// One gene's analysis with -null: what reaches the calibrated tests (the
// retained variants in the gene's order, the sums, each study's part from
// the score and null files) and how their results reach the results lines.
// This program gives its own CalibratedTests, which records the gene it is
// given, so the calibrated tests of the stats layer are not linked.
#include <gtest/gtest.h>

#include <cmath>

#include <memory>
#include <string>
#include <vector>

#include "pipeline/gene_analysis.h"
#include "pipeline/aligned_inputs.h"
#include "stats/calibrated.h"

namespace {

struct Call {
    int method;
    CalibratedGene gene;
    GeneTestResult uncalibrated;
    int engine;
    std::uint64_t seed;
    const void *tests;  // the object that ran it
};
std::vector<Call> calls;

}  // namespace

struct CalibratedTests::State {
    const CalibratedGene *gene;
    int engine;
    std::uint64_t seed;
};

CalibratedTests::CalibratedTests(const CalibratedGene &gene, int engine, std::uint64_t seed)
    : state_(std::make_unique<State>(State{&gene, engine, seed})) {}

CalibratedTests::~CalibratedTests() = default;

// Keeps the statistic, gives p = 0.25 and flags the quadratic test, so that
// the lines show where the result came from.
CalibratedResult CalibratedTests::run(int method, const GeneTestResult &uncalibrated) {
    calls.push_back({method, *state_->gene, uncalibrated, state_->engine, state_->seed, this});
    CalibratedResult r;
    r.result = uncalibrated;
    r.result.pvalue = 0.25;
    r.result.flag = method == METHOD_QUADRATIC ? 1 : 0;
    r.calibrated = true;
    return r;
}

namespace {

// Three studies: binary, normal, quantitative.
struct NullGene {
    RunSettings settings;
    GenePlan plan;
    std::string path = "x";

    NullGene() {
        settings.N_STUDY = 3;
        settings.MAC_LB = 2;
        settings.m_macfile = settings.m_weight = settings.m_null = true;
        settings.methods = {METHOD_QUADRATIC, METHOD_BURDEN};
        plan.null_studies.resize(3);
        plan.null_studies[0].kind = NullStudy::binary;
        plan.null_studies[2].kind = NullStudy::quantitative;
        // A law of mean 0 and variance 1.
        plan.null_studies[2].law = {-std::sqrt(1.5), 0.0, std::sqrt(1.5)};
        plan.null_studies[2].mass = {1.0 / 3, 1.0 / 3, 1.0 / 3};
        plan.study_kinds = study_law_kinds(plan.null_studies);
    }

    GeneOutput analyse(int k, const std::string &score, const std::string &mac, const std::string &weight,
                       const std::string &null) {
        const int n = static_cast<int>(std::count(score.begin(), score.end(), '\n'));
        TextRows s(path, score, 1), m(path, mac, 1), w(path, weight, 1), z(path, null, 1);
        AlignedRows<TextRows> aligned{};
        aligned[ALIGNED_MAC] = &m;
        aligned[ALIGNED_WEIGHT] = &w;
        aligned[ALIGNED_NULL] = &z;
        return GeneAnalysis(settings, plan).analyse(k, n, s, aligned);
    }
};

// Four variants: the second below the MAC bound, the third without
// variance; the first and the fourth are retained. Each study's score
// and covariance row (lower triangle, NA above).
const char score[] =
    "G 1 2 NA NA NA   0.5 1 NA NA NA   0.25 4 NA NA NA\n"
    "G 9 9 9 NA NA    9 9 9 NA NA      9 9 9 NA NA\n"
    "G 0 0 0 0 NA     0 0 0 0 NA       0 0 0 0 NA\n"
    "G 2 0.5 9 0 3    NA NA NA NA NA   -1 1 9 0 2\n";
const char mac[] = "G 5\nG 1\nG 6\nG 9\n";
const char weight[] = "G 4\nG 1\nG 1\nG 0.25\n";

}  // namespace

TEST(CalibratedGene, TheRetainedVariantsAndEachStudysPart) {
    NullGene f;
    calls.clear();
    const GeneOutput out = f.analyse(7, score, mac, weight,
                                     "G 0.1|1:0.9:0.3,2:-0.1:0.2 N 0.2|3:1.5\n"
                                     "G 0.3|4:0.7:0.5 N NA\n"
                                     "G 0|. N 0.4|.\n"
                                     "G -0.5|. NA 0.6|1:2.5,2:-0.5\n");
    ASSERT_FALSE(out.has_fault) << out.fault.report;
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, METHOD_QUADRATIC);
    EXPECT_EQ(calls[1].method, METHOD_BURDEN);
    EXPECT_EQ(calls[0].seed, 7u);
    // The methods of one gene share one set of calibrated tests.
    EXPECT_EQ(calls[0].tests, calls[1].tests);
    const CalibratedGene &g = calls[0].gene;
    ASSERT_EQ(g.m, 2);
    EXPECT_EQ(g.u, (std::vector<double>{1.75, 1}));
    EXPECT_EQ(g.cov, (std::vector<double>{7, 1.5, 1.5, 5}));
    EXPECT_EQ(g.w, (std::vector<double>{4, 0.25}));
    EXPECT_EQ(g.mac, (std::vector<long long>{5, 9}));
    EXPECT_EQ(g.kinds, &f.plan.study_kinds);
    ASSERT_EQ(g.studies.size(), 3u);
    const StudyGeneLaw &binary = g.studies[0], &normal = g.studies[1], &quantitative = g.studies[2];
    EXPECT_EQ(binary.present, (std::vector<unsigned char>{1, 1}));
    EXPECT_EQ(binary.shift, (std::vector<double>{0.1, -0.5}));
    ASSERT_EQ(binary.carriers[0].carriers.size(), 2u);
    EXPECT_EQ(binary.carriers[0].carriers[1].id, 2u);
    EXPECT_EQ(binary.carriers[0].carriers[1].gt, -0.1);
    EXPECT_EQ(binary.carriers[0].carriers[1].mu, 0.2);
    EXPECT_TRUE(binary.carriers[1].empty());
    EXPECT_EQ(binary.u, (std::vector<double>{1, 2}));
    EXPECT_EQ(binary.cov, (std::vector<double>{2, 0.5, 0.5, 3}));
    EXPECT_EQ(normal.present, (std::vector<unsigned char>{1, 0}));
    EXPECT_EQ(normal.u, (std::vector<double>{0.5, 0}));
    EXPECT_EQ(normal.cov, (std::vector<double>{1, 0, 0, 0}));
    EXPECT_EQ(quantitative.present, (std::vector<unsigned char>{1, 1}));
    EXPECT_EQ(quantitative.shift, (std::vector<double>{0.2, 0.6}));
    ASSERT_EQ(quantitative.carriers[1].carriers.size(), 2u);
    EXPECT_EQ(quantitative.carriers[1].carriers[0].gt, 2.5);
    EXPECT_EQ(quantitative.u, (std::vector<double>{0.25, -1}));
    EXPECT_EQ(quantitative.cov, (std::vector<double>{4, 1, 1, 2}));
    // The results lines: the calibrated p-value, Flag and Calibrated; the
    // quadratic test's flag warns as the other methods' do.
    ASSERT_EQ(out.lines.size(), 2u);
    EXPECT_EQ(out.lines[0].substr(out.lines[0].find("\t2.5000E-01")), "\t2.5000E-01\t1\t1\n");
    EXPECT_EQ(out.lines[1].substr(out.lines[1].find("\t2.5000E-01")), "\t2.5000E-01\t0\t1\n");
    EXPECT_EQ(out.after, "\nGene G Warning: p-value may not achieve the desired numerical accuracy.\n");
}

// Carriers only of variants that are not retained, or none: the law is
// normal, no calibrated test runs, and the lines are the uncalibrated ones
// with Calibrated 0; with -info N_Calibrated counts the retained variants
// with carriers.
TEST(CalibratedGene, NoCarriersOfRetainedVariantsNoCalibratedTest) {
    NullGene f;
    f.settings.info = true;
    calls.clear();
    const std::string quiet = "G 0|. N 0.1|.\nG 0.3|4:0.7:0.5 N 0.2|1:1\nG 0.1|5:1:0.5 N NA\nG N NA N\n";
    GeneOutput out = f.analyse(0, score, mac, weight, quiet);
    ASSERT_FALSE(out.has_fault) << out.fault.report;
    EXPECT_TRUE(calls.empty());
    RunSettings plain = f.settings;
    plain.m_null = false;
    TextRows s(f.path, score, 1), m(f.path, mac, 1), w(f.path, weight, 1);
    AlignedRows<TextRows> aligned{};
    aligned[ALIGNED_MAC] = &m;
    aligned[ALIGNED_WEIGHT] = &w;
    const GeneOutput without = GeneAnalysis(plain, f.plan).analyse(0, 4, s, aligned);
    ASSERT_EQ(out.lines.size(), 2u);
    // Quadratic: Flag and Calibrated after the p-value, N_Calibrated last.
    std::string expected = without.lines[0];
    expected.insert(expected.find("\t2\t14\t"), "\t0\t0");
    EXPECT_EQ(out.lines[0], expected.substr(0, expected.size() - 1) + "\t0\n");
    expected = without.lines[1];
    expected.insert(expected.find("\t2\t14\t"), "\t0");
    EXPECT_EQ(out.lines[1], expected.substr(0, expected.size() - 1) + "\t0\n");
    EXPECT_EQ(out.after, without.after);

    // Carriers of the fourth variant in the quantitative study: one.
    out = f.analyse(0, score, mac, weight, "G 0|. N 0.1|.\nG 0|. N N\nG 0|. N N\nG N NA 0.6|1:2.5\n");
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(out.lines[0].substr(out.lines[0].rfind('\t')), "\t1\n");

    // A gene without variants at the bound: NA results, N_Calibrated 0.
    out = f.analyse(0, "G 1 2 1 3 1 4\n", "G 1\n", "G 1\n", "G 0.1|1:1:0.5 N 0.1|1:1\n");
    EXPECT_EQ(out.lines[0], "G\tNA\tNA\tNA\tNA\t0\t0\t0\t0\n");
    EXPECT_EQ(out.lines[1], "G\tNA\tNA\tNA\tNA\t0\t0\t0\t0\n");
}

// A field that no longer reads as it was checked (the file changed while
// ZARN ran) stops the run at its row.
TEST(CalibratedGene, AChangedNullFileIsReported) {
    NullGene f;
    const GeneOutput out = f.analyse(0, score, mac, weight, "G 0|. N 0|.\nG 0|. N 0|.\nG 0|. X 0|.\nG 0|. N 0|.\n");
    ASSERT_TRUE(out.has_fault);
    EXPECT_EQ(out.fault.report, "\nError: Row 3 of file 'x' holds the field 'X' for study 2: a normal study's field is "
                                "N or NA.\n");
}
