// The eigensolver wrapper against closed forms: a 2 x 2 matrix, a known
// spectrum after an orthogonal similarity, the orders, and the exactness of
// the power-of-two rescaling at 1e150 and 1e-150.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "numeric/eigen.h"

namespace {

// Q diag(spectrum) Q' with the Householder reflection Q = I - 2 v v' / v'v,
// row-major.
std::vector<double> similar_to_diagonal(const std::vector<double> &spectrum, const std::vector<double> &v) {
    const int n = static_cast<int>(spectrum.size());
    double vv = 0.0;
    for (double x : v) vv += x * x;
    std::vector<double> Q(n * n), A(n * n, 0.0);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) Q[i * n + j] = (i == j ? 1.0 : 0.0) - 2.0 * v[i] * v[j] / vv;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            for (int k = 0; k < n; k++) A[i * n + j] += Q[i * n + k] * spectrum[k] * Q[j * n + k];
    return A;
}

TEST(Eigen, TwoByTwoClosedForm) {
    // [[a, b], [b, c]]: (a + c) / 2 +- sqrt(((a - c) / 2)^2 + b^2).
    const double a = 3.0, b = 1.5, c = -1.0;
    const double mid = 0.5 * (a + c), radius = std::sqrt(0.25 * (a - c) * (a - c) + b * b);
    std::vector<double> m{a, b, b, c}, values(2), vectors(4);
    symmetric_eigensystem(m.data(), 2, EigenScaling::unscaled, EigenOrder::descending_magnitude, values.data(),
                          vectors.data());
    EXPECT_NEAR(values[0], mid + radius, 1e-14);
    EXPECT_NEAR(values[1], mid - radius, 1e-14);
    // Column j is a unit vector with A x = lambda_j x.
    for (int j = 0; j < 2; j++) {
        const double x0 = vectors[0 * 2 + j], x1 = vectors[1 * 2 + j];
        EXPECT_NEAR(x0 * x0 + x1 * x1, 1.0, 1e-14);
        EXPECT_NEAR(a * x0 + b * x1, values[j] * x0, 1e-13);
        EXPECT_NEAR(b * x0 + c * x1, values[j] * x1, 1e-13);
    }
    std::vector<double> m2{a, b, b, c}, only(2);
    symmetric_eigenvalues(m2.data(), 2, EigenScaling::unscaled, only.data());
    std::sort(only.begin(), only.end());
    EXPECT_NEAR(only[0], mid - radius, 1e-14);
    EXPECT_NEAR(only[1], mid + radius, 1e-14);
}

TEST(Eigen, KnownSpectrumAfterOrthogonalSimilarity) {
    const std::vector<double> spectrum{-3.0, 0.5, 1.0, 2.0, 7.0};
    const std::vector<double> v{1.0, -2.0, 0.5, 3.0, 1.0};
    std::vector<double> A = similar_to_diagonal(spectrum, v), values(5), vectors(25);
    std::vector<double> copy(A);
    symmetric_eigensystem(copy.data(), 5, EigenScaling::near_range_ends, EigenOrder::ascending_magnitude,
                          values.data(), vectors.data());
    const double ascending[5] = {0.5, 1.0, 2.0, -3.0, 7.0};
    for (int j = 0; j < 5; j++) {
        EXPECT_NEAR(values[j], ascending[j], 1e-13) << j;
        // A x_j = lambda_j x_j.
        for (int i = 0; i < 5; i++) {
            double Ax = 0.0;
            for (int k = 0; k < 5; k++) Ax += A[i * 5 + k] * vectors[k * 5 + j];
            EXPECT_NEAR(Ax, values[j] * vectors[i * 5 + j], 1e-12) << i << " " << j;
        }
    }
    copy = A;
    symmetric_eigensystem(copy.data(), 5, EigenScaling::unscaled, EigenOrder::descending_magnitude, values.data(),
                          vectors.data());
    const double descending[5] = {7.0, -3.0, 2.0, 1.0, 0.5};
    for (int j = 0; j < 5; j++) EXPECT_NEAR(values[j], descending[j], 1e-13) << j;

    // Values alone, in the solver's order: the same set.
    copy = A;
    symmetric_eigenvalues(copy.data(), 5, EigenScaling::unscaled, values.data());
    std::sort(values.begin(), values.end());
    std::vector<double> sorted(spectrum);
    std::sort(sorted.begin(), sorted.end());
    for (int j = 0; j < 5; j++) EXPECT_NEAR(values[j], sorted[j], 1e-13) << j;
}

TEST(Eigen, ScaleExponentOnlyNearTheRangeEnds) {
    auto exponent_of = [](double x) {
        const double a[3] = {0.5 * x, -x, 0.25 * x};
        return eigen_scale_exponent(a, 3);
    };
    EXPECT_EQ(exponent_of(1.0), 0);
    EXPECT_EQ(exponent_of(EIGEN_SCALE_ABOVE), 0);
    EXPECT_EQ(exponent_of(EIGEN_SCALE_BELOW), 0);
    int e;
    std::frexp(1e150, &e);
    EXPECT_EQ(exponent_of(1e150), e);
    std::frexp(1e-150, &e);
    EXPECT_EQ(exponent_of(1e-150), e);
    EXPECT_EQ(exponent_of(0.0), 0);
    EXPECT_EQ(exponent_of(HUGE_VAL), 0);
    EXPECT_EQ(exponent_of(std::nan("")), 0);
}

TEST(Eigen, RescalingIsExactAt1e150And1em150) {
    // A matrix whose largest magnitude lies in [1/2, 1) is what the
    // rescaling hands the solver for 2^p times it: the eigenvalues of 2^p M
    // are those of M times 2^p, bit for bit, and the vectors the same.
    std::vector<double> M = similar_to_diagonal({0.1, 0.3, 0.9}, {1.0, 1.0, -2.0});
    double largest = 0.0;
    for (double x : M) largest = std::max(largest, std::fabs(x));
    int e;
    std::frexp(largest, &e);
    for (double &x : M) x = std::ldexp(x, -e);  // largest now in [1/2, 1)
    std::vector<double> copy(M), values(3), vectors(9);
    symmetric_eigensystem(copy.data(), 3, EigenScaling::near_range_ends, EigenOrder::ascending_magnitude,
                          values.data(), vectors.data());
    for (double target : {1e150, 1e-150}) {
        int p;
        std::frexp(target, &p);
        std::vector<double> big(M), big_values(3), big_vectors(9);
        for (double &x : big) x = std::ldexp(x, p);
        symmetric_eigensystem(big.data(), 3, EigenScaling::near_range_ends, EigenOrder::ascending_magnitude,
                              big_values.data(), big_vectors.data());
        for (int j = 0; j < 3; j++) EXPECT_EQ(big_values[j], std::ldexp(values[j], p)) << target << " " << j;
        for (int i = 0; i < 9; i++) EXPECT_EQ(big_vectors[i], vectors[i]) << target << " " << i;
        std::vector<double> only_big(M), only(M), v_big(3), v(3);
        for (double &x : only_big) x = std::ldexp(x, p);
        symmetric_eigenvalues(only_big.data(), 3, EigenScaling::near_range_ends, v_big.data());
        symmetric_eigenvalues(only.data(), 3, EigenScaling::near_range_ends, v.data());
        for (int j = 0; j < 3; j++) EXPECT_EQ(v_big[j], std::ldexp(v[j], p)) << target << " " << j;
    }
    // A decimal scale: 1e150 and 1e-150 times the 2 x 2 matrix [[2, 1], [1, 2]]
    // (eigenvalues 1 and 3 times the scale) to the solver's accuracy.
    for (double scale : {1e150, 1e-150}) {
        std::vector<double> m{2.0 * scale, scale, scale, 2.0 * scale}, val(2), vec(4);
        symmetric_eigensystem(m.data(), 2, EigenScaling::near_range_ends, EigenOrder::ascending_magnitude, val.data(),
                              vec.data());
        EXPECT_NEAR(val[0] / scale, 1.0, 1e-14) << scale;
        EXPECT_NEAR(val[1] / scale, 3.0, 1e-14) << scale;
    }
}

TEST(Eigen, UnscaledLeavesTheMatrixToTheSolver) {
    // Entries of 2^600: unscaled, the solver sees them as they are; scaled,
    // divided by 2^600. Both give 2^600 times 1 and 3.
    const double s = std::ldexp(1.0, 600);
    std::vector<double> a{2.0 * s, s, s, 2.0 * s}, b(a), va(2), vb(2);
    symmetric_eigenvalues(a.data(), 2, EigenScaling::unscaled, va.data());
    symmetric_eigenvalues(b.data(), 2, EigenScaling::near_range_ends, vb.data());
    // What the solver overwrote: the matrix as given, or divided by 2^600.
    EXPECT_GT(std::fabs(a[1]) + std::fabs(a[0]), 1e100);
    EXPECT_LT(std::fabs(b[1]) + std::fabs(b[0]), 10.0);
    std::sort(va.begin(), va.end());
    std::sort(vb.begin(), vb.end());
    for (const auto &v : {va, vb}) {
        EXPECT_NEAR(v[0] / s, 1.0, 1e-14);
        EXPECT_NEAR(v[1] / s, 3.0, 1e-14);
    }
}

// Subnormal entries beside ordinary ones: the solver's QR iteration spins
// on them without end (this 5 x 5 matrix, as a score file with covariance
// tokens such as "-1e308-0.41" gives after the rescaling). Taken as zero,
// they leave the spectrum of [[0, 0.75], [0.75, -1]] and three zeros,
// (-1 +- sqrt(3.25)) / 2, far within rounding. Both routines, and the
// subnormal entries that the rescaling of a 1e308 entry makes of ordinary
// ones.
TEST(Eigen, SubnormalEntriesDoNotStallTheSolver) {
    const double t = std::ldexp(1.0, -1030);
    const std::vector<double> m{0,      0,      0.75,   0,      3 * t,  0,     t,     2 * t, -3 * t, -t,
                                0.75,   2 * t,  -1,     -2 * t, 0,      0,     -3 * t, -2 * t, 0,     -2 * t,
                                3 * t,  -t,     0,      -2 * t, 4 * t};
    const double high = (-1 + std::sqrt(3.25)) / 2, low = (-1 - std::sqrt(3.25)) / 2;
    std::vector<double> a(m), b(m), values(5), vectors(25);
    symmetric_eigenvalues(a.data(), 5, EigenScaling::near_range_ends, values.data());
    std::sort(values.begin(), values.end());
    EXPECT_NEAR(values[0], low, 1e-15);
    for (int i = 1; i < 4; i++) EXPECT_EQ(values[i], 0.0);
    EXPECT_NEAR(values[4], high, 1e-15);
    symmetric_eigensystem(b.data(), 5, EigenScaling::near_range_ends, EigenOrder::descending_magnitude, values.data(),
                          vectors.data());
    EXPECT_NEAR(values[0], low, 1e-15);
    EXPECT_NEAR(values[1], high, 1e-15);

    // [[1e308, 0.75], [0.75, 1]] divided by 2^1024: its small entries become
    // subnormal; the spectrum is 1e308 and, within rounding of it, 0.
    std::vector<double> big{1e308, 0.75, 0.75, 1}, two(2);
    symmetric_eigenvalues(big.data(), 2, EigenScaling::near_range_ends, two.data());
    std::sort(two.begin(), two.end());
    EXPECT_EQ(two[1], 1e308);
    EXPECT_LT(std::fabs(two[0]), 1e292);
}

}  // namespace
