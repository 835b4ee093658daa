// Burden, SKAT-O and ACAT-O tests of one gene, from the summed scores U,
// their covariance V and the weights w of the weighted quadratic test
// (a_i = sqrt(w_i) weighs variant i in the burden sum).
//
// Every routine takes the driver's 0-based arrays of m variants (V[i][j]
// symmetric, both triangles filled), applies the retention rule of the other
// tests (a variant whose variance V[i][i] is not positive is dropped; a NaN
// variance counts as retained) and returns pvalue NO_RESULT (ZARN_utility.h)
// when nothing is left or the burden variance a'Va is not positive. A score,
// covariance or weight that is not finite gives a NaN p-value with flag 1,
// as the weighted quadratic test does.
#ifndef ZARN_COMBINED_TESTS_H
#define ZARN_COMBINED_TESTS_H

// One gene's result. flag is 1 exactly when the p-value may miss the
// accuracy of its printed digits.
struct GeneTestResult {
    double statistic = 0.0;
    double pvalue = 0.0;
    int flag = 0;
};

// P(chi-square_1 > x) = erfc(sqrt(x / 2)), computed as an upper tail: full
// relative accuracy down to the smallest normal numbers (0 beyond, where it
// underflows). NaN for NaN x, 1 for x <= 0.
double chisq1_upper(double x);

// Burden test: B = (sum a_i U_i)^2 / (a'Va) and P(chi-square_1 > B).
GeneTestResult burden_test(int m, const double *U, double *const *V, const double *w);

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
