// The tail of the largest absolute score through a Gaussian copula.
#include <cmath>
#include <vector>

#include "base/error.h"
#include "numeric/mvn_lattice.h"
#include "stats/ZARN_utility.h"
#include "stats/score_law.h"

namespace {

// Variables correlated +1 or -1 within this have the same absolute value:
// the one with the smaller threshold stands for both (the maximum test's
// tolerance for duplicates).
constexpr double SAME_VARIABLE_CORRELATION = 1e-10;

}  // namespace

// The normal quantile of half the tail, from its logarithm (Newton's
// method on the log tail, numeric/mvn_lattice.h), so that tails below the
// smallest double keep their thresholds.
std::vector<double> copula_limits(const std::vector<double> &log_tail) {
    std::vector<double> t(log_tail.size());
    for (std::size_t j = 0; j < t.size(); j++) {
        const double lp = log_tail[j];
        if (std::isnan(lp))
            t[j] = lp;
        else if (lp >= 0.0)
            t[j] = 0.0;
        else if (lp == -HUGE_VAL)
            t[j] = HUGE_VAL;
        else
            t[j] = normal_upper_quantile_log(lp - std::log(2.0));
    }
    return t;
}

// The Gaussian copula (Sklar 1959) of the scores with the correlation of
// their covariance: each |X_j| >= m exactly when |Z_j| >= t_j for normal Z_j
// with the same marginal tails, so that P(max |X_j| >= m) = 1 - P(|Z_j| <
// t_j for all j), the box by the maximum test's engines (Genz 1992; Adler,
// Blanchet and Liu 2012); the marginal tails are the saddle-point tails
// (log_two_sided_tail) or the caller's.
CopulaMaximum copula_maximum_tail(const std::vector<ScoreLaw> &laws, double m, const std::vector<double> &R,
                                  int engine, std::uint64_t seed) {
    std::vector<double> log_tail(laws.size());
    for (std::size_t j = 0; j < laws.size(); j++) log_tail[j] = log_two_sided_tail(laws[j], m);
    return copula_maximum_tail(log_tail, R, engine, seed);
}

CopulaMaximum copula_maximum_tail(const std::vector<double> &log_tail, const std::vector<double> &R, int engine,
                                  std::uint64_t seed) {
    const std::size_t n = log_tail.size();
    if (R.size() != n * n) throw FatalError("The correlation matrix of the maximum does not match its variables.");
    CopulaMaximum result;
    result.limits = copula_limits(log_tail);
    for (double t : result.limits)
        if (std::isnan(t)) {
            result.p = t;
            return result;
        }
    // A variable beyond its threshold for sure gives 1; one that never
    // exceeds (a tail of 0) drops out.
    std::vector<std::size_t> kept;
    for (std::size_t j = 0; j < n; j++) {
        if (result.limits[j] == 0.0) {
            result.p = 1.0;
            return result;
        }
        if (result.limits[j] < HUGE_VAL) kept.push_back(j);
    }
    std::vector<char> drop(n, 0);
    for (std::size_t a = 0; a < kept.size(); a++)
        for (std::size_t b = a + 1; b < kept.size(); b++) {
            const std::size_t i = kept[a], j = kept[b];
            if (drop[i] || drop[j]) continue;
            if (std::fabs(std::fabs(R[i * n + j]) - 1.0) < SAME_VARIABLE_CORRELATION) {
                if (result.limits[j] < result.limits[i])
                    drop[i] = 1;
                else
                    drop[j] = 1;
            }
        }
    std::vector<std::size_t> vars;
    for (std::size_t j : kept)
        if (!drop[j]) vars.push_back(j);
    if (vars.empty()) {
        result.p = 0.0;
        return result;
    }
    const int k = static_cast<int>(vars.size());
    // The engine's 1-based correlation matrix.
    std::vector<std::vector<double>> store(static_cast<std::size_t>(k + 1), std::vector<double>(static_cast<std::size_t>(k + 1), 0.0));
    std::vector<double *> rows(static_cast<std::size_t>(k + 1));
    std::vector<double> limits(static_cast<std::size_t>(k));
    for (int a = 1; a <= k; a++) {
        rows[a] = store[a].data();
        limits[a - 1] = result.limits[vars[a - 1]];
        for (int b = 1; b <= k; b++) store[a][b] = a == b ? 1.0 : R[vars[a - 1] * n + vars[b - 1]];
    }
    rows[0] = store[0].data();
    result.p = mvn_pvalue_limits(k, limits.data(), rows.data(), &result.inform, engine, seed);
    return result;
}
