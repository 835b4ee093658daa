// The symmetric eigensolver of the library (GSL), in one place, with its
// exact rescaling near the ends of the range of doubles.
#ifndef ZARN_EIGEN_H
#define ZARN_EIGEN_H

// Whether the matrix is divided by a power of two before the solver runs.
// The library's solver does not converge on entries near the overflow
// threshold (it spins in its QR iteration), so a matrix with an entry beyond
// EIGEN_SCALE_ABOVE in magnitude, or with every entry below EIGEN_SCALE_BELOW,
// is divided by the power of two nearest its largest entry (exact in binary
// arithmetic) and its eigenvalues are multiplied back; the solver spins on
// subnormal entries too, so an entry below the smallest normal double is
// then taken as zero. Other matrices are left alone, so that their
// eigenvalues keep every bit. `unscaled` hands every matrix to the solver
// as it is.
enum class EigenScaling { unscaled, near_range_ends };

// Order of the eigenvalues (and their vectors) on return: as the solver
// leaves them, or sorted by magnitude.
enum class EigenOrder { solver, ascending_magnitude, descending_magnitude };

// The bounds of the rescaling. The need was found by fuzzing (commit
// 50b3a86: a covariance token "-1e308-0.41", kept as
// tests/fuzz/corpus/fuzz_score_reader/regression-eigen-huge-entry); that
// commit records no measurement behind the bounds themselves. Between them
// the squares of the entries (1e-200 to 1e200), which the solver's
// rotations form, stay within the normal range of doubles.
constexpr double EIGEN_SCALE_ABOVE = 1e100;
constexpr double EIGEN_SCALE_BELOW = 1e-100;

// The exponent of the power of two that divides the `count` entries of a
// under near_range_ends: 0 (no rescaling) unless the largest magnitude is
// finite, not zero and outside [EIGEN_SCALE_BELOW, EIGEN_SCALE_ABOVE].
int eigen_scale_exponent(const double *a, long long count);

// Eigenvalues of the symmetric n x n matrix a (row-major, overwritten by the
// solver) in the solver's order (gsl_eigen_symm).
void symmetric_eigenvalues(double *a, int n, EigenScaling scaling, double *values);

// Eigenvalues and unit eigenvectors of the symmetric n x n matrix a
// (row-major, overwritten by the solver), gsl_eigen_symmv: values[j]
// belongs to column j of vectors (row-major n x n).
void symmetric_eigensystem(double *a, int n, EigenScaling scaling, EigenOrder order, double *values,
                           double *vectors);

#endif
