#include "numeric/chisq_upper_tail.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <gsl/gsl_cdf.h>
#include <vector>

double chisq_pvalue(double x, double df) {
    // The library rejects a NaN argument by aborting the whole run, and has
    // no value at infinity: a NaN statistic keeps a NaN p-value, an
    // infinite one has the upper tail 0.
    if (std::isnan(x)) return x;
    if (x == HUGE_VAL) return 0.0;
    const double p = 1.0 - gsl_cdf_chisq_P(x, df);
    if (p >= COMPLEMENT_FLOOR) return p;
    // Below, 1 - P moves in steps of 2^-53 and keeps too few digits.
    return gsl_cdf_chisq_Q(x, df);
}

double chisq1_upper(double x) {
    if (std::isnan(x)) return x;
    if (x <= 0.0) return 1.0;
    return std::erfc(std::sqrt(0.5 * x));
}

namespace {

// The root of K'(s) = x by Newton's method from s, kept inside a bracket
// [lo, hi] that holds the root (a step that leaves it bisects instead).
template <class Cumulants>
double bracketed_newton(const Cumulants &c, double x, double s, double lo, double hi) {
    for (int iter = 0; iter < 200; iter++) {
        const double f = c.K1(s) - x;
        if (f == 0.0) return s;
        if (f > 0.0)
            hi = s;
        else
            lo = s;
        double next = s - f / c.K2(s);
        if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
        if (std::fabs(next - s) <= 1e-15 * std::max(std::fabs(s), 1e-300) || hi - lo <= 1e-16 * std::fabs(s))
            return next;
        s = next;
    }
    return s;
}

// The saddle point of a cumulant generating function c of a weighted sum
// with largest coefficient 1: the root of K'(s) = x, where K' increases from
// 0 to infinity on (-infinity, 1/2), by Newton's method kept inside a
// bracket that always holds the root. Above the mean the term with
// coefficient 1 alone gives K'(s) >= 1 / (1 - 2s), so the root lies in
// [0, (1 - 1/x) / 2]; below, in [lower_end(), 0].
template <class Cumulants, class LowerEnd>
double saddle_point(const Cumulants &c, double x, LowerEnd lower_end) {
    const double mean = c.K1(0.0);
    if (x == mean) return 0.0;
    double lo, hi;
    if (x > mean) {
        lo = 0.0;
        hi = 0.5 * (1.0 - 1.0 / x);
    } else {
        lo = lower_end();
        hi = 0.0;
    }
    double s = x > mean ? hi : lo;
    return bracketed_newton(c, x, s, lo, hi);
}

// Below the mean the saddle point lies left of the pole at s = 0; the
// contour then crosses the real axis right of the pole, at this point
// within the spread of the distribution (the upper tail is not small
// there).
template <class Cumulants>
double contour_floor(const Cumulants &c) {
    return std::min(1.0 / std::sqrt(c.K2(0.0)), 0.25);
}

// The path s = c + alpha y^2 + i y through the crossing point c, with the
// curvature of the path of steepest descent there, alpha = K3 / (6 K2)
// from the second and third derivatives of K at c, and the spread
// 1 / sqrt(K2) that sets the trapezoidal step.
struct ContourPath {
    double alpha, spread;
    ContourPath(double K2, double K3) : alpha(K3 / (6.0 * K2)), spread(1.0 / std::sqrt(K2)) {}
};

constexpr double PI = 3.14159265358979323846;

// Cumulant generating function of Q / lambda_max = sum mu_k chi-square_1
// with mu_k = lambda_k / lambda_max in (0, 1]: K(s) = -1/2 sum log(1 - 2 mu_k s)
// for s < 1/2, and its first two derivatives.
struct Cgf {
    std::vector<double> mu;

    double K(double s) const {
        double sum = 0.0;
        for (double m : mu) sum += std::log1p(-2.0 * m * s);
        return -0.5 * sum;
    }
    double K1(double s) const {
        double sum = 0.0;
        for (double m : mu) sum += m / (1.0 - 2.0 * m * s);
        return sum;
    }
    double K2(double s) const {
        double sum = 0.0;
        for (double m : mu) {
            const double v = m / (1.0 - 2.0 * m * s);
            sum += 2.0 * v * v;
        }
        return sum;
    }

    // The saddle point: K'(s) = x.
    double saddle(double x) const {
        // Below the mean: each term mu / (1 - 2 mu s) is below 1 / (-2s) for
        // s < 0.
        return saddle_point(*this, x, [&] { return -static_cast<double>(mu.size()) / (2.0 * x); });
    }
};

}  // namespace

namespace {

// The trapezoidal rule in y along the contour, node(y, bound) giving the
// integrand and a bound of its magnitude: the step halves from spread / 2
// until two successive sums agree to a tenth of rel_acc (not before level
// min_level). The rule converges geometrically: the integrand is analytic
// in a strip about the real axis whose width is of the order of the spread,
// so once two sums agree the finer one is far closer than their difference.
// Each sum runs until the integrand, past a few spreads, is negligible.
// I receives the integral over pi, diff its error estimate. The sums end
// at once when stop() turns true after a node (the caller then discards
// I); the halving ends at max_level.
//
// Where the sums end (range): by default each level's sum of its new nodes
// ends on its own, once three nodes past three spreads have bound * step
// below 1e-3 rel_acc of the sum so far. That compares a node's share of the
// integral with the sum of the values, not with the integral, so the test
// loosens as the step halves: the finer sums end ever nearer the crossing
// point, the levels no longer form one trapezoidal rule, and where the
// integrand falls slowly their differences grow instead of settling. With
// range.common every level sums all of one range [0, Y] instead: its new
// nodes inside Y, then further at its own step until three nodes past
// three spreads have bound below 1e-3 rel_acc of the whole sum, Y moving
// out with them; every level is then the trapezoidal rule of step h on
// [0, Y]. Such a sum gives up (returns false) beyond range.max_nodes nodes.
struct TrapezoidRange {
    bool common = false;
    long max_nodes = 0;
};

template <class Node, class Stop>
bool contour_trapezoid(Node node, Stop stop, double spread, double rel_acc, int min_level, double &I, double &diff,
                       int max_level = 12, TrapezoidRange range = TrapezoidRange{}) {
    if (range.common) {
        double h = 0.5 * spread;
        double bound;
        double S = 0.5 * node(0.0, bound);
        long nodes = 1, top = 0;  // every node j h, j <= top, is in S
        if (stop()) return false;
        // The nodes beyond top h until the integrand is negligible.
        auto extend = [&] {
            for (int small = 0; small < 3;) {
                if (++nodes > range.max_nodes) return false;
                const double y = static_cast<double>(++top) * h;
                S += node(y, bound);
                if (stop()) return false;
                if (y > 3.0 * spread && bound <= 1e-3 * rel_acc * std::fabs(S))
                    small++;
                else
                    small = 0;
            }
            return true;
        };
        if (!extend()) return false;
        I = h * S;
        diff = HUGE_VAL;
        for (int level = 1; level <= max_level; level++) {
            h *= 0.5;
            top *= 2;
            for (long j = 1; j < top; j += 2) {
                if (++nodes > range.max_nodes) return false;
                S += node(static_cast<double>(j) * h, bound);
                if (stop()) return false;
            }
            if (!extend()) return false;
            const double I_new = h * S;
            diff = std::fabs(I_new - I);
            I = I_new;
            if (level >= min_level && diff <= 0.1 * rel_acc * std::fabs(I)) break;
        }
        I /= PI;
        diff /= PI;
        return true;
    }

    auto sum_nodes = [&](double first, double step, double scale_sum) {
        double sum = 0.0;
        int small = 0;
        for (int j = 0; j < 1000000; j++) {
            const double y = first + j * step;
            double bound;
            sum += node(y, bound);
            if (stop()) break;
            const double reference = std::max(std::fabs(sum), std::fabs(scale_sum));
            if (y > 3.0 * spread && bound * step <= 1e-3 * rel_acc * reference) {
                if (++small >= 3) break;
            } else {
                small = 0;
            }
        }
        return sum;
    };

    double h = 0.5 * spread;
    double bound0;
    double S = 0.5 * node(0.0, bound0);
    S += sum_nodes(h, h, S);
    I = h * S;
    diff = HUGE_VAL;
    for (int level = 1; level <= max_level; level++) {
        h *= 0.5;
        S += sum_nodes(h, 2.0 * h, S);
        if (stop()) break;
        const double I_new = h * S;
        diff = std::fabs(I_new - I);
        I = I_new;
        if (level >= min_level && diff <= 0.1 * rel_acc * std::fabs(I)) break;
    }
    I /= PI;
    diff /= PI;
    return true;
}

// The upper tail exp(L0) I from the contour integral I (over pi) through a
// point right of the pole, with its error estimate diff: NaN unless I is
// positive.
WsumTail upper_tail_from_contour(double L0, double I, double diff, double rel_acc) {
    WsumTail out;
    if (!(I > 0.0)) {
        out.p = std::nan("");
        return out;
    }
    out.p = std::exp(L0 + std::log(I));
    out.relerr = diff / I;
    // A probability a rounding above 1 (the whole mass, far below the mean)
    // is 1.
    if (out.p > 1.0 && out.p - 1.0 <= std::max(out.relerr, 1e-12)) out.p = 1.0;
    out.ok = std::isfinite(out.relerr) && out.relerr <= rel_acc && out.p <= 1.0;
    return out;
}

}  // namespace

WsumTail wsum_chisq_upper(const double *lambda, int r, double q, double rel_acc) {
    WsumTail out;
    double lmax = 0.0;
    for (int k = 0; k < r; k++) lmax = std::max(lmax, lambda[k]);
    if (r < 1 || !(lmax > 0.0) || !std::isfinite(lmax) || std::isnan(q)) {
        out.p = std::nan("");
        return out;
    }
    if (q <= 0.0) {
        out.p = 1.0;
        out.relerr = 0.0;
        out.ok = true;
        return out;
    }
    if (q == HUGE_VAL) {
        out.p = 0.0;
        out.relerr = 0.0;
        out.ok = true;
        return out;
    }

    // Work with Q / lambda_max, so that the scale of the coefficients never
    // matters.
    Cgf cgf;
    cgf.mu.reserve(r);
    for (int k = 0; k < r; k++)
        if (lambda[k] > 0.0) cgf.mu.push_back(lambda[k] / lmax);
    const double x = q / lmax;

    // The contour crosses the real axis at the saddle point, where the
    // integrand is concentrated. Below the mean the saddle point lies left
    // of the pole at s = 0; the contour then crosses at a point right of the
    // pole and within the spread of the distribution, which gives the upper
    // tail directly (it is not small there).
    double c = cgf.saddle(x);
    {
        const double floor_c = contour_floor(cgf);
        if (c < floor_c) c = floor_c;
    }

    const int n = static_cast<int>(cgf.mu.size());
    // b_k = 2 mu_k / (1 - 2 mu_k c), largest first: their terms decide how
    // fast the integrand falls.
    std::vector<double> b(n);
    double L0 = -c * x, K2 = 0.0, K3 = 0.0;
    for (int k = 0; k < n; k++) {
        L0 += -0.5 * std::log1p(-2.0 * cgf.mu[k] * c);
        b[k] = 2.0 * cgf.mu[k] / (1.0 - 2.0 * cgf.mu[k] * c);
        K2 += 0.5 * b[k] * b[k];
        K3 += b[k] * b[k] * b[k];
    }
    std::sort(b.begin(), b.end(), [](double u, double v) { return u > v; });

    // The path s = c + alpha y^2 + i y bends to the right around the branch
    // cut [1 / (2 mu_max), infinity) of the cumulant generating function,
    // with the curvature of the path of steepest descent at the saddle
    // point, alpha = K3 / (6 K2) from the second and third derivatives of K
    // there. Along it exp(-s x) falls like a Gaussian in y, so the integral
    // converges fast even for one coefficient, where the integrand on the
    // vertical line falls only like y^(-3/2). With
    // P = (1 / pi) int_0^inf Re[exp(K(s) - s x) (1 - 2 i alpha y) / s] dy, the
    // integrand is taken relative to its value exp(K(c) - c x) at y = 0:
    // with u_k = alpha b_k y^2 and v_k = b_k y,
    // log|.| = -1/4 sum log((1 - u_k)^2 + v_k^2) - alpha x y^2 and
    // arg = 1/2 sum atan2(v_k, 1 - u_k) - x y.
    const ContourPath path(K2, K3);
    const double alpha = path.alpha;
    const double spread = path.spread;
    auto node = [&](double y, double &bound) {
        const double y2 = y * y;
        double logmag = 0.0, theta = -x * y;
        for (int k = 0; k < n; k++) {
            const double u = alpha * b[k] * y2, v = b[k] * y;
            logmag += std::log1p(u * u - 2.0 * u + v * v);
            theta += 0.5 * std::atan2(v, 1.0 - u);
        }
        const double mag = std::exp(-0.25 * logmag - alpha * x * y2);
        // (cos theta + i sin theta) (1 - 2 i alpha y) / (sr + i y)
        const double sr = c + alpha * y2;
        const double pr = std::cos(theta) + 2.0 * alpha * y * std::sin(theta);
        const double pi_ = std::sin(theta) - 2.0 * alpha * y * std::cos(theta);
        const double den = sr * sr + y2;
        bound = mag * std::sqrt((1.0 + 4.0 * alpha * alpha * y2) / den);
        return mag * (pr * sr + pi_ * y) / den;
    };
    double I, diff;
    contour_trapezoid(node, [] { return false; }, spread, rel_acc, 2, I, diff);
    return upper_tail_from_contour(L0, I, diff, rel_acc);
}

double wsum_chisq_upper_saddle(const double *lambda, int r, double q) {
    double lmax = 0.0;
    for (int k = 0; k < r; k++) lmax = std::max(lmax, lambda[k]);
    Cgf cgf;
    for (int k = 0; k < r; k++)
        if (lambda[k] > 0.0) cgf.mu.push_back(lambda[k] / lmax);
    const double x = q / lmax;
    const double s = cgf.saddle(x);
    // At the mean both terms of the correction grow without bound and
    // cancel; their limit is the skewness term.
    if (std::fabs(s) * std::sqrt(cgf.K2(s)) < 1e-4) {
        double k2 = 0.0, k3 = 0.0;
        for (double m : cgf.mu) {
            k2 += 2.0 * m * m;
            k3 += 8.0 * m * m * m;
        }
        return 0.5 - k3 / (6.0 * std::sqrt(2.0 * PI) * std::pow(k2, 1.5));
    }
    const double wv = (s > 0 ? 1.0 : -1.0) * std::sqrt(2.0 * (s * x - cgf.K(s)));
    const double v = s * std::sqrt(cgf.K2(s));
    const double density = std::exp(-0.5 * wv * wv) / std::sqrt(2.0 * PI);
    return gsl_cdf_ugaussian_Q(wv) + density * (1.0 / v - 1.0 / wv);
}

namespace {

// Beyond this rise of the log-integrand over its value at the crossing
// point (2^53) the trapezoidal sum keeps no digit of the tail.
constexpr double RISE_LIMIT = 36.7368005696771;
// A non-central term whose part of the exponent can rise by more than this
// along the path (a factor of about 3,000) bends the path away from its
// pole. Measured on the SKAT-O conditional laws of the reference genes and
// of genes with one very rare, heavily weighted variant: any value from 2
// to 32 gives the same p-values; below 2 the curvature is cut for terms
// that are harmless and the tail loses its accuracy far out.
constexpr double LARGE_RISE = 8.0;
// Halvings of the step on the steepest path before a bent path is tried
// instead. On the conditional laws of 10,000 null SKAT-O genes (about a
// million tails) every sum on the steepest path that met its accuracy had
// settled by the fifth.
constexpr int STEEPEST_LEVELS = 6;
// The sum on the clear path (clear_curvature) gives up beyond this many
// nodes, so that a tail costs a bounded time. On the conditional laws of
// 10,000 null genes with a heavily weighted singleton (bench/run.sh
// skato-singleton; 915 tails on that path) it needed 262 nodes at the
// median and 1,458 at most.
constexpr long CLEAR_PATH_NODES = 20000;

// The largest value over y of Re(d / w) = t (alpha - b - alpha^2 b t) /
// ((1 - alpha b t)^2 + b^2 t), t = y^2, along the path d = alpha y^2 + i y
// of a term with w = 1 - b d: positive only for alpha > b, and then for
// beta = alpha b t in (0, 1 - b / alpha), where it has one maximum
// (golden-section search in beta).
double noncentral_rise(double alpha, double b, double &beta_max) {
    beta_max = 0.0;
    if (!(alpha > b)) return 0.0;
    auto f = [&](double beta) {
        const double t = beta / (alpha * b);
        return t * (alpha - b - alpha * beta) / ((1.0 - beta) * (1.0 - beta) + b * b * t);
    };
    const double ratio = 0.61803398874989484820;
    double lo = 0.0, hi = 1.0 - b / alpha;
    double m1 = hi - ratio * (hi - lo), m2 = lo + ratio * (hi - lo);
    double f1 = f(m1), f2 = f(m2);
    for (int i = 0; i < 80; i++) {
        if (f1 < f2) {
            lo = m1;
            m1 = m2;
            f1 = f2;
            m2 = lo + ratio * (hi - lo);
            f2 = f(m2);
        } else {
            hi = m2;
            m2 = m1;
            f2 = f1;
            m1 = hi - ratio * (hi - lo);
            f1 = f(m1);
        }
    }
    beta_max = f1 > f2 ? m1 : m2;
    return std::max(0.0, std::max(f1, f2));
}

// A non-central term whose coefficient is small beside the largest
// (b_k < alpha) has its pole, an essential singularity, at d = 1 / b_k on
// the real axis, and its part of the exponent exceeds its value at the
// crossing point inside the disc with diameter [0, 1 / b_k]. The parabola,
// bent by the large terms, enters that disc; with a large non-centrality
// the integrand there swings in phase and can dwarf the tail, and the
// steepest path fails. Where that term can rise by more than LARGE_RISE and
// the integrand (its log relative to the crossing point, log_at(y), on the
// path as bent so far) still counts at the accuracy asked at the path's
// point of largest rise, the curvature is halved, down to b_k at most: a
// parabola with alpha <= b_k stays outside the disc,
// e_k Re(d / w_k) = e_k y^2 (alpha - b_k - alpha^2 b_k y^2) / |w_k|^2 <= 0.
// Largest b_k first. Returns the curvature; alpha is the path's variable,
// which log_at reads.
template <class LogAt>
double bent_curvature(const std::vector<double> &b, const std::vector<double> &e, double &alpha, double rel_acc,
                      LogAt log_at) {
    std::vector<int> order;
    for (std::size_t k = 0; k < b.size(); k++)
        if (e[k] > 0.0) order.push_back(static_cast<int>(k));
    std::sort(order.begin(), order.end(), [&](int p_, int q_) { return b[p_] > b[q_]; });
    const double counts = std::log(1e-3 * rel_acc);
    for (int k : order)
        for (;;) {
            double beta = 0.0;
            if (!(b[k] < alpha) || !(e[k] * noncentral_rise(alpha, b[k], beta) > LARGE_RISE)) break;
            if (!(log_at(std::sqrt(beta / (alpha * b[k]))) > counts)) break;
            alpha = std::max(b[k], 0.5 * alpha);
        }
    return alpha;
}

// The curvature of a parabolic inversion contour (Helstrom 1978) on which
// no non-central term rises: largest b_k first, every term that could rise
// by more than LARGE_RISE on the path as bent so far sets alpha = b_k, at
// which the parabola stays outside its disc (see bent_curvature) and the
// terms of larger b_k stay outside theirs. The integrand then falls from
// the crossing point with at most the modest rise of the central parts and
// of the terms too small to count, so that its trapezoidal sum converges as
// it does on the steepest path of a central law, however large the
// non-centralities.
double clear_curvature(const std::vector<double> &b, const std::vector<double> &e, double alpha) {
    std::vector<int> order;
    for (std::size_t k = 0; k < b.size(); k++)
        if (e[k] > 0.0) order.push_back(static_cast<int>(k));
    std::sort(order.begin(), order.end(), [&](int p_, int q_) { return b[p_] > b[q_]; });
    for (int k : order) {
        double beta = 0.0;
        if (b[k] < alpha && e[k] * noncentral_rise(alpha, b[k], beta) > LARGE_RISE) alpha = b[k];
    }
    return alpha;
}

// Cumulant generating function of sum mu_k chi-square_1(delta_k), mu_k in
// (0, 1], and its derivatives, for real s < 1/2.
struct NcCgf {
    std::vector<double> mu, delta;

    double K1(double s) const {
        double sum = 0.0;
        for (std::size_t k = 0; k < mu.size(); k++) {
            const double g = 1.0 / (1.0 - 2.0 * mu[k] * s);
            sum += mu[k] * g * (1.0 + delta[k] * g);
        }
        return sum;
    }
    double K2(double s) const {
        double sum = 0.0;
        for (std::size_t k = 0; k < mu.size(); k++) {
            const double g = 1.0 / (1.0 - 2.0 * mu[k] * s), v = mu[k] * g;
            sum += 2.0 * v * v * (1.0 + 2.0 * delta[k] * g);
        }
        return sum;
    }
    double K3(double s) const {
        double sum = 0.0;
        for (std::size_t k = 0; k < mu.size(); k++) {
            const double g = 1.0 / (1.0 - 2.0 * mu[k] * s), v = mu[k] * g;
            sum += 8.0 * v * v * v * (1.0 + 3.0 * delta[k] * g);
        }
        return sum;
    }

    // The saddle point: K'(s) = x.
    double saddle(double x) const {
        // Below the mean: the left end doubles from -1 until K' is below x.
        return saddle_point(*this, x, [&] {
            double lo = -1.0;
            while (K1(lo) > x && lo > -1e300) lo *= 2.0;
            return lo;
        });
    }
};

}  // namespace

namespace {

// Beyond the ends of the law's range in double precision the tail is 0 or 1
// exactly, and the contour integral would spend long (seconds, for a score
// of 1e10 standard errors) on digits that cannot be printed. In units of
// the largest coefficient (every mu_k <= 1):
//  - above: the Chernoff bound at s = 1/4, P(Q > x) <= exp(K(1/4) - x/4),
//    with K(1/4) <= n/2 log 2 + sum delta_k / 2; below the log of half the
//    smallest subnormal, p rounds to 0;
//  - below: P(Q <= x) <= P(chi-square_1 <= x) <= sqrt(2x / pi), the largest
//    term alone (a non-central term is stochastically larger than a
//    central one); under half an ulp of 1 (2^-54), 1 - P rounds to 1.
bool beyond_the_range(const NcCgf &cgf, double x, WsumTail &out) {
    double log_bound = -0.25 * x;
    for (std::size_t k = 0; k < cgf.mu.size(); k++) log_bound += 0.5 * M_LN2 + 0.5 * cgf.delta[k];
    const double log_half_subnormal = std::log(std::numeric_limits<double>::denorm_min()) - M_LN2;
    if (log_bound < log_half_subnormal) {
        out.p = 0.0;
        out.relerr = 0.0;
        out.ok = true;
        return true;
    }
    const double lower_bound = std::sqrt(2.0 * x / M_PI);
    if (lower_bound < std::ldexp(1.0, -54)) {
        out.p = 1.0;
        out.relerr = lower_bound;
        out.ok = true;
        return true;
    }
    return false;
}

}  // namespace

WsumTail wsum_ncchisq_upper(const double *lambda, const double *delta, int r, double q, double rel_acc) {
    WsumTail out;
    double lmax = 0.0;
    bool finite = true;
    for (int k = 0; k < r; k++) {
        lmax = std::max(lmax, lambda[k]);
        finite = finite && std::isfinite(lambda[k]) && std::isfinite(delta[k]) && delta[k] >= 0.0;
    }
    if (r < 1 || !(lmax > 0.0) || !finite || std::isnan(q)) {
        out.p = std::nan("");
        return out;
    }
    if (q <= 0.0 || q == HUGE_VAL) {
        out.p = q <= 0.0 ? 1.0 : 0.0;
        out.relerr = 0.0;
        out.ok = true;
        return out;
    }

    NcCgf cgf;
    for (int k = 0; k < r; k++)
        if (lambda[k] > 0.0) {
            cgf.mu.push_back(lambda[k] / lmax);
            cgf.delta.push_back(delta[k]);
        }
    const double x = q / lmax;
    const int n = static_cast<int>(cgf.mu.size());
    if (beyond_the_range(cgf, x, out)) return out;

    // Crossing point of the contour: the saddle point, or below the mean a
    // point right of the pole at 0 within the spread (the upper tail is not
    // small there), as in wsum_chisq_upper.
    double c = cgf.saddle(x);
    const double floor_c = contour_floor(cgf);
    // Well below the mean the saddle point lies left of the pole at 0, and
    // the same integral through it is -P(Q <= q): the lower tail with
    // relative accuracy, p one minus it (Helstrom 1978).
    const bool lower = c < -floor_c;
    if (!lower && c < floor_c) c = floor_c;
    // Per term: g_k = 1 / (1 - 2 mu_k c), b_k = 2 mu_k g_k, and the value of
    // K(c) - c x.
    std::vector<double> g(n), b(n), e(n);
    double L0 = -c * x;
    for (int k = 0; k < n; k++) {
        g[k] = 1.0 / (1.0 - 2.0 * cgf.mu[k] * c);
        b[k] = 2.0 * cgf.mu[k] * g[k];
        // Coefficient of d / w in the non-central part of K(s) - K(c):
        // delta mu (s/(1 - 2 mu s) - c/(1 - 2 mu c)) = delta mu g^2 d / w.
        e[k] = cgf.delta[k] * cgf.mu[k] * g[k] * g[k];
        L0 += -0.5 * std::log1p(-2.0 * cgf.mu[k] * c) + e[k] / g[k] * c;
    }
    const double K2 = cgf.K2(c), K3 = cgf.K3(c);
    // Path s = c + alpha y^2 + i y with the curvature of steepest descent.
    const ContourPath path(K2, K3);
    double alpha = path.alpha;
    const double spread = path.spread;
    // Set when the integrand has risen beyond RISE_LIMIT over its value at
    // the crossing point: the sum has then lost every digit.
    bool risen = false;
    double last_re = 0.0;
    // Integrand relative to exp(K(c) - c x): with d = s - c and
    // w_k = (1 - 2 mu_k s) / (1 - 2 mu_k c) = 1 - b_k d,
    // exp(-1/2 sum log w_k + sum e_k d / w_k - x d) (1 - 2 i alpha y) / s.
    auto node = [&](double y, double &bound) {
        // Real arithmetic throughout: the library's complex logarithm takes
        // an exact (and slow) path near |w| = 1. log w_k = 1/2 log|w_k|^2 +
        // i atan2(-v_k, 1 - u_k) with u_k = alpha b_k y^2, v_k = b_k y.
        const double y2 = y * y, dr = alpha * y2;
        double re = -x * dr, im = -x * y;
        for (int k = 0; k < n; k++) {
            const double u = b[k] * dr, v = b[k] * y;
            const double wr = 1.0 - u;
            re -= 0.25 * std::log1p(u * u - 2.0 * u + v * v);
            im += 0.5 * std::atan2(v, wr);
            if (e[k] != 0.0) {
                // e_k d / w_k with w_k = wr - i v
                const double den = wr * wr + v * v;
                re += e[k] * (dr * wr - y * v) / den;
                im += e[k] * (y * wr + dr * v) / den;
            }
        }
        last_re = re;
        if (re > RISE_LIMIT) risen = true;
        // exp(re + i im) (1 - 2 i alpha y) / (sr + i y)
        const double sr = c + dr;
        const double pr = std::cos(im) + 2.0 * alpha * y * std::sin(im);
        const double pi_ = std::sin(im) - 2.0 * alpha * y * std::cos(im);
        const double den = sr * sr + y2;
        const double mag = std::exp(re);
        bound = mag * std::sqrt((1.0 + 4.0 * alpha * alpha * y2) / den);
        return mag * (pr * sr + pi_ * y) / den;
    };
    // The tail from the contour through the crossing point with the path's
    // present curvature; with `guarded`, a sum whose integrand has risen
    // beyond RISE_LIMIT is abandoned as failed.
    auto tail_on_path = [&](bool guarded, int max_level, TrapezoidRange range = TrapezoidRange{}) {
        WsumTail res;
        risen = false;
        double I, diff;
        const bool summed =
            contour_trapezoid(node, [&] { return guarded && risen; }, spread, rel_acc, 1, I, diff, max_level, range);
        if (!summed || (guarded && risen)) {
            res.p = std::nan("");
            return res;
        }
        if (lower) {
            if (!(I < 0.0)) {
                res.p = std::nan("");
                return res;
            }
            const double below = std::exp(L0 + std::log(-I));
            res.p = 1.0 - below;
            res.relerr = below * (diff / -I) / res.p;
            res.ok = std::isfinite(res.relerr) && res.relerr <= rel_acc && below <= 1.0;
            return res;
        }
        return upper_tail_from_contour(L0, I, diff, rel_acc);
    };
    // The path of steepest descent first: where it meets the accuracy, its
    // result stands, bit for bit as it always has. The attempt is abandoned
    // as soon as the integrand rises beyond RISE_LIMIT (the sum would keep
    // no digit) or once the step has been halved STEEPEST_LEVELS times: a
    // sum not settled by then runs on, thousands of nodes per level, to
    // fail.
    const WsumTail steepest = tail_on_path(true, STEEPEST_LEVELS);
    if (steepest.ok) return steepest;
    alpha = bent_curvature(b, e, alpha, rel_acc, [&](double y) {
        double bound;
        node(y, bound);
        return last_re;
    });
    if (alpha != path.alpha) {
        const WsumTail bent = tail_on_path(true, 12);
        if (bent.ok) return bent;
    }
    // The steepest and bent paths keep the default ends of their sums, so
    // every tail they serve keeps its value. Where both fail and a
    // non-central term could rise on the steepest path: the path clear of
    // every such term, summed over one range at every level (on the
    // conditional laws of genes with a heavily weighted singleton the bent
    // path's sums ended nearer the crossing point at every halving and
    // never settled; see docs/methods.md, SKAT-O).
    alpha = clear_curvature(b, e, path.alpha);
    if (alpha != path.alpha) {
        const WsumTail clear = tail_on_path(true, 12, TrapezoidRange{true, CLEAR_PATH_NODES});
        if (clear.ok) return clear;
    }
    alpha = path.alpha;
    // No bent path serves: the steepest path's sum run to its end, as
    // always, a flagged estimate rather than none.
    return tail_on_path(false, 12);
}
