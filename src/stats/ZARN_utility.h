// Gene-level meta-analysis tests: one gene's combined scores and covariance
// become one statistic and one p-value.
#ifndef ZARN_ZARN_UTILITY_H
#define ZARN_ZARN_UTILITY_H

#include <cstdint>

#include "stats/methods.h"

// Drops the variants whose variance V[i][i] is not positive and runs the
// test of `method` on the rest. All arrays have lower index 0 and n_thresh
// entries; V is symmetric with both triangles filled. Writes T, pvalue and,
// for methods 1 and 2, MVNinform, as each method defines; pvalue is
// NO_RESULT when no variant is retained. Other method codes write nothing.
//
// precision, when given, says how well the input determines V: entry (i, j)
// is known to within precision->relative x precision->abs_sum[i][j] (same
// indexing as V). The quadratic test counts an eigenvalue of V that this
// uncertainty could have produced as zero.
struct CovPrecision {
    double **abs_sum = nullptr;  // sum over the studies of |covariance token|
    double relative = 0.0;       // relative rounding of each token
};
//
// The maximum test runs with mvn_engine, its random shifts drawn from seed
// (the driver passes the gene's position in the file).
void ZARN_metaPval_plus1(int method, int n_thresh, double *U, double *V0, double **V, double *weight, double *T,
                         double *pvalue, int *MVNinform, int mvn_engine = MVN_SUBREGION, std::uint64_t seed = 0,
                         const CovPrecision *precision = nullptr);

// Relative rounding of covariance tokens written with `digits` significant
// digits at most (at least six are assumed, see the README), summed over
// n_study studies in double precision.
double covariance_rounding(int digits, int n_study);

// Weighted quadratic test of m variants: Q = sum (S_i w_i) S_i, and its
// p-value from the distribution of sum lambda_k chi-square_1 over the
// eigenvalues of W^1/2 covS W^1/2 by Davies' algorithm; errorInd receives
// Davies' fault code. T_pvalue is NO_RESULT when no eigenvalue is
// non-negative. Where Davies' absolute accuracy of 1e-8 cannot carry the
// printed digits (a p-value below 1e-6, a value outside (0, 1], or a fault
// code 1, 4 or 5), the saddle-point contour inversion of the tail unit takes
// over with relative accuracy (errorInd 0 when it met it); Liu, Tang and
// Zhang's moment-matching approximation is the last resort, flagged.
// Q and the eigenvalues are divided by a power of two near the largest
// eigenvalue first, and deep in the lower tail the p-value comes from
// Ruben's series (chisq_mixture.h).
void SKAT(int m, double *S, double **covS, double *weight, double *T, double *T_pvalue, int *errorInd);

// The two halves of SKAT, shared with the tests built on its kernel.
// wquadratic_eigen: the eigenvalues lambda0[0..m-1] of the kernel
// W^1/2 covS W^1/2 (ascending magnitude), and when evec is not null its
// eigenvectors, column j of the row-major m x m array belonging to
// lambda0[j]; false (nothing written) when an entry of the kernel is not
// finite. wquadratic_pvalue: P(sum lambda_k chi-square_1 > Q) over those
// eigenvalues with SKAT's rules and fallbacks; T_pvalue is NO_RESULT (and
// errorInd untouched) when no eigenvalue is non-negative.
bool wquadratic_eigen(int m, double *const *covS, const double *weight, double *lambda0, double *evec);
void wquadratic_pvalue(int m, const double *lambda0, double Q, double *T_pvalue, int *errorInd);

// The eigenvalues that the weighted quadratic test's p-value keeps: those
// above the mean of the non-negative eigenvalues divided by this (two
// divisions, in this order), a hundred-thousandth of it. Smaller ones carry
// the rounding of the kernel rather than variance of the statistic, and
// would only lengthen Davies' integration. SKAT-O's rho-mixed kernels keep
// theirs by the same rule.
constexpr double KEPT_EIGENVALUE_MEAN_DIVISOR = 100000.0;

// Liu, Tang and Zhang's (2009) moment-matching approximation of
// P(sum lambda_k chi-square_1 > q) for r positive lambda_k.
double liu_upper_tail(const double *lambda, int r, double q);

// P(max |Z_i| > wstat_max) for Z ~ N(0, Sigma), Sigma[1..N_WT][1..N_WT] a
// correlation matrix, with a staged accuracy: absolute 0.01; if p < 0.1,
// p/100; if then p < 1e-4, 1% of p. With engine MVN_SUBREGION and N_WT <= 20
// the first two stages use subregion cubature with its budget schedule and
// the third the tail engine (mvn_lattice.h), a first stage that exhausts
// subregion_stage_budget going to the lattice engine and a second stage
// that does to the tail engine; otherwise stage 1 uses the
// lattice engine and the tail engine meets stages 2 and 3 at once. The
// random shifts derive from seed. inform is raised to the failing stage
// (1, 2 or 3).
double mvn_pvalue(int N_WT, double wstat_max, double **Sigma, int *inform, int engine = MVN_SUBREGION,
                  std::uint64_t seed = 0);

// P(|Z_i| > limit[i-1] for some i), the same with a limit >= 0 of each
// variable's own (limit[0..N_WT-1]), by the same stages and engines; equal
// limits give mvn_pvalue's value.
double mvn_pvalue_limits(int N_WT, const double *limit, double **Sigma, int *inform, int engine = MVN_SUBREGION,
                         std::uint64_t seed = 0);

// Evaluation budgets of the lattice engine (box probability) and of the
// tail engine for N variables.
long long lattice_budget(int N);
long long tail_budget(int N);
// Integrand evaluations each stage of the subregion cubature may spend on
// N variables, over all its attempts.
long long subregion_stage_budget(int N);


#endif
