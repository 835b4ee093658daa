/*
 * Computes the lower tail of a weighted sum of independent one-degree chi-square variables, either
 * as a quick product bound or as a series. The series scales by the smallest weight and builds
 * each coefficient from all earlier ones, so its cost grows with the square of the number of
 * terms.
 */
#include "numeric/chisq_mixture.h"

#include <gsl/gsl_cdf.h>

#include <cmath>
#include <vector>

double chisq_mixture_lower_bound(const double *lambda, int r, double q) {
    double bound = 1.0;
    for (int k = 0; k < r; k++) bound *= gsl_cdf_chisq_P(q / lambda[k], 1.0);
    return bound;
}

bool chisq_mixture_lower_tail(const double *lambda, int r, double q, double &value) {
    constexpr int max_terms = 2000;
    if (r < 1 || !(q >= 0.0)) return false;
    double beta = lambda[0];
    for (int k = 1; k < r; k++) beta = std::fmin(beta, lambda[k]);
    if (!(beta > 0.0)) return false;
    const double x = q / beta;
    if (!std::isfinite(x)) return false;

    // a_0 = prod sqrt(beta / lambda_k); gamma_k = 1 - beta / lambda_k.
    double log_a0 = 0.0;
    std::vector<double> gamma(static_cast<std::size_t>(r)), power(static_cast<std::size_t>(r), 1.0);
    for (int k = 0; k < r; k++) {
        log_a0 += 0.5 * std::log(beta / lambda[k]);
        gamma[k] = 1.0 - beta / lambda[k];
    }
    if (log_a0 < -700.0) return false;

    // a_j = (1 / 2j) sum_{m=1..j} g_m a_{j-m}, with g_m = sum_k gamma_k^m
    // (Ruben 1962; the coefficients are positive and sum to 1).
    std::vector<double> a{std::exp(log_a0)}, g{0.0};
    double sum = a[0] * gsl_cdf_chisq_P(x, r);
    double weight = a[0];
    for (int j = 1; j <= max_terms; j++) {
        // Here sum and weight hold terms 0 to j - 1. With equal weights a_0 is already 1, so the
        // remainder is 0 and the first pass returns.
        const double remainder = (1.0 - weight) * gsl_cdf_chisq_P(x, r + 2.0 * j);
        if (!(remainder > 1e-14)) {
            value = sum;
            return true;
        }
        double gj = 0.0;
        for (int k = 0; k < r; k++) {
            power[k] *= gamma[k];
            gj += power[k];
        }
        g.push_back(gj);
        double aj = 0.0;
        // g[0] is a filler that lets indices match the formula. Weights 1 and 4 give a_0 = 0.5,
        // g_1 = 0.75 and a_1 = 0.375 / 2 = 0.1875.
        for (int m = 1; m <= j; m++) aj += g[m] * a[j - m];
        aj /= 2.0 * j;
        a.push_back(aj);
        weight += aj;
        sum += aj * gsl_cdf_chisq_P(x, r + 2.0 * j);
    }
    return false;
}
