/*
 * Turns p-values into the numbers of a QQ plot. Inflation is measured by mapping the middle
 * p-values to chi-square quantiles, while the band comes from inverting a beta distribution
 * function numerically. That inversion calls the continued fraction at each step, so its cost
 * grows with the number of p-values. The functions share no state and can be called in any order.
 */
#include "stats/qq.h"

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_sf_gamma.h>

#include <algorithm>
#include <cmath>
#include <limits>

double chisq1_quantile(double p) {
    if (p <= 0.0) return std::numeric_limits<double>::infinity();
    if (p >= 1.0) return 0.0;
    const double z = gsl_cdf_ugaussian_Qinv(0.5 * p);
    return z * z;
}

double genomic_control_lambda(std::vector<double> pvalues) {
    const std::size_t n = pvalues.size();
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    // The quantile falls as p rises: the median quantile is that of the
    // median p-value.
    const std::size_t upper = n / 2;
    // Works on the by-value copy, so the caller's order survives. For 0.9, 0.1, 0.6, 0.2 index 2
    // receives 0.6, and the largest value before it, 0.2, is the other middle one.
    std::nth_element(pvalues.begin(), pvalues.begin() + static_cast<std::ptrdiff_t>(upper), pvalues.end());
    const double above = chisq1_quantile(pvalues[upper]);
    if (n % 2 == 1) return above / CHISQ1_MEDIAN;
    const double below = chisq1_quantile(*std::max_element(pvalues.begin(), pvalues.begin() + static_cast<std::ptrdiff_t>(upper)));
    return 0.5 * (above + below) / CHISQ1_MEDIAN;
}

double expected_pvalue(long long i, long long n) { return static_cast<double>(i) / (static_cast<double>(n) + 1.0); }

namespace {

// log of x^a (1 - x)^b / B(a, b).
double log_beta_front(double x, double a, double b) {
    // Summed as logs because the powers and B(a, b) can each leave the range of doubles; log1p
    // keeps the digits of a tiny x.
    return a * std::log(x) + b * std::log1p(-x) - gsl_sf_lnbeta(a, b);
}

// The continued fraction of I_x(a, b) for x < (a + 1) / (a + b + 2)
// (Numerical Recipes' betacf, modified Lentz). It needs about
// sqrt(max(a, b)) terms, hence the generous ceiling.
double beta_fraction(double x, double a, double b) {
    const double tiny = 1e-300;
    const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
    double c = 1.0, d = 1.0 - qab * x / qap;
    if (std::fabs(d) < tiny) d = tiny;
    d = 1.0 / d;
    double h = d;
    // With max(a, b) = 1e8 this allows 201000 terms.
    const int max_terms = 1000 + static_cast<int>(20.0 * std::sqrt(std::max(a, b)));
    for (int m = 1; m <= max_terms; m++) {
        const double m2 = 2.0 * m;
        double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        h *= d * c;
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        const double step = d * c;
        h *= step;
        if (std::fabs(step - 1.0) < 1e-15) break;
    }
    return h;
}

}  // namespace

double beta_cdf(double x, double a, double b) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    if (x < (a + 1.0) / (a + b + 2.0)) return std::exp(log_beta_front(x, a, b)) * beta_fraction(x, a, b) / a;
    // Uses I_x(a, b) = 1 - I_(1-x)(b, a) to stay where the fraction converges fast: for a = 1, b =
    // 3 the switch is at 1/3, so x = 0.5 comes here and gives 1 - 0.125 = 0.875.
    return 1.0 - std::exp(log_beta_front(1.0 - x, b, a)) * beta_fraction(1.0 - x, b, a) / b;
}

double beta_quantile(double q, double a, double b) {
    double lo = 0.0, hi = 1.0;
    // The mean lies strictly inside (0, 1), which keeps both logs of the density finite.
    double x = a / (a + b);
    const double log_norm = gsl_sf_lnbeta(a, b);
    for (int iteration = 0; iteration < 300; iteration++) {
        const double f = beta_cdf(x, a, b) - q;
        if (f == 0.0) return x;
        (f < 0.0 ? lo : hi) = x;
        const double log_pdf = (a - 1.0) * std::log(x) + (b - 1.0) * std::log1p(-x) - log_norm;
        // The bracket already has x as one end, so a step of zero or NaN fails the strict test
        // below and bisects.
        double next = x - f / std::exp(log_pdf);
        // Outside the bracket (or a density that under- or overflows):
        // bisect, geometrically near 0 where the quantile may be tiny.
        if (!(next > lo && next < hi)) next = lo > 0.0 ? 0.5 * (lo + hi) : std::min(0.5 * hi, 0.5 * (lo + hi));
        if (std::fabs(next - x) <= 1e-13 * x || hi - lo <= 1e-15 * hi) return next;
        x = next;
    }
    return x;
}

PvalueBand order_statistic_band(long long i, long long n) {
    // Needs 1 <= i <= n to keep both parameters positive; i = 1, n = 99 gives a band of about
    // 0.000256 to 0.0366.
    const double a = static_cast<double>(i), b = static_cast<double>(n - i + 1);
    return {beta_quantile(0.025, a, b), beta_quantile(0.975, a, b)};
}

long long count_below(const std::vector<double> &sorted, double bound) {
    // Requires ascending order; values equal to bound are not counted.
    return std::lower_bound(sorted.begin(), sorted.end(), bound) - sorted.begin();
}
