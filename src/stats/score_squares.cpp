// The tail of a sum of squares of independent scores.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <gsl/gsl_cdf.h>

#include "base/error.h"
#include "stats/score_law.h"
#include "stats/score_law_internal.h"

namespace {

// The first grid of y takes at least this many steps to q, and steps of at
// most a quarter of the smallest component variance (the tails of the
// squares fall by a factor of about e^(-y / (2 var)), so that a step then
// changes them by at most an eighth on the log scale).
constexpr long long SQUARES_FIRST_POINTS = 256;
constexpr double SQUARES_STEP_OF_VARIANCE = 0.25;
// The first grid of X_c takes steps of at most var_c / (8 sqrt(q)).
constexpr double SQUARES_STEPS_PER_ROOT_Q = 8.0;

// The law of X_c^2 split on the grid y_i = i h, i = 0 .. n - 1 (Gerber 1982,
// local moment matching of order one, as the grids of X split). The grid of
// X_c stands for the law with uniform density between neighbouring points,
// the interval (x_k, x_{k+1}) holding (m_k + m_{k+1}) / 2 (the law whose
// tails ScoreGrid::upper_tail gives); each interval's image under x^2 is
// cut at the points of y, and each piece's mass split between the two
// points around it so that its mean (a^2 + a b + b^2) / 3 is kept. Without
// the uniform density the squares of the points would lie farther apart
// than h near q, and the tail at q would jump from point to point. What
// lies beyond the last point is summed into `beyond`; tail[i] =
// P(X_c^2 >= y_i) of the split law, summed from the top.
struct SquareLaw {
    std::vector<double> mass, tail;
};

SquareLaw square_law(const ScoreLaw &law, double step, double h, long long n) {
    const double top = static_cast<double>(n - 1) * h;
    const double reach = std::sqrt(top) + 2.0 * step;
    const ScoreGrid grid = score_grid(law, step, -reach, reach);
    SquareLaw s;
    s.mass.assign(static_cast<std::size_t>(n), 0.0);
    const std::size_t K = grid.mass.size();
    // The half masses outside the first and last points lie beyond the
    // top, as do the masses outside the window.
    double beyond = grid.below + grid.above;
    if (K > 0) beyond += 0.5 * (grid.mass[0] + grid.mass[K - 1]);
    // A piece of |x| in [lo, hi] with mass w, uniform in x.
    auto piece = [&](double lo, double hi, double w) {
        if (!(w > 0.0)) return;
        const double length = hi - lo;
        long long i = static_cast<long long>(std::floor(lo * lo / h));
        double a = lo;
        while (a < hi) {
            if (i >= n - 1) {
                beyond += w * ((hi - a) / length);
                return;
            }
            const double b = std::min(hi, std::sqrt(static_cast<double>(i + 1) * h));
            const double share = w * ((b - a) / length);
            const double mean = (a * a + a * b + b * b) / 3.0;
            double theta = mean / h - static_cast<double>(i);
            theta = std::min(1.0, std::max(0.0, theta));
            s.mass[i] += (1.0 - theta) * share;
            s.mass[i + 1] += theta * share;
            a = b;
            i++;
        }
    };
    for (std::size_t k = 0; k + 1 < K; k++) {
        const double w = 0.5 * (grid.mass[k] + grid.mass[k + 1]);
        if (w == 0.0) continue;
        const double xa = grid.origin + static_cast<double>(k) * step, xb = xa + step;
        if (xa < 0.0 && xb > 0.0) {
            piece(0.0, -xa, w * (-xa / step));
            piece(0.0, xb, w * (xb / step));
        } else if (xb <= 0.0) {
            piece(-xb, -xa, w);
        } else {
            piece(xa, xb, w);
        }
    }
    s.tail.assign(static_cast<std::size_t>(n), 0.0);
    double acc = beyond;
    for (long long i = n - 1; i >= 0; i--) {
        acc += s.mass[i];
        s.tail[i] = acc;
    }
    return s;
}

// The two-sided tail P(|X| >= u) of a law of many events, for u in
// [0, top], from its saddle-point tail (Lugannani and Rice 1980) at the
// Chebyshev-Lobatto points of the interval, as the log of its ratio to the
// normal tail of the same variance: a smooth function, interpolated in the
// barycentric form (Berrut and Trefethen 2004). The points double (17 to
// 257, each set holding the one before) until the interpolant meets the
// saddle point at u = sqrt(q), where the tail of the sum is decided, and
// halfway between the nodes nearest to it, within SMOOTH_LOG_TOLERANCE.
constexpr double SMOOTH_LOG_TOLERANCE = 1e-5;

class SmoothTail {
public:
    SmoothTail(const ScoreLaw &law, double top, double decisive) : law_(law), top_(top) {
        sd_ = std::sqrt(law.variance());
        for (int n = 16;; n *= 2) {
            extend(n);
            const double at = interpolated_log_ratio(decisive) - log_ratio(decisive);
            const double mid = midpoint_near(decisive);
            const double between = interpolated_log_ratio(mid) - log_ratio(mid);
            ok_ = std::fabs(at) <= SMOOTH_LOG_TOLERANCE && std::fabs(between) <= SMOOTH_LOG_TOLERANCE;
            if (ok_ || n >= 256) return;
        }
    }
    // P(X^2 >= y), y in [0, top^2].
    double tail_of_square(double y) const {
        const double u = std::sqrt(std::max(0.0, y));
        return std::exp(interpolated_log_ratio(u)) * std::erfc(u / (sd_ * M_SQRT2));
    }
    bool ok() const { return ok_; }

private:
    double log_ratio(double u) const {
        const double normal = std::log(std::erfc(u / (sd_ * M_SQRT2)));
        return log_two_sided_tail(law_, u) - normal;
    }
    // The n + 1 points top (1 - cos(j pi / n)) / 2; those of n / 2 are the
    // even ones, kept.
    void extend(int n) {
        std::vector<double> nodes(static_cast<std::size_t>(n + 1)), values(nodes.size());
        for (int j = 0; j <= n; j++) {
            nodes[j] = 0.5 * top_ * (1.0 - std::cos(M_PI * j / n));
            values[j] = j % 2 == 0 && !values_.empty() ? values_[j / 2] : log_ratio(nodes[j]);
        }
        nodes_ = std::move(nodes);
        values_ = std::move(values);
        weights_.assign(nodes_.size(), 0.0);
        for (int j = 0; j <= n; j++) weights_[j] = (j % 2 == 0 ? 1.0 : -1.0) * (j == 0 || j == n ? 0.5 : 1.0);
    }
    double midpoint_near(double u) const {
        std::size_t j = 0;
        while (j + 2 < nodes_.size() && nodes_[j + 1] < u) j++;
        return 0.5 * (nodes_[j] + nodes_[j + 1]);
    }
    double interpolated_log_ratio(double u) const {
        double num = 0.0, den = 0.0;
        for (std::size_t j = 0; j < nodes_.size(); j++) {
            const double d = u - nodes_[j];
            if (d == 0.0) return values_[j];
            num += weights_[j] / d * values_[j];
            den += weights_[j] / d;
        }
        return num / den;
    }

    const ScoreLaw &law_;
    double top_, sd_ = 1.0;
    bool ok_ = false;
    std::vector<double> nodes_, values_, weights_;
};

// The law of X^2 for such a law, split on the grid y_i = i h as square_law
// splits a grid's: each interval's mass from the tails at its ends, divided
// between them so that its mean is kept, the mean within the interval
// taken as chi-square's on one degree of freedom (the square of a normal
// law of X's variance, whose mean over (a, b) is v P(a < chi2_3 v < b) /
// P(a < chi2_1 v < b)).
SquareLaw smooth_square_law(const SmoothTail &t, double var, double h, long long n) {
    SquareLaw s;
    s.mass.assign(static_cast<std::size_t>(n), 0.0);
    std::vector<double> T(static_cast<std::size_t>(n));
    // A tail: at most 1 and never rising. The saddle point's two tails
    // near the mean need not add up to at most 1 for a skewed law, and the
    // interpolant may wave where they were cut at 1; a rise would be
    // negative mass, which the split below cannot hold (its clamp would add
    // mass instead: a p-value of 1.01 at q = 3.9 for 29 variants).
    T[0] = 1.0;
    for (long long i = 1; i < n; i++) T[i] = std::min(T[i - 1], t.tail_of_square(static_cast<double>(i) * h));
    for (long long i = 0; i + 1 < n; i++) {
        const double w = std::max(0.0, T[i] - T[i + 1]);
        if (w == 0.0) continue;
        const double a = static_cast<double>(i) * h / var, b = static_cast<double>(i + 1) * h / var;
        const double p1 = gsl_cdf_chisq_Q(a, 1.0) - gsl_cdf_chisq_Q(b, 1.0);
        const double p3 = gsl_cdf_chisq_Q(a, 3.0) - gsl_cdf_chisq_Q(b, 3.0);
        double theta = p1 > 0.0 ? (var * p3 / p1 - static_cast<double>(i) * h) / h : 0.5;
        theta = std::min(1.0, std::max(0.0, theta));
        s.mass[i] += (1.0 - theta) * w;
        s.mass[i + 1] += theta * w;
    }
    s.tail.assign(static_cast<std::size_t>(n), 0.0);
    double acc = T[n - 1];
    for (long long i = n - 1; i >= 0; i--) {
        acc += s.mass[i];
        s.tail[i] = acc;
    }
    return s;
}

// P(Q >= q) on one pair of grids (the steps of the components' grids, and
// M steps of y to q), the components' laws convolved one by one (Feller
// 1968) in the form of the tail of the partial sum.
double squares_on_grid(const std::vector<ScoreLaw> &laws, const std::vector<double> &steps,
                       const std::vector<SmoothTail> &smooth, const std::vector<double> &smooth_var, double q,
                       long long M, int normal_df) {
    const double h = q / static_cast<double>(M);
    const long long n = M + 2;  // y_0 .. y_{M+1}
    std::vector<double> T, next(static_cast<std::size_t>(n));
    // The squares of normal_df standard normal components: their sum's
    // tail, chi-square on normal_df degrees of freedom, at the points.
    if (normal_df > 0) {
        T.resize(static_cast<std::size_t>(n));
        for (long long m = 0; m < n; m++) T[m] = gsl_cdf_chisq_Q(static_cast<double>(m) * h, normal_df);
    }
    for (std::size_t c = 0; c < laws.size() + smooth.size(); c++) {
        const SquareLaw s = c < laws.size() ? square_law(laws[c], steps[c], h, n)
                                            : smooth_square_law(smooth[c - laws.size()], smooth_var[c - laws.size()], h, n);
        if (T.empty()) {
            T = s.tail;
            continue;
        }
        // T_new(y_m) = P(S >= y_m) + sum_{i < m} P(S = y_i) T_old(y_m - y_i),
        // exact for laws on the grid of y. Four partial sums over i = 0, 1, 2,
        // 3 mod 4, added as (s0 + s1) + (s2 + s3).
        for (long long m = 0; m < n; m++) {
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            long long i = 0;
            for (; i + 4 <= m; i += 4) {
                s0 += s.mass[i] * T[m - i];
                s1 += s.mass[i + 1] * T[m - i - 1];
                s2 += s.mass[i + 2] * T[m - i - 2];
                s3 += s.mass[i + 3] * T[m - i - 3];
            }
            for (; i < m; i++) s0 += s.mass[i] * T[m - i];
            next[m] = s.tail[m] + ((s0 + s1) + (s2 + s3));
        }
        std::swap(T, next);
    }
    // Half the mass at q counts above it (the half-point rule of
    // ScoreGrid::upper_tail) when every component is split on the grid; with
    // the chi-square part the sum has a density, T at q is its tail, and the
    // half-point rule would take off half a step's mass (a bias of order h).
    if (normal_df > 0) return T[M];
    return 0.5 * (T[M] + T[M + 1]);
}

}  // namespace

// Each component's exact law on a grid (score_grid), the tail of the sum
// by the recursion of convolution on a common grid of y in positive terms
// only (Feller 1968), steps halved until two successive values agree
// (Richardson 1911).
GridTail sum_of_squares_tail(const std::vector<ScoreLaw> &components, double q, double rel_acc) {
    return sum_of_squares_tail(components, q, rel_acc, 0);
}

GridTail sum_of_squares_tail(const std::vector<ScoreLaw> &components, double q, double rel_acc, int normal_df) {
    return sum_of_squares_tail(components, {}, q, rel_acc, normal_df);
}

// The laws of many events enter by their saddle-point tails (SmoothTail),
// computed once for every grid; the others by their grids.
GridTail sum_of_squares_tail(const std::vector<ScoreLaw> &components, const std::vector<ScoreLaw> &many_events,
                             double q, double rel_acc, int normal_df) {
    GridTail r;
    if (std::isnan(q)) {
        r.p = q;
        return r;
    }
    if (!(rel_acc > 0.0)) throw FatalError("The accuracy asked of a tail must be a positive number.");
    if (!(q > 0.0)) {
        r.p = 1.0;
        r.error = 0.0;
        r.ok = true;
        return r;
    }
    // Components that are the constant 0 add nothing. Each of the others is
    // taken as X or -X (the same square), whichever grid is smaller.
    std::vector<ScoreLaw> laws;
    std::vector<double> steps;
    double least_var = HUGE_VAL;
    for (const ScoreLaw &c : components) {
        if (c.degenerate()) continue;
        // Near |x| = sqrt(q), where the tail is decided, the split of the
        // normal law errs relatively by about (step x / var)^2 / 12 (its
        // density's curvature over a step): at most 1/768 on the first grid.
        const double var = c.variance();
        const double step = std::min(initial_grid_step(c), var / (SQUARES_STEPS_PER_ROOT_Q * std::sqrt(q)));
        const double reach = std::sqrt(q) + 2.0 * step;
        const ScoreLaw flipped = c.scaled(-1.0);
        const bool flip = grid_cost(flipped, step, -reach, reach).work < grid_cost(c, step, -reach, reach).work;
        laws.push_back(flip ? flipped : c);
        steps.push_back(step);
        least_var = std::min(least_var, var);
    }
    std::vector<const ScoreLaw *> many;
    std::vector<double> smooth_var;
    for (const ScoreLaw &c : many_events) {
        if (c.degenerate()) continue;
        many.push_back(&c);
        smooth_var.push_back(c.variance());
        least_var = std::min(least_var, smooth_var.back());
    }
    if (laws.empty() && many.empty()) {
        r.p = normal_df > 0 ? gsl_cdf_chisq_Q(q, normal_df) : 0.0;
        r.error = 0.0;
        r.ok = true;
        return r;
    }
    if (normal_df > 0) least_var = std::min(least_var, 1.0);
    long long M = std::max(SQUARES_FIRST_POINTS,
                           static_cast<long long>(std::ceil(q / (SQUARES_STEP_OF_VARIANCE * least_var))));
    // The first grid of y reaches farthest: (M + 1) q / M.
    std::vector<SmoothTail> smooth;
    bool smooth_ok = true;
    for (const ScoreLaw *c : many) {
        smooth.emplace_back(*c, std::sqrt(q / static_cast<double>(M) * static_cast<double>(M + 1)), std::sqrt(q));
        smooth_ok = smooth_ok && smooth.back().ok();
    }
    const double components_count = static_cast<double>(laws.size() + smooth.size());
    // Components whose normal term the grid does not resolve are lumpy at
    // its scale: two values then count as agreeing only to
    // GRID_LUMPY_AGREEMENT (as in grid_upper_tail).
    std::vector<double> values;
    for (int level = 0; level < 40; level++) {
        bool fits = M + 2 <= SQUARES_MAX_Q_POINTS;
        bool resolved = true;
        double work = components_count * 0.5 * static_cast<double>(M + 2) * static_cast<double>(M + 2);
        for (std::size_t c = 0; fits && c < laws.size(); c++) {
            const double reach = std::sqrt(q / static_cast<double>(M) * static_cast<double>(M + 1)) + 2.0 * steps[c];
            const GridCost cost = grid_cost(laws[c], steps[c], -reach, reach);
            fits = cost.points <= SQUARES_MAX_GRID;
            work += cost.work;
            resolved = resolved && std::sqrt(laws[c].normal_variance()) >= 4.0 * steps[c];
        }
        if (!fits || work > SQUARES_MAX_WORK) break;
        // A probability: the splits' rounding and the extrapolation below
        // may not take it past 1.
        values.push_back(std::min(1.0, squares_on_grid(laws, steps, smooth, smooth_var, q, M, normal_df)));
        r.levels = level + 1;
        r.p = values.back();
        if (values.size() >= 2) {
            const double difference = values.back() - values[values.size() - 2];
            r.error = std::fabs(difference);
            // Where every grid resolves its law's normal term, the splits of
            // the masses err by O(step^2): halving the steps takes a quarter
            // of the error, and the extrapolation of the last two values
            // (Richardson 1911) removes that term, leaving at most a third of
            // their difference. A lumpy law's values need not converge so.
            if (resolved && r.p + difference / 3.0 > 0.0) {
                r.p = std::min(1.0, r.p + difference / 3.0);
                r.error /= 3.0;
            }
            const double agreement = resolved ? rel_acc : std::fmin(rel_acc, GRID_LUMPY_AGREEMENT);
            if (r.error <= agreement * r.p) {
                r.ok = smooth_ok;
                return r;
            }
        }
        for (double &s : steps) s *= 0.5;
        M *= 2;
    }
    return r;
}
