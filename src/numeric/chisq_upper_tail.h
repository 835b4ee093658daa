// Tail methods: p-values with relative accuracy far into the upper tail,
// where one minus a distribution function has lost its digits.
#ifndef ZARN_CHISQ_UPPER_TAIL_H
#define ZARN_CHISQ_UPPER_TAIL_H

// The quadratic test's p-value for a chi-square statistic x with df degrees
// of freedom: 1 - P(X <= x) while that is at least 1e-10 (where it keeps the
// digits printed), the directly computed upper tail P(X > x) below. NaN for
// NaN x, 0 at +infinity.
double chisq_pvalue(double x, double df);

// P(chi-square_1 > x) = erfc(sqrt(x / 2)), computed as an upper tail: full
// relative accuracy down to the smallest normal numbers (0 beyond, where it
// underflows). NaN for NaN x, 1 for x <= 0.
double chisq1_upper(double x);

// The smallest p-value that one minus a distribution function gives with
// its printed digits intact; below it the upper tail is computed directly.
constexpr double COMPLEMENT_FLOOR = 1e-10;

// Result of the tail method for a weighted sum of chi-square variables.
struct WsumTail {
    double p = 0.0;       // P(Q > q)
    double relerr = 1.0;  // estimated relative error of p
    bool ok = false;      // the estimate met the accuracy asked for
};

// P(Q > q) for Q = sum lambda_k chi-square_1,k with r >= 1 positive
// coefficients, with relative accuracy rel_acc (down to about 1e-12) for
// every p between 1e-300 and 1. The Laplace inversion integral is taken on
// the vertical line through the saddle point of the cumulant generating
// function (Helstrom 1978), carried out on the logarithm of the integrand
// and by the trapezoidal rule after the substitution t = w sinh(u), which
// turns the algebraic decay of the integrand into an exponential one. The
// step is halved until two successive sums agree.
WsumTail wsum_chisq_upper(const double *lambda, int r, double q, double rel_acc = 1e-8);

// P(Q > q) for Q = sum lambda_k chi-square_1(delta_k), non-central
// chi-square_1 variables with non-centralities delta_k >= 0 and r >= 1
// positive coefficients, with relative accuracy rel_acc: the same inversion
// integral as wsum_chisq_upper, on a parabolic path through the saddle point
// of the cumulant generating function
//   K(s) = sum -1/2 log(1 - 2 lambda_k s) + delta_k lambda_k s / (1 - 2 lambda_k s),
// with complex arithmetic; where the path of steepest descent runs close to
// the pole of a term with a small coefficient and a large non-centrality,
// on a flatter parabola that keeps away from it. Coefficients that are not
// positive are ignored.
WsumTail wsum_ncchisq_upper(const double *lambda, const double *delta, int r, double q, double rel_acc = 1e-8);

// The saddle-point approximation of Lugannani and Rice (1980) for the same
// tail, as Kuonen (1999) applies it to quadratic forms: a cross-check, not
// accurate enough on its own.
double wsum_chisq_upper_saddle(const double *lambda, int r, double q);

#endif
