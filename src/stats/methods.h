// What every gene test shares: the method codes, the engines of the maximum
// test, the value of a gene without a result, and the rule that decides
// which variants a test keeps.
#ifndef ZARN_STATS_METHODS_H
#define ZARN_STATS_METHODS_H

// Method codes, as named on the command line.
enum { METHOD_QUADRATIC = 0, METHOD_MAXIMUM = 1, METHOD_WQUADRATIC = 2 };
// The tests built beside them (burden.h, skato.h, acat.h), run by the gene phase.
enum { METHOD_BURDEN = 3, METHOD_SKATO = 4, METHOD_ACAT = 5 };

// Engines of the maximum test (-mvn): subregion cubature up to 20 variables
// while p >= 1e-4 (the lattice and tail engines elsewhere), or the lattice
// and tail engines for every gene.
enum { MVN_SUBREGION = 0, MVN_LATTICE = 1 };

// The p-value of a gene without a result; the results file shows NA.
constexpr double NO_RESULT = -999.0;

// The retention rule of every test: a variant is kept unless its variance
// is not positive. A NaN variance counts as kept, so that the gene reports
// its non-finite input instead of losing the variant silently.
inline bool variance_retained(double variance) { return !(variance <= 0.0); }

// One gene's result of the burden, SKAT-O and ACAT-O tests (burden.h,
// skato.h, acat.h). flag is 1 exactly when the p-value may miss the
// accuracy of its printed digits.
//
// Those tests take the driver's 0-based arrays of m variants: the summed
// scores U, their covariance V (V[i][j] symmetric, both triangles filled)
// and the weights w of the weighted quadratic test (a_i = sqrt(w_i) weighs
// variant i in the burden sum). They apply the retention rule above and
// return pvalue NO_RESULT when nothing is left or the burden variance a'Va
// is not positive. A score, covariance or weight that is not finite gives a
// NaN p-value with flag 1, as the weighted quadratic test does.
struct GeneTestResult {
    double statistic = 0.0;
    double pvalue = 0.0;
    int flag = 0;
};

#endif
