// Numerical utilities: offset-indexed vectors and matrices, the fatal
// numeric error routine, and LU decomposition with matrix inversion.
#ifndef ZARN_UTILITY_H
#define ZARN_UTILITY_H

#include <cstdint>
#include <string>

// Offset-indexed arrays. A vector allocated for indexes nl..nh is addressed
// v[nl]..v[nh]; a matrix for rows nrl..nrh and columns ncl..nch is one
// contiguous row-major block addressed m[i][j], and each row handle m[i] is
// itself an offset-indexed vector with lower index ncl. Elements are not
// initialised. An empty range (upper index one below the lower) is valid.
double *dvector(std::int64_t nl, std::int64_t nh);
int *ivector(int nl, int nh);
double **dmatrix(std::int64_t nrl, std::int64_t nrh, std::int64_t ncl, std::int64_t nch);
void free_dvector(double *v, std::int64_t nl, std::int64_t nh);
void free_ivector(int *v, int nl, int nh);
void free_dmatrix(double **m, std::int64_t nrl, std::int64_t nrh, std::int64_t ncl, std::int64_t nch);

// Fatal numeric error: throws FatalError of the numeric kind with this
// text; the run then ends with three lines on standard error, the fixed
// shell command "pause" and exit status 1 (base/error.h).
[[noreturn]] void nrerror(const char *error_text);

// Crout LU factorisation with partial pivoting and implicit row scaling of
// rows and columns 1..n of a; indx[1..n] records the row interchanges.
// A row of zeros is fatal ("Sigmatrix in ludcmp"); an exactly zero pivot is
// replaced by 1e-40. When min_merit is given it receives the smallest
// scaled pivot |pivot| / (largest entry of its original row), the measure
// by which callers recognise a matrix singular to working precision.
void ludcmp(double **a, int n, int *indx, double *min_merit = nullptr);

// Solves A x = b from the factors of ludcmp; x replaces b[1..n].
void lubksb(double **a, int n, const int *indx, double *b);

// Replaces rows and columns 1..nn of fma by the inverse of the matrix they
// hold, one unit column at a time. min_merit as for ludcmp.
void invv(double **fma, int nn, double *min_merit = nullptr);

// The version of the GNU Scientific Library the program runs with.
const char *gsl_library_version();

#endif
