// The law of a score on a grid, and its tail on halving grids.
#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "base/error.h"
#include "stats/score_law.h"
#include "stats/score_law_internal.h"

namespace {

constexpr double LOG_SQRT_2PI = 0.91893853320467274178;

// The split normal law reaches this many standard deviations either side:
// beyond, its masses are below 1e-330 and round to 0.
constexpr double NORMAL_REACH = 39.0;

// The largest grid a law may take, in points.
constexpr long long GRID_POINTS_LIMIT = 1LL << 24;

// A jump of `size` grid steps (size >= 0) with probability p, and the
// probability 1 - p of staying, from the term's parameters directly (1 - p
// would lose the digits of a small mu).
struct Jump {
    double size, p, stay;
};

// The discrete terms in the form start + sum of jumps: each binary term
// starts from its likelier value and jumps to the other (down from the
// larger value, or up from the smaller), so that each jump has probability
// at most 1/2 and its split adds little variance; residual terms as the law
// of c E above its smallest value.
struct JumpForm {
    double start = 0.0;  // in grid steps
    std::vector<Jump> up, down;
    struct Kernel {
        std::vector<double> offset;  // in grid steps, >= 0
        const std::vector<double> *mass = nullptr;  // each offset's (a residual law's)
        std::vector<double> own;  // or its own (a binomial count's)
        const std::vector<double> &masses() const { return mass ? *mass : own; }
    };
    std::vector<Kernel> residual;
    double up_reach = 0.0, down_reach = 0.0;  // sums of the jumps (and kernel widths)
};

// The law of a binomial count N of n trials of probability p <= 1/2, at
// the counts first .. first + mass.size() - 1 whose masses exceed
// exp(-745) (below, they round to 0 in double precision); the terms
// log C(n, k) + k log p + (n - k) log(1 - p) by lgamma.
struct BinomialCounts {
    long long first = 0;
    std::vector<double> mass;
};

BinomialCounts binomial_counts(double n, double p) {
    const double lp = std::log(p), lq = std::log1p(-p), lg = std::lgamma(n + 1.0);
    const auto log_mass = [&](double k) { return lg - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) + k * lp + (n - k) * lq; };
    const double mode = std::floor((n + 1.0) * p);
    constexpr double FLOOR = -745.0;
    double lo = std::min(mode, n), hi = lo;
    while (lo > 0.0 && log_mass(lo - 1.0) > FLOOR) lo -= 1.0;
    while (hi < n && log_mass(hi + 1.0) > FLOOR) hi += 1.0;
    BinomialCounts c;
    c.first = static_cast<long long>(lo);
    for (double k = lo; k <= hi; k += 1.0) c.mass.push_back(std::exp(log_mass(k)));
    return c;
}

JumpForm jump_form(const ScoreLaw &law, double step) {
    JumpForm form;
    const ScoreLaw::BinaryTerms bt = law.binary_terms();
    for (std::size_t i = 0; i < bt.b.size(); i++) {
        const double b = bt.b[i], mu = bt.mu[i], nu = 1.0 - mu;
        // b (Y - mu): the value b nu with probability mu, -b mu otherwise.
        const double hi = b > 0.0 ? b * nu : -b * mu, lo = b > 0.0 ? -b * mu : b * nu;
        const double p_hi = b > 0.0 ? mu : nu, p_lo = b > 0.0 ? nu : mu;
        const double size = std::fabs(b) / step;
        if (bt.n[i] > 1.0) {
            // n copies: the binomial count of the less likely value, one
            // kernel of its counts above the lowest kept.
            const bool up = p_hi <= 0.5;
            const BinomialCounts counts = binomial_counts(bt.n[i], up ? p_hi : p_lo);
            const long long K = static_cast<long long>(counts.mass.size()) - 1;
            JumpForm::Kernel k;
            k.own = counts.mass;
            k.offset.resize(counts.mass.size());
            for (long long c = 0; c <= K; c++)
                k.offset[static_cast<std::size_t>(c)] = static_cast<double>(up ? c : K - c) * size;
            if (!up) std::reverse(k.own.begin(), k.own.end()), std::reverse(k.offset.begin(), k.offset.end());
            // The lowest value: the count's lowest kept (up), or its highest
            // kept below the n copies' highest value (down).
            const double first = up ? bt.n[i] * lo / step + static_cast<double>(counts.first) * size
                                    : bt.n[i] * hi / step - static_cast<double>(counts.first + K) * size;
            form.start += first;
            form.up_reach += static_cast<double>(K) * size;
            form.residual.push_back(std::move(k));
            continue;
        }
        if (p_hi <= 0.5) {
            form.start += lo / step;
            form.up.push_back({size, p_hi, p_lo});
            form.up_reach += size;
        } else {
            form.start += hi / step;
            form.down.push_back({size, p_lo, p_hi});
            form.down_reach += size;
        }
    }
    for (const ScoreLaw::ResidualGroup &g : law.residual_groups()) {
        const std::vector<double> &e = g.law->points();
        for (double c : g.c) {
            JumpForm::Kernel k;
            const double low = c > 0.0 ? c * e.front() : c * e.back();
            form.start += low / step;
            k.offset.reserve(e.size());
            k.mass = &g.law->masses();
            for (double ek : e) k.offset.push_back((c * ek - low) / step);
            form.up_reach += *std::max_element(k.offset.begin(), k.offset.end());
            form.residual.push_back(std::move(k));
        }
    }
    return form;
}

// Positions in grid steps beyond this magnitude are refused before they are
// taken as indices (far beyond any grid that fits the bounds).
constexpr double INDEX_LIMIT = 4503599627370496.0;  // 2^52

long long grid_index(double u) {
    if (!(std::fabs(u) < INDEX_LIMIT)) throw numeric_error("A score's grid would need more points than it may take.");
    return static_cast<long long>(u);
}

// The linear split of u (in grid steps) between its two nearest points
// (Gerber 1982, the local moment matching of order one): the mass
// (1 - theta) at floor(u) and theta at floor(u) + 1, which keeps the mean.
struct Split {
    long long k;
    double theta;
};
Split split_of(double u) {
    const double k = std::floor(u);
    return {grid_index(k), u - k};
}

// The products a kernel's convolution takes per point of the grid.
double kernel_passes(const std::vector<double> &offset) {
    const double W = *std::max_element(offset.begin(), offset.end()) + 2.0;
    const double points = 2.0 * static_cast<double>(offset.size());
    return 4.0 * points < W ? points : W;
}

// Grid points the discrete part takes, and the index range of its masses.
struct DiscreteExtent {
    long long lo, hi;
};

DiscreteExtent discrete_extent(const JumpForm &form, long long cap) {
    const long long s = split_of(form.start).k;
    const long long down = grid_index(std::ceil(form.down_reach)) + static_cast<long long>(form.down.size());
    const long long up =
        grid_index(std::ceil(form.up_reach)) + static_cast<long long>(form.up.size() + 2 * form.residual.size());
    const long long hi = std::max(s + 1, std::min(cap, s + 1 + up));
    return {s - down, hi};
}

// The discrete part on the grid from index ext.lo; masses that rise above
// the index cap (which they never leave, all later jumps being upward) are
// summed into above.
struct DiscretePart {
    long long lo = 0;
    std::vector<double> f;
    double above = 0.0;
};

// Jumps convolved one by one (Feller 1968, the distribution of a sum of
// independent variables as repeated convolution): the jumps down first,
// then the jumps up, then the residual terms. Each jump's mass goes to the
// two grid points nearest to its size, in the proportions that keep its
// mean (Gerber 1982); every new mass is stay f[i] + p (1 - theta) f[i -+ k]
// + p theta f[i -+ (k + 1)], summed in that order.
DiscretePart discrete_part(const JumpForm &form, long long cap) {
    const DiscreteExtent ext = discrete_extent(form, cap);
    DiscretePart d;
    d.lo = ext.lo;
    d.f.assign(static_cast<std::size_t>(ext.hi - ext.lo + 1), 0.0);
    std::vector<double> &f = d.f;
    const Split s0 = split_of(form.start);
    long long live_lo = s0.k - ext.lo, live_hi = live_lo + 1;
    f[live_lo] = 1.0 - s0.theta;
    f[live_hi] = s0.theta;

    for (const Jump &j : form.down) {
        const Split s = split_of(j.size);
        const double b1 = j.p * (1.0 - s.theta), b2 = j.p * s.theta;
        const long long k = s.k;
        const long long new_lo = live_lo - k - 1;
        // As for the jumps up below: zeros outside the live range, bounds
        // only at the array's end.
        const long long unchecked_hi = std::min(live_hi, static_cast<long long>(f.size()) - 2 - k);
        double *const g = f.data();
        const double stay = j.stay;
        for (long long i = new_lo; i <= unchecked_hi; i++) g[i] = stay * g[i] + b1 * g[i + k] + b2 * g[i + k + 1];
        for (long long i = std::max(new_lo, unchecked_hi + 1); i <= live_hi; i++) {
            double v = j.stay * f[i];
            if (i + k >= live_lo && i + k <= live_hi) v += b1 * f[i + k];
            if (i + k + 1 >= live_lo && i + k + 1 <= live_hi) v += b2 * f[i + k + 1];
            f[i] = v;
        }
        live_lo = new_lo;
    }
    // From here on masses only rise: those above the cap are gone for good.
    const long long top = std::min(static_cast<long long>(f.size()) - 1, cap - ext.lo);
    for (long long i = std::max(top + 1, live_lo); i <= live_hi; i++) {
        d.above += f[i];
        f[i] = 0.0;
    }
    if (top < live_lo) {
        d.f.clear();
        return d;
    }
    live_hi = std::min(live_hi, top);
    for (const Jump &j : form.up) {
        const Split s = split_of(j.size);
        const double b1 = j.p * (1.0 - s.theta), b2 = j.p * s.theta;
        const long long k = s.k;
        const long long new_hi = std::min(top, live_hi + k + 1);
        for (long long i = std::max(live_lo, top - k); i <= live_hi; i++) {
            if (i + k > top) d.above += b1 * f[i];
            if (i + k + 1 > top) d.above += b2 * f[i];
        }
        // Outside [live_lo, live_hi] the masses are 0 (none was written
        // there, or it was cleared at the cap), so where both sources lie
        // in the array the sum needs no bounds: the same sums, without the
        // branches.
        const long long unchecked_lo = std::max(live_lo, k + 1);
        double *const g = f.data();
        const double stay = j.stay;
        for (long long i = new_hi; i >= unchecked_lo; i--) g[i] = stay * g[i] + b1 * g[i - k] + b2 * g[i - k - 1];
        for (long long i = std::min(new_hi, unchecked_lo - 1); i >= live_lo; i--) {
            double v = j.stay * f[i];
            if (i - k >= live_lo && i - k <= live_hi) v += b1 * f[i - k];
            if (i - k - 1 >= live_lo && i - k - 1 <= live_hi) v += b2 * f[i - k - 1];
            f[i] = v;
        }
        live_hi = new_hi;
    }
    std::vector<double> g;
    for (const JumpForm::Kernel &kern : form.residual) {
        // The law of c E - low split on the grid, each point's mass in turn.
        std::vector<double> w;
        for (std::size_t o = 0; o < kern.offset.size(); o++) {
            const double u = kern.offset[o], share = kern.masses()[o];
            const Split s = split_of(std::max(u, 0.0));
            if (static_cast<long long>(w.size()) < s.k + 2) w.resize(static_cast<std::size_t>(s.k + 2), 0.0);
            w[s.k] += share * (1.0 - s.theta);
            w[s.k + 1] += share * s.theta;
        }
        const long long W = static_cast<long long>(w.size()) - 1;
        // tail[e + 1] = sum of w[d] over d > e, for e = -1 .. W.
        std::vector<double> tail(static_cast<std::size_t>(W + 2), 0.0);
        for (long long e = W - 1; e >= -1; e--) tail[e + 1] = tail[e + 2] + w[e + 1];
        const long long new_hi = std::min(top, live_hi + W);
        for (long long i = std::max(live_lo, top - W); i <= live_hi; i++)
            if (top - i < W) d.above += f[i] * tail[top - i + 1];
        g.assign(static_cast<std::size_t>(new_hi - live_lo + 1), 0.0);
        // The kernel at its nonzero offsets only (a binomial count's lie far
        // apart, in steps of its term): the zeros add nothing to the sums.
        std::vector<long long> nonzero;
        std::vector<double> wn;
        for (long long dd = 0; dd <= W; dd++)
            if (w[dd] != 0.0) nonzero.push_back(dd), wn.push_back(w[dd]);
        const long long top_offset = nonzero.empty() ? 0 : nonzero.back();
        const std::size_t nz = nonzero.size();
        long long i = live_lo;
        while (i <= new_hi) {
            // Every offset within the live range: no test per offset, four
            // points at once, each summed in its own order as alone.
            if (i >= live_lo + top_offset && i + 3 <= live_hi) {
                double v0 = 0.0, v1 = 0.0, v2 = 0.0, v3 = 0.0;
                const double *src = f.data() + i;
                for (std::size_t q = 0; q < nz; q++) {
                    const double wd = wn[q];
                    const long long dd = nonzero[q];
                    v0 += wd * src[-dd];
                    v1 += wd * src[1 - dd];
                    v2 += wd * src[2 - dd];
                    v3 += wd * src[3 - dd];
                }
                g[i - live_lo] = v0, g[i + 1 - live_lo] = v1, g[i + 2 - live_lo] = v2, g[i + 3 - live_lo] = v3;
                i += 4;
                continue;
            }
            // The offsets within [dmin, dmax], found by bisection, in order.
            double v = 0.0;
            const long long dmin = std::max(0LL, i - live_hi), dmax = std::min(W, i - live_lo);
            const auto first = std::lower_bound(nonzero.begin(), nonzero.end(), dmin);
            const auto last = std::upper_bound(first, nonzero.end(), dmax);
            for (auto it = first; it != last; ++it) v += wn[static_cast<std::size_t>(it - nonzero.begin())] * f[i - *it];
            g[i - live_lo] = v;
            i++;
        }
        for (long long i = live_lo; i <= new_hi; i++) f[i] = g[i - live_lo];
        live_hi = new_hi;
    }
    d.f.resize(static_cast<std::size_t>(live_hi + 1));
    return d;
}

}  // namespace

// The normal law N(0, s^2) split linearly between integer points (Gerber
// 1982, as split_of splits a single value):
// m_j = E[(1 - |W - j|)+], the second difference of the ramp
// Gbar(a) = E[(W - a)+] = s phi(z) (1 - z R(z)), z = a / s, R the Mills
// ratio (Gbar(-1) = Gbar(1) + 1). m[j] for j = 0 .. J; the law is symmetric.
std::vector<double> split_normal(double s, long long J) {
    auto ramp = [s](long long a) {
        const double z = static_cast<double>(a) / s;
        const double e = mills_excess(z);
        return s * std::exp(-0.5 * z * z - LOG_SQRT_2PI) * (e / (z + e));
    };
    std::vector<double> G(static_cast<std::size_t>(J + 2));
    for (long long a = 0; a <= J + 1; a++) G[a] = ramp(a);
    std::vector<double> m(static_cast<std::size_t>(J + 1));
    m[0] = (2.0 * G[1] + 1.0) - 2.0 * G[0];
    for (long long j = 1; j <= J; j++) m[j] = (G[j - 1] - 2.0 * G[j]) + G[j + 1];
    for (double &v : m) v = std::max(v, 0.0);
    return m;
}

long long normal_reach(double sd, double step) {
    if (!(sd > 0.0)) return 0;
    return grid_index(std::ceil(NORMAL_REACH * sd / step)) + 2;
}

GridCost grid_cost(const ScoreLaw &law, double step, double window_lo, double window_hi) {
    const long long J = normal_reach(std::sqrt(law.normal_variance()), step);
    const long long wlo = grid_index(std::floor(window_lo / step));
    const long long whi = grid_index(std::ceil(window_hi / step));
    const JumpForm form = jump_form(law, step);
    const DiscreteExtent ext = discrete_extent(form, whi + J);
    const long long discrete = ext.hi - ext.lo + 1, window = whi - wlo + 1;
    // One pass over the discrete masses per binary term, one per point of
    // each residual term's kernel, and the normal law's spread into the
    // window.
    double passes = static_cast<double>(form.up.size() + form.down.size()) + 1.0;
    for (const JumpForm::Kernel &k : form.residual) passes += kernel_passes(k.offset);
    if (J > 0) passes += static_cast<double>(std::min(window, 2 * J + 1));
    return {discrete + window, static_cast<double>(discrete) * passes};
}

double initial_grid_step(const ScoreLaw &law) {
    const double var = law.variance();
    const ScoreLaw::BinaryTerms bt = law.binary_terms();
    // The variance the splits may add, at most sum p min(jump delta,
    // delta^2 / 4) (theta (1 - theta) <= min(theta, 1/4)), and delta^2 / 6
    // for the split normal law.
    auto added = [&](double delta) {
        double v = law.normal_variance() > 0.0 ? delta * delta / 6.0 : 0.0;
        // n copies share one kernel, whose points are each split once:
        // at most E[N] |b| delta and P(N > 0) delta^2 / 4.
        for (std::size_t i = 0; i < bt.b.size(); i++) {
            const double p = std::min(bt.mu[i], 1.0 - bt.mu[i]), n = bt.n[i];
            v += n == 1.0 ? p * std::min(std::fabs(bt.b[i]) * delta, 0.25 * delta * delta)
                          : std::min(n * p * std::fabs(bt.b[i]) * delta, std::min(1.0, n * p) * 0.25 * delta * delta);
        }
        for (const ScoreLaw::ResidualGroup &g : law.residual_groups()) {
            const std::vector<double> &e = g.law->points(), &mass = g.law->masses();
            for (double c : g.c) {
                const double low = c > 0.0 ? c * e.front() : c * e.back();
                for (std::size_t k = 0; k < e.size(); k++)
                    v += mass[k] * std::min((c * e[k] - low) * delta, 0.25 * delta * delta);
            }
        }
        return v;
    };
    double delta = std::sqrt(var) / 8.0;
    for (int i = 0; i < 60 && added(delta) > GRID_ADDED_VARIANCE * var; i++) delta *= 0.5;
    return delta;
}

ScoreGrid score_grid(const ScoreLaw &law, double step, double window_lo, double window_hi) {
    if (!(step > 0.0) || !std::isfinite(step)) throw FatalError("The step of a score's grid must be a positive number.");
    if (!(window_lo <= window_hi) || !std::isfinite(window_lo) || !std::isfinite(window_hi))
        throw FatalError("The window of a score's grid must be an interval of finite numbers.");
    const double sd = std::sqrt(law.normal_variance());
    const long long J = normal_reach(sd, step);
    const long long wlo = grid_index(std::floor(window_lo / step));
    const long long whi = grid_index(std::ceil(window_hi / step));
    if (grid_cost(law, step, window_lo, window_hi).points > GRID_POINTS_LIMIT)
        throw numeric_error("A score's grid would need more points than it may take.");
    const DiscretePart d = discrete_part(jump_form(law, step), whi + J);

    ScoreGrid grid;
    grid.step = step;
    grid.origin = static_cast<double>(wlo) * step;
    grid.mass.assign(static_cast<std::size_t>(whi - wlo + 1), 0.0);
    grid.above = d.above;
    const long long n = static_cast<long long>(d.f.size());
    if (J == 0) {
        for (long long j = 0; j < n; j++) {
            const long long idx = d.lo + j;
            if (idx < wlo)
                grid.below += d.f[j];
            else if (idx > whi)
                grid.above += d.f[j];
            else
                grid.mass[idx - wlo] += d.f[j];
        }
        return grid;
    }
    // The normal term last: each discrete mass spread by the split normal
    // law, the parts beyond the window summed from the law's tail sums
    // tail(e) = sum of m[d] over d > e (positive terms, summed outside in).
    const std::vector<double> m = split_normal(sd / step, J);
    std::vector<double> tail(static_cast<std::size_t>(2 * J + 2), 0.0);  // tail(e) at e + J + 1, e = -J-1 .. J
    for (long long e = J - 1; e >= -J - 1; e--) tail[e + J + 1] = tail[e + J + 2] + m[std::llabs(e + 1)];
    auto tail_beyond = [&](long long e) {
        if (e >= J) return 0.0;
        if (e < -J - 1) return tail[0];
        return tail[e + J + 1];
    };
    // The whole kernel m[-J .. J] at full[J + d], so that each spread is
    // one contiguous product-and-add, the same additions in the same order
    // as by the symmetric half.
    std::vector<double> full(static_cast<std::size_t>(2 * J + 1));
    for (long long e = -J; e <= J; e++) full[e + J] = m[std::llabs(e)];
    double *__restrict out = grid.mass.data();
    const double *__restrict kern = full.data();
    for (long long j = 0; j < n; j++) {
        const double fj = d.f[j];
        if (fj == 0.0) continue;
        const long long idx = d.lo + j;
        const long long a = std::max(wlo, idx - J), b = std::min(whi, idx + J);
        const double *k = kern + (a - idx + J);
        double *o = out + (a - wlo);
        for (long long i = 0; i <= b - a; i++) o[i] += fj * k[i];
        grid.below += fj * tail_beyond(idx - wlo);
        grid.above += fj * tail_beyond(whi - idx);
    }
    return grid;
}

ScoreGrid score_grid(const ScoreLaw &law, double step) {
    if (!(step > 0.0) || !std::isfinite(step)) throw FatalError("The step of a score's grid must be a positive number.");
    const JumpForm form = jump_form(law, step);
    const DiscreteExtent ext = discrete_extent(form, LLONG_MAX / 4);
    const double reach = static_cast<double>(normal_reach(std::sqrt(law.normal_variance()), step));
    return score_grid(law, step, (static_cast<double>(ext.lo) - reach) * step, (static_cast<double>(ext.hi) + reach) * step);
}

// The half-point rule: a point's mass is split evenly between the two
// sides of it, the inverse of the linear split that put it there (a single
// value split between two points is counted exactly half above it); linear
// between points.
double ScoreGrid::upper_tail(double x) const {
    const long long n = static_cast<long long>(mass.size());
    double total = above;
    if (n == 0) return total + below;
    const double u = (x - origin) / step;
    if (!(u >= 0.0)) {
        for (long long j = n - 1; j >= 0; j--) total += mass[j];
        return total + below;
    }
    if (u > static_cast<double>(n - 1)) return above;
    const long long k = std::min(static_cast<long long>(std::floor(u)), n - 1);
    const double theta = u - static_cast<double>(k);
    double acc = above;
    for (long long j = n - 1; j > k + 1; j--) acc += mass[j];
    double next = 0.0;
    if (k + 1 < n) {
        next = acc + 0.5 * mass[k + 1];
        acc += mass[k + 1];
    }
    const double here = acc + 0.5 * mass[k];
    return theta == 0.0 ? here : (1.0 - theta) * here + theta * next;
}

// Halving grids (Richardson 1911 for the deferred approach to the limit:
// the difference of two successive values estimates the error of the
// coarser, of the order of the square of the step). Where the grid does not
// resolve the normal term (a step above a quarter of its standard
// deviation, or no normal term) the law is lumpy at the scale of the grid:
// its value wanders by a share of a lumps' mass until the grid separates x
// from the law's values, and is exact from then on; two values then count
// as agreeing only to GRID_LUMPY_AGREEMENT.
GridTail grid_upper_tail(const ScoreLaw &law, double x, double rel_acc) {
    GridTail r;
    if (std::isnan(x)) {
        r.p = x;
        return r;
    }
    if (!(rel_acc > 0.0)) throw FatalError("The accuracy asked of a tail must be a positive number.");
    if (law.degenerate()) {
        r.p = x <= 0.0 ? 1.0 : 0.0;
        r.error = 0.0;
        r.ok = true;
        return r;
    }
    const double normal_sd = std::sqrt(law.normal_variance());
    double step = initial_grid_step(law);
    std::vector<double> values;
    for (int level = 0; level < 40; level++) {
        const GridCost cost = grid_cost(law, step, x - 2.0 * step, x + 2.0 * step);
        if (cost.points > GRID_LEVEL_POINTS || cost.work > GRID_LEVEL_WORK) break;
        const ScoreGrid g = score_grid(law, step, x - 2.0 * step, x + 2.0 * step);
        values.push_back(g.upper_tail(x));
        r.levels = level + 1;
        r.p = values.back();
        if (values.size() >= 2) {
            r.error = std::fabs(values.back() - values[values.size() - 2]);
            const double agreement = normal_sd >= 4.0 * step ? rel_acc : std::fmin(rel_acc, GRID_LUMPY_AGREEMENT);
            if (r.error <= agreement * r.p) {
                r.ok = true;
                return r;
            }
        }
        step *= 0.5;
    }
    return r;
}
