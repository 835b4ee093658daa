// The combination routine: retention rule, sentinel and the three tests.
#include <gtest/gtest.h>
#include <gsl/gsl_cdf.h>
#include <gsl/gsl_eigen.h>
#include <gsl/gsl_integration.h>
#include <gsl/gsl_linalg.h>
#include <gsl/gsl_randist.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "stats/ZARN_utility.h"
#include "numeric/mvn_lattice.h"
#include "numeric/utility.h"

namespace {

// One gene's inputs in the driver's 0-based offset-indexed arrays.
struct Gene {
    int n;
    double *U, *V0, *weight;
    double **V;
    Gene(const std::vector<double> &scores, const std::vector<double> &rowwise) : n(static_cast<int>(scores.size())) {
        U = dvector(0, n - 1);
        V0 = dvector(0, n - 1);
        weight = dvector(0, n - 1);
        V = dmatrix(0, n - 1, 0, n - 1);
        for (int i = 0; i < n; i++) {
            U[i] = scores[i];
            weight[i] = 1.0;
            for (int j = 0; j < n; j++) V[i][j] = rowwise[i * n + j];
            V0[i] = V[i][i];
        }
    }
    ~Gene() {
        free_dvector(U, 0, n - 1);
        free_dvector(V0, 0, n - 1);
        free_dvector(weight, 0, n - 1);
        free_dmatrix(V, 0, n - 1, 0, n - 1);
    }
    struct Result {
        double T, p;
        int inform;
    };
    Result run(int method, double T0 = 123.0, int inform0 = 77, const CovPrecision *precision = nullptr) const {
        Result r{T0, 55.0, inform0};
        ZARN_metaPval_plus1(method, n, U, V0, V, weight, &r.T, &r.p, &r.inform, MVN_SUBREGION, 0, precision);
        return r;
    }
    // The maximum test with an engine and a seed.
    Result run_with(int engine, std::uint64_t seed) const {
        Result r{123.0, 55.0, 77};
        ZARN_metaPval_plus1(METHOD_MAXIMUM, n, U, V0, V, weight, &r.T, &r.p, &r.inform, engine, seed);
        return r;
    }
};

// A gene of five correlated variants.
const std::vector<double> example_scores = {2.1, -0.4, 1.3, 0.8, -1.9};
const std::vector<double> example_covariance = {3.0, 0.6, 0.2, 0.1, 0.3,  //
                                                0.6, 2.0, 0.5, 0.0, 0.1,  //
                                                0.2, 0.5, 1.5, 0.4, 0.2,  //
                                                0.1, 0.0, 0.4, 1.0, 0.3,  //
                                                0.3, 0.1, 0.2, 0.3, 2.5};

// U' V^-1 U by a Cholesky solve of V x = U, independent of the LU inverse.
double solve_statistic(const std::vector<double> &U, const std::vector<double> &V) {
    const size_t n = U.size();
    std::vector<double> a(V), b(U), x(n);
    gsl_matrix_view A = gsl_matrix_view_array(a.data(), n, n);
    gsl_vector_view B = gsl_vector_view_array(b.data(), n);
    gsl_vector_view X = gsl_vector_view_array(x.data(), n);
    gsl_linalg_cholesky_decomp1(&A.matrix);
    gsl_linalg_cholesky_solve(&A.matrix, &B.vector, &X.vector);
    double t = 0;
    for (size_t i = 0; i < n; i++) t += U[i] * x[i];
    return t;
}

}  // namespace

TEST(QuadraticTest, OneVariantIsTheSquaredStandardizedScore) {
    Gene g({1.7}, {2.5});
    auto r = g.run(METHOD_QUADRATIC);
    EXPECT_EQ(r.T, (1.7 * (1.0 / 2.5)) * 1.7);
    EXPECT_EQ(r.p, 1.0 - gsl_cdf_chisq_P(r.T, 1.0));
    EXPECT_EQ(r.inform, 77);  // never written by this method
}

TEST(QuadraticTest, UncorrelatedUnitVariancesGiveExpTail) {
    Gene g({1.2, -0.7}, {1, 0, 0, 1});
    auto r = g.run(METHOD_QUADRATIC);
    EXPECT_DOUBLE_EQ(r.T, 1.2 * 1.2 + 0.7 * 0.7);
    EXPECT_NEAR(r.p, std::exp(-r.T / 2), 1e-15);
}

TEST(QuadraticTest, AgreesWithAnIndependentSolve) {
    const std::vector<double> &U = example_scores, &V = example_covariance;
    Gene g(U, V);
    auto r = g.run(METHOD_QUADRATIC);
    const double t = solve_statistic(U, V);
    EXPECT_NEAR(r.T, t, 1e-13 * t);
    EXPECT_NEAR(r.p, gsl_cdf_chisq_Q(t, 5.0), 1e-14);
}

TEST(QuadraticTest, NonPositiveVariancesAreLeftOut) {
    // The second variant (variance 0) and the fourth (negative) drop out of
    // the statistic, the matrix and the degrees of freedom.
    Gene g({1.0, 5.0, 2.0, 7.0}, {1.0, 0.3, 0.0, 0.2,  //
                                  0.3, 0.0, 0.1, 0.1,  //
                                  0.0, 0.1, 4.0, 0.1,  //
                                  0.2, 0.1, 0.1, -1.0});
    auto r = g.run(METHOD_QUADRATIC);
    EXPECT_DOUBLE_EQ(r.T, 1.0 + 2.0 * 2.0 / 4.0);
    EXPECT_NEAR(r.p, gsl_cdf_chisq_Q(2.0, 2.0), 1e-15);
}

TEST(QuadraticTest, NoRetainedVariantGivesTheSentinel) {
    Gene g({1.0, 2.0}, {0.0, 0.0, 0.0, -2.0});
    for (int method : {METHOD_QUADRATIC, METHOD_MAXIMUM, METHOD_WQUADRATIC}) {
        auto r = g.run(method);
        EXPECT_EQ(r.p, NO_RESULT) << "method " << method;
        // The maximum test resets its accuracy code; the others leave it.
        EXPECT_EQ(r.inform, method == METHOD_MAXIMUM ? 0 : 77) << "method " << method;
        if (method == METHOD_QUADRATIC) {
            EXPECT_EQ(r.T, 123.0);
        }
    }
}

TEST(QuadraticTest, UnknownMethodWritesNothing) {
    Gene g({1.0}, {1.0});
    for (int method : {-1, 3}) {
        auto r = g.run(method);
        EXPECT_EQ(r.T, 123.0);
        EXPECT_EQ(r.p, 55.0);
        EXPECT_EQ(r.inform, 77);
    }
}

TEST(QuadraticTest, ExtremeStatisticsGiveExactEndsOfTheRange) {
    Gene big({1e5}, {1.0});
    EXPECT_EQ(big.run(METHOD_QUADRATIC).p, 0.0);
    Gene zero({0.0, 0.0}, {1.0, 0.2, 0.2, 1.0});
    auto r = zero.run(METHOD_QUADRATIC);
    EXPECT_EQ(r.T, 0.0);
    EXPECT_EQ(r.p, 1.0);
}

TEST(QuadraticTest, NanScorePropagatesWithoutAbortingTheRun) {
    Gene g({std::nan(""), 1.0}, {1.0, 0.0, 0.0, 1.0});
    auto r = g.run(METHOD_QUADRATIC);
    EXPECT_TRUE(std::isnan(r.T));
    EXPECT_TRUE(std::isnan(r.p));
}

// Perfectly linked variants have identical covariance rows; the statistic
// then comes from the generalized inverse with the rank as degrees of freedom.
TEST(QuadraticTest, SingularCovarianceUsesTheGeneralizedInverse) {
    Gene pair({1.0, 1.0}, {1.0, 1.0, 1.0, 1.0});
    auto r = pair.run(METHOD_QUADRATIC);
    EXPECT_NEAR(r.T, 1.0, 1e-14);
    EXPECT_NEAR(r.p, 2 * gsl_cdf_ugaussian_Q(1.0), 1e-14);  // 0.3173

    // A linked pair beside an independent variant: rank 2, and the pair
    // counts once with its common score.
    Gene three({0.6, 0.6, 1.5}, {2.0, 2.0, 0.0,  //
                                 2.0, 2.0, 0.0,  //
                                 0.0, 0.0, 1.0});
    auto s = three.run(METHOD_QUADRATIC);
    // The pair's sum 1.2 has variance 8: its contribution is 1.2^2 / 8.
    EXPECT_NEAR(s.T, 1.2 * 1.2 / 8.0 + 1.5 * 1.5, 1e-13);
    EXPECT_NEAR(s.p, gsl_cdf_chisq_Q(s.T, 2.0), 1e-14);

    // Summing over studies leaves rounding residues in place of an exact
    // zero pivot; they are recognised all the same.
    Gene residue({0.3, 0.3}, {0.1 + 0.2, 0.3, 0.3, 0.1 + 0.2});
    auto q = residue.run(METHOD_QUADRATIC);
    EXPECT_NEAR(q.p, gsl_cdf_chisq_Q(0.6 * 0.6 / 1.2, 1.0), 1e-12);
}

// Above 1e-10 the p-value is one minus the distribution function, bit for
// bit; below, the upper tail itself, down to the smallest normal double
// (references from mpmath's regularized incomplete gamma function).
TEST(QuadraticTest, TailPValuesKeepTheirDigits) {
    Gene above({6.3}, {1.0});
    EXPECT_EQ(above.run(METHOD_QUADRATIC).p, 1.0 - gsl_cdf_chisq_P(6.3 * 6.3, 1.0));
    const struct {
        double score, p;
    } cases[] = {{6.361, 2.0044444e-10}, {7.0, 2.5596251e-12}, {15.0, 7.3419324e-51}, {37.0, 1.1451142e-299}};
    for (const auto &c : cases) {
        Gene g({c.score}, {1.0});
        EXPECT_NEAR(g.run(METHOD_QUADRATIC).p / c.p, 1.0, 1e-7) << c.score;
    }
    // The true value 7.3e-350 is below the range of double.
    Gene beyond({40.0}, {1.0});
    EXPECT_EQ(beyond.run(METHOD_QUADRATIC).p, 0.0);
}

// The rank is what the precision of the input can tell: an eigenvalue that
// the rounding of the covariance tokens could have produced counts as zero.
TEST(QuadraticTest, RankFollowsThePrecisionOfTheInput) {
    const std::vector<double> scores = {1.5, -0.5, 1.0};
    // Rank 2 in exact arithmetic: T and p at rank 2 (the third row is the
    // sum of the first two).
    const double T2 = 2.1666666666666665, p2 = gsl_cdf_chisq_Q(T2, 2.0);
    // A residue at the 16th digit, with no precision given: the
    // sqrt(DBL_EPSILON) cutoff still sees rank 2.
    Gene residue(scores, {2, 1, 3, 1, 2, 3, 3, 3, 6.000000000000006});
    auto r = residue.run(METHOD_QUADRATIC);
    EXPECT_NEAR(r.T, T2, 1e-12);
    EXPECT_NEAR(r.p, p2, 1e-12);

    // A residue at the sixth digit: rank 2 when the tokens had six digits,
    // rank 3 (and the LU result) when they had fifteen.
    Gene sixth(scores, {2, 1, 3, 1, 2, 3, 3, 3, 6.00001});
    double **abs_sum = dmatrix(0, 2, 0, 2);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) abs_sum[i][j] = std::fabs(sixth.V[i][j]);
    CovPrecision six{abs_sum, covariance_rounding(6, 1)}, fifteen{abs_sum, covariance_rounding(15, 1)};
    auto at6 = sixth.run(METHOD_QUADRATIC, 0.0, 0, &six);
    auto at15 = sixth.run(METHOD_QUADRATIC, 0.0, 0, &fifteen);
    auto plain = sixth.run(METHOD_QUADRATIC);
    EXPECT_NEAR(at6.p, gsl_cdf_chisq_Q(at6.T, 2.0), 1e-14);
    EXPECT_NEAR(at6.T, T2, 1e-4);
    EXPECT_EQ(at15.T, plain.T);
    EXPECT_EQ(at15.p, plain.p);
    EXPECT_NEAR(at15.p, gsl_cdf_chisq_Q(plain.T, 3.0), 1e-14);
    free_dmatrix(abs_sum, 0, 2, 0, 2);

    // A well-conditioned gene keeps the LU result bit for bit, whatever the
    // precision (short tokens count as six digits).
    Gene five(example_scores, example_covariance);
    double **abs5 = dmatrix(0, 4, 0, 4);
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 5; j++) abs5[i][j] = std::fabs(five.V[i][j]);
    CovPrecision short_tokens{abs5, covariance_rounding(1, 1)};
    auto with = five.run(METHOD_QUADRATIC, 0.0, 0, &short_tokens);
    auto without = five.run(METHOD_QUADRATIC);
    EXPECT_EQ(with.T, without.T);
    EXPECT_EQ(with.p, without.p);
    free_dmatrix(abs5, 0, 4, 0, 4);
    EXPECT_EQ(covariance_rounding(1, 1), covariance_rounding(6, 1));
    EXPECT_NEAR(covariance_rounding(6, 3), 5e-6 + 3 * DBL_EPSILON, 1e-20);
}

// Scores scaled by c and covariances by c^2 leave T and the rank alone, with
// and without the precision of the input, far beyond the range where sums
// of squared entries overflow (the rank decision's norms must not make
// every eigenvalue look null), for a regular and a rank-2 gene.
TEST(QuadraticTest, ScaleOfTheDataLeavesTheStatistic) {
    const std::vector<double> scores = {1.5, -0.5, 1.0};
    const std::vector<std::vector<double>> covariances = {
        {2, 1, 0.5, 1, 2, 0.3, 0.5, 0.3, 1}, {2, 1, 3, 1, 2, 3, 3, 3, 6}};
    for (const std::vector<double> &cov : covariances) {
        const Gene unit(scores, cov);
        const auto reference = unit.run(METHOD_QUADRATIC);
        for (const double c : {1e-60, 1e60, 1e90, 1e120, 1e150}) {
            std::vector<double> u = scores, v = cov;
            for (double &x : u) x *= c;
            for (double &x : v) x *= c * c;
            const Gene scaled(u, v);
            double **abs_sum = dmatrix(0, 2, 0, 2);
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 3; j++) abs_sum[i][j] = std::fabs(scaled.V[i][j]);
            const CovPrecision six{abs_sum, covariance_rounding(6, 1)};
            for (const CovPrecision *precision : {static_cast<const CovPrecision *>(nullptr), &six}) {
                const auto r = scaled.run(METHOD_QUADRATIC, 0.0, 0, precision);
                EXPECT_NEAR(r.T, reference.T, 1e-9 * reference.T) << c << " " << cov[8];
                EXPECT_NEAR(r.p, reference.p, 1e-9) << c << " " << cov[8];
            }
            free_dmatrix(abs_sum, 0, 2, 0, 2);
        }
    }
}

// ---------------------------------------------------------------------------
// Weighted quadratic test

namespace {

// P(sum lambda_k chi-square_1 > q) by Imhof's inversion integral, summed
// over panels of a fraction of the oscillation period until the envelope
// 1 / (u rho(u)) is negligible. Independent of Davies' algorithm.
double imhof_upper(const std::vector<double> &lambda, double q, double tail = 1e-10) {
    struct Params {
        const std::vector<double> *lambda;
        double q;
    } params{&lambda, q};
    auto integrand = [](double u, void *v) {
        const auto *p = static_cast<Params *>(v);
        double theta = -0.5 * p->q * u, log_rho = 0.0;
        for (double l : *p->lambda) {
            theta += 0.5 * std::atan(l * u);
            log_rho += 0.25 * std::log1p(l * l * u * u);
        }
        return std::sin(theta) / (u * std::exp(log_rho));
    };
    gsl_function f{integrand, &params};
    gsl_integration_workspace *w = gsl_integration_workspace_alloc(200);
    double total = 0.0, a = 0.0;
    double scale = q;
    for (double l : lambda) scale += l;
    const double h = 4.0 / scale;
    for (;;) {
        double value, error;
        gsl_integration_qag(&f, a, a + h, 1e-14, 1e-10, 200, GSL_INTEG_GAUSS61, w, &value, &error);
        total += value;
        a += h;
        double log_rho = 0.0;
        for (double l : lambda) log_rho += 0.25 * std::log1p(l * l * a * a);
        // The tail beyond a is below a times the envelope there.
        if (1.0 / std::exp(log_rho) < tail) break;
    }
    gsl_integration_workspace_free(w);
    return 0.5 + total / M_PI;
}

}  // namespace

TEST(WeightedQuadraticTest, OneVariantMatchesTheQuadraticTest) {
    for (double w : {0.3, 1.0, 17.0}) {
        Gene g({2.0}, {1.0});
        g.weight[0] = w;
        auto r = g.run(METHOD_WQUADRATIC);
        EXPECT_EQ(r.T, (2.0 * w) * 2.0);
        EXPECT_NEAR(r.p, gsl_cdf_chisq_Q(4.0, 1.0), 1e-8) << "weight " << w;
        EXPECT_EQ(r.inform, 0);
    }
}

TEST(WeightedQuadraticTest, EqualEigenvaluesGiveAChiSquareTail) {
    // Flat weights and an identity covariance: Q is chi-square with n df.
    Gene g({1.2, -0.4, 2.0, 0.7}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    auto r = g.run(METHOD_WQUADRATIC);
    EXPECT_DOUBLE_EQ(r.T, 1.44 + 0.16 + 4.0 + 0.49);
    EXPECT_NEAR(r.p, gsl_cdf_chisq_Q(r.T, 4.0), 1e-8);
}

TEST(WeightedQuadraticTest, AgreesWithImhofsIntegral) {
    const std::vector<double> &U = example_scores, &V = example_covariance;
    const std::vector<double> w = {0.8, 0.1, 1.5, 0.6, 0.3};
    Gene g(U, V);
    for (int i = 0; i < 5; i++) g.weight[i] = w[i];
    auto r = g.run(METHOD_WQUADRATIC);

    // Eigenvalues of W^1/2 V W^1/2 by the library's symmetric solver.
    std::vector<double> k(25), lambda(5);
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 5; j++) k[i * 5 + j] = std::sqrt(w[i] * w[j]) * V[i * 5 + j];
    gsl_matrix_view K = gsl_matrix_view_array(k.data(), 5, 5);
    gsl_vector_view L = gsl_vector_view_array(lambda.data(), 5);
    gsl_eigen_symm_workspace *ws = gsl_eigen_symm_alloc(5);
    gsl_eigen_symm(&K.matrix, &L.vector, ws);
    gsl_eigen_symm_free(ws);

    double q = 0;
    for (int i = 0; i < 5; i++) q += w[i] * U[i] * U[i];
    EXPECT_NEAR(r.T, q, 1e-14);
    EXPECT_NEAR(r.p, imhof_upper(lambda, q), 1e-8);
    EXPECT_EQ(r.inform, 0);
}

TEST(WeightedQuadraticTest, DegenerateWeightsAndLinkedVariants) {
    // All weights 0: Q = 0, no eigenvalue above the threshold, p = 1.
    Gene zero({1.0, 2.0}, {1.0, 0.2, 0.2, 1.0});
    zero.weight[0] = zero.weight[1] = 0.0;
    auto r = zero.run(METHOD_WQUADRATIC);
    EXPECT_EQ(r.T, 0.0);
    EXPECT_EQ(r.p, 1.0);
    EXPECT_EQ(r.inform, 0);

    // Two perfectly linked variants: one eigenvalue 2 v w, the other dropped.
    Gene pair({1.1, 1.1}, {2.0, 2.0, 2.0, 2.0});
    pair.weight[0] = pair.weight[1] = 0.5;
    auto s = pair.run(METHOD_WQUADRATIC);
    EXPECT_DOUBLE_EQ(s.T, 1.21);
    EXPECT_NEAR(s.p, gsl_cdf_chisq_Q(1.21 / 2.0, 1.0), 1e-8);

    // A NaN covariance cannot be decomposed: the p-value stays NaN.
    Gene nan_cov({1.0, 1.0}, {1.0, std::nan(""), std::nan(""), 1.0});
    EXPECT_TRUE(std::isnan(nan_cov.run(METHOD_WQUADRATIC).p));
}

// Below Davies' reach (1e-6) the tail method gives the p-value, with Flag
// 0: one variant reproduces the chi-square tail, equal eigenvalues a scaled
// chi-square with as many degrees of freedom.
TEST(WeightedQuadraticTest, SmallPValuesComeFromTheTailMethod) {
    for (double score : {6.5, 7.0, 20.0}) {
        Gene g({score}, {1.0});
        g.weight[0] = 3.0;
        auto r = g.run(METHOD_WQUADRATIC);
        EXPECT_NEAR(r.p / gsl_cdf_chisq_Q(score * score, 1.0), 1.0, 1e-8) << score;
        EXPECT_EQ(r.inform, 0);
    }
    Gene four({9.0, -7.5, 8.0, 6.0}, {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2});
    auto r = four.run(METHOD_WQUADRATIC);
    EXPECT_NEAR(r.p / gsl_cdf_chisq_Q(r.T / 2.0, 4.0), 1.0, 1e-8);
    EXPECT_EQ(r.inform, 0);
    // Above 1e-6 Davies' value stands as before.
    Gene moderate({4.0}, {1.0});
    auto m = moderate.run(METHOD_WQUADRATIC);
    EXPECT_GT(m.p, 1e-6);
    EXPECT_NEAR(m.p, gsl_cdf_chisq_Q(16.0, 1.0), 1e-8);
}

// The p-value does not depend on the scale of the weights, however extreme,
// and a score far below its standard deviation (the deep lower tail) gives
// the chi-square value. Both used to cost Davies' algorithm 10 to 60 s and
// end in NaN or 0.
TEST(WeightedQuadraticTest, ExtremeScalesKeepTheirPValue) {
    Gene base({1.0, 2.0}, {1.0, 0.2, 0.2, 1.0});
    const double expected = base.run(METHOD_WQUADRATIC).p;
    for (double scale : {1e155, 1e300, 1e-150, 1e-300}) {
        Gene g({1.0, 2.0}, {1.0, 0.2, 0.2, 1.0});
        g.weight[0] = g.weight[1] = scale;
        auto r = g.run(METHOD_WQUADRATIC);
        EXPECT_NEAR(r.p, expected, 1e-8) << scale;
        EXPECT_EQ(r.inform, 0) << scale;
    }
    for (double score : {1e-8, 1e-4, 1e-2}) {
        Gene g({score}, {1.0});
        auto r = g.run(METHOD_WQUADRATIC);
        EXPECT_NEAR(r.p, gsl_cdf_chisq_Q(score * score, 1.0), 1e-12) << score;
        EXPECT_EQ(r.inform, 0) << score;
    }
}

TEST(LiuApproximation, ExactForEqualCoefficientsAndCloseOtherwise) {
    const std::vector<double> equal = {2.0, 2.0, 2.0};
    for (double q : {0.5, 6.0, 30.0}) EXPECT_NEAR(liu_upper_tail(equal.data(), 3, q), gsl_cdf_chisq_Q(q / 2.0, 3.0), 1e-14);
    const std::vector<double> mixed = {0.2, 0.5, 1.0, 3.0, 4.5};
    for (double q : {5.0, 15.0, 30.0}) {
        const double exact = imhof_upper(mixed, q, 1e-6);
        EXPECT_NEAR(liu_upper_tail(mixed.data(), 5, q), exact, 0.1 * exact) << q;
    }
}

// ---------------------------------------------------------------------------
// Maximum test

namespace {

// P(max |Z_i| > t) for n equicorrelated standard normals with correlation
// rho >= 0: Z_i = sqrt(rho) X + sqrt(1 - rho) E_i, so the box probability is
// a one-dimensional integral over X of a product of normal probabilities.
double equicorrelated_max_tail(int n, double rho, double t) {
    struct Params {
        int n;
        double rho, t;
    } params{n, rho, t};
    auto integrand = [](double x, void *v) {
        const auto *p = static_cast<Params *>(v);
        const double s = std::sqrt(p->rho) * x, d = std::sqrt(1.0 - p->rho);
        const double inside = gsl_cdf_ugaussian_P((p->t - s) / d) - gsl_cdf_ugaussian_P((-p->t - s) / d);
        return gsl_ran_ugaussian_pdf(x) * (1.0 - std::pow(inside, p->n));
    };
    gsl_function f{integrand, &params};
    gsl_integration_workspace *w = gsl_integration_workspace_alloc(500);
    double value, error;
    gsl_integration_qagi(&f, 1e-15, 1e-12, 500, w, &value, &error);
    gsl_integration_workspace_free(w);
    return value;
}

Gene equicorrelated_gene(const std::vector<double> &standardized, double rho, double variance) {
    const int n = static_cast<int>(standardized.size());
    std::vector<double> scores(n), cov(n * n);
    for (int i = 0; i < n; i++) {
        scores[i] = standardized[i] * std::sqrt(variance);
        for (int j = 0; j < n; j++) cov[i * n + j] = i == j ? variance : rho * variance;
    }
    return Gene(scores, cov);
}

}  // namespace

TEST(MaximumTest, OneVariantIsTheTwoSidedNormalTest) {
    Gene g({-3.0}, {4.0});
    auto r = g.run(METHOD_MAXIMUM, 123.0, 77);
    EXPECT_EQ(r.T, 1.5);  // not squared here
    EXPECT_NEAR(r.p, 2 * gsl_cdf_ugaussian_Q(1.5), 1e-15);
    EXPECT_EQ(r.inform, 0);

    Gene zero({0.0, 0.0}, {1.0, 0.3, 0.3, 1.0});
    auto z = zero.run(METHOD_MAXIMUM);
    EXPECT_EQ(z.T, 0.0);
    EXPECT_EQ(z.p, 1.0);
}

// Each stage of the accuracy schedule against the exact tail: stage 1 asks
// 0.01, stage 2 a hundredth of the p-value, stage 3 (the tail engine) 1% of
// the p-value. The subregion error estimate is not a strict bound, so a few
// times the request is allowed.
TEST(MaximumTest, StagesReachTheirAccuracy) {
    const struct {
        int n;
        double rho, t, tolerance;
    } cases[] = {{3, 0.0, 1.0, 0.04}, {4, 0.5, 3.0, 4e-4}, {5, 0.3, 3.5, 1e-4}, {4, 0.5, 4.5, 5.4e-7}};
    for (const auto &c : cases) {
        std::vector<double> z(c.n, 0.2);
        z[c.n / 2] = -c.t;
        Gene g = equicorrelated_gene(z, c.rho, 2.5);
        auto r = g.run(METHOD_MAXIMUM);
        EXPECT_NEAR(r.T, c.t, 1e-14);
        EXPECT_NEAR(r.p, equicorrelated_max_tail(c.n, c.rho, c.t), c.tolerance) << c.n << " " << c.rho << " " << c.t;
        EXPECT_EQ(r.inform, 0);
    }
}

TEST(MaximumTest, PerfectlyCorrelatedVariants) {
    // Identical rows: the second variant adds nothing; the statistic still
    // takes the larger standardized score.
    Gene same({1.0, 1.5}, {1.0, 1.0, 1.0, 1.0});
    auto r = same.run(METHOD_MAXIMUM);
    EXPECT_EQ(r.T, 1.5);
    EXPECT_NEAR(r.p, 2 * gsl_cdf_ugaussian_Q(1.5), 1e-15);

    // Correlation -1 keeps both variables, whose box is that of one.
    Gene opposite({1.2, -1.2}, {1.0, -1.0, -1.0, 1.0});
    auto s = opposite.run(METHOD_MAXIMUM);
    EXPECT_EQ(s.T, 1.2);
    EXPECT_NEAR(s.p, 2 * gsl_cdf_ugaussian_Q(1.2), 1e-15);
    EXPECT_EQ(s.inform, 0);
}

// Beyond twenty variables the lattice engine integrates (whatever the
// count; 5000 n^3 would overflow 32 bits from 76 on).
TEST(MaximumTest, MoreThanTwentyDimensionsAreIntegrated) {
    for (int n : {21, 50, 80}) {
        std::vector<double> z(n, 0.5), identity(n * n, 0.0);
        for (int i = 0; i < n; i++) identity[i * n + i] = 1.0;
        Gene g(z, identity);
        auto r = g.run(METHOD_MAXIMUM);
        EXPECT_NEAR(r.p, -std::expm1(n * std::log1p(-2 * gsl_cdf_ugaussian_Q(0.5))), 0.01) << n;
        EXPECT_EQ(r.inform, 0) << n;
        EXPECT_EQ(r.T, 0.5);
    }
}

// Six variants in an AR(1) chain with correlation 0.9 and a maximum of 4.5:
// stage 2 gives p near 3e-5, and stage 3, the tail engine, reaches 1% of
// p (where the subregion cubature's 1e-8 was out of reach). The p-value
// lies between the single-variant tail and the Bonferroni bound and agrees
// with a run of the tail engine at five times the accuracy.
TEST(MaximumTest, StageThreeReachesOnePercentOfP) {
    const int n = 6;
    std::vector<double> scores(n, 0.3), cov(n * n);
    scores[2] = 4.5;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) cov[i * n + j] = std::pow(0.9, std::abs(i - j));
    Gene g(scores, cov);
    auto r = g.run(METHOD_MAXIMUM);
    EXPECT_EQ(r.inform, 0);
    EXPECT_GT(r.p, 2 * gsl_cdf_ugaussian_Q(4.5));
    EXPECT_LT(r.p, n * 2 * gsl_cdf_ugaussian_Q(4.5));
    const LatticeResult fine = lattice_max_tail(n, cov.data(), 4.5, 2e-3, 0.0, 100000000, 99);
    EXPECT_NEAR(r.p / fine.value, 1.0, 0.015);
}

// -mvn lattice: every stage against the exact tail of equicorrelated
// genes, p-values from 0.5 to 1e-9, within twice the accuracy asked.
TEST(MaximumTest, LatticeEnginesMeetTheStagedAccuracy) {
    const struct {
        int n;
        double rho, t;
    } cases[] = {{3, 0.5, 1.0}, {12, 0.3, 2.9}, {25, 0.5, 3.6}, {40, 0.2, 6.5}};
    for (const auto &c : cases) {
        std::vector<double> z(c.n, 0.1);
        z[0] = c.t;
        Gene g = equicorrelated_gene(z, c.rho, 1.7);
        auto r = g.run_with(MVN_LATTICE, 5);
        const double exact = equicorrelated_max_tail(c.n, c.rho, c.t);
        const double asked = exact >= 0.1 ? 0.01 : exact / 100;
        EXPECT_NEAR(r.p, exact, 2 * asked) << c.n << " " << c.t;
        EXPECT_EQ(r.inform, 0);
    }
}

// The random shifts come from the seed alone: the same seed repeats the
// p-value bit for bit, another seed gives a p-value within the accuracy.
TEST(MaximumTest, SeedDeterminesTheLatticeResult) {
    const int n = 30;
    std::vector<double> z(n, 0.2);
    z[4] = 3.9;
    Gene g = equicorrelated_gene(z, 0.4, 2.0);
    auto a = g.run_with(MVN_LATTICE, 17), b = g.run_with(MVN_LATTICE, 17), c = g.run_with(MVN_LATTICE, 18);
    EXPECT_EQ(a.p, b.p);
    EXPECT_NE(a.p, c.p);
    EXPECT_NEAR(a.p / c.p, 1.0, 0.03);
    // Up to twenty variables the default keeps the subregion cubature while
    // p >= 1e-4: its p-value does not depend on the seed.
    std::vector<double> y(6, 0.3);
    y[1] = 2.5;
    Gene small = equicorrelated_gene(y, 0.4, 2.0);
    EXPECT_EQ(small.run_with(MVN_SUBREGION, 1).p, small.run_with(MVN_SUBREGION, 2).p);
    EXPECT_EQ(small.run_with(MVN_SUBREGION, 1).p, small.run(METHOD_MAXIMUM).p);
}

// A statistic or correlation that is not a number ends the lattice
// schedule at once with a NaN p-value and Flag 1, instead of spending the
// budget.
TEST(MaximumTest, NotANumberEndsTheLatticeSchedule) {
    const int n = 25;
    std::vector<double> z(n, 0.5), cov(n * n, 0.0);
    for (int i = 0; i < n; i++) cov[i * n + i] = 1.0;
    z[0] = std::nan("");
    Gene g(z, cov);
    auto r = g.run_with(MVN_LATTICE, 1);
    EXPECT_TRUE(std::isnan(r.p));
    EXPECT_EQ(r.inform, 1);
    z[0] = 0.5;
    cov[1] = cov[n] = std::nan("");
    Gene h(z, cov);
    auto s = h.run(METHOD_MAXIMUM);
    EXPECT_TRUE(std::isnan(s.p));
    EXPECT_EQ(s.inform, 1);
}

// A correlation matrix that splits into independent blocks: p = 1 -
// prod (1 - p_b) over the blocks' tails (exact for equicorrelated blocks
// and lone variables), at every stage's accuracy (0.01 where p is 0.1 or
// more, which a gene of more than 20 variables asks of its blocks first,
// else 1% of p), and far out, where one minus a box probability would keep
// no digit.
TEST(MaximumTest, IndependentBlocksCombineTheirTails) {
    struct Block {
        int size;
        double rho;
    };
    const std::vector<Block> blocks = {{8, 0.5}, {1, 0.0}, {12, 0.8}, {1, 0.0}, {5, 0.3}, {6, 0.9}};
    int n = 0;
    for (const Block &b : blocks) n += b.size;
    for (double t : {2.2, 2.8, 4.0, 5.5}) {
        std::vector<double> scores(n, 0.1), cov(static_cast<std::size_t>(n) * n, 0.0);
        scores[3] = t;
        double log_box = 0.0;
        int at = 0;
        for (const Block &b : blocks) {
            for (int i = at; i < at + b.size; i++)
                for (int j = at; j < at + b.size; j++) cov[static_cast<std::size_t>(i) * n + j] = i == j ? 1.0 : b.rho;
            log_box += std::log1p(-(b.size == 1 ? 2.0 * gsl_cdf_ugaussian_Q(t) : equicorrelated_max_tail(b.size, b.rho, t)));
            at += b.size;
        }
        const double exact = -std::expm1(log_box);
        Gene g(scores, cov);
        // Twice the stage's accuracy.
        const double allowed = exact >= 0.1 ? 0.02 : 0.02 * exact;
        for (int engine : {MVN_SUBREGION, MVN_LATTICE}) {
            const auto r = g.run_with(engine, 9);
            EXPECT_EQ(r.inform, 0) << t;
            EXPECT_LT(std::fabs(r.p - exact), allowed) << "t " << t << " p " << r.p << " exact " << exact;
        }
    }
    // Independent variables: the closed form 1 - (1 - q)^n to rounding.
    const int m = 30;
    std::vector<double> scores(m, 0.5), cov(static_cast<std::size_t>(m) * m, 0.0);
    for (int i = 0; i < m; i++) cov[static_cast<std::size_t>(i) * m + i] = 1.0;
    scores[7] = 8.0;
    Gene g(scores, cov);
    const auto r = g.run_with(MVN_SUBREGION, 1);
    const double q = 2.0 * gsl_cdf_ugaussian_Q(8.0);
    EXPECT_NEAR(r.p, -std::expm1(m * std::log1p(-q)), 1e-12 * r.p);
    EXPECT_EQ(r.inform, 0);
}

// A gene whose subregion cubature would exceed a stage's budget of
// evaluations is handed, at that stage, to the engines of -mvn lattice:
// stage 1 to the lattice path (the same p-value as -mvn lattice), stage 2
// to the tail engine. Either way the p-value meets its stage's accuracy
// against the exact tail, and a stage that fits its budget prints what
// the cubature gives without one.
TEST(MaximumTest, CubatureOverItsBudgetIsHandedToTheLatticeEngines) {
    const struct {
        int n;
        double rho, t;
        bool handed;
    } cases[] = {
        {20, 0.6, 2.6, true},   // p near 0.2, over budget
        {20, 0.6, 3.4, true},    // p near 0.01, over budget
        {6, 0.4, 2.5, false},   // fits
    };
    for (const auto &c : cases) {
        std::vector<double> z(c.n, 0.2);
        z[1] = c.t;
        Gene g = equicorrelated_gene(z, c.rho, 2.0);
        const double exact = equicorrelated_max_tail(c.n, c.rho, c.t);
        auto r = g.run_with(MVN_SUBREGION, 5);
        auto lattice = g.run_with(MVN_LATTICE, 5);
        EXPECT_EQ(r.inform, 0) << c.n << " " << c.t;
        const double asked = exact < 0.1 ? exact / 100 : 0.01;
        EXPECT_NEAR(r.p, exact, 2 * asked) << c.n << " " << c.t << " exact " << exact;
        if (c.handed)
            EXPECT_EQ(r.p, lattice.p) << c.n << " " << c.t;
        else
            EXPECT_NE(r.p, lattice.p) << c.n << " " << c.t;
    }
}

// Limits of each variable's own (the copula maximum's thresholds): equal
// limits give the maximum test's p-value exactly, on either engine;
// unequal ones meet the staged accuracy against the integral over the
// common factor (five variables correlated 0.5, limits m / s_j with s =
// (1, 0.7, 1.6, 1.2, 0.9); tests/reference/score_law_reference.py, maxnorm
// rows).
TEST(MaximumTest, PerVariableLimits) {
    const int n = 5;
    std::vector<double> storage((n + 1) * (n + 1), 0.0);
    std::vector<double *> Sigma(n + 1);
    for (int i = 0; i <= n; i++) Sigma[i] = &storage[i * (n + 1)];
    for (int i = 1; i <= n; i++)
        for (int j = 1; j <= n; j++) Sigma[i][j] = i == j ? 1.0 : 0.5;
    for (int engine : {MVN_SUBREGION, MVN_LATTICE})
        for (double t : {1.2, 2.9, 4.6}) {
            int a = 0, b = 0;
            const std::vector<double> same(n, t);
            const double p = mvn_pvalue(n, t, Sigma.data(), &a, engine, 3);
            EXPECT_EQ(mvn_pvalue_limits(n, same.data(), Sigma.data(), &b, engine, 3), p) << engine << " " << t;
            EXPECT_EQ(a, b);
        }
    const double s[5] = {1.0, 0.7, 1.6, 1.2, 0.9};
    const struct {
        double m, reference;
    } cases[] = {{1.0, 0.82119248934277248453},
                 {2.5, 0.15060778018766844368},
                 {4.0, 0.013141639752947334034},
                 {5.5, 0.00059118868810533419263}};
    for (int engine : {MVN_SUBREGION, MVN_LATTICE})
        for (const auto &c : cases) {
            std::vector<double> limit(n);
            for (int j = 0; j < n; j++) limit[j] = c.m / s[j];
            int inform = 0;
            const double p = mvn_pvalue_limits(n, limit.data(), Sigma.data(), &inform, engine, 3);
            EXPECT_EQ(inform, 0);
            EXPECT_LE(std::fabs(p - c.reference), c.reference >= 0.1 ? 0.01 : 0.01 * c.reference) << engine << " " << c.m;
        }
}
