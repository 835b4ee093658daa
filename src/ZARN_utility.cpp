#include "ZARN_utility.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <gsl/gsl_cdf.h>
#include <gsl/gsl_eigen.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include "utility.h"

void kill_ZARN() {
    std::printf("\nZARN was stopped due to error(s) listed above.\n");
    std::printf("\n");
    // Nothing is released on a fatal stop; flush the streams and end.
    std::fflush(nullptr);
    std::_Exit(1);
}

double chisq_upper_by_complement(double x, double df) {
    // The library rejects a NaN argument by aborting the whole run, and has
    // no value at infinity: a NaN statistic keeps a NaN p-value, an
    // infinite one has the upper tail 0.
    if (std::isnan(x)) return x;
    if (x == HUGE_VAL) return 0.0;
    return 1.0 - gsl_cdf_chisq_P(x, df);
}

namespace {

// Statistic through the Moore-Penrose generalized inverse of the retained
// covariance matrix held in cov[1..k][1..k]: with its eigen-decomposition
// V = sum lambda_i v_i v_i', T = sum over the non-null eigenvalues of
// (v_i'U)^2 / lambda_i. Eigenvalues within k * DBL_EPSILON of the largest
// (in magnitude) count as zero; the number of the others is the rank.
void generalized_quadratic(int k, const double *UU, double **cov, double *T, int *rank) {
    gsl_matrix *A = gsl_matrix_alloc(k, k);
    for (int d = 1; d <= k; d++)
        for (int e = 1; e <= k; e++) gsl_matrix_set(A, d - 1, e - 1, cov[d][e]);
    gsl_vector *eval = gsl_vector_alloc(k);
    gsl_matrix *evec = gsl_matrix_alloc(k, k);
    gsl_eigen_symmv_workspace *w = gsl_eigen_symmv_alloc(k);
    gsl_eigen_symmv(A, eval, evec, w);
    gsl_eigen_symmv_free(w);
    gsl_eigen_symmv_sort(eval, evec, GSL_EIGEN_SORT_ABS_DESC);

    double largest = std::fabs(gsl_vector_get(eval, 0));
    double tol = k * DBL_EPSILON * largest;
    double stat = 0.0;
    int r = 0;
    for (int i = 0; i < k; i++) {
        double lambda = gsl_vector_get(eval, i);
        if (!(std::fabs(lambda) > tol)) continue;
        double proj = 0.0;
        for (int d = 0; d < k; d++) proj += gsl_matrix_get(evec, d, i) * UU[d + 1];
        stat += proj * proj / lambda;
        r++;
    }
    gsl_vector_free(eval);
    gsl_matrix_free(evec);
    gsl_matrix_free(A);
    *T = stat;
    *rank = r;
}

}  // namespace

void quadratic_test(int k, double *UU, double **Sigma, double *T, double *pvalue) {
    // Keep the matrix for the generalized inverse in case the LU
    // factorisation reveals it to be singular.
    double **copy = dmatrix(0, k, 0, k);
    bool finite = true;
    for (int d = 1; d <= k; d++)
        for (int e = 1; e <= k; e++) {
            copy[d][e] = Sigma[d][e];
            finite = finite && std::isfinite(Sigma[d][e]);
        }

    double min_merit;
    invv(Sigma, k, &min_merit);

    // A scaled pivot at rounding level (perfectly linked variants give
    // identical covariance rows) leaves the LU inverse meaningless. Entries
    // that are not finite propagate through the LU result instead.
    if (finite && min_merit <= k * DBL_EPSILON) {
        int rank;
        generalized_quadratic(k, UU, copy, T, &rank);
        *pvalue = chisq_upper_by_complement(*T, static_cast<double>(rank));
    } else {
        double Tmeta = 0.0;
        for (int d = 1; d <= k; d++) {
            double s = 0.0;
            for (int e = 1; e <= k; e++) s += UU[e] * Sigma[d][e];
            Tmeta += s * UU[d];
        }
        *T = Tmeta;
        *pvalue = chisq_upper_by_complement(Tmeta, static_cast<double>(k));
    }
    free_dmatrix(copy, 0, k, 0, k);
}

void ZARN_metaPval_plus1(int method, int n_thresh, double *U, double * /*V0*/, double **V, double * /*weight*/,
                         double *T, double *pvalue, int * /*MVNinform*/) {
    if (method != METHOD_QUADRATIC) return;

    int *valid_index = ivector(0, n_thresh - 1);
    int n_thresh_valid = n_thresh;
    for (int i = 0; i < n_thresh; i++) {
        if (V[i][i] <= 0.0) {
            valid_index[i] = 0;
            n_thresh_valid--;
        } else {
            valid_index[i] = 1;
        }
    }
    if (n_thresh_valid == 0) {
        *pvalue = NO_RESULT;
        free_ivector(valid_index, 0, n_thresh - 1);
        return;
    }

    int k = n_thresh_valid;
    double *UU = dvector(0, k);
    double **Sigma = dmatrix(0, k, 0, k);
    int d = 0;
    for (int i = 0; i < n_thresh; i++) {
        if (!valid_index[i]) continue;
        d++;
        UU[d] = U[i];
        int e = 0;
        for (int j = 0; j < n_thresh; j++) {
            if (!valid_index[j]) continue;
            e++;
            Sigma[d][e] = V[i][j];
        }
    }
    quadratic_test(k, UU, Sigma, T, pvalue);
    free_dmatrix(Sigma, 0, k, 0, k);
    free_dvector(UU, 0, k);
    free_ivector(valid_index, 0, n_thresh - 1);
}
