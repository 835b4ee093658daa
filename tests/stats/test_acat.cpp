// The Cauchy combination against mpmath at 60 digits, and ACAT-O as the
// combination of its three components.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <gsl/gsl_cdf.h>

#include "gene_fixture.h"
#include "numeric/chisq_upper_tail.h"

namespace {

TEST(CauchyCombination, MpmathReferencesAtBothEnds) {
    // mpmath, 60 digits, at the doubles nearest the decimal inputs:
    // T = sum w_i / sum w cot(pi p_i); p = atan(1/T)/pi for
    // T > 0, else 1/2 + atan(-T)/pi.
    const struct {
        std::vector<double> p, w;
        double T, pvalue;
    } cases[] = {
        {{1e-10, 0.3, 0.9}, {1, 1, 1}, 1061032953.1622551967, 3.0000000022158983067e-10},
        {{1e-200, 1e-100, 0.999}, {1, 2, 3}, 5.3051647697298446206e+198, 5.9999999999999998926e-200},
        {{0.999999, 0.9999999, 0.7}, {1, 1, 1}, -1167136.4920764543212, 0.99999972727278399341},
        {{1e-300, 0.5}, {1, 1}, 1.5915494309189533178e+299, 2.0000000000000000501e-300},
        {{0.02, 0.04}, {3, 1}, 13.899862404975434005, 0.022860831621568999087},
        {{0.999999999999, 0.99999999999}, {1, 1}, -175073956943.2255646, 0.99999999999818185473},
    };
    for (const auto &c : cases) {
        double T;
        const double p = cauchy_combination(static_cast<int>(c.p.size()), c.p.data(), c.w.data(), &T);
        EXPECT_LT(relerr(T, c.T), 1e-9) << c.p[0];
        EXPECT_LT(relerr(p, c.pvalue), 1e-12) << c.p[0];
    }
}

TEST(CauchyCombination, OneComponentGivesItsPValue) {
    for (double p0 : {1e-300, 1e-100, 1e-12, 1e-3, 0.1, 0.5, 0.7, 0.999, 1.0 - 1e-12}) {
        const double w = 2.5;
        double T;
        const double p = cauchy_combination(1, &p0, &w, &T);
        EXPECT_LT(relerr(p, p0), 1e-12) << p0;
        // Identical components combine to the same p-value.
        const double ps[3] = {p0, p0, p0}, ws[3] = {1.0, 5.0, 0.5};
        EXPECT_LT(relerr(cauchy_combination(3, ps, ws, &T), p0), 1e-12) << p0;
    }
}

TEST(CauchyCombination, EdgesStayFinite) {
    double T;
    // A p-value of exactly 1 counts as the largest double below 1.
    const double one = 1.0, w = 1.0;
    const double p1 = cauchy_combination(1, &one, &w, &T);
    EXPECT_TRUE(std::isfinite(T));
    EXPECT_LT(T, -1e15);
    EXPECT_LE(p1, 1.0);
    EXPECT_GT(p1, 1.0 - 1e-15);
    const double mixed[2] = {1.0, 0.01}, ww[2] = {1.0, 1.0};
    const double pm = cauchy_combination(2, mixed, ww, &T);
    EXPECT_TRUE(std::isfinite(T));
    EXPECT_GT(pm, 0.5);
    EXPECT_LT(pm, 1.0);
    // p = 0: T infinite, p 0. Zero weights drop their p-value.
    const double zero[2] = {0.0, 0.3};
    EXPECT_EQ(cauchy_combination(2, zero, ww, &T), 0.0);
    const double zw[2] = {0.0, 1.0};
    EXPECT_DOUBLE_EQ(cauchy_combination(2, zero, zw, &T), 0.3);
    // NaN p-value, or no positive weight: NaN.
    const double nan2[2] = {std::nan(""), 0.3};
    EXPECT_TRUE(std::isnan(cauchy_combination(2, nan2, ww, &T)));
    const double none[2] = {0.0, 0.0};
    EXPECT_TRUE(std::isnan(cauchy_combination(2, mixed, none, &T)));
}

// ACAT-V through the driver-facing routine: one variant strongly associated
// among null ones dominates, and the result is the Cauchy combination of the
// three components.
TEST(AcatO, CombinesBurdenSkatAndAcatV) {
    Gene g({8.0, 0.1, -0.2}, {4, 0.2, 0.1, 0.2, 1, 0.1, 0.1, 0.1, 2}, {1.0, 3.0, 2.0});
    const GeneTestResult b = g.burden(), k = g.skat(), a = g.acat();
    double Tv;
    const double pv[3] = {chisq1_upper(16.0), chisq1_upper(0.01), chisq1_upper(0.02)};
    const double p_v = cauchy_combination(3, pv, g.w.data(), &Tv);
    const double comps[3] = {b.pvalue, k.pvalue, p_v}, ones[3] = {1, 1, 1};
    double T;
    const double p = cauchy_combination(3, comps, ones, &T);
    EXPECT_DOUBLE_EQ(a.pvalue, p);
    EXPECT_DOUBLE_EQ(a.statistic, T);
}

}  // namespace
