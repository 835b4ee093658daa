// The ACAT-O test of one gene and the Cauchy combination it rests on (the
// conventions of GeneTestResult in stats/methods.h).
#ifndef ZARN_STATS_ACAT_H
#define ZARN_STATS_ACAT_H

#include "stats/methods.h"

// The Cauchy combination (Liu and Xie 2020) of n p-values with weights
// (normalised here to sum 1; zero weights drop their p-value):
// T = sum weight_i tan((1/2 - p_i) pi) and p = 1/2 - arctan(T) / pi, both
// evaluated without cancellation at either end. A p-value of exactly 1 is
// replaced by the largest double below 1, so that T stays finite; a p-value
// of 0 gives T = +infinity and p = 0. NaN when an input p-value is NaN or
// the weights do not have a positive finite sum. T receives the statistic.
double cauchy_combination(int n, const double *p, const double *weight, double *T);

// ACAT-O (Liu et al. 2019): ACAT-V, the Cauchy combination of the variants'
// P(chi-square_1 > U_i^2 / V_ii) with weights w_i, then the Cauchy
// combination with weights 1/3 each of the burden p-value, the weighted
// quadratic test's p-value p_skat and ACAT-V. burden is burden_test's
// result; p_skat and flag_skat are what the weighted quadratic test gave
// (the driver's SKAT() call). The statistic is the ACAT-O T. Flag 1 when a
// component is flagged. Without a burden or SKAT p-value (NO_RESULT) the
// result is NO_RESULT; all weights zero (no ACAT-V) likewise.
GeneTestResult acat_test(int m, const double *U, double *const *V, const double *w, const GeneTestResult &burden,
                         double p_skat, int flag_skat);

#endif
