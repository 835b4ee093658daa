// Whether a covariance matrix is positive semi-definite as far as the
// rounding of its data can tell, and the rule by which an eigenvalue counts
// as null: shared by the quadratic test's rank decision and the check that
// gives a gene with an impossible covariance matrix no p-value.
#ifndef ZARN_NUMERIC_DEFINITENESS_H
#define ZARN_NUMERIC_DEFINITENESS_H

#include <algorithm>
#include <cfloat>
#include <cmath>

// Frobenius norm of the k x k entries entry(d, e), d and e from 0: the
// square root of the plain sum of squares, except where that sum overflows
// while every entry is finite (entries beyond about 1e154); then the same
// sum taken over the entries divided by the largest magnitude.
template <class Entry>
double frobenius_norm(int k, Entry entry) {
    double sum = 0.0, largest = 0.0;
    for (int d = 0; d < k; d++)
        for (int e = 0; e < k; e++) {
            const double a = entry(d, e);
            sum += a * a;
            largest = std::max(largest, std::fabs(a));
        }
    if (!(sum == HUGE_VAL && std::isfinite(largest))) return std::sqrt(sum);
    double scaled = 0.0;
    for (int d = 0; d < k; d++)
        for (int e = 0; e < k; e++) {
            const double a = entry(d, e) / largest;
            scaled += a * a;
        }
    return largest * std::sqrt(scaled);
}

// An eigenvalue counts as null when its magnitude is at most the larger of
// data_radius (how far the rounding of the input can move an eigenvalue)
// and sqrt(DBL_EPSILON) times the largest magnitude, the cutoff of R's
// generalized inverse.
inline double null_eigenvalue_tolerance(double data_radius, double largest) {
    return std::max(data_radius, std::sqrt(DBL_EPSILON) * largest);
}

// Whether the symmetric k x k matrix a (row-major, positive diagonal) has
// no eigenvalue below -null_eigenvalue_tolerance(data_radius, its largest
// eigenvalue magnitude). A Cholesky factorisation of a + c I, with c at
// most that tolerance, settles most matrices at a sixth of the cost of the
// eigenvalues, which decide the rest.
bool semidefinite_within_rounding(int k, const double *a, double data_radius);

#endif
