// SKAT-O against independent values: closed forms (a kernel of rank one;
// equal eigenvalues), and on four realistic genes the references of
// tests/reference/combined_tests_reference.py (tests/reference/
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

#include "gene_fixture.h"

namespace {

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
