/*
 * Returns 0 with inform 2, so inform must be tested first.
 */
#include "sadmvn.h"
double mymvn(int, double, int, double *, double *, int *, double *, double **, double &error, int &inform) {
    error = 1;
    inform = 2;
    return 0;
}
