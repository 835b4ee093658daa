// The quasi-Monte Carlo engines of the maximum test against closed forms
// (independent, equicorrelated, one-factor, banded and rank-one correlation
// matrices; values in mvn_lattice_reference.inc from mvn_lattice_reference.py).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "numeric/mvn_lattice.h"

namespace {

struct BoxCase {
    int n;
    double rho, lower, upper, reference;
};
struct TailCase {
    int n;
    double rho, t, reference;
};
struct LogTailCase {
    double x, reference;
};

#include "reference/mvn_lattice_reference.inc"

std::vector<double> equicorrelated(int n, double rho) {
    std::vector<double> R(static_cast<std::size_t>(n) * n, rho);
    for (int i = 0; i < n; i++) R[static_cast<std::size_t>(i) * n + i] = 1.0;
    return R;
}

}  // namespace

TEST(LogNormalUpper, MatchesHighPrecisionValuesAndInverts) {
    for (const auto &c : log_tail_cases) {
        EXPECT_NEAR(log_normal_upper(c.x), c.reference, 1e-14 * std::fabs(c.reference) + 1e-15) << c.x;
        // The inverse serves t >= 0 (below 0 it is ill-conditioned).
        if (c.x < 0.0) continue;
        const double x = normal_upper_quantile_log(c.reference);
        EXPECT_NEAR(x, c.x, 1e-12 * std::max(1.0, std::fabs(c.x))) << c.x;
    }
    // Both branches of the tail meet at 30 without a visible step.
    EXPECT_NEAR(log_normal_upper(std::nextafter(30.0, 0.0)), log_normal_upper(30.0), 1e-12);
    EXPECT_EQ(log_normal_upper(HUGE_VAL), -HUGE_VAL);
}

// Each box probability within its error estimate, the estimate within the
// asked accuracy, and the error never above twice the request.
TEST(LatticeBoxProbability, MatchesClosedForms) {
    for (const auto &c : box_cases) {
        const std::vector<double> R = equicorrelated(c.n, c.rho);
        const std::vector<double> a(c.n, c.lower), b(c.n, c.upper);
        // A thousand variables at 0.01, to keep the test quick.
        const double abseps = c.n >= 1000 ? 1e-2 : 1e-3;
        const LatticeResult r = lattice_box_probability(c.n, R.data(), a.data(), b.data(), abseps, 10000000, 7);
        EXPECT_EQ(r.inform, 0) << c.n << " " << c.rho;
        EXPECT_LE(r.error, abseps);
        EXPECT_NEAR(r.value, c.reference, 2 * abseps) << c.n << " " << c.rho;
    }
}

TEST(LatticeBoxProbability, SmallAccuracyOnAModerateProblem) {
    // Ten equicorrelated variables at 1e-5.
    const BoxCase &c = box_cases[2];
    const std::vector<double> R = equicorrelated(c.n, c.rho);
    const std::vector<double> a(c.n, c.lower), b(c.n, c.upper);
    const LatticeResult r = lattice_box_probability(c.n, R.data(), a.data(), b.data(), 1e-5, 100000000, 3);
    EXPECT_EQ(r.inform, 0);
    EXPECT_NEAR(r.value, c.reference, 2e-5);
}

// Both layouts of the tail engine's draws, the one of genes of at most 20
// variables and the one of larger genes, meet the same references.
const TailLayout layouts[] = {TailLayout::PIVOTED, TailLayout::NEAREST_FIRST};

TEST(LatticeMaxTail, MatchesClosedFormsToOnePercent) {
    for (TailLayout layout : layouts)
        for (const auto &c : tail_cases) {
            const std::vector<double> R = equicorrelated(c.n, c.rho);
            const LatticeResult r = lattice_max_tail(c.n, R.data(), c.t, 0.01, 0.0, 100000000, 11, layout);
            const int l = static_cast<int>(layout);
            EXPECT_EQ(r.inform, 0) << l << " " << c.n << " " << c.rho << " " << c.t;
            EXPECT_LE(r.error, 0.01 * r.value);
            EXPECT_NEAR(r.value / c.reference, 1.0, 0.02) << l << " " << c.n << " " << c.rho << " " << c.t;
        }
}

// One-factor correlations with loadings of both signs and unequal sizes:
// the direction along which the tail engine integrates the exceedance count
// in closed form is then not the common factor itself.
TEST(LatticeMaxTail, MatchesOneFactorModelsWithMixedLoadings) {
    for (TailLayout layout : layouts)
        for (const auto &c : factor_cases) {
            std::vector<double> l(c.n), R(static_cast<std::size_t>(c.n) * c.n);
            for (int i = 0; i < c.n; i++) l[i] = (i % 2 ? -1.0 : 1.0) * (0.3 + 0.65 * i / (c.n - 1));
            for (int i = 0; i < c.n; i++)
                for (int j = 0; j < c.n; j++) R[static_cast<std::size_t>(i) * c.n + j] = i == j ? 1.0 : l[i] * l[j];
            const LatticeResult r = lattice_max_tail(c.n, R.data(), c.t, 0.01, 0.0, 100000000, 5, layout);
            EXPECT_EQ(r.inform, 0) << static_cast<int>(layout) << " " << c.n << " " << c.t;
            EXPECT_NEAR(r.value / c.reference, 1.0, 0.02) << static_cast<int>(layout) << " " << c.n << " " << c.t;
        }
}

// Tridiagonal correlation (moving sums of two neighbours) of 30, 100 and
// 400 variables, at p from 0.68 down to 4e-6: a sparse matrix whose factor
// the tail engine takes within its band (from 64 variables in the PIVOTED
// layout, at any size in the NEAREST_FIRST one, which then draws the
// normals nearest to the exceeding variable first).
TEST(LatticeMaxTail, MatchesBandedCorrelation) {
    for (TailLayout layout : layouts)
        for (const auto &c : banded_cases) {
            std::vector<double> R(static_cast<std::size_t>(c.n) * c.n, 0.0);
            for (int i = 0; i < c.n; i++) {
                R[static_cast<std::size_t>(i) * c.n + i] = 1.0;
                if (i > 0)
                    R[static_cast<std::size_t>(i) * c.n + i - 1] = R[static_cast<std::size_t>(i - 1) * c.n + i] = c.rho;
            }
            const LatticeResult r = lattice_max_tail(c.n, R.data(), c.t, 0.01, 0.0, 100000000, 3, layout);
            EXPECT_EQ(r.inform, 0) << static_cast<int>(layout) << " " << c.n << " " << c.t;
            EXPECT_NEAR(r.value / c.reference, 1.0, 0.02) << static_cast<int>(layout) << " " << c.n << " " << c.t;
        }
}

// Correlation -1 and rank-one matrices have nil pivots: the box of two
// opposite variables is that of one, and so are the tails.
TEST(LatticeEngines, SingularCorrelationMatrices) {
    const double opposite[] = {1.0, -1.0, -1.0, 1.0};
    const double a[] = {-1.2, -1.2}, b[] = {1.2, 1.2};
    const double one = std::erf(1.2 / std::sqrt(2.0));
    const LatticeResult box = lattice_box_probability(2, opposite, a, b, 1e-4, 1000000, 1);
    EXPECT_NEAR(box.value, one, 2e-4);
    const LatticeResult tail = lattice_max_tail(2, opposite, 6.0, 0.01, 0.0, 1000000, 1);
    EXPECT_NEAR(tail.value / std::erfc(6.0 / std::sqrt(2.0)), 1.0, 1e-3);
}

TEST(LatticeEngines, RepeatableForASeedAndIndependentAcrossSeeds) {
    const int n = 30;
    std::vector<double> R(n * n);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) R[i * n + j] = std::pow(0.8, std::abs(i - j));
    const std::vector<double> a(n, -3.0), b(n, 3.0);
    const LatticeResult x = lattice_box_probability(n, R.data(), a.data(), b.data(), 1e-3, 10000000, 42);
    const LatticeResult y = lattice_box_probability(n, R.data(), a.data(), b.data(), 1e-3, 10000000, 42);
    const LatticeResult z = lattice_box_probability(n, R.data(), a.data(), b.data(), 1e-3, 10000000, 43);
    EXPECT_EQ(x.value, y.value);
    EXPECT_EQ(x.error, y.error);
    EXPECT_NE(x.value, z.value);
    EXPECT_NEAR(x.value, z.value, 2e-3);

    const LatticeResult s = lattice_max_tail(n, R.data(), 5.0, 0.01, 0.0, 10000000, 42);
    const LatticeResult t = lattice_max_tail(n, R.data(), 5.0, 0.01, 0.0, 10000000, 42);
    EXPECT_EQ(s.value, t.value);
}

// A budget below the second doubling stops after the first level with the
// code for an unmet accuracy and the estimate of that level.
TEST(LatticeEngines, BudgetExhaustedIsReported) {
    const int n = 50;
    const std::vector<double> R = equicorrelated(n, 0.5);
    const std::vector<double> a(n, -2.0), b(n, 2.0);
    const LatticeResult r = lattice_box_probability(n, R.data(), a.data(), b.data(), 1e-9, 200, 1);
    EXPECT_EQ(r.inform, 1);
    EXPECT_EQ(r.points, LATTICE_SHIFTS * 16);
    EXPECT_GT(r.error, 1e-9);
    const LatticeResult t = lattice_max_tail(n, R.data(), 4.0, 1e-6, 0.0, 200, 1);
    EXPECT_EQ(t.inform, 1);
    EXPECT_EQ(t.points, LATTICE_SHIFTS * 16);
}

// Thresholds of each variable's own: P(|Z_j| > t_j for some j) for five
// variables, t_j = m / s_j with s = (1, 0.7, 1.6, 1.2, 0.9), against the
// closed form for independent variables and the integral over the common
// factor for correlation 0.5 (tests/reference/score_law_reference.py,
// maxnorm rows, mpmath at 60 digits). Equal thresholds give the single
// threshold's draws and value exactly.
TEST(LatticeMaxTail, PerVariableThresholds) {
    const double s[5] = {1.0, 0.7, 1.6, 1.2, 0.9};
    const struct {
        double rho, m, reference;
    } cases[] = {
        {0.0, 2.5, 0.1664219395221649085},       {0.0, 5.5, 0.00059172319480229362138},
        {0.5, 1.0, 0.82119248934277248453},      {0.5, 2.5, 0.15060778018766844368},
        {0.5, 4.0, 0.013141639752947334034},     {0.5, 5.5, 0.00059118868810533419263},
    };
    for (TailLayout layout : layouts)
        for (const auto &c : cases) {
            const std::vector<double> R = equicorrelated(5, c.rho);
            std::vector<double> t(5);
            for (int j = 0; j < 5; j++) t[j] = c.m / s[j];
            const LatticeResult r = lattice_max_tail_limits(5, R.data(), t.data(), 0.01, 0.0, 100000000, 13, layout);
            EXPECT_EQ(r.inform, 0) << c.rho << " " << c.m;
            EXPECT_NEAR(r.value / c.reference, 1.0, 0.02) << static_cast<int>(layout) << " " << c.rho << " " << c.m;
        }
    for (TailLayout layout : layouts)
        for (double t : {1.5, 3.5}) {
            const std::vector<double> R = equicorrelated(6, 0.7), same(6, t);
            const LatticeResult a = lattice_max_tail(6, R.data(), t, 0.01, 0.0, 100000000, 5, layout);
            const LatticeResult b = lattice_max_tail_limits(6, R.data(), same.data(), 0.01, 0.0, 100000000, 5, layout);
            EXPECT_EQ(a.value, b.value);
            EXPECT_EQ(a.error, b.error);
            EXPECT_EQ(a.points, b.points);
            EXPECT_EQ(a.inform, b.inform);
        }
}
