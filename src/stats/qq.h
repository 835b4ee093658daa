// What a QQ plot of gene p-values says: the expected p-value of each rank
// under the null, the pointwise 95% band of the ordered p-values, and the
// genomic-control inflation factor lambda.
#ifndef ZARN_STATS_QQ_H
#define ZARN_STATS_QQ_H

#include <vector>

// The median of the chi-square distribution with 1 degree of freedom,
// qchisq(0.5, 1).
constexpr double CHISQ1_MEDIAN = 0.45493642311957283;

// The chi-square_1 quantile of a p-value: the x with P(chi-square_1 > x)
// = p, that is the square of the standard normal upper quantile of p / 2.
// p = 0 gives infinity, p = 1 gives 0.
double chisq1_quantile(double p);

// The genomic-control lambda (Devlin and Roeder, 1999): the median of the
// chi-square_1 quantiles of the p-values over CHISQ1_MEDIAN; the mean of
// the two middle quantiles for an even count. NaN without p-values. The
// p-values may come in any order.
double genomic_control_lambda(std::vector<double> pvalues);

// Under the null the i-th smallest of n p-values (i from 1) is the i-th
// order statistic of n uniforms, distributed Beta(i, n - i + 1); its mean
// i / (n + 1) is the expected p-value plotted against it.
double expected_pvalue(long long i, long long n);

// The q-quantile of Beta(a, b), a, b > 0, 0 < q < 1, to about 1e-12
// relative: Newton's method on the regularized incomplete beta function,
// kept within a bracket by bisection. Sound for the parameters of order
// statistics of tens of millions of p-values, where GSL's inverse fails.
double beta_quantile(double q, double a, double b);

// The regularized incomplete beta function I_x(a, b) by its continued
// fraction (modified Lentz), with as many terms as the parameters ask.
double beta_cdf(double x, double a, double b);

// The pointwise band of the i-th smallest of n p-values: the 2.5% and
// 97.5% quantiles of Beta(i, n - i + 1).
struct PvalueBand {
    double lower, upper;
};
PvalueBand order_statistic_band(long long i, long long n);

// How many of the p-values, sorted ascending, lie strictly below bound.
long long count_below(const std::vector<double> &sorted, double bound);

#endif
