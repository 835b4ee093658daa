// The burden test of one gene (the conventions of GeneTestResult in
// stats/methods.h).
#ifndef ZARN_STATS_BURDEN_H
#define ZARN_STATS_BURDEN_H

#include "stats/methods.h"

// Burden test: B = (sum a_i U_i)^2 / (a'Va) and P(chi-square_1 > B).
GeneTestResult burden_test(int m, const double *U, double *const *V, const double *w);

#endif
