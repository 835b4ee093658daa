// Multivariate normal probabilities of a box by Genz's method: variable
// reordering by expected interval probability, the separation-of-variables
// transformation to the unit cube, and globally adaptive subregion cubature
// with the degree-seven rule of Genz and Malik.
//
// Conventions of the routines below mymvn:
// - Scalars are passed by reference (const for inputs).
// - An array argument is a pointer to its first stored element; the comments
//   number the elements from 1, so "a(i)" is a[i - 1].
// - Packed lower triangle with diagonal ("cov"): element (i, j), j <= i, is
//   element i(i-1)/2 + j. Packed strictly lower triangle ("correl"): the
//   correlation of variables i and j, j < i, is element (i-1)(i-2)/2 + j.
// - Limit codes ("infin"): negative, both limits infinite; 0, upper limit
//   only; 1, lower limit only; 2, both limits. A limit declared infinite is
//   never read.
// - The integration, the integrand state and the cubature counters live in
//   file-scope storage: one computation at a time, single-threaded.
#ifndef ZARN_SADMVN_H
#define ZARN_SADMVN_H

// P(lower <= X <= upper) for X ~ N(mu, Sigma) in n dimensions, with each
// variable's limits selected by its code in infin. lower, upper, mu and infin
// are offset-indexed vectors addressed 1..n; Sigma is an offset-indexed
// matrix addressed [i][j], 1 <= i, j <= n, of which only the diagonal and
// the entries below it are read. maxpts bounds the integrand evaluations and
// abseps is the absolute error tolerance. On return error holds the error
// estimate and inform the completion code: 0 tolerance met (or no
// integration needed), 1 budget exhausted first, 2 n outside 1..20 (value 0,
// error 1; nothing is read).
double mymvn(int maxpts, double abseps, int n, double *lower, double *upper, int *infin, double *mu, double **Sigma,
             double &error, int &inform);

// A bound on the integrand evaluations of one or more cubatures, counted in
// work rather than time so that a result repeats on any machine and load.
// Unlike maxpts it leaves the cubature's schedule as it is: a call that
// meets its tolerance within the budget returns exactly what it returns
// without one. A call that would need more stops with inform 1 and sets
// exhausted; used counts every evaluation made, which may pass limit by the
// axis choice (4 (n - 1) + 1 evaluations a cell) of the subdivision refused.
struct EvaluationBudget {
    long long limit;
    long long used = 0;
    bool exhausted = false;
};

// mymvn drawing its evaluations from budget.
double mymvn(int maxpts, double abseps, int n, double *lower, double *upper, int *infin, double *mu, double **Sigma,
             double &error, int &inform, EvaluationBudget &budget);

// Integrand handed to the adaptive cubature: (dimension, point of ndim doubles).
using mvn_integrand = double (*)(const int &ndim, const double *z);

// ---- Normal distribution functions ----

// Standard normal distribution function (Hart's algorithm 5666).
double phi_(const double &z);
// Standard normal quantile (Wichura's AS 241, PPND16); -9 for p <= 0, 9 for p >= 1.
double phinv_(const double &p);
// Phi of the limits a and b by limit code: lower = Phi(a) unless the lower
// limit is infinite (then 0), upper = Phi(b) unless the upper limit is
// infinite (then 1). Returns 0.
int limits_(const double &a, const double &b, const int &infin, double &lower, double &upper);
// P(X > sh, Y > sk) for a standard bivariate normal pair with correlation r
// (Drezner and Wesolowsky, in Genz's form).
double bvnu_(const double &sh, const double &sk, const double &r);
// Bivariate standard normal probability of the rectangle given by lower(1..2),
// upper(1..2), limit codes infin(1..2) in 0..2 and correlation correl; 0 for
// any other code.
double bvn_(const double *lower, const double *upper, const int *infin, const double &correl);

// ---- Degree-seven cubature rule (Genz and Malik) ----

// Fills the weights w (lenrul rows by 4 columns, by columns: basic rule and
// three null rules) and the generators g (ndim rows by lenrul columns, by
// columns) for dimension ndim; lenrul is 5 for ndim 1, else 6.
void bsinit_(const int &ndim, double *w, const int &lenrul, double *g);
// Turns columns 2..numnul of w into null rules orthogonal to each other,
// with the basic rule's norm divided by rulcon; rulpts(k) is the orbit size
// of generator k.
void rulnrm_(const int &lenrul, const int &numnul, const int *rulpts, double *w, const double &rulcon);
// Applies the rule to every cell of the box with lower corner a, upper corner
// b and cell half widths width; center and z are scratch vectors of ndim.
// rgnert and basest receive the error and integral estimates summed over the
// cells.
void basrul_(const int &ndim, const double *a, const double *b, const double *width, mvn_integrand functn,
             const double *w, const int &lenrul, double *g, double *center, double *z, double &rgnert,
             double &basest);
// Sum of f over the orbit of the generator g (s entries, non-increasing):
// every distinct arrangement with every sign pattern of the non-zero
// entries, placed at center and scaled by hwidth. x is scratch; g is
// rearranged during the call and back in its starting order on return.
double fulsum_(const int &s, const double *center, const double *hwidth, double *x, double *g, mvn_integrand f);

// ---- Adaptive subregion cubature over [0, 1]^ndim ----

// Integrates functn. mincls: in, the least number of evaluations (>= 0
// starts afresh, < 0 continues from the subregions stored in work); out, the
// evaluations made, or the rule's points per cell when the call is refused.
// maxcls bounds the evaluations the call may plan. fabsest and finest receive
// the error and integral estimates; inform 0 tolerance met, 1 budget would be
// exceeded, 2 call refused (nothing evaluated, estimates not written).
// work (lenwrk doubles) holds the subregion store between calls; a
// continuation is valid only after a fresh start with the same ndim and
// lenwrk. ndim >= 1.
void adapt_(const int &ndim, int &mincls, const int &maxcls, mvn_integrand functn, const double &fabsreq,
            const double &relreq, const int &lenwrk, double *work, double &fabsest, double &finest, int &inform);
// The adaptive loop of adapt_ on the segments of the work array.
void adbase_(const int &ndim, int &mincls, const int &maxcls, mvn_integrand functn, const double &fabsreq,
             const double &relreq, double &fabsest, double &finest, int &sbrgns, const int &mxrgns,
             const int &rulcls, const int &lenrul, double *errors, double *values, double *pontrs, double *lowers,
             double *uppers, double *meshes, double *weghts, double *points, double *lower, double *upper,
             double *width, double *mesh, double *work, int &inform);
// Sums the fourth differences of functn along each axis over the cells of the
// box (a, b) with half widths width, and chooses the subdivision axis:
// divaxn is the previous axis on entry and the chosen axis on return. z and
// dif are scratch vectors of ndim; difcls receives the evaluations made.
void differ_(const int &ndim, const double *a, const double *b, const double *width, double *z, double *dif,
             mvn_integrand functn, int &divaxn, int &difcls);
// Places subregion pointr in the heap pontrs(1..sbrgns) ordered by the
// errors rgners (largest at position 1): sifts down when pointr is the top
// being put back, else sifts up from position sbrgns.
void trestr_(const int &pointr, const int &sbrgns, double *pontrs, const double *rgners);

// ---- Multivariate normal front end ----

// Probability of the box for n standardized variables with packed
// correlations correl; tolerance max(abseps, releps * |value|). inform 0
// tolerance met, 1 budget exhausted (also for a budget below one rule
// application, then value 0 and error 1), 2 n outside 1..20.
// With a budget, the evaluations are drawn from it (see EvaluationBudget).
void sadmvn_(const int &n, const double *lower, const double *upper, const int *infin, const double *correl,
             const int &maxpts, const double &abseps, const double &releps, double &error, double &value,
             int &inform, EvaluationBudget *budget = nullptr);
// Sets up the integrand state (ordering, factor, scaled limits) for n <= 100
// variables, the capacity of that state. Returns 0.
// infis receives the number of variables with a negative code, d and e the
// first variable's probabilities; two effective variables are reduced to one
// (d = 0, e = their bivariate probability, infis raised by one).
double mvnnit_(const int &n, const double *correl, const double *lower, const double *upper, const int *infin,
               int &infis, double &d, double &e);
// The transformed integrand at w(1..n), n = effective variables - 1.
double mvnfnc_(const int &n, const double *w);
// Reorders the n variables (negative codes last, then by smallest expected
// interval probability) and computes the scaled Cholesky factor into cov
// (packed with diagonal, 1..n(n+1)/2), the scaled limits a, b, the codes
// infi and the expected values y; d and e receive the first variable's
// probabilities (untouched when every code is negative).
void ncvsrt_(const int &n, const double *lower, const double *upper, const double *correl, const int *infin,
             double *y, int &infis, double *a, double *b, int *infi, double *cov, double &d, double &e);
// Swaps variables p < q: their limits, codes, and rows and columns of the
// packed triangle c of order n.
void rcswap_(const int &p, const int &q, double *a, double *b, int *infin, const int &n, double *c);

#endif
