// Positive semi-definiteness as far as rounding can tell, against matrices
// whose eigenvalues are known in closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "numeric/definiteness.h"

namespace {

// [[1, r], [r, 1]] has the eigenvalues 1 + r and 1 - r.
std::vector<double> pair_matrix(double r) { return {1.0, r, r, 1.0}; }

// Q diag(lambda) Q' for a random orthogonal Q (Gram-Schmidt of a Gaussian
// matrix): a matrix of the given spectrum.
std::vector<double> with_spectrum(const std::vector<double> &lambda, unsigned seed) {
    const int n = static_cast<int>(lambda.size());
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> z;
    std::vector<double> q(static_cast<std::size_t>(n) * n);
    for (double &x : q) x = z(rng);
    for (int j = 0; j < n; j++) {
        for (int p = 0; p < j; p++) {
            double dot = 0.0;
            for (int i = 0; i < n; i++) dot += q[i * n + j] * q[i * n + p];
            for (int i = 0; i < n; i++) q[i * n + j] -= dot * q[i * n + p];
        }
        double norm = 0.0;
        for (int i = 0; i < n; i++) norm += q[i * n + j] * q[i * n + j];
        for (int i = 0; i < n; i++) q[i * n + j] /= std::sqrt(norm);
    }
    std::vector<double> a(static_cast<std::size_t>(n) * n, 0.0);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            for (int p = 0; p < n; p++) a[i * n + j] += q[i * n + p] * lambda[p] * q[j * n + p];
    // Exactly symmetric.
    for (int i = 0; i < n; i++)
        for (int j = 0; j < i; j++) a[j * n + i] = a[i * n + j];
    return a;
}

}  // namespace

TEST(Definiteness, PairsByTheirSmallestEigenvalue) {
    struct Case {
        double r, radius;
        bool semidefinite;
    } cases[] = {
        {0.5, 0.0, true},
        {1.0, 0.0, true},           // singular: eigenvalue 0
        {1.0 + 1e-10, 0.0, true},   // -1e-10, within sqrt(eps) x 2 = 3e-8
        {1.0 + 1e-6, 0.0, false},   // -1e-6, beyond it
        {1.0 + 1e-6, 1e-5, true},   // ... but within what the data's rounding allows
        {2.0, 0.0, false},          // the correlation of 2: eigenvalue -1
        {-2.0, 0.5, false},
    };
    for (const Case &c : cases) {
        const std::vector<double> a = pair_matrix(c.r);
        EXPECT_EQ(semidefinite_within_rounding(2, a.data(), c.radius), c.semidefinite) << c.r << " " << c.radius;
    }
}

TEST(Definiteness, LargerMatricesOfKnownSpectrum) {
    // Correlations +-0.9 in three variables: eigenvalues 1.9, 1.9, -0.8.
    const std::vector<double> three = {1, 0.9, 0.9, 0.9, 1, -0.9, 0.9, -0.9, 1};
    EXPECT_FALSE(semidefinite_within_rounding(3, three.data(), 0.0));
    std::vector<double> lambda(40, 0.0);
    for (int i = 0; i < 10; i++) lambda[i] = 1.0 + i;  // rank 10 of 40
    const std::vector<double> low_rank = with_spectrum(lambda, 1);
    EXPECT_TRUE(semidefinite_within_rounding(40, low_rank.data(), 0.0));
    lambda[39] = -1e-3;  // one clearly negative eigenvalue
    const std::vector<double> negative = with_spectrum(lambda, 2);
    EXPECT_FALSE(semidefinite_within_rounding(40, negative.data(), 0.0));
    // Scale alone decides nothing.
    for (double scale : {1e-150, 1e150}) {
        std::vector<double> a = negative, b = low_rank;
        for (double &x : a) x *= scale;
        for (double &x : b) x *= scale;
        EXPECT_FALSE(semidefinite_within_rounding(40, a.data(), 0.0)) << scale;
        EXPECT_TRUE(semidefinite_within_rounding(40, b.data(), 0.0)) << scale;
    }
    EXPECT_TRUE(semidefinite_within_rounding(0, nullptr, 0.0));
}

TEST(Definiteness, NullToleranceAndNorm) {
    EXPECT_EQ(null_eigenvalue_tolerance(0.0, 4.0), std::sqrt(DBL_EPSILON) * 4.0);
    EXPECT_EQ(null_eigenvalue_tolerance(1.0, 4.0), 1.0);
    // 3-4-12 gives 13; entries beyond 1e154 do not overflow the norm.
    const double e[] = {3, 4, 12, 0};
    EXPECT_DOUBLE_EQ(frobenius_norm(2, [&](int d, int f) { return e[2 * d + f]; }), 13.0);
    EXPECT_DOUBLE_EQ(frobenius_norm(2, [&](int d, int f) { return 1e200 * e[2 * d + f]; }), 13e200);
}
