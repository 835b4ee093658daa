// Burden, SKAT-O and ACAT-O tests against independent values: closed forms
// (one variant, where every test is the single-variant chi-square; a kernel
// of rank one; equal eigenvalues), mpmath at 60 digits for the chi-square_1
// tail and the Cauchy combination, and for SKAT-O on four realistic genes the
// references of tests/reference/combined_tests_reference.py (tests/reference/
// combined_tests_reference.txt): Monte Carlo with 4 x 10^6 null draws and
// importance sampling with 2 x 10^6 draws, with the thresholds from mpmath.
// The last column of each reference case is how far Lee, Wu and Lin's (2012)
// published approximation lies from the reference: 18% to 45% too small on
// these genes, the more the smaller p.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gsl/gsl_cdf.h>

#include "stats/ZARN_utility.h"
#include "stats/combined_tests.h"

namespace {

// A gene in the driver's layout: rows of a row-major covariance.
struct Gene {
    int m;
    std::vector<double> U, V, w;
    std::vector<double *> rows;
    Gene(std::vector<double> scores, std::vector<double> cov, std::vector<double> weights)
        : m(static_cast<int>(scores.size())), U(std::move(scores)), V(std::move(cov)), w(std::move(weights)) {
        if (w.empty()) w.assign(m, 1.0);
        for (int i = 0; i < m; i++) rows.push_back(V.data() + static_cast<std::size_t>(i) * m);
    }
    GeneTestResult burden() const { return burden_test(m, U.data(), rows.data(), w.data()); }
    GeneTestResult skato() const { return skato_test(m, U.data(), rows.data(), w.data()); }
    // The weighted quadratic test as the driver runs it.
    GeneTestResult skat() {
        GeneTestResult r;
        SKAT(m, U.data(), rows.data(), w.data(), &r.statistic, &r.pvalue, &r.flag);
        return r;
    }
    GeneTestResult acat() {
        const GeneTestResult s = skat();
        return acat_test(m, U.data(), rows.data(), w.data(), burden(), s.pvalue, s.flag);
    }
};

double relerr(double value, double reference) { return std::fabs(value / reference - 1.0); }

TEST(Chisq1Upper, MpmathReferencesDownTo1e300) {
    // mpmath, 60 digits, at the double nearest x: erfc(sqrt(x / 2)).
    const struct {
        double x, p;
    } cases[] = {{1e-20, 0.99999999992021154392},   {0.5, 0.47950012218695346232},
                 {3.84, 0.050043521248705103189},   {30.0, 4.3204630578274972948e-8},
                 {200.0, 2.088487583762544757e-45}, {1000.0, 1.7958327848007261946e-219},
                 {1370.0, 6.9429373646432677358e-300}};
    for (const auto &c : cases) EXPECT_LT(relerr(chisq1_upper(c.x), c.p), 1e-13) << c.x;
    EXPECT_EQ(chisq1_upper(0.0), 1.0);
    EXPECT_EQ(chisq1_upper(HUGE_VAL), 0.0);
    EXPECT_EQ(chisq1_upper(1e6), 0.0);  // underflows
    EXPECT_TRUE(std::isnan(chisq1_upper(std::nan(""))));
}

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

// A kernel of rank one (two variants in perfect linkage): every Q_rho is a
// multiple of one chi-square_1 variable, so p = T = the burden p-value.
TEST(RankOneKernel, SkatOIsTheBurdenPValue) {
    const double v1 = 1.5, v2 = -0.6;  // V = v v'
    for (double z : {1.0, 2.5, 4.0, 9.0}) {
        Gene g({z * v1, z * v2}, {v1 * v1, v1 * v2, v2 * v1, v2 * v2}, {1.0, 1.0});
        const GeneTestResult b = g.burden(), s = g.skato();
        EXPECT_LT(relerr(b.statistic, z * z), 1e-12);
        EXPECT_EQ(s.pvalue, s.statistic);
        EXPECT_LT(relerr(s.pvalue, b.pvalue), 1e-6) << z;
        EXPECT_EQ(s.flag, 0);
    }
}

// V = I with flat weights: the burden statistic is chi-square_1 and the
// weighted quadratic statistic chi-square_m exactly.
TEST(EqualEigenvalues, BurdenAndQuadraticComponentsExact) {
    const std::vector<double> U = {2.0, -1.0, 3.5, 0.5};
    Gene g(U, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {});
    const GeneTestResult b = g.burden();
    EXPECT_DOUBLE_EQ(b.statistic, 25.0 / 4.0);
    EXPECT_LT(relerr(b.pvalue, gsl_cdf_chisq_Q(25.0 / 4.0, 1.0)), 1e-13);
    // T is the smallest p_rho: at most the quadratic (chi-square_4) and the
    // burden p-values, and the p-value at least T and at most 8 T.
    const GeneTestResult s = g.skato();
    const double q = 4.0 + 1.0 + 12.25 + 0.25;
    EXPECT_LE(s.statistic, gsl_cdf_chisq_Q(q, 4.0) * (1 + 1e-6));
    EXPECT_LE(s.statistic, b.pvalue);
    EXPECT_GE(s.pvalue, s.statistic);
    EXPECT_LE(s.pvalue, 8.0 * s.statistic);
}

// Where the quadratic component is the smallest p_rho, T is the weighted
// quadratic test's p-value to the bit.
TEST(SkatO, QuadraticComponentIsTheWeightedQuadraticPValue) {
    // The burden sum is zero: p_1 = 1 and every mixed rho dilutes Q.
    Gene g({2.0, -2.0, 1.0, -1.0}, {2, 0.5, 0.2, 0.1, 0.5, 2, 0.3, 0.2, 0.2, 0.3, 1.5, 0.4, 0.1, 0.2, 0.4, 1},
           {1.0, 1.0, 4.0, 4.0});
    const GeneTestResult skat = g.skat(), s = g.skato();
    EXPECT_EQ(s.statistic, skat.pvalue);
    EXPECT_GE(s.pvalue, s.statistic);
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

// SKAT-O on realistic genes against the Monte Carlo and importance-sampling
// references.
struct RefGene {
    int m = 0;
    std::vector<double> U0, w, V;
};
struct RefCase {
    std::string gene, kind;
    double scale, T, p, se;
    long long count = 0, draws = 0;
};

double number(const std::string &token) {
    char *end = nullptr;
    const double v = std::strtod(token.c_str(), &end);
    if (end == token.c_str() || *end != '\0') ADD_FAILURE() << "not a number: " << token;
    return v;
}

void read_references(std::map<std::string, RefGene> &genes, std::vector<RefCase> &cases) {
    std::ifstream in(std::string(ZARN_REFERENCE) + "/combined_tests_reference.txt");
    ASSERT_TRUE(in) << "cannot open the reference file";
    std::string line, current;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        std::string kind, token;
        f >> kind;
        auto read_all = [&](std::vector<double> &v) {
            while (f >> token) v.push_back(number(token));
        };
        if (kind == "gene") {
            f >> current;
            f >> genes[current].m;
        } else if (kind == "U0") {
            read_all(genes[current].U0);
        } else if (kind == "w") {
            read_all(genes[current].w);
        } else if (kind == "V") {
            read_all(genes[current].V);
        } else if (kind == "case") {
            RefCase c;
            std::string s, T, p, se;
            f >> c.gene >> s >> T >> p >> se >> c.kind;
            c.scale = number(s);
            c.T = number(T);
            c.p = number(p);
            c.se = number(se);
            if (c.kind == "mc") f >> c.count >> c.draws;
            cases.push_back(c);
        }
    }
}

TEST(SkatO, RealisticGenesAgainstMonteCarloAndImportanceSampling) {
    std::map<std::string, RefGene> genes;
    std::vector<RefCase> cases;
    read_references(genes, cases);
    ASSERT_GE(cases.size(), 24u);
    double smallest = 1.0;
    for (const RefCase &c : cases) {
        const RefGene &rg = genes.at(c.gene);
        ASSERT_EQ(static_cast<int>(rg.V.size()), rg.m * rg.m);
        std::vector<double> U(rg.m);
        for (int i = 0; i < rg.m; i++) U[i] = c.scale * rg.U0[i];
        Gene g(U, rg.V, rg.w);
        const GeneTestResult r = g.skato();
        const std::string id = c.gene + " T=" + std::to_string(c.T);
        // T: mpmath at 30 digits; the quadratic component above 1e-6 is
        // Davies' value, good to 1e-8 absolutely.
        EXPECT_LT(std::fabs(r.statistic - c.T), std::max(1e-6 * c.T, 1e-8)) << id;
        // Importance sampling: within 1e-2 or four standard errors.
        EXPECT_LT(relerr(r.pvalue, c.p), std::max(1e-2, 4.0 * c.se)) << id << " p " << r.pvalue << " ref " << c.p;
        EXPECT_EQ(r.flag, 0) << id;
        if (c.kind == "mc") {
            // Binomial interval of the plain Monte Carlo count, 99.99%.
            const double n = static_cast<double>(c.draws), expected = n * r.pvalue;
            EXPECT_LT(std::fabs(c.count - expected), 3.9 * std::sqrt(expected * (1.0 - r.pvalue))) << id;
        }
        smallest = std::min(smallest, c.p);
    }
    EXPECT_LT(smallest, 3e-12);
}

}  // namespace
