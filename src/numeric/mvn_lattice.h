// Quasi-Monte Carlo engines for the maximum test, in any dimension:
//
// - lattice_box_probability: P(a_i <= Z_i <= b_i for all i), Z ~ N(0, R), to
//   an absolute accuracy, by Genz's separation of variables (Genz 1992) with
//   the variables reordered most constrained first (Gibson, Glasbey and
//   Elston 1994), integrated with randomly shifted embedded rank-1 lattice
//   rules and the tent (baker's) transformation;
// - lattice_max_tail: P(max |Z_i| > t) directly, to a relative accuracy, by
//   a mixture importance sampler over the variables (draw one variable beyond
//   t, the others given it, weight one over the number of exceedances;
//   Adler, Blanchet and Liu 2012), on the same lattice points. Works in log
//   space, so t may be as large as a p-value of 1e-300 asks.
//
// Both estimate their error from the spread of the estimates of independent
// random shifts (LATTICE_SHIFTS of them): the error is 3.5 standard errors of
// their mean. Points per shift double from 16 until the error meets the
// asked accuracy or the evaluation budget is spent. The shifts come from a
// small counter-based generator seeded by the caller, so a result depends on
// its inputs and seed alone.
#ifndef ZARN_MVN_LATTICE_H
#define ZARN_MVN_LATTICE_H

#include <cstdint>

// Independent random shifts per estimate, and the error multiple of the
// standard error of their mean.
constexpr int LATTICE_SHIFTS = 10;
constexpr double LATTICE_ERROR_FACTOR = 3.5;
// Largest number of points per shift (2^20): the rules are embedded up to it.
constexpr int LATTICE_LOG2_MAX = 20;

struct LatticeResult {
    double value = 0.0;     // the estimate (for the tail: the p-value)
    double error = 0.0;     // 3.5 standard errors over the shifts (absolute)
    int inform = 0;         // 0 accuracy met; 1 budget or rule size exhausted first
    long long points = 0;   // integrand evaluations spent
};

// Box probability for Z ~ N(0, R): R is n by n, row-major, a correlation
// matrix (unit diagonal; only the lower triangle is read); a[i] <= b[i] may be
// -HUGE_VAL or HUGE_VAL. A singular R is allowed: a variable whose remaining
// variance is nil is fixed by the others. Stops when the error is at most
// abseps, or when the next doubling would pass maxpts evaluations. n >= 1;
// one variable is computed in closed form.
LatticeResult lattice_box_probability(int n, const double *R, const double *a, const double *b, double abseps,
                                      long long maxpts, std::uint64_t seed);

// How the tail engine lays out its draws.
// - PIVOTED: the layout of genes of at most 20 variables, whose printed
//   values come from it: the factor pivoted (or within the envelope of a
//   sparse R from 64 variables), the normals in the factor's column order.
// - NEAREST_FIRST: for larger genes. Where R is positive definite and
//   sparse (its envelope at most half the lower triangle: banded, or
//   nearly so) the factor is taken in the variables' own order and, for
//   the drawn variable i, the normals nearest to i take the lattice rule's
//   first coordinates, its best: the variables that exceed with i lie near
//   it and depend on those normals, so the integrand's effective dimension
//   is low (Caflisch, Morokoff and Owen 1997); other matrices keep the
//   pivoted factor, whose first columns carry what the variables share.
//   The direction integrated in closed form weights the other variables
//   by their correlation with i, and breaks of the exceedance count beyond
//   +-9, where the normal law has mass 1.1e-19, are left out.
enum class TailLayout { PIVOTED, NEAREST_FIRST };

// P(max |Z_i| > t), Z ~ N(0, R), R as above, t >= 0: stops when the error is
// at most max(abseps, releps * value), or at the budget as above. A singular
// R is allowed (pivoted Cholesky factor).
LatticeResult lattice_max_tail(int n, const double *R, double t, double releps, double abseps, long long maxpts,
                               std::uint64_t seed, TailLayout layout = TailLayout::PIVOTED);

// P(|Z_i| > t_i for some i), the same with a threshold t[i] >= 0 for each
// variable: variable i is drawn as the one beyond its threshold with
// probability P(|Z_i| > t_i) / sum_j P(|Z_j| > t_j). Equal thresholds give
// exactly lattice_max_tail's draws and value.
LatticeResult lattice_max_tail_limits(int n, const double *R, const double *t, double releps, double abseps,
                                      long long maxpts, std::uint64_t seed, TailLayout layout = TailLayout::PIVOTED);

// log(1 - Phi(x)) for any x, accurate also where 1 - Phi(x) underflows.
double log_normal_upper(double x);
// The x with log(1 - Phi(x)) = logq, for logq < 0 (Newton's method on the
// concave log tail).
double normal_upper_quantile_log(double logq);

// Component j (from 0) of the lattice generating vector, odd, below 2^20.
std::uint32_t lattice_generator(int j);

#endif
