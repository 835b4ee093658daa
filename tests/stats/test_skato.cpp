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

// Genes with one very rare variant of large weight (allele count 1 to 5,
// weight about 620) beside common ones (weights 70 to 430): the kernel is
// dominated by one direction and the conditional law given the burden
// component has a small term with a large non-centrality. The contour of
// its tail once ran into that term's pole, and the p-value came out as 1 or
// far from the truth, with Flag 1. In the last two (a singleton of pooled
// variance about 1 beside 5 and 2 linked commoner variants) the path bent
// away from that pole still failed, its trapezoidal sums ending nearer the
// crossing point at every level, and a failed tail of 10^107 made p = 1.
// Scores and covariances summed over the studies of the meta-analysis; the
// references are plain Monte Carlo of U ~ N(0, V) (10^6 draws, 4 x 10^6 for
// SKO1 and the last two) with their standard errors, as measured when the
// fault was reported, and the committed references of
// tests/reference/skato_rare_variant_reference.py (10^8 draws, 6 x 10^8 for
// M0472_0029; thresholds from Imhof's (1961) integral).
// The references of tests/reference/skato_rare_variant_reference.py: per gene
// T and the Monte Carlo p-value with its standard error.
struct RareReference {
    double T = 0, p = 0, se = 0;
};

std::map<std::string, RareReference> read_rare_references() {
    std::map<std::string, RareReference> out;
    std::ifstream in(std::string(ZARN_REFERENCE) + "/skato_rare_variant_reference.txt");
    EXPECT_TRUE(in) << "cannot open the reference file";
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        std::string gene;
        RareReference r;
        long long count = 0, draws = 0;
        if (f >> gene >> r.T >> r.p >> r.se >> count >> draws)
            out[gene] = r;
        else
            ADD_FAILURE() << "bad reference line: " << line;
    }
    return out;
}

TEST(SkatO, OneRareHeavilyWeightedVariant) {
    const std::map<std::string, RareReference> reference = read_rare_references();
    struct Case {
        const char *gene;
        std::vector<std::vector<double>> rows;  // per variant: per study U, V row
        std::vector<double> w;
        double T, p, se;
    };
    const std::vector<Case> cases = {
        {"SKO1", {{-52, 386, 0, 374}, {0, 0, 1, 0}, {-64, 374, 0, 1253}}, {360, 624, 96}, 1.061456830e-2, 0.011792,
         0.000054},
        {"G00061",
         {{-4.42678, 135.918, -0.071, 0, -8.762, 36.7736, 369.58, 0, 0.922, -16.674, 13.9047, 510.804, -0.0531, -0.0531,
           -20.4269},
          {-1.19985, -0.071, 0.9995, 0, -0.111, 0, 0, 0, 0, 0, -0.528363, -0.0531, 0.9999, -0.0001, -0.0799},
          {0, 0, 0, 0, 0, 1.44639, 0.922, 0, 0.9998, 0.9034, -0.79975, -0.0531, -0.0001, 0.9999, -0.0799},
          {22.1079, -8.762, -0.111, 0, 207.358, -13.5809, -16.674, 0, 0.9034, 462.342, 28.9234, -20.4269, -0.0799,
           -0.0799, 751.16}},
         {136.0585724, 623.2377314, 623.2377314, 71.24058716},
         8.650215314e-2,
         0.12951,
         0.00034},
        {"G00159",
         {{-3.5196, 84.302, 0, -1.032, 17.5872, 285.595, 0, 0.041, 12.1912, 388.634, -0.0784, -5.0168},
          {0, 0, 0, 0, 0, 0, 0, 0, -2.03574, -0.0784, 1.9996, -0.0358},
          {-14.6164, -1.032, 0, 23.712, -15.3617, 0.041, 0, 100.96, -30.1875, -5.0168, -0.0358, 177.796}},
         {207.2365289, 623.2377314, 406.118502},
         3.393276185e-3,
         0.005786,
         0.000076},
        {"G00269",
         {{-7.04842, 91.768, 85.892, -2.68, -0.046, 22.6477, 252.48, 252.3, -1.332, -0.052, 47.0966, 456.098, 443.139,
           -9.5596, 0.8596},
          {-12.8416, 85.892, 186.398, 76.08, -0.099, 19.52, 252.3, 463.875, 135.605, -0.095, 6.03653, 443.139, 763.552,
           226.018, 0.7573},
          {-0.722878, -2.68, 76.08, 78.8, -0.04, -6.12325, -1.332, 135.605, 139.024, -0.0282, -47.249, -9.5596, 226.018,
           240.899, -0.0741},
          {2.1491, -0.046, -0.099, -0.04, 0.9995, -0.304078, -0.052, -0.095, -0.0282, 0.9998, -0.555365, 0.8596, 0.7573,
           -0.0741, 2.9991}},
         {193.6236133, 73.59286017, 321.3260672, 620.6034475},
         1.550327696e-2,
         0.020702,
         0.00014},
        {"G00441",
         {{1.0064, 19.8, 0, -0.94, -2.36185, 44.595, 0, -1.674, -17.4061, 121.487, -0.0492, -4.043},
          {0, 0, 0, 0, 0, 0, 0, 0, -1.55911, -0.0492, 3.9984, -0.164},
          {9.84486, -0.94, 0, 91.582, 14.8374, -1.674, 0, 183.081, 51.9839, -4.043, -0.164, 399.19}},
         {478.9534367, 621.4803284, 233.600823},
         2.892903985e-3,
         0.00496,
         0.00007},
        {"M0472_0029",
         {{-16.8618, 158.72, 48.437, 30.2115, 49.437, 0, -0.0845, -4.8634, 315.088, 90.6448, 67.2998, 90.38, 0, 0,
           -103.531, 892.911, 235.992, 147.062, 235.534, -0.2751, 0},
          {-8.1298, 48.437, 52.542, 32.109, 51.542, 0, -0.027, -7.44902, 90.6448, 94.1568, 69.6368, 94.08, 0, 0,
           -48.3405, 235.992, 244.24, 151.352, 243.12, -0.072, 0},
          {-2.35076, 30.2115, 32.109, 32.4555, 32.109, 0, -0.0165, -7.6274, 67.2998, 69.6368, 69.9918, 69.58, 0, 0,
           -31.2932, 147.062, 151.352, 149.69, 151.276, -0.0456, 0},
          {-6.94276, 49.437, 51.542, 32.109, 52.542, 0, -0.027, -10.2846, 90.38, 94.08, 69.58, 98, 0, 0, -50.3439,
           235.534, 243.12, 151.276, 248.998, -0.0735, 0},
          {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1.62725, -0.2751, -0.072, -0.0456, -0.0735, 2.9991, 0},
          {-0.00657284, -0.0845, -0.027, -0.0165, -0.027, 0, 0.9995, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
         {80.9959462, 359.236617, 434.8375041, 354.6481719, 622.3584225, 624.1182566},
         2.613169302e-4,
         3.08e-4,
         8.8e-6},
        {"M0693_0010",
         {{-12.5835, 43.9875, 0, 43.9425, -7.35368, 220.32, -0.044, 220.232, -19.2936, 208.798, 0, 208.633},
          {1.33244e-14, 0, 0, 0, 1.16461, -0.044, 0.9998, -0.0444, 0, 0, 0, 0},
          {-14.4449, 43.9425, 0, 45.8955, -7.78171, 220.232, -0.0444, 222.143, -15.6273, 208.633, 0, 216.463}},
         {320.4074192, 624.1182566, 314.9492927},
         7.739826044e-2,
         7.94708e-2,
         1.4e-4},
    };
    for (const Case &c : cases) {
        const int m = static_cast<int>(c.rows.size());
        const int studies = static_cast<int>(c.rows[0].size()) / (m + 1);
        std::vector<double> U(m, 0.0), V(static_cast<std::size_t>(m) * m, 0.0);
        for (int i = 0; i < m; i++)
            for (int s = 0; s < studies; s++) {
                U[i] += c.rows[i][s * (m + 1)];
                for (int j = 0; j < m; j++) V[static_cast<std::size_t>(i) * m + j] += c.rows[i][s * (m + 1) + 1 + j];
            }
        Gene g(U, V, c.w);
        const GeneTestResult r = g.skato();
        EXPECT_LT(relerr(r.statistic, c.T), 1e-9) << c.gene;
        // P(min p_rho <= T) lies between T and 8 T.
        EXPECT_GE(r.pvalue, r.statistic) << c.gene;
        EXPECT_LE(r.pvalue, 8.0 * r.statistic) << c.gene;
        EXPECT_LT(std::fabs(r.pvalue - c.p), 4.0 * c.se) << c.gene << " p " << r.pvalue;
        EXPECT_EQ(r.flag, 0) << c.gene;
        // The committed reference: its T from Imhof's integral must be the
        // printed one, and p must lie within 1% and four standard errors of
        // its 10^8 Monte Carlo draws.
        const auto it = reference.find(c.gene);
        ASSERT_NE(it, reference.end()) << c.gene;
        const RareReference &ref = it->second;
        EXPECT_LT(relerr(ref.T, c.T), 1e-6) << c.gene;
        EXPECT_LT(relerr(r.pvalue, ref.p), 0.01) << c.gene << " p " << r.pvalue << " reference " << ref.p;
        EXPECT_LT(std::fabs(r.pvalue - ref.p), 4.0 * ref.se) << c.gene << " p " << r.pvalue << " reference " << ref.p;
    }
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
