// The SKAT-O test of one gene (the conventions of GeneTestResult in
// stats/methods.h).
#ifndef ZARN_STATS_SKATO_H
#define ZARN_STATS_SKATO_H

#include "stats/methods.h"

// SKAT-O (Lee, Wu and Lin 2012): for rho in {0, 0.01, 0.04, 0.09, 0.16,
// 0.25, 0.5, 1}, Q_rho = (1 - rho) sum w_i U_i^2 + rho (sum a_i U_i)^2 and its
// p-value p_rho under the null (rho = 0 is the weighted quadratic test's
// p-value exactly, rho = 1 the burden p-value); the statistic is
// T = min p_rho and the p-value P(min p_rho <= T), computed as an exact
// one-dimensional integral over the burden component with the conditional
// law of the rest (a weighted sum of non-central chi-square_1 variables),
// by adaptive Gauss-Kronrod quadrature. Flag 1 when the estimated error
// exceeds 1e-4 of p or a step fell back to an approximation.
GeneTestResult skato_test(int m, const double *U, double *const *V, const double *w);

#endif
