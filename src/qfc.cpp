/*
 * Fails each call with ifault 3, so wquadratic_pvalue turns to its tail method.
 */
#include "qfc.h"
void qfc(const double *, const double *, const int *, const int &, const double &, const double &, const int &,
         const double &, double *trace, int &ifault, double &res) {
    for (int i = 0; i < 7; ++i) trace[i] = 0;
    ifault = 3;
    // 1 - res is then 2, outside the range of a probability.
    res = -1;
}
