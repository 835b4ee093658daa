// The null model of a study: the phenotype regressed on an intercept and the
// covariates, by least squares for a quantitative trait and by logistic
// regression for a binary one. Its fitted means, weights and dispersion are
// what the per-gene score statistics need.
#ifndef ZARN_STATS_NULL_MODEL_H
#define ZARN_STATS_NULL_MODEL_H

#include <cstddef>
#include <string>
#include <vector>

// The design matrix X, column-major n x p; column 0 is the intercept.
struct Design {
    std::size_t n = 0, p = 0;
    std::vector<double> x;
    std::vector<std::string> names;  // names[0] is "intercept"
    double at(std::size_t i, std::size_t j) const { return x[j * n + i]; }
};

// An intercept-only design of n samples with the covariate columns given.
Design make_design(std::size_t n, const std::vector<std::string> &names, const std::vector<std::vector<double>> &columns);

struct NullModel {
    bool binary = false;
    std::vector<double> beta;
    double phi = 1;                // dispersion: RSS / (n - p), or 1
    std::vector<double> mu;        // fitted means
    std::vector<double> residual;  // y - mu
    std::vector<double> weight;    // 1, or mu (1 - mu)
    // (X'WX)^-1, p x p, row-major.
    std::vector<double> xwx_inverse;
    int iterations = 0;            // of the logistic fit; 1 for least squares
    double deviance = 0;           // RSS, or the binomial deviance
};

// Fits the null model. Least squares solves the normal equations by the
// Cholesky factor of X'X; the logistic model iterates reweighted least
// squares (Fisher scoring) until the relative change of the deviance falls
// below 1e-10, at most 100 times, then takes one more step, which brings the
// coefficients to rounding. FatalError for a constant phenotype, a
// singular design (naming the covariates), no convergence and perfect
// separation.
NullModel fit_null_model(const Design &design, const std::vector<double> &y, bool binary);

// The Cholesky factor L (lower, row-major) of a symmetric positive definite
// p x p matrix, in place; FatalError naming the first column that depends
// on the earlier ones (names from the design).
void cholesky_in_place(std::vector<double> &a, std::size_t p, const std::vector<std::string> &names);

// The inverse of a matrix from its Cholesky factor.
std::vector<double> inverse_from_cholesky(const std::vector<double> &l, std::size_t p);

#endif
