#include "numeric/definiteness.h"

#include <vector>

#include "numeric/eigen.h"

namespace {

// Whether the Cholesky factorisation of a + shift I runs through with
// positive pivots.
bool cholesky_succeeds(int k, const double *a, double shift) {
    std::vector<double> L(static_cast<std::size_t>(k) * k, 0.0);
    for (int j = 0; j < k; j++) {
        double d = a[static_cast<std::size_t>(j) * k + j] + shift;
        for (int p = 0; p < j; p++) d -= L[static_cast<std::size_t>(j) * k + p] * L[static_cast<std::size_t>(j) * k + p];
        if (!(d > 0.0)) return false;
        const double root = std::sqrt(d);
        L[static_cast<std::size_t>(j) * k + j] = root;
        for (int i = j + 1; i < k; i++) {
            double s = a[static_cast<std::size_t>(i) * k + j];
            for (int p = 0; p < j; p++) s -= L[static_cast<std::size_t>(i) * k + p] * L[static_cast<std::size_t>(j) * k + p];
            L[static_cast<std::size_t>(i) * k + j] = s / root;
        }
    }
    return true;
}

}  // namespace

bool semidefinite_within_rounding(int k, const double *a, double data_radius) {
    if (k <= 0) return true;
    // The largest eigenvalue is at least the largest diagonal entry, so this
    // shift is at most the tolerance: a factorisation that runs through
    // shows every eigenvalue at or above -shift (up to the factorisation's
    // own rounding, far below sqrt(DBL_EPSILON)).
    double largest_diagonal = 0.0;
    for (int i = 0; i < k; i++) largest_diagonal = std::max(largest_diagonal, a[static_cast<std::size_t>(i) * k + i]);
    if (cholesky_succeeds(k, a, null_eigenvalue_tolerance(data_radius, largest_diagonal))) return true;
    std::vector<double> copy(a, a + static_cast<std::size_t>(k) * k), values(k);
    symmetric_eigenvalues(copy.data(), k, EigenScaling::near_range_ends, values.data());
    double largest = 0.0, smallest = HUGE_VAL;
    for (double v : values) {
        largest = std::max(largest, std::fabs(v));
        smallest = std::min(smallest, v);
    }
    return smallest >= -null_eigenvalue_tolerance(data_radius, largest);
}
