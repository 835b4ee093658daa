// Saddle-point tails of a score's null law.
#include <cfloat>
#include <cmath>

#include "base/error.h"
#include "numeric/mvn_lattice.h"
#include "stats/score_law.h"
#include "stats/score_law_internal.h"

namespace {

constexpr double LOG_SQRT_2PI = 0.91893853320467274178;

// A value this far above the upper end of a bounded law, relative to the
// width of its support, counts as the end itself: the caller's sum of the
// same terms in another order rounds by about n eps of that width.
constexpr double END_SLACK = 1e-10;

double end_slack(const ScoreLaw &law) { return END_SLACK * (law.upper_end() - law.lower_end()); }

struct Saddle {
    double t;
    Cumulants c;
};

// The saddle point (Daniels 1954), the root t > 0 of K'(t) = x for x above
// the mean 0: K' increases (K'' > 0),
// without bound when the normal term has variance and up to the upper end
// otherwise, which x lies below. Newton's method from Newton's step from
// 0, t = x / K''(0), kept inside the bracket of the root that the trials
// give (0 and infinity at first): a step that leaves it bisects it instead,
// or doubles t while no trial has passed the root.
Saddle solve_saddle(const ScoreLaw &law, double x, double variance) {
    double t = x / variance;
    Cumulants c = law.cgf(t);
    double lo = 0.0, hi = HUGE_VAL;
    for (int iter = 0; iter < 2400; iter++) {
        const double f = c.K1 - x;
        if (f == 0.0) break;
        if (f > 0.0)
            hi = t;
        else
            lo = t;
        double next = t - f / c.K2;
        if (!(next > lo && next < hi)) next = hi == HUGE_VAL ? 2.0 * t : 0.5 * (lo + hi);
        if (!std::isfinite(next)) throw numeric_error("The saddle point of a score's law was not found.");
        const bool done = std::fabs(next - t) <= 4.0 * DBL_EPSILON * t || (hi < HUGE_VAL && hi - lo <= 4.0 * DBL_EPSILON * hi);
        t = next;
        c = law.cgf(t);
        if (done) break;
    }
    return {t, c};
}

// Near the mean, the one-term Edgeworth tail (Edgeworth 1905),
// 1 - Phi(z) + phi(z) gamma (z^2 - 1) / 6 with gamma = kappa_3 / sd^3: the
// limit of the Lugannani-Rice formula as x approaches the mean, where that
// formula's two terms 1/v and 1/w cancel. Where a large skewness takes it
// outside (0, 1), 1 - Phi(z + gamma / 6), the limit of the r* form.
SaddleTail near_mean_tail(const ScoreLaw &law, double x, double variance) {
    const double sd = std::sqrt(variance);
    const double z = x / sd;
    const double gamma = law.third_cumulant() / (variance * sd);
    const double density = std::exp(-0.5 * z * z - LOG_SQRT_2PI);
    const double p = 0.5 * std::erfc(z * M_SQRT1_2) + density * gamma * (z * z - 1.0) / 6.0;
    if (p > 0.0 && p < 1.0) return {std::log(p), TailFormula::near_mean, 0.0};
    return {log_normal_upper(z + gamma / 6.0), TailFormula::near_mean, 0.0};
}

// log P(X >= x) for x above the mean, beyond SADDLE_NEAR_MEAN standard
// deviations. The Lugannani and Rice (1980) formula
//   P = 1 - Phi(w) + phi(w) (1/v - 1/w),
//   w = sign(t) sqrt(2 (t x - K(t))),  v = t sqrt(K''(t)),
// at the saddle point t of Daniels (1954), carried on the log scale as
// log phi(w) + log(R(w) - 1/w + 1/v) beyond w = 3, R the Mills ratio, so
// that tails far below the smallest double keep their digits. Where it
// leaves (0, 1), Barndorff-Nielsen's (1986) r* = w + log(v / w) / w and
// P = 1 - Phi(r*), which never does. 2 (t x - K(t)) is twice the tilt,
// summed term by term, plus t (x - K'(t)) for the root's rounding.
SaddleTail upper_above_mean(const ScoreLaw &law, double x, double variance) {
    if (!(law.normal_variance() > 0.0)) {
        // A bounded law: nothing above its end, and between the end and the
        // largest value below it only the end itself (that value, within the
        // slack, still counts below).
        const double end = law.upper_end(), slack = end_slack(law);
        if (x > end + slack) return {-HUGE_VAL, TailFormula::beyond_support, 0.0};
        if (x > end - law.gap_below_upper_end() + slack)
            return {law.log_mass_at_upper_end(), TailFormula::upper_end, 0.0};
    }
    const Saddle s = solve_saddle(law, x, variance);
    const double w2 = 2.0 * (s.c.tilt + s.t * (x - s.c.K1));
    if (!(w2 > 0.0)) return near_mean_tail(law, x, variance);
    const double w = std::sqrt(w2);
    const double v = s.t * std::sqrt(s.c.K2);
    if (w < 3.0) {
        const double tail = 0.5 * std::erfc(w * M_SQRT1_2);
        const double density = std::exp(-0.5 * w2 - LOG_SQRT_2PI);
        const double p = tail + density * (1.0 / v - 1.0 / w);
        if (p > 0.0 && p < 1.0) return {std::log(p), TailFormula::lugannani_rice, s.t};
    } else {
        const double m = mills_excess(w);
        const double bracket = 1.0 / v - m / (w * (w + m));
        if (bracket > 0.0) {
            const double log_p = -0.5 * w2 - LOG_SQRT_2PI + std::log(bracket);
            if (log_p < 0.0) return {log_p, TailFormula::lugannani_rice, s.t};
        }
    }
    return {log_normal_upper(w + std::log(v / w) / w), TailFormula::r_star, s.t};
}

}  // namespace

SaddleTail saddlepoint_upper(const ScoreLaw &law, double x) {
    if (std::isnan(x)) return {x, TailFormula::degenerate, 0.0};
    if (law.degenerate()) return {x <= 0.0 ? 0.0 : -HUGE_VAL, TailFormula::degenerate, 0.0};
    const double variance = law.variance();
    if (std::fabs(x) < SADDLE_NEAR_MEAN * std::sqrt(variance)) return near_mean_tail(law, x, variance);
    if (x > 0.0) return upper_above_mean(law, x, variance);
    // Below the mean: P(X >= x) = 1 - P(-X > -x), the tail of -X above its
    // mean by the same formula.
    if (!(law.normal_variance() > 0.0) && x <= law.lower_end() + end_slack(law))
        return {0.0, TailFormula::whole_support, 0.0};
    SaddleTail lower = upper_above_mean(law.scaled(-1.0), -x, variance);
    lower.log_p = std::log1p(-std::exp(lower.log_p));
    lower.saddle = -lower.saddle;
    return lower;
}

double log_upper_tail(const ScoreLaw &law, double x) { return saddlepoint_upper(law, x).log_p; }

double log_two_sided_tail(const ScoreLaw &law, double x) {
    if (std::isnan(x)) return x;
    const double a = std::fabs(x);
    const double up = saddlepoint_upper(law, a).log_p;
    const double down = saddlepoint_upper(law.scaled(-1.0), a).log_p;
    const double hi = std::fmax(up, down), lo = std::fmin(up, down);
    if (hi == -HUGE_VAL) return hi;
    return std::fmin(0.0, hi + std::log1p(std::exp(lo - hi)));
}
