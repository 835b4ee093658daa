#include "stats/score_law.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "base/error.h"
#include "stats/score_law_internal.h"

namespace {

// Below this |s| a term's cumulant generating function is its Taylor series
// through the eighth cumulant: the direct forms lose digits there to the
// cancellation of K(s) = O(s^2) against terms of O(s) (a relative error of
// about 1e-16 / |s|), while the series' radius is at least pi for a
// Bernoulli term (the zeros of 1 - mu + mu e^s), so that the ninth term is
// below 1e-16 of the second.
constexpr double SERIES_BELOW = 0.02;

// factorials 0! .. 8!
constexpr double FACTORIAL[9] = {1.0, 1.0, 2.0, 6.0, 24.0, 120.0, 720.0, 5040.0, 40320.0};

// The cumulant series (Kendall and Stuart 1977) of one term in its
// cumulants kappa_2 .. kappa_8 (kappa[n - 2]) at s: K = sum kappa_n s^n /
// n!, dK/ds, d2K/ds2 and the tilt
// s dK/ds - K = sum (n - 1) kappa_n s^n / n!, each summed from the highest
// order down (smallest terms first).
struct SeriesTerm {
    double K, K1, K2, tilt;
};

SeriesTerm cumulant_series(const double *kappa, double s) {
    SeriesTerm r{0.0, 0.0, 0.0, 0.0};
    for (int n = 8; n >= 2; n--) {
        const double k = kappa[n - 2];
        r.K = r.K * s + k / FACTORIAL[n];
        r.K1 = r.K1 * s + k / FACTORIAL[n - 1];
        r.K2 = r.K2 * s + k / FACTORIAL[n - 2];
        r.tilt = r.tilt * s + (n - 1) * k / FACTORIAL[n];
    }
    // Horner's sums above lack the powers s^2, s and 1 of their lowest terms.
    const double s2 = s * s;
    r.K *= s2;
    r.K1 *= s;
    r.tilt *= s2;
    return r;
}

// Cumulants kappa_2 .. kappa_8 of Bernoulli(mu) (Kendall and Stuart 1977),
// with w = mu (1 - mu) and d = 1 - 2 mu: each is w times a polynomial in w
// (times d for the odd orders), from kappa_{n+1} = w d kappa_n / d mu.
void bernoulli_cumulants(double mu, double nu, double *kappa) {
    const double w = mu * nu, d = nu - mu;
    kappa[0] = w;
    kappa[1] = w * d;
    kappa[2] = w * (1.0 - 6.0 * w);
    kappa[3] = w * d * (1.0 - 12.0 * w);
    kappa[4] = w * (1.0 + w * (-30.0 + 120.0 * w));
    kappa[5] = w * d * (1.0 + w * (-60.0 + 360.0 * w));
    kappa[6] = w * (1.0 + w * (-126.0 + w * (1680.0 - 5040.0 * w)));
}

// One binary term b (Y - mu) at s = t b, in derivatives with respect to s,
// and its exponentially tilted law (Daniels 1954): with
// a = s + log(mu / (1 - mu)) the tilted probability of Y = 1 is
// p = 1 / (1 + e^-a), and log(1 - mu + mu e^s) is written with the larger
// of its two exponentials factored out, so that nothing overflows.
SeriesTerm bernoulli_term(double mu, double nu, double log_mu, double log_nu, double s) {
    if (std::fabs(s) < SERIES_BELOW) {
        double kappa[7];
        bernoulli_cumulants(mu, nu, kappa);
        return cumulant_series(kappa, s);
    }
    const double a = s + (log_mu - log_nu);
    double p, q, L;
    if (a >= 0.0) {
        const double e = std::exp(-a);
        p = 1.0 / (1.0 + e);
        q = e / (1.0 + e);
        L = s + log_mu + std::log1p(e);
    } else {
        const double e = std::exp(a);
        p = e / (1.0 + e);
        q = 1.0 / (1.0 + e);
        L = log_nu + std::log1p(e);
    }
    SeriesTerm r;
    r.K = L - mu * s;
    r.K1 = p - mu;
    r.K2 = p * q;
    // s p - L: for a >= 0 as -s q - log mu - log(1 + e^-a), the sum of the
    // two parts that do not cancel when s is large.
    r.tilt = a >= 0.0 ? -s * q - log_mu - std::log1p(std::exp(-a)) : s * p - L;
    return r;
}

// One residual term at s = c t, the cumulant generating function of an
// empirical law (Davison and Hinkley 1988): log sum mass_k exp(s e_k) with the largest
// exponent factored out, the tilted weights omega_k = mass_k exp(s (e_k - e_top))
// relative to the point e_top where the exponent is largest (computed once
// into omega, the caller's buffer, for the two sums over the points).
SeriesTerm residual_term(const ResidualLaw &law, double s, std::vector<double> &omega) {
    if (std::fabs(s) * law.largest_magnitude() < SERIES_BELOW) return cumulant_series(law.cumulants(), s);
    const std::vector<double> &e = law.points(), &mass = law.masses();
    const std::size_t n = e.size();
    omega.resize(n);
    const double top = s > 0.0 ? e.back() : e.front();
    double S = 0.0, D = 0.0;  // sum omega, sum omega (e_k - top)
    for (std::size_t k = 0; k < n; k++) {
        const double w = mass[k] * std::exp(s * (e[k] - top));
        omega[k] = w;
        S += w;
        D += w * (e[k] - top);
    }
    const double mean_shift = D / S;  // E~(e) - top
    const double m = top + mean_shift;
    double V = 0.0;
    for (std::size_t k = 0; k < n; k++) {
        const double dev = e[k] - m;
        V += omega[k] * dev * dev;
    }
    // The masses sum to 1: S is the mean of the tilted exponentials.
    const double log_mean = std::log(S);
    SeriesTerm r;
    r.K = s * top + log_mean;
    r.K1 = m;
    r.K2 = V / S;
    // s E~(e) - K = s (E~(e) - top) - log(S / n): both parts have the sign
    // of the divergence's pieces (s mean_shift <= 0 <= -log(S / n)).
    r.tilt = s * mean_shift - log_mean;
    return r;
}


// A residual group's terms are taken term by term below this many; above,
// in bands of c within BAND_WIDTH of each other (relative), each band's sum
// as the Taylor series of the law's cumulant generating function about its
// centre: sum_i K_E(t c_i) = sum_k K_E^(k)(t cbar) t^k sum_i (c_i - cbar)^k / k!,
// and likewise its derivatives, through k = 6, where t times the band's
// half-width times the law's range is below BAND_TAYLOR_REACH (the first
// term left out is then below 0.01^7 / 7! of the law's scale); elsewhere,
// and near t = 0, term by term. One sum over the law's points per band
// instead of one per term.
constexpr std::size_t BANDS_FROM = 64;
constexpr double BAND_WIDTH = 1e-3;
constexpr double BAND_TAYLOR_REACH = 1e-2;

// K_E and its derivatives 1 .. 8 at s: the tilted law's mean and cumulants
// 2 .. 8 (from its central moments, Kendall and Stuart 1977), and the tilt
// s K_E'(s) - K_E(s) as residual_term writes it.
struct TiltedDerivatives {
    double D[9];
    double tilt;
};

TiltedDerivatives tilted_derivatives(const ResidualLaw &law, double s) {
    const std::vector<double> &e = law.points(), &mass = law.masses();
    const std::size_t n = e.size();
    const double top = s > 0.0 ? e.back() : e.front();
    std::vector<double> w(n);
    double S = 0.0, D = 0.0;
    for (std::size_t k = 0; k < n; k++) {
        w[k] = mass[k] * std::exp(s * (e[k] - top));
        S += w[k];
        D += w[k] * (e[k] - top);
    }
    const double shift = D / S, m = top + shift;
    double mu[9] = {};
    for (std::size_t k = 0; k < n; k++) {
        const double d = e[k] - m;
        double power = d * d;
        for (int j = 2; j <= 8; j++) {
            mu[j] += w[k] * power;
            power *= d;
        }
    }
    for (int j = 2; j <= 8; j++) mu[j] /= S;
    TiltedDerivatives r;
    const double log_mean = std::log(S);
    r.D[0] = s * top + log_mean;
    r.D[1] = m;
    r.D[2] = mu[2];
    r.D[3] = mu[3];
    r.D[4] = mu[4] - 3.0 * mu[2] * mu[2];
    r.D[5] = mu[5] - 10.0 * mu[3] * mu[2];
    r.D[6] = mu[6] - 15.0 * mu[4] * mu[2] - 10.0 * mu[3] * mu[3] + 30.0 * mu[2] * mu[2] * mu[2];
    r.D[7] = mu[7] - 21.0 * mu[5] * mu[2] - 35.0 * mu[4] * mu[3] + 210.0 * mu[3] * mu[2] * mu[2];
    r.D[8] = mu[8] - 28.0 * mu[6] * mu[2] - 56.0 * mu[5] * mu[3] - 35.0 * mu[4] * mu[4] +
             420.0 * mu[4] * mu[2] * mu[2] + 560.0 * mu[3] * mu[3] * mu[2] - 630.0 * mu[2] * mu[2] * mu[2] * mu[2];
    r.tilt = s * shift - log_mean;
    return r;
}

}  // namespace

void ScoreLaw::build_bands() const {
    bands_.clear();
    for (const ResidualGroup &g : residual_) {
        GroupBands gb;
        if (g.c.size() >= BANDS_FROM) {
            gb.c = g.c;
            std::sort(gb.c.begin(), gb.c.end());
            std::size_t i = 0;
            while (i < gb.c.size()) {
                std::size_t j = i + 1;
                while (j < gb.c.size() && (gb.c[j] > 0.0) == (gb.c[i] > 0.0) &&
                       gb.c[j] - gb.c[i] <= BAND_WIDTH * std::min(std::fabs(gb.c[i]), std::fabs(gb.c[j])))
                    j++;
                Band b;
                b.begin = i;
                b.end = j;
                double sum = 0.0;
                for (std::size_t k = i; k < j; k++) sum += gb.c[k];
                b.center = sum / static_cast<double>(j - i);
                for (std::size_t k = i; k < j; k++) {
                    const double d = gb.c[k] - b.center, c = gb.c[k];
                    b.halfwidth = std::max(b.halfwidth, std::fabs(d));
                    double power = 1.0;
                    for (int q = 0; q <= 6; q++) {
                        b.P[q] += power;
                        b.Q[q] += c * power;
                        b.R[q] += c * c * power;
                        power *= d;
                    }
                }
                gb.bands.push_back(b);
                i = j;
            }
        }
        bands_.push_back(std::move(gb));
    }
    banded_ = true;
}

namespace {
}  // namespace

ResidualLaw::ResidualLaw(std::vector<double> points) : points_(std::move(points)) {
    const std::size_t n = points_.size();
    if (n < 2) throw FatalError("A residual law needs at least two points.");
    masses_.assign(n, 1.0 / static_cast<double>(n));
    standardise();
}

ResidualLaw::ResidualLaw(std::vector<double> points, std::vector<double> masses)
    : points_(std::move(points)), masses_(std::move(masses)) {
    const std::size_t n = points_.size();
    if (n < 2) throw FatalError("A residual law needs at least two points.");
    if (masses_.size() != n) throw FatalError("A residual law needs a mass for each point.");
    double total = 0.0;
    for (double w : masses_) {
        if (!(w > 0.0) || !std::isfinite(w)) throw FatalError("A residual law has a mass that is not a positive number.");
        total += w;
    }
    if (!(std::fabs(total - 1.0) <= RESIDUAL_STANDARD_TOLERANCE))
        throw FatalError("A residual law's masses must sum to 1.", format_text("They sum to %.17g.", total));
    for (double &w : masses_) w /= total;
    standardise();
}

// Sorted (with their masses), centred and scaled by the moments of the
// points; the cumulants from the central moments mu_2 .. mu_8 by the
// moment-cumulant relations (Kendall and Stuart 1977).
void ResidualLaw::standardise() {
    const std::size_t n = points_.size();
    for (double e : points_)
        if (!std::isfinite(e)) throw FatalError("A residual law has a point that is not a finite number.");
    std::vector<std::size_t> order(n);
    for (std::size_t k = 0; k < n; k++) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return points_[x] < points_[y]; });
    std::vector<double> sorted(n), weights(n);
    for (std::size_t k = 0; k < n; k++) sorted[k] = points_[order[k]], weights[k] = masses_[order[k]];
    points_ = std::move(sorted);
    masses_ = std::move(weights);
    double mean = 0.0;
    for (std::size_t k = 0; k < n; k++) mean += masses_[k] * points_[k];
    double var = 0.0;
    for (std::size_t k = 0; k < n; k++) var += masses_[k] * (points_[k] - mean) * (points_[k] - mean);
    if (!(std::fabs(mean) <= RESIDUAL_STANDARD_TOLERANCE) || !(std::fabs(var - 1.0) <= RESIDUAL_STANDARD_TOLERANCE))
        throw FatalError("A residual law must have mean 0 and variance 1.",
                         format_text("Its points have mean %.17g and variance %.17g.", mean, var));
    const double sd = std::sqrt(var);
    for (double &e : points_) e = (e - mean) / sd;

    double m[9] = {};
    for (std::size_t k = 0; k < n; k++) {
        const double e = points_[k];
        double power = e * e;
        for (int j = 2; j <= 8; j++) {
            m[j] += masses_[k] * power;
            power *= e;
        }
    }
    const double m2 = m[2], m3 = m[3], m4 = m[4];
    cumulants_[0] = m2;
    cumulants_[1] = m3;
    cumulants_[2] = m4 - 3.0 * m2 * m2;
    cumulants_[3] = m[5] - 10.0 * m2 * m3;
    cumulants_[4] = m[6] - 15.0 * m2 * m4 - 10.0 * m3 * m3 + 30.0 * m2 * m2 * m2;
    cumulants_[5] = m[7] - 21.0 * m2 * m[5] - 35.0 * m3 * m4 + 210.0 * m2 * m2 * m3;
    cumulants_[6] = m[8] - 28.0 * m2 * m[6] - 56.0 * m3 * m[5] - 35.0 * m4 * m4 + 420.0 * m2 * m2 * m4 +
                    560.0 * m2 * m3 * m3 - 630.0 * m2 * m2 * m2 * m2;

    largest_magnitude_ = std::max(-points_.front(), points_.back());
    std::size_t top = 0, bottom = 0;
    mass_at_top_ = mass_at_bottom_ = 0.0;
    for (std::size_t k = 0; k < n; k++) {
        if (points_[k] == points_.back()) ++top, mass_at_top_ += masses_[k];
        if (points_[k] == points_.front()) ++bottom, mass_at_bottom_ += masses_[k];
    }
    gap_below_top_ = points_.back() - points_[n - 1 - top];
    gap_above_bottom_ = points_[bottom] - points_.front();
}

void ScoreLaw::add_binary(double b, double mu, long long count) {
    if (!std::isfinite(b)) throw FatalError("A binary term's coefficient is not a finite number.");
    if (count < 1) throw FatalError("A binary term's count must be at least 1.");
    if (!(mu > 0.0 && mu < 1.0))
        throw FatalError("A binary term's probability must lie strictly between 0 and 1.",
                         format_text("It is %.17g.", mu));
    if (b == 0.0) return;
    binary_b_.push_back(b);
    binary_mu_.push_back(mu);
    binary_n_.push_back(static_cast<double>(count));
    binary_log_mu_.push_back(std::log(mu));
    binary_log_nu_.push_back(std::log1p(-mu));
}

void ScoreLaw::add_residual(double c, std::shared_ptr<const ResidualLaw> law) {
    if (!law) throw FatalError("A residual term has no residual law.");
    if (!std::isfinite(c)) throw FatalError("A residual term's coefficient is not a finite number.");
    if (c == 0.0) return;
    banded_ = false;
    bands_.clear();
    for (ResidualGroup &g : residual_)
        if (g.law == law) {
            g.c.push_back(c);
            return;
        }
    residual_.push_back({std::move(law), {c}});
}

void ScoreLaw::add_normal(double variance) {
    if (!(variance >= 0.0) || !std::isfinite(variance))
        throw FatalError("The variance of the normal term must be a finite number of at least 0.");
    r_ += variance;
}

ScoreLaw ScoreLaw::scaled(double a) const {
    if (!std::isfinite(a)) throw FatalError("A law can be scaled only by a finite number.");
    ScoreLaw s;
    if (a == 0.0) return s;
    s.binary_b_ = binary_b_;
    for (double &b : s.binary_b_) b *= a;
    s.binary_mu_ = binary_mu_;
    s.binary_n_ = binary_n_;
    s.binary_log_mu_ = binary_log_mu_;
    s.binary_log_nu_ = binary_log_nu_;
    s.residual_ = residual_;
    for (ResidualGroup &g : s.residual_)
        for (double &c : g.c) c *= a;
    s.r_ = a * a * r_;
    return s;
}

double ScoreLaw::variance() const {
    double v = 0.0;
    for (std::size_t i = 0; i < binary_b_.size(); i++)
        v += binary_n_[i] * (binary_b_[i] * binary_b_[i] * (binary_mu_[i] * (1.0 - binary_mu_[i])));
    for (const ResidualGroup &g : residual_)
        for (double c : g.c) v += c * c;
    return v + r_;
}

double ScoreLaw::third_cumulant() const {
    double k3 = 0.0;
    for (std::size_t i = 0; i < binary_b_.size(); i++) {
        const double b = binary_b_[i], mu = binary_mu_[i], nu = 1.0 - mu;
        k3 += binary_n_[i] * (b * b * b * (mu * nu * (nu - mu)));
    }
    for (const ResidualGroup &g : residual_)
        for (double c : g.c) k3 += c * c * c * g.law->cumulants()[1];
    return k3;
}

double ScoreLaw::lower_end() const {
    if (r_ > 0.0) return -HUGE_VAL;
    double x = 0.0;
    for (std::size_t i = 0; i < binary_b_.size(); i++) {
        const double b = binary_b_[i], mu = binary_mu_[i];
        x += binary_n_[i] * (b > 0.0 ? -b * mu : b * (1.0 - mu));
    }
    for (const ResidualGroup &g : residual_)
        for (double c : g.c) x += c > 0.0 ? c * g.law->points().front() : c * g.law->points().back();
    return x;
}

double ScoreLaw::upper_end() const {
    if (r_ > 0.0) return HUGE_VAL;
    double x = 0.0;
    for (std::size_t i = 0; i < binary_b_.size(); i++) {
        const double b = binary_b_[i], mu = binary_mu_[i];
        x += binary_n_[i] * (b > 0.0 ? b * (1.0 - mu) : -b * mu);
    }
    for (const ResidualGroup &g : residual_)
        for (double c : g.c) x += c > 0.0 ? c * g.law->points().back() : c * g.law->points().front();
    return x;
}

double ScoreLaw::log_mass_at_upper_end() const {
    double lp = 0.0;
    for (std::size_t i = 0; i < binary_b_.size(); i++)
        lp += binary_n_[i] * (binary_b_[i] > 0.0 ? binary_log_mu_[i] : binary_log_nu_[i]);
    for (const ResidualGroup &g : residual_)
        for (double c : g.c) lp += std::log(c > 0.0 ? g.law->mass_at_top() : g.law->mass_at_bottom());
    return lp;
}

double ScoreLaw::log_mass_at_lower_end() const { return scaled(-1.0).log_mass_at_upper_end(); }

double ScoreLaw::gap_below_upper_end() const {
    double gap = HUGE_VAL;
    for (double b : binary_b_) gap = std::min(gap, std::fabs(b));
    for (const ResidualGroup &g : residual_)
        for (double c : g.c) gap = std::min(gap, std::fabs(c) * (c > 0.0 ? g.law->gap_below_top() : g.law->gap_above_bottom()));
    return gap;
}

double ScoreLaw::gap_above_lower_end() const { return scaled(-1.0).gap_below_upper_end(); }

// The cumulant generating function of the sum (Daniels 1954), the terms'
// summed in the order they were added, binary terms first, then each
// residual law's terms, then the normal term r t^2 / 2 of the non-carriers
// (Dey et al. 2017).
Cumulants ScoreLaw::cgf(double t) const {
    Cumulants c;
    for (std::size_t i = 0; i < binary_b_.size(); i++) {
        const double b = binary_b_[i];
        const double n = binary_n_[i];
        const SeriesTerm s = bernoulli_term(binary_mu_[i], 1.0 - binary_mu_[i], binary_log_mu_[i], binary_log_nu_[i], t * b);
        c.K += n * s.K;
        c.K1 += n * (b * s.K1);
        c.K2 += n * (b * b * s.K2);
        c.tilt += n * s.tilt;
    }
    std::vector<double> omega;
    if (!banded_) build_bands();
    const auto term = [&](const ResidualLaw &law, double cj) {
        const SeriesTerm s = residual_term(law, t * cj, omega);
        c.K += s.K;
        c.K1 += cj * s.K1;
        c.K2 += cj * cj * s.K2;
        c.tilt += s.tilt;
    };
    for (std::size_t gi = 0; gi < residual_.size(); gi++) {
        const ResidualGroup &g = residual_[gi];
        const GroupBands &gb = bands_[gi];
        if (gb.bands.empty()) {
            for (double cj : g.c) term(*g.law, cj);
            continue;
        }
        const double range = g.law->points().back() - g.law->points().front();
        for (const Band &b : gb.bands) {
            const double sbar = t * b.center;
            if (b.end - b.begin <= 2 || std::fabs(sbar) * g.law->largest_magnitude() < SERIES_BELOW ||
                std::fabs(t) * b.halfwidth * range > BAND_TAYLOR_REACH) {
                for (std::size_t k = b.begin; k < b.end; k++) term(*g.law, gb.c[k]);
                continue;
            }
            const TiltedDerivatives d = tilted_derivatives(*g.law, sbar);
            // Highest order first.
            double K = 0.0, K1 = 0.0, K2 = 0.0, tilt = 0.0, tk = 1.0;
            double tpow[7];
            for (int q = 0; q <= 6; q++) tpow[q] = tk, tk *= t;
            for (int q = 6; q >= 0; q--) {
                const double f = tpow[q] / FACTORIAL[q];
                K += d.D[q] * f * b.P[q];
                K1 += d.D[q + 1] * f * b.Q[q];
                K2 += d.D[q + 2] * f * b.R[q];
                const double T = q == 0 ? d.tilt : sbar * d.D[q + 1] + (q - 1) * d.D[q];
                tilt += T * f * b.P[q];
            }
            c.K += K;
            c.K1 += K1;
            c.K2 += K2;
            c.tilt += tilt;
        }
    }
    const double half = 0.5 * r_ * t * t;
    c.K += half;
    c.K1 += r_ * t;
    c.K2 += r_;
    c.tilt += half;
    return c;
}

double mills_excess(double z) {
    // Below 3 from the library's tail and density; at 3 and beyond the
    // continued fraction of Laplace (1805), evaluated from 10 + 720 / z^2
    // levels down (88 at z = 3, 39 at z = 5), where it has converged to
    // rounding (checked against mpmath from z = 3 to 40).
    if (z < 3.0) {
        const double tail = 0.5 * std::erfc(z * M_SQRT1_2);
        const double density = std::exp(-0.5 * z * z) / std::sqrt(2.0 * M_PI);
        return density / tail - z;
    }
    const int levels = 10 + static_cast<int>(720.0 / (z * z));
    double f = 0.0;
    for (int k = levels; k >= 2; k--) f = k / (z + f);
    return 1.0 / (z + f);
}
