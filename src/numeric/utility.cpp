#include "numeric/utility.h"

#include "base/error.h"

#include <gsl/gsl_version.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Shifts a block pointer so that index `lower` addresses its first element.
// Done in integer arithmetic: the shifted handle may point outside the block
// and is only ever dereferenced inside the allocated index range.
template <typename T>
T *shift_handle(T *block, std::int64_t lower) {
    return reinterpret_cast<T *>(reinterpret_cast<std::uintptr_t>(block) -
                                 static_cast<std::uintptr_t>(lower) * sizeof(T));
}

template <typename T>
T *block_of(T *handle, std::int64_t lower) {
    return reinterpret_cast<T *>(reinterpret_cast<std::uintptr_t>(handle) +
                                 static_cast<std::uintptr_t>(lower) * sizeof(T));
}

// Requests count elements of size bytes; count 0 gives a valid empty block.
// Returns nullptr for a negative count or a size that cannot be represented.
void *request(std::int64_t count, std::size_t size) {
    if (count < 0) return nullptr;
    if (static_cast<std::uint64_t>(count) > SIZE_MAX / size) return nullptr;
    std::size_t bytes = static_cast<std::size_t>(count) * size;
    return std::malloc(bytes == 0 ? 1 : bytes);
}

}  // namespace

void nrerror(const char *error_text) { throw numeric_error(error_text); }

double *dvector(std::int64_t nl, std::int64_t nh) {
    auto *v = static_cast<double *>(request(nh - nl + 1, sizeof(double)));
    if (!v) nrerror("allocation failure in dvector()");
    return shift_handle(v, nl);
}

int *ivector(int nl, int nh) {
    // The element count is formed in 32-bit arithmetic, as the index type.
    std::int64_t count = static_cast<std::int32_t>(static_cast<std::uint32_t>(nh) - static_cast<std::uint32_t>(nl) + 1u);
    auto *v = static_cast<int *>(request(count, sizeof(int)));
    if (!v) nrerror("allocation failure in ivector()");
    return shift_handle(v, nl);
}

double **dmatrix(std::int64_t nrl, std::int64_t nrh, std::int64_t ncl, std::int64_t nch) {
    std::int64_t nrow = nrh - nrl + 1, ncol = nch - ncl + 1;
    auto **m = static_cast<double **>(request(nrow, sizeof(double *)));
    if (!m) nrerror("allocation failure 1 in matrix()");
    double *block = nullptr;
    if (ncol >= 0 && (nrow == 0 || ncol <= INT64_MAX / nrow))
        block = static_cast<double *>(request(nrow * ncol, sizeof(double)));
    if (!block) nrerror("allocation failure 2 in matrix()");
    m = shift_handle(m, nrl);
    if (nrow > 0) {
        m[nrl] = shift_handle(block, ncl);
        for (std::int64_t i = nrl + 1; i <= nrh; ++i) m[i] = m[i - 1] + ncol;
    } else {
        // A matrix without rows has no handle to reach its element block
        // by, so the block goes back at once; release frees the table alone.
        std::free(block);
    }
    return m;
}

void free_dvector(double *v, std::int64_t nl, std::int64_t) { std::free(block_of(v, nl)); }

void free_ivector(int *v, int nl, int) { std::free(block_of(v, static_cast<std::int64_t>(nl))); }

void free_dmatrix(double **m, std::int64_t nrl, std::int64_t nrh, std::int64_t ncl, std::int64_t) {
    if (nrh >= nrl) std::free(block_of(m[nrl], ncl));
    std::free(block_of(m, nrl));
}

namespace {

// row[k] -= l * pivot_row[k] for k = from..to, two entries at a time: each
// entry is still one rounded product subtracted with one rounding.
inline void subtract_multiple(double *__restrict row, const double *__restrict pivot_row, double l, int from,
                              int to) {
    int k = from;
#if defined(__SSE2__)
    const __m128d lv = _mm_set1_pd(l);
    for (; k + 1 <= to; k += 2)
        _mm_storeu_pd(row + k, _mm_sub_pd(_mm_loadu_pd(row + k), _mm_mul_pd(lv, _mm_loadu_pd(pivot_row + k))));
#endif
    for (; k <= to; k++) row[k] -= l * pivot_row[k];
}

}  // namespace

// Crout's factorisation, carried out column by column in the right-looking
// order: after the pivot of column j is fixed, its multipliers update the
// trailing block at once. Every entry still receives the same operations as
// in Crout's inner products, a[i][j] - a[i][1]a[1][j] - a[i][2]a[2][j] - ...
// subtracted one at a time in increasing k, so the factors are identical;
// the updates of one row are independent of each other, so the inner loop
// pipelines instead of waiting on one running sum.
void ludcmp(double **a, int n, int *indx, double *min_merit) {
    // Numerical Recipes' stand-in for a pivot that is exactly zero.
    const double TINY = 1.0e-40;
    double *vv = dvector(1, n);
    double smallest = HUGE_VAL;
    for (int i = 1; i <= n; i++) {
        double big = 0.0;
        for (int j = 1; j <= n; j++) {
            double temp = std::fabs(a[i][j]);
            if (temp > big) big = temp;
        }
        if (big == 0.0) {
            free_dvector(vv, 1, n);
            nrerror("Sigmatrix in ludcmp");
        }
        vv[i] = 1.0 / big;
    }
    for (int j = 1; j <= n; j++) {
        // Pivot search by the scaled size of the candidates; on equal merit
        // the later row wins. A column whose candidates are all NaN keeps
        // its own row as pivot.
        double big = 0.0;
        int imax = j;
        for (int i = j; i <= n; i++) {
            double dum = vv[i] * std::fabs(a[i][j]);
            if (dum >= big) {
                big = dum;
                imax = i;
            }
        }
        if (big < smallest) smallest = big;
        if (j != imax) {
            for (int k = 1; k <= n; k++) {
                double dum = a[imax][k];
                a[imax][k] = a[j][k];
                a[j][k] = dum;
            }
            vv[imax] = vv[j];
        }
        indx[j] = imax;
        if (a[j][j] == 0.0) a[j][j] = TINY;
        if (j != n) {
            double dum = 1.0 / (a[j][j]);
            for (int i = j + 1; i <= n; i++) a[i][j] *= dum;
            for (int i = j + 1; i <= n; i++) subtract_multiple(a[i], a[j], a[i][j], j + 1, n);
        }
    }
    free_dvector(vv, 1, n);
    if (min_merit) *min_merit = smallest;
}

namespace {

// Forward substitution with unscrambling of the row interchanges; leading
// zeros of the permuted right-hand side are skipped.
void forward_substitute(double **a, int n, const int *indx, double *b) {
    int ii = 0;
    for (int i = 1; i <= n; i++) {
        int ip = indx[i];
        double sum = b[ip];
        b[ip] = b[i];
        if (ii) {
            for (int j = ii; j <= i - 1; j++) sum -= a[i][j] * b[j];
        } else if (sum != 0.0) {  // true for NaN as well
            ii = i;
        }
        b[i] = sum;
    }
}

void back_substitute(double **a, int n, double *b) {
    for (int i = n; i >= 1; i--) {
        double sum = b[i];
        for (int j = i + 1; j <= n; j++) sum -= a[i][j] * b[j];
        b[i] = sum / a[i][i];
    }
}

// Forward substitution of the four unit columns whose ones the row
// interchanges bring to rows p0..p0+3, interleaved in x as below.
void forward_substitute4(double **a, int n, int p0, double *x) {
    for (int i = 1; i < p0; i++)
        for (int t = 0; t < 4; t++) x[4 * i + t] = 0.0;
    for (int i = p0; i <= n; i++) {
        const double *row = a[i];
#if defined(__SSE2__)
        __m128d s01 = _mm_setzero_pd(), s23 = _mm_setzero_pd();
        for (int k = p0; k < i; k++) {
            const __m128d lik = _mm_set1_pd(row[k]);
            s01 = _mm_sub_pd(s01, _mm_mul_pd(lik, _mm_loadu_pd(x + 4 * k)));
            s23 = _mm_sub_pd(s23, _mm_mul_pd(lik, _mm_loadu_pd(x + 4 * k + 2)));
        }
        _mm_storeu_pd(x + 4 * i, s01);
        _mm_storeu_pd(x + 4 * i + 2, s23);
#else
        double s[4] = {0.0, 0.0, 0.0, 0.0};
        for (int k = p0; k < i; k++)
            for (int t = 0; t < 4; t++) s[t] -= row[k] * x[4 * k + t];
        for (int t = 0; t < 4; t++) x[4 * i + t] = s[t];
#endif
        if (i - p0 < 4) x[4 * i + (i - p0)] = 1.0;
    }
}

// Back substitution of four right-hand sides side by side, held
// interleaved in x (x[4 * i + c] is entry i of right-hand side c). Each
// keeps its own running sum in the same order, so each result equals that of
// back_substitute, while the four sums proceed in parallel.
void back_substitute4(double **a, int n, double *x) {
#if defined(__SSE2__)
    for (int i = n; i >= 1; i--) {
        const double *row = a[i];
        __m128d s01 = _mm_loadu_pd(x + 4 * i), s23 = _mm_loadu_pd(x + 4 * i + 2);
        for (int j = i + 1; j <= n; j++) {
            const __m128d aij = _mm_set1_pd(row[j]);
            s01 = _mm_sub_pd(s01, _mm_mul_pd(aij, _mm_loadu_pd(x + 4 * j)));
            s23 = _mm_sub_pd(s23, _mm_mul_pd(aij, _mm_loadu_pd(x + 4 * j + 2)));
        }
        const __m128d d = _mm_set1_pd(row[i]);
        _mm_storeu_pd(x + 4 * i, _mm_div_pd(s01, d));
        _mm_storeu_pd(x + 4 * i + 2, _mm_div_pd(s23, d));
    }
#else
    for (int i = n; i >= 1; i--) {
        const double *row = a[i];
        double s[4] = {x[4 * i], x[4 * i + 1], x[4 * i + 2], x[4 * i + 3]};
        for (int j = i + 1; j <= n; j++)
            for (int c = 0; c < 4; c++) s[c] -= row[j] * x[4 * j + c];
        for (int c = 0; c < 4; c++) x[4 * i + c] = s[c] / row[i];
    }
#endif
}

}  // namespace

void lubksb(double **a, int n, const int *indx, double *b) {
    forward_substitute(a, n, indx, b);
    back_substitute(a, n, b);
}

// The inverse column by column: column c solves A x = e_c. Row c of ipi
// holds column c of the inverse until the end.
//
// After the row interchanges the one of e_c stands in some row p, and the
// forward substitution computes y = 0 above p, y[p] = 1 and below it
// y[i] = 0 - L[i][p] y[p] - ... - L[i][i-1] y[i-1]. Four such columns with
// consecutive p = p0..p0+3 are solved side by side, each lane starting its
// sums at p0: the extra terms multiply a zero and leave the sum at +0, so
// with a finite factor every lane reproduces its own column exactly.
void invv(double **fma, int nn, double *min_merit) {
    int *indx = ivector(1, nn);
    double **ipi = dmatrix(1, nn, 1, nn);
    try {
        ludcmp(fma, nn, indx, min_merit);
    } catch (...) {
        free_ivector(indx, 1, nn);
        free_dmatrix(ipi, 1, nn, 1, nn);
        throw;
    }

    // label[p]: the unit column whose one the interchanges bring to row p.
    int *label = ivector(1, nn);
    for (int k = 1; k <= nn; k++) label[k] = k;
    for (int i = 1; i <= nn; i++) std::swap(label[i], label[indx[i]]);
    bool finite = true;
    for (int i = 2; i <= nn; i++)
        for (int k = 1; k < i; k++) finite = finite && std::isfinite(fma[i][k]);

    int p = 1;
    if (finite && nn >= 4) {
        double *x = dvector(0, 4 * nn + 3);
        for (; p + 3 <= nn; p += 4) {
            forward_substitute4(fma, nn, p, x);
            back_substitute4(fma, nn, x);
            for (int t = 0; t < 4; t++) {
                double *column = ipi[label[p + t]];
                for (int i = 1; i <= nn; i++) column[i] = x[4 * i + t];
            }
        }
        free_dvector(x, 0, 4 * nn + 3);
    }
    for (; p <= nn; p++) {
        double *COL = ipi[label[p]];
        for (int i = 1; i <= nn; i++) COL[i] = 0.0;
        COL[label[p]] = 1.0;
        lubksb(fma, nn, indx, COL);
    }
    for (int i = 1; i <= nn; i++)
        for (int k = 1; k <= nn; k++) fma[i][k] = ipi[k][i];
    free_ivector(label, 1, nn);
    free_ivector(indx, 1, nn);
    free_dmatrix(ipi, 1, nn, 1, nn);
}

const char *gsl_library_version() { return gsl_version; }
