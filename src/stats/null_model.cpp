#include "stats/null_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.h"

namespace {

// X'WX, row-major p x p (w empty for unit weights).
std::vector<double> cross_product(const Design &d, const std::vector<double> &w) {
    std::vector<double> a(d.p * d.p);
    for (std::size_t j = 0; j < d.p; ++j)
        for (std::size_t k = 0; k <= j; ++k) {
            double s = 0;
            for (std::size_t i = 0; i < d.n; ++i) s += d.at(i, j) * d.at(i, k) * (w.empty() ? 1.0 : w[i]);
            a[j * d.p + k] = a[k * d.p + j] = s;
        }
    return a;
}

// Solves L L' b = r.
std::vector<double> cholesky_solve(const std::vector<double> &l, std::size_t p, std::vector<double> b) {
    for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t k = 0; k < j; ++k) b[j] -= l[j * p + k] * b[k];
        b[j] /= l[j * p + j];
    }
    for (std::size_t j = p; j-- > 0;) {
        for (std::size_t k = j + 1; k < p; ++k) b[j] -= l[k * p + j] * b[k];
        b[j] /= l[j * p + j];
    }
    return b;
}

// The weighted least-squares coefficients of z on X with weights w.
std::vector<double> weighted_fit(const Design &d, const std::vector<double> &w, const std::vector<double> &z,
                                 std::vector<double> &factor) {
    factor = cross_product(d, w);
    cholesky_in_place(factor, d.p, d.names);
    std::vector<double> rhs(d.p, 0.0);
    for (std::size_t j = 0; j < d.p; ++j)
        for (std::size_t i = 0; i < d.n; ++i) rhs[j] += d.at(i, j) * (w.empty() ? 1.0 : w[i]) * z[i];
    return cholesky_solve(factor, d.p, rhs);
}

std::vector<double> linear_predictor(const Design &d, const std::vector<double> &beta) {
    std::vector<double> eta(d.n, 0.0);
    for (std::size_t j = 0; j < d.p; ++j)
        for (std::size_t i = 0; i < d.n; ++i) eta[i] += d.at(i, j) * beta[j];
    return eta;
}

// Whether every number of the model that the scores use is finite.
bool finite_model(const NullModel &m) {
    const auto finite = [](const std::vector<double> &values) {
        for (double v : values)
            if (!std::isfinite(v)) return false;
        return true;
    };
    return std::isfinite(m.phi) && std::isfinite(m.deviance) && finite(m.beta) && finite(m.mu) &&
           finite(m.residual) && finite(m.weight) && finite(m.xwx_inverse);
}

// A least-squares fit the scores can be scaled by: every number finite (a
// phenotype near 1e155 or beyond overflows the sum of squares: phi would be
// infinite and every score 0), and residuals that are more than the
// rounding of an exact fit. Where the covariates reproduce the phenotype
// (the phenotype among them, or a function of them) phi is 0 or rounding
// noise and the scores 0/0 or noise. The residuals' norm is compared with
// the phenotype's, both scaled by the largest phenotype value so that
// neither sum of squares overflows: below 1e-12 of it, a few thousand
// times the rounding of a well-conditioned fit, no measured phenotype
// leaves a residual.
void check_least_squares(const NullModel &m, const std::vector<double> &y) {
    if (!finite_model(m))
        throw FatalError(format_text("Error: The least-squares null model is not finite (phi=%g): the phenotype's values "
                                     "or their sum of squares exceed the range of double precision; rescale it.\n",
                                     m.phi));
    double scale = 0;
    for (double v : y) scale = std::max(scale, std::fabs(v));
    double yy = 0, rr = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        yy += (y[i] / scale) * (y[i] / scale);
        rr += (m.residual[i] / scale) * (m.residual[i] / scale);
    }
    if (!(std::sqrt(rr) > 1e-12 * std::sqrt(yy)))
        throw FatalError("Error: The covariates fit the phenotype exactly: its residuals are 0 to rounding (is the "
                         "phenotype one of the covariates?).\n");
    // Below the normal numbers (a phenotype near 1e-154 or below) the
    // variances G'G / phi would overflow.
    if (!(m.phi >= std::numeric_limits<double>::min()))
        throw FatalError(format_text("Error: The least-squares null model's phi=%g is below the range of double "
                                     "precision: the phenotype's values are too small in magnitude; rescale it.\n",
                                     m.phi));
}

double binomial_deviance(const std::vector<double> &y, const std::vector<double> &mu) {
    double s = 0;
    for (std::size_t i = 0; i < y.size(); ++i) s -= 2 * (y[i] == 1 ? std::log(mu[i]) : std::log1p(-mu[i]));
    return s;
}

}  // namespace

Design make_design(std::size_t n, const std::vector<std::string> &names, const std::vector<std::vector<double>> &columns) {
    Design d;
    d.n = n;
    d.p = columns.size() + 1;
    d.names.push_back("intercept");
    d.names.insert(d.names.end(), names.begin(), names.end());
    d.x.assign(n, 1.0);
    for (const std::vector<double> &c : columns) d.x.insert(d.x.end(), c.begin(), c.end());
    return d;
}

void cholesky_in_place(std::vector<double> &a, std::size_t p, const std::vector<std::string> &names) {
    // A sum of squares or products beyond the range of double precision
    // (a covariate near 1e155 or beyond) would read as a dependent column.
    for (std::size_t j = 0; j < p; ++j)
        for (std::size_t k = 0; k <= j; ++k)
            if (!std::isfinite(a[j * p + k]))
                throw FatalError("Error: The covariate " + names[j] +
                                 " is too large in magnitude: its sums of squares and products exceed the range of "
                                 "double precision; rescale it.\n");
    for (std::size_t j = 0; j < p; ++j) {
        const double original = a[j * p + j];
        double d = original;
        for (std::size_t k = 0; k < j; ++k) d -= a[j * p + k] * a[j * p + k];
        // What is left of the column after projecting out the earlier ones;
        // relative to its length, a sign of linear dependence.
        if (!(d > 1e-10 * original)) {
            std::string earlier;
            for (std::size_t k = 0; k < j; ++k) earlier += (k ? ", " : "") + names[k];
            throw FatalError("Error: The design is singular: the covariate " + names[j] +
                             " is constant or a linear combination of " + earlier + ".\n");
        }
        const double root = std::sqrt(d);
        a[j * p + j] = root;
        for (std::size_t i = j + 1; i < p; ++i) {
            double s = a[i * p + j];
            for (std::size_t k = 0; k < j; ++k) s -= a[i * p + k] * a[j * p + k];
            a[i * p + j] = s / root;
        }
        for (std::size_t k = j + 1; k < p; ++k) a[j * p + k] = 0;
    }
}

std::vector<double> inverse_from_cholesky(const std::vector<double> &l, std::size_t p) {
    std::vector<double> inverse(p * p);
    for (std::size_t j = 0; j < p; ++j) {
        std::vector<double> e(p, 0.0);
        e[j] = 1;
        const std::vector<double> column = cholesky_solve(l, p, e);
        for (std::size_t i = 0; i < p; ++i) inverse[i * p + j] = column[i];
    }
    return inverse;
}

NullModel fit_null_model(const Design &d, const std::vector<double> &y, bool binary) {
    if (y.empty()) throw FatalError("Error: No sample is left to fit the null model.\n");
    bool constant = true;
    for (double v : y) constant = constant && v == y[0];
    if (constant) throw FatalError("Error: The phenotype is constant over the samples used.\n");
    if (d.n <= d.p)
        throw FatalError(format_text("Error: %zu samples cannot fit a model of %zu parameters.\n", d.n, d.p));
    NullModel m;
    m.binary = binary;
    std::vector<double> factor;
    if (!binary) {
        m.beta = weighted_fit(d, {}, y, factor);
        m.mu = linear_predictor(d, m.beta);
        m.residual.resize(d.n);
        for (std::size_t i = 0; i < d.n; ++i) {
            m.residual[i] = y[i] - m.mu[i];
            m.deviance += m.residual[i] * m.residual[i];
        }
        m.phi = m.deviance / static_cast<double>(d.n - d.p);
        m.weight.assign(d.n, 1.0);
        m.iterations = 1;
        m.xwx_inverse = inverse_from_cholesky(factor, d.p);
        check_least_squares(m, y);
        return m;
    }
    // Fisher scoring from the intercept at the logit of the proportion.
    double mean = 0;
    for (double v : y) mean += v;
    mean /= static_cast<double>(d.n);
    m.beta.assign(d.p, 0.0);
    m.beta[0] = std::log(mean / (1 - mean));
    // The deviance settles long before the coefficients do: when its
    // relative change falls below 1e-10 they may still be about that far
    // from the maximum, and where the iteration started would show in the
    // scores (a pooled fit of studies with study-specific parameters would
    // differ from the studies' own fits). Fisher scoring converges
    // quadratically, so one more step brings them to rounding.
    double previous = 0;
    bool settled = false;
    for (int iteration = 1;; ++iteration) {
        const std::vector<double> eta = linear_predictor(d, m.beta);
        m.mu.resize(d.n);
        m.weight.resize(d.n);
        std::vector<double> z(d.n);
        for (std::size_t i = 0; i < d.n; ++i) {
            m.mu[i] = 1 / (1 + std::exp(-eta[i]));
            if (m.mu[i] < 1e-10 || m.mu[i] > 1 - 1e-10)
                throw FatalError(format_text("Error: The logistic null model separates the cases from the controls "
                                             "perfectly (a fitted probability within 1e-10 of 0 or 1 at iteration %d).\n",
                                             iteration - 1));
            m.weight[i] = m.mu[i] * (1 - m.mu[i]);
            z[i] = eta[i] + (y[i] - m.mu[i]) / m.weight[i];
        }
        m.deviance = binomial_deviance(y, m.mu);
        if (settled) {
            m.iterations = iteration - 1;
            break;
        }
        settled = iteration > 1 && std::fabs(m.deviance - previous) <= 1e-10 * std::fabs(m.deviance);
        if (!settled && iteration > 100)
            throw FatalError("Error: The logistic null model did not converge in 100 iterations.\n");
        previous = m.deviance;
        m.beta = weighted_fit(d, m.weight, z, factor);
    }
    // The weights and means are those of the final coefficients.
    factor = cross_product(d, m.weight);
    cholesky_in_place(factor, d.p, d.names);
    m.xwx_inverse = inverse_from_cholesky(factor, d.p);
    m.residual.resize(d.n);
    for (std::size_t i = 0; i < d.n; ++i) m.residual[i] = y[i] - m.mu[i];
    m.phi = 1;
    if (!finite_model(m))
        throw FatalError("Error: The logistic null model is not finite: its coefficients or their covariance exceed "
                         "the range of double precision.\n");
    return m;
}
