// Gene-level meta-analysis tests: one gene's combined scores and covariance
// become one statistic and one p-value; and the fatal stop of the driver.
#ifndef ZARN_ZARN_UTILITY_H
#define ZARN_ZARN_UTILITY_H

// Method codes, as named on the command line.
enum { METHOD_QUADRATIC = 0, METHOD_MAXIMUM = 1, METHOD_WQUADRATIC = 2 };

// The p-value of a gene without a result; the results file shows NA.
constexpr double NO_RESULT = -999.0;

// Prints the closing line of a failed run and ends it with exit status 1.
[[noreturn]] void kill_ZARN();

// Drops the variants whose variance V[i][i] is not positive and runs the
// test of `method` on the rest. All arrays have lower index 0 and n_thresh
// entries; V is symmetric with both triangles filled. Writes T, pvalue and,
// for methods 1 and 2, MVNinform, as each method defines; pvalue is
// NO_RESULT when no variant is retained. Other method codes write nothing.
void ZARN_metaPval_plus1(int method, int n_thresh, double *U, double *V0, double **V, double *weight, double *T,
                         double *pvalue, int *MVNinform);

// Weighted quadratic test of m variants: Q = sum (S_i w_i) S_i, and its
// p-value from the distribution of sum lambda_k chi-square_1 over the
// eigenvalues of W^1/2 covS W^1/2 by Davies' algorithm; errorInd receives
// Davies' fault code. T_pvalue is NO_RESULT when no eigenvalue is
// non-negative. When Davies' algorithm fails (codes 1, 4, 5) the p-value is
// Liu, Tang and Zhang's moment-matching approximation. Q and the eigenvalues
// are divided by a power of two near the largest eigenvalue first, and deep
// in the lower tail the p-value comes from Ruben's series (chisq_mixture.h).
void SKAT(int m, double *S, double **covS, double *weight, double *T, double *T_pvalue, int *errorInd);

// Liu, Tang and Zhang's (2009) moment-matching approximation of
// P(sum lambda_k chi-square_1 > q) for r positive lambda_k.
double liu_upper_tail(const double *lambda, int r, double q);

// P(max |Z_i| > wstat_max) for Z ~ N(0, Sigma), Sigma[1..N_WT][1..N_WT] a
// correlation matrix, by adaptive integration with a staged accuracy and
// budget schedule; inform is raised to the failing stage (1, 2 or 3).
double mvn_pvalue(int N_WT, double wstat_max, double **Sigma, int *inform);

// 1 - P(chi-square with df degrees of freedom <= x); NaN for NaN x, 0 at
// infinity.
double chisq_upper_by_complement(double x, double df);

#endif
