#include "numeric/eigen.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>

#include <gsl/gsl_eigen.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

int eigen_scale_exponent(const double *a, long long count) {
    double largest = 0.0;
    // A NaN entry is passed over here, since std::max keeps its first argument when the comparison
    // is false; an infinite one leads to exponent 0.
    for (long long i = 0; i < count; i++) largest = std::max(largest, std::fabs(a[i]));
    if (!std::isfinite(largest) || largest == 0.0 || (largest <= EIGEN_SCALE_ABOVE && largest >= EIGEN_SCALE_BELOW))
        return 0;
    int exponent;
    // frexp puts the mantissa in [0.5, 1), so dividing by 2^exponent brings the largest magnitude
    // there: 1e308 gives 1024 and becomes about 0.56.
    std::frexp(largest, &exponent);
    return exponent;
}

namespace {

// Divides the n x n entries of a by 2^exponent of the rescaling (none when
// unscaled) and returns the exponent. Then an entry below the smallest
// normal double is taken as zero: the solver's QR iteration spins on
// subnormal entries beside ordinary ones, and beside a largest entry of at
// least EIGEN_SCALE_BELOW such an entry lies some 200 orders of magnitude
// below the rounding of the eigenvalues. A matrix without one keeps every
// bit.
int scale_down(double *a, int n, EigenScaling scaling) {
    if (scaling == EigenScaling::unscaled) return 0;
    const long long count = static_cast<long long>(n) * n;
    const int scale = eigen_scale_exponent(a, count);
    for (long long i = 0; i < count; i++) {
        a[i] = std::ldexp(a[i], -scale);
        if (std::fabs(a[i]) < DBL_MIN) a[i] = 0.0;
    }
    return scale;
}

}  // namespace

void symmetric_eigenvalues(double *a, int n, EigenScaling scaling, double *values) {
    const int scale = scale_down(a, n, scaling);
    gsl_matrix_view view = gsl_matrix_view_array(a, n, n);
    gsl_vector *eval = gsl_vector_alloc(n);
    gsl_eigen_symm_workspace *ws = gsl_eigen_symm_alloc(n);
    gsl_eigen_symm(&view.matrix, eval, ws);
    gsl_eigen_symm_free(ws);
    for (int i = 0; i < n; i++) values[i] = std::ldexp(gsl_vector_get(eval, i), scale);
    gsl_vector_free(eval);
}

void symmetric_eigensystem(double *a, int n, EigenScaling scaling, EigenOrder order, double *values,
                           double *vectors) {
    const int scale = scale_down(a, n, scaling);
    gsl_matrix_view view = gsl_matrix_view_array(a, n, n);
    gsl_vector *eval = gsl_vector_alloc(n);
    gsl_matrix *evec = gsl_matrix_alloc(n, n);
    gsl_eigen_symmv_workspace *ws = gsl_eigen_symmv_alloc(n);
    gsl_eigen_symmv(&view.matrix, eval, evec, ws);
    gsl_eigen_symmv_free(ws);
    // Sorting moves each eigenvector column with its eigenvalue, so it must precede both copies
    // below.
    if (order == EigenOrder::ascending_magnitude) gsl_eigen_symmv_sort(eval, evec, GSL_EIGEN_SORT_ABS_ASC);
    if (order == EigenOrder::descending_magnitude) gsl_eigen_symmv_sort(eval, evec, GSL_EIGEN_SORT_ABS_DESC);
    for (int i = 0; i < n; i++) values[i] = std::ldexp(gsl_vector_get(eval, i), scale);
    // Dividing a matrix by a constant leaves its eigenvectors unchanged, so only the values are
    // scaled back.
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) vectors[static_cast<std::size_t>(i) * n + j] = gsl_matrix_get(evec, i, j);
    gsl_matrix_free(evec);
    gsl_vector_free(eval);
}
