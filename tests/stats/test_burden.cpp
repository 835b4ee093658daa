// The burden test, and the cases every one of the burden, SKAT-O and ACAT-O
// tests shares (one variant, where every test is the single-variant
// chi-square; genes without a result or with non-finite input; zero and
// huge scores), against closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <gsl/gsl_cdf.h>

#include "gene_fixture.h"

namespace {

// One variant: B = U^2 / V for any weight, and every test is P(chi-square_1 >
// U^2 / V).
TEST(OneVariant, EveryTestIsTheSingleVariantChiSquare) {
    for (double z : {0.3, 1.96, 3.5, 6.0, 14.0, 30.0}) {
        const double V = 2.7, U = z * std::sqrt(V);
        const double p = std::erfc(z / std::sqrt(2.0));
        Gene g({U}, {V}, {7.5});
        const GeneTestResult b = g.burden();
        EXPECT_LT(relerr(b.statistic, z * z), 1e-14);
        EXPECT_LT(relerr(b.pvalue, p), 1e-12) << z;
        EXPECT_EQ(b.flag, 0);
        const GeneTestResult s = g.skato();
        // The weighted quadratic test's Davies value is good to 1e-8
        // absolutely above 1e-6.
        EXPECT_LT(std::fabs(s.pvalue - p), std::max(1e-8, 1e-7 * p)) << z;
        EXPECT_EQ(s.pvalue, s.statistic);
        EXPECT_EQ(s.flag, 0);
        const GeneTestResult a = g.acat();
        EXPECT_LT(std::fabs(a.pvalue - p), std::max(1e-8, 1e-7 * p)) << z;
        EXPECT_EQ(a.flag, 0);
    }
}

TEST(CombinedTests, NoResultAndNotANumber) {
    const std::vector<double> V = {2, 0.5, 0.5, 1};
    // All weights zero: a'Va = 0.
    Gene zero_w({1.0, 2.0}, V, {0.0, 0.0});
    EXPECT_EQ(zero_w.burden().pvalue, NO_RESULT);
    EXPECT_EQ(zero_w.skato().pvalue, NO_RESULT);
    EXPECT_EQ(zero_w.acat().pvalue, NO_RESULT);
    // Opposite variants in perfect linkage with equal weights: a'Va = 0.
    Gene cancel({1.0, -1.0}, {1, -1, -1, 1}, {});
    EXPECT_EQ(cancel.burden().pvalue, NO_RESULT);
    EXPECT_EQ(cancel.skato().pvalue, NO_RESULT);
    // No variant with a positive variance.
    Gene none({1.0, 2.0}, {0, 0, 0, -1}, {});
    EXPECT_EQ(none.burden().pvalue, NO_RESULT);
    EXPECT_EQ(none.skato().pvalue, NO_RESULT);
    EXPECT_EQ(none.acat().pvalue, NO_RESULT);
    // A variant without positive variance is dropped, not counted.
    Gene dropped({1.5, 9.0}, {2, 0, 0, 0}, {});
    EXPECT_DOUBLE_EQ(dropped.burden().statistic, 1.5 * 1.5 / 2.0);
    // Non-finite scores or covariances: NaN p-value, flagged.
    for (double bad : {std::nan(""), HUGE_VAL}) {
        Gene g({1.0, bad}, V, {});
        for (const GeneTestResult &r : {g.burden(), g.skato(), g.acat()}) {
            EXPECT_TRUE(std::isnan(r.pvalue));
            EXPECT_EQ(r.flag, 1);
        }
        Gene h({1.0, 2.0}, {2, bad, bad, 1}, {});
        EXPECT_TRUE(std::isnan(h.burden().pvalue));
        EXPECT_TRUE(std::isnan(h.skato().pvalue));
    }
}

TEST(CombinedTests, ZeroScoresAndHugeScores) {
    const std::vector<double> V = {2, 0.5, 0.1, 0.5, 1, 0.3, 0.1, 0.3, 3};
    Gene zero({0.0, 0.0, 0.0}, V, {1.0, 2.0, 3.0});
    EXPECT_EQ(zero.burden().pvalue, 1.0);
    const GeneTestResult s = zero.skato();
    EXPECT_EQ(s.pvalue, 1.0);
    EXPECT_EQ(s.flag, 0);
    // Every single-variant p-value is 1: ACAT-O stays finite.
    const GeneTestResult a = zero.acat();
    EXPECT_TRUE(std::isfinite(a.statistic));
    EXPECT_GT(a.pvalue, 0.999);
    EXPECT_LE(a.pvalue, 1.0);
    // Burden p-value underflowing to 0 is fine; SKAT-O keeps a number.
    Gene huge({1e3, 1e3, 1e3}, V, {1.0, 2.0, 3.0});
    EXPECT_EQ(huge.burden().pvalue, 0.0);
    const GeneTestResult sh = huge.skato();
    EXPECT_GE(sh.pvalue, 0.0);
    EXPECT_LT(sh.pvalue, 1e-300);
}

}  // namespace
