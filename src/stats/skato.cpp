#include "stats/skato.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include <gsl/gsl_cdf.h>

#include "numeric/chisq_upper_tail.h"
#include "numeric/eigen.h"
#include "numeric/roots.h"
#include "stats/ZARN_utility.h"
#include "stats/retained_gene.h"

namespace {

using gene_tests::no_result;
using gene_tests::not_a_number;
using gene_tests::RetainedGene;

constexpr double PI = 3.14159265358979323846;
constexpr double SQRT2 = 1.41421356237309504880;

// The rho grid of SKAT-O (Lee, Wu and Lin 2012); the last is the burden test.
constexpr int N_RHO = 8;
constexpr double RHO[N_RHO] = {0.0, 0.01, 0.04, 0.09, 0.16, 0.25, 0.5, 1.0};

// Accuracy asked of the quadrature (relative to p) and the estimated error
// beyond which the p-value is flagged: four printed digits.
constexpr double QUAD_TOLERANCE = 1e-6;
constexpr double FLAG_ERROR = 1e-4;
// Most intervals of the quadrature (commit eb07fd5, with the first SKAT-O
// integral; no measurement recorded).
constexpr int QUAD_MAX_INTERVALS = 400;
// Relative accuracy of the conditional tail at each node (commit 146296f
// loosened it from 1e-8: the quadrature asks 1e-6 of p).
constexpr double NODE_ACCURACY = 1e-6;
// A conditional tail below this has underflowed past the range of doubles
// (to 0 or a subnormal) and adds nothing that could be printed: its
// failure does not flag the gene (commit 5270dad).
constexpr double UNDERFLOWED_TAIL = 1e-280;

// An eigenvalue counts as null when it is at most this fraction of the
// largest: the symmetric eigensolver returns the null eigenvalues of a
// kernel of lower rank (variants in linkage, a rank-one mixed kernel) at
// rounding level, about DBL_EPSILON times the largest times a small multiple
// of the size, instead of 0. Above the cut an eigenvalue is taken as a
// direction of the null law; below it, dividing by it (c_j / mu_j) would
// amplify rounding. The value came with the SKAT-O integral (commit
// eb07fd5), which records no measurement behind it.
constexpr double NULL_EIGENVALUE_FRACTION = 1e-12;

// Relative accuracy of the contour integral for the p-values of the mixed
// kernels (0 < rho < 1), and of the tail evaluations when a threshold is
// inverted: through the saddle-point guide, and in the bracketing fallback
// (commit 6605b51; the guide's rounds settle log P(q) = log target to
// GUIDED_LOG_TOLERANCE, the fallback to BRACKETED_LOG_TOLERANCE, commit
// 146296f). None of these commits records a measurement behind the values.
constexpr double RHO_TAIL_ACCURACY = 1e-8;
constexpr double GUIDED_TAIL_ACCURACY = 1e-9;
constexpr double GUIDED_LOG_TOLERANCE = 1e-8;
constexpr int SECANT_ROUNDS = 8;
constexpr double BRACKETED_TAIL_ACCURACY = 1e-10;
constexpr double BRACKETED_LOG_TOLERANCE = 1e-9;
// The bracketing fallback also stops on a bracket this narrow relative to
// the point, within a few roundings of it.
constexpr double BRACKETED_WIDTH = 1e-14;
constexpr int BRACKETED_STEPS = 100;
// Doubling steps of the bracket searches, and the Illinois steps on the
// saddle-point approximation down to SADDLE_ROOT_WIDTH of x.
constexpr int BRACKET_SEARCH_STEPS = 200;
constexpr int SADDLE_ROOT_STEPS = 200;
constexpr double SADDLE_ROOT_WIDTH = 1e-12;
// Newton steps on log erfc for the normal quantile: at most this many,
// stopping once a step is within a few roundings of z.
constexpr int QUANTILE_NEWTON_STEPS = 4;
constexpr double QUANTILE_NEWTON_WIDTH = 1e-15;

// The eigenvalues the weighted quadratic test's p-value keeps: above a
// hundred-thousandth of the mean of the non-negative ones.
std::vector<double> kept_eigenvalues(const std::vector<double> &lambda) {
    int p = 0;
    double s = 0.0;
    for (double l : lambda)
        if (l >= 0.0) {
            p++;
            s += l;
        }
    std::vector<double> out;
    if (p == 0) return out;
    const double t = (s / p) / KEPT_EIGENVALUE_MEAN_DIVISOR;
    for (double l : lambda)
        if (l > t) out.push_back(l);
    return out;
}

// P(sum lambda_k chi-square_1 > q) by the contour integral of the
// non-central routine with no non-centrality: below the mean it takes the
// lower tail through the saddle point, where a contour right of the pole
// converges slowly (seconds for some 200-variant genes near p = 0.8).
WsumTail central_tail(const std::vector<double> &lambda, double q, double rel_acc) {
    const std::vector<double> zero(lambda.size(), 0.0);
    return wsum_ncchisq_upper(lambda.data(), zero.data(), static_cast<int>(lambda.size()), q, rel_acc);
}

// The q with P(sum lambda_k chi-square_1 > q) = target, target in (0, 1),
// starting from a point q0 near it; false when the tail method fails. The
// root of log P(q) - log target by the Illinois variant of regula falsi.
bool invert_tail_bracketed(const std::vector<double> &lambda, double target, double q0, double &q) {
    const double log_target = std::log(target);
    bool ok = true;
    auto g = [&](double x) {
        const WsumTail t = central_tail(lambda, x, BRACKETED_TAIL_ACCURACY);
        ok = ok && t.ok;
        if (!(t.p > 0.0)) return -HUGE_VAL;
        return std::log(t.p) - log_target;
    };
    double lmax = 0.0, mean = 0.0;
    for (double l : lambda) {
        lmax = std::max(lmax, l);
        mean += l;
    }
    double a = std::max(q0, 0.0), ga = a > 0.0 ? g(a) : -log_target;
    if (ga == 0.0) {
        q = a;
        return ok;
    }
    // Far in the tail log P falls by about 1 / (2 lambda_max) per unit of q,
    // nearer the mean more slowly: steps of that size, doubled, bracket the
    // root.
    double step = 2.0 * lmax * std::fabs(ga) + 0.1 * mean;
    double b = a, gb = ga;
    for (int i = 0; i < BRACKET_SEARCH_STEPS; i++) {
        b = ga > 0.0 ? a + step : std::max(0.0, a - step);
        gb = b > 0.0 ? g(b) : -log_target;
        if ((ga > 0.0) != (gb > 0.0) || gb == 0.0) break;
        a = b;
        ga = gb;
        step *= 2.0;
    }
    if ((ga > 0.0) == (gb > 0.0) && gb != 0.0) return false;
    RootBracket x{a, ga, b, gb};
    const auto rules = illinois_rules(
        BRACKETED_STEPS, [](double, double) { return true; },
        // Underflow (an infinite value at b): bisect.
        [](double, double fb) { return std::isfinite(fb); }, true, false,
        [](double a_, double b_, double c, double fc) {
            return std::fabs(fc) <= BRACKETED_LOG_TOLERANCE || std::fabs(b_ - a_) <= BRACKETED_WIDTH * std::fabs(c);
        });
    if (illinois_regula_falsi(g, x, rules) == RootSearch::converged) {
        q = x.a;
        return ok;
    }
    q = 0.5 * (x.a + x.b);
    return false;
}

// The same root with few evaluations of the tail method: the saddle-point
// approximation (Lugannani and Rice 1980) is cheap and its relative error
// changes slowly with q, so q is taken where the approximation, shifted by
// its error at the last point, meets the target; two or three rounds
// usually settle log P(q) = log target to 1e-9. The bracketing search is
// the fallback.
bool invert_tail(const std::vector<double> &lambda, double target, double q0, double &q) {
    const int r = static_cast<int>(lambda.size());
    const double log_target = std::log(target);
    double lmax = 0.0, mean = 0.0;
    for (double l : lambda) {
        lmax = std::max(lmax, l);
        mean += l;
    }
    // log of the approximation, taken as 0 where it reaches 1.
    auto approx = [&](double x) {
        const double p = wsum_chisq_upper_saddle(lambda.data(), r, x);
        if (std::isnan(p)) return p;
        return p >= 1.0 ? 0.0 : (p > 0.0 ? std::log(p) : -HUGE_VAL);
    };
    // The x >= 0 where approx(x) = level: approx decreases in x; a bracket
    // by doubling steps, then the Illinois variant of regula falsi to
    // SADDLE_ROOT_WIDTH of x (bisection where a value is infinite).
    auto solve = [&](double level, double start, double &x) {
        double lo = 0.0, hi = std::max(start, 0.5 * mean);
        double flo = -level, fhi = approx(hi) - level;  // approx(0) = 0
        for (int i = 0; i < BRACKET_SEARCH_STEPS && fhi > 0.0; i++) {
            lo = hi;
            flo = fhi;
            hi *= 2.0;
            fhi = approx(hi) - level;
        }
        if (!(fhi <= 0.0)) return false;
        RootBracket x_{lo, flo, hi, fhi};
        const auto rules = illinois_rules(
            SADDLE_ROOT_STEPS, [](double a, double b) { return b - a > SADDLE_ROOT_WIDTH * b; },
            [](double fa, double fb) { return std::isfinite(fa) && std::isfinite(fb) && fa != fb; }, false, true,
            [](double, double, double, double fc) { return fc == 0.0; });
        if (illinois_regula_falsi([&](double mid) { return approx(mid) - level; }, x_, rules) == RootSearch::failed)
            return false;
        x = 0.5 * (x_.a + x_.b);
        return true;
    };
    auto exact = [&](double x, double &g) {
        const WsumTail t = central_tail(lambda, x, GUIDED_TAIL_ACCURACY);
        if (!t.ok || !(t.p > 0.0)) return false;
        g = std::log(t.p) - log_target;
        return true;
    };
    // Two rounds of the shifted approximation, then the secant method.
    double x0 = 0.0, g0 = 0.0, x1 = 0.0, g1 = 0.0;
    if (!solve(log_target, q0, x0) || !exact(x0, g0)) return invert_tail_bracketed(lambda, target, q0, q);
    if (std::fabs(g0) <= GUIDED_LOG_TOLERANCE) {
        q = x0;
        return true;
    }
    const double a0 = approx(x0);
    if (std::isnan(a0) || !solve(log_target - (g0 + log_target - a0), x0, x1) || !exact(x1, g1))
        return invert_tail_bracketed(lambda, target, q0, q);
    for (int round = 0; round < SECANT_ROUNDS; round++) {
        if (std::fabs(g1) <= GUIDED_LOG_TOLERANCE) {
            q = x1;
            return true;
        }
        if (g1 == g0) break;
        const double x2 = x1 - g1 * (x1 - x0) / (g1 - g0);
        double g2;
        if (!(x2 > 0.0) || !exact(x2, g2)) break;
        x0 = x1;
        g0 = g1;
        x1 = x2;
        g1 = g2;
    }
    return invert_tail_bracketed(lambda, target, q0, q);
}

// The z >= 0 with erfc(z / sqrt 2) = target: the normal quantile, refined by
// Newton's method on log erfc, which keeps its relative accuracy far out.
double two_sided_normal_quantile(double target) {
    if (target >= 1.0) return 0.0;
    double z = gsl_cdf_ugaussian_Qinv(0.5 * target);
    if (!std::isfinite(z)) z = std::sqrt(-2.0 * std::log(target));
    for (int i = 0; i < QUANTILE_NEWTON_STEPS; i++) {
        const double e = std::erfc(z / SQRT2);
        if (!(e > 0.0)) break;
        const double density = 2.0 * std::exp(-0.5 * z * z) / std::sqrt(2.0 * PI);
        const double step = (std::log(e) - std::log(target)) * e / density;
        z += step;
        if (std::fabs(step) <= QUANTILE_NEWTON_WIDTH * z) break;
    }
    return z;
}

// Adaptive Gauss-Kronrod quadrature (7 and 15 points) of f over the
// segments between consecutive breaks, bisecting the interval of largest
// error until the estimated total error is at most tol_rel of the integral
// (or tol_abs), with at most max_intervals intervals. The error estimate of
// an interval is that of QUADPACK (Piessens et al. 1983).
template <class F>
double adaptive_gauss_kronrod(F &&f, const std::vector<double> &breaks, double tol_rel, double tol_abs,
                             int max_intervals, double &error) {
    static const double xgk[8] = {0.991455371120812639206854697526329, 0.949107912342758524526189684047851,
                                  0.864864423359769072789712788640926, 0.741531185599394439863864773280788,
                                  0.586087235467691130294144845693013, 0.405845151377397166906606412076961,
                                  0.207784955007898467600689403773245, 0.000000000000000000000000000000000};
    static const double wgk[8] = {0.022935322010529224963732008058970, 0.063092092629978553290700663189204,
                                  0.104790010322250183839876322541518, 0.140653259715525918745189590510238,
                                  0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
                                  0.204432940075298892414161999234649, 0.209482141084727828012999174891714};
    static const double wg[4] = {0.129484966168869693270611432679082, 0.279705391489276667901467771423780,
                                 0.381830050505118944950369775488975, 0.417959183673469387755102040816327};
    struct Interval {
        double a, b, value, error;
    };
    auto rule = [&](double a, double b) {
        const double centre = 0.5 * (a + b), half = 0.5 * (b - a);
        const double fc = f(centre);
        double kronrod = fc * wgk[7], gauss = fc * wg[3];
        double fv[14];
        for (int j = 0; j < 7; j++) {
            const double dx = half * xgk[j];
            const double f1 = f(centre - dx), f2 = f(centre + dx);
            fv[2 * j] = f1;
            fv[2 * j + 1] = f2;
            kronrod += wgk[j] * (f1 + f2);
            if (j % 2 == 1) gauss += wg[j / 2] * (f1 + f2);
        }
        const double mean = 0.5 * kronrod;
        double asc = wgk[7] * std::fabs(fc - mean);
        for (int j = 0; j < 7; j++) asc += wgk[j] * (std::fabs(fv[2 * j] - mean) + std::fabs(fv[2 * j + 1] - mean));
        asc *= std::fabs(half);
        double err = std::fabs((kronrod - gauss) * half);
        if (asc != 0.0 && err != 0.0) err = asc * std::min(1.0, std::pow(200.0 * err / asc, 1.5));
        const double resabs = std::fabs(kronrod * half);
        if (resabs > DBL_MIN / (50.0 * DBL_EPSILON)) err = std::max(50.0 * DBL_EPSILON * resabs, err);
        return Interval{a, b, kronrod * half, err};
    };
    std::vector<Interval> list;
    for (std::size_t i = 0; i + 1 < breaks.size(); i++)
        if (breaks[i + 1] > breaks[i]) list.push_back(rule(breaks[i], breaks[i + 1]));
    double total = 0.0, err = 0.0;
    for (;;) {
        total = 0.0;
        err = 0.0;
        std::size_t worst = 0;
        for (std::size_t i = 0; i < list.size(); i++) {
            total += list[i].value;
            err += list[i].error;
            if (list[i].error > list[worst].error) worst = i;
        }
        if (list.empty() || err <= std::max(tol_rel * std::fabs(total), tol_abs) ||
            static_cast<int>(list.size()) >= max_intervals || !std::isfinite(total))
            break;
        const Interval split = list[worst];
        const double mid = 0.5 * (split.a + split.b);
        if (!(mid > split.a && mid < split.b)) break;
        list[worst] = rule(split.a, mid);
        list.push_back(rule(mid, split.b));
    }
    error = err;
    return total;
}


// The statistics Q_rho = (1 - rho) Q + rho (sum a_i U_i)^2, with Q as the
// weighted quadratic test forms it and the ends exact.
void rho_statistics(const RetainedGene &g, double burden_stat, double Qrho[N_RHO]) {
    double Q = 0.0;
    for (int d = 0; d < g.k; d++) Q += (g.U[d] * g.w[d]) * g.U[d];
    for (int j = 0; j < N_RHO; j++) Qrho[j] = (1.0 - RHO[j]) * Q + RHO[j] * burden_stat;
    Qrho[0] = Q;
    Qrho[N_RHO - 1] = burden_stat;
}

// The kernel K = diag(a) V diag(a) = E diag(lambda) E' as the weighted
// quadratic test decomposes it, and the null law it gives: S = diag(a) U =
// L z with L = E_r diag(sqrt(lambda_r)) over the r eigenvalues that are not
// null at rounding level; Q = sum lambda z^2 and the burden sum is b'z with
// b = L'1.
struct KernelLaw {
    std::vector<double> lambda0;  // every eigenvalue of K, ascending magnitude
    std::vector<double> lam, b;   // the r kept eigenvalues and b
    double B = 0.0;               // |b|^2
    int r() const { return static_cast<int>(lam.size()); }
};

// False when an entry of the kernel is not finite.
bool kernel_law(const RetainedGene &g, KernelLaw &law) {
    const int k = g.k;
    std::vector<double *> rows(k);
    std::vector<double> Vcopy(g.V);
    for (int d = 0; d < k; d++) rows[d] = Vcopy.data() + static_cast<std::size_t>(d) * k;
    law.lambda0.assign(k, 0.0);
    std::vector<double> evec(static_cast<std::size_t>(k) * k);
    if (!wquadratic_eigen(k, rows.data(), g.w.data(), law.lambda0.data(), evec.data())) return false;
    double lmax = 0.0;
    for (double l : law.lambda0) lmax = std::max(lmax, std::fabs(l));
    for (int j = 0; j < k; j++)
        if (law.lambda0[j] > NULL_EIGENVALUE_FRACTION * lmax) {
            double s = 0.0;
            for (int d = 0; d < k; d++) s += evec[static_cast<std::size_t>(d) * k + j];
            law.lam.push_back(law.lambda0[j]);
            law.b.push_back(std::sqrt(law.lambda0[j]) * s);
        }
    for (double v : law.b) law.B += v * v;
    return true;
}

// The p-values p_rho, their fault codes and the eigenvalues each p-value
// keeps.
struct RhoPvalues {
    double p[N_RHO];
    int inform[N_RHO] = {0};
    std::vector<double> kept[N_RHO];
};

// p_rho: rho = 0 exactly as the weighted quadratic test; rho = 1 the burden
// p-value; between, the tail of the weighted sum over the eigenvalues of
// (1 - rho) diag(lambda) + rho b b', the non-zero eigenvalues of the
// rho-mixed kernel, with the eigenvalues the weighted quadratic test would
// keep.
void rho_pvalues(int k, const KernelLaw &law, const double Qrho[N_RHO], double burden_stat, double D,
                 RhoPvalues &out) {
    const int r = law.r();
    out.kept[0] = kept_eigenvalues(law.lambda0);
    wquadratic_pvalue(k, law.lambda0.data(), Qrho[0], &out.p[0], &out.inform[0]);
    for (int j = 1; j < N_RHO - 1; j++) {
        std::vector<double> a(static_cast<std::size_t>(r) * r);
        for (int d = 0; d < r; d++)
            for (int e = 0; e < r; e++)
                a[static_cast<std::size_t>(d) * r + e] =
                    RHO[j] * law.b[d] * law.b[e] + (d == e ? (1.0 - RHO[j]) * law.lam[d] : 0.0);
        std::vector<double> eig(r);
        symmetric_eigenvalues(a.data(), r, EigenScaling::unscaled, eig.data());
        // The contour integral directly: relative accuracy at every p, and
        // faster than Davies' inversion with its fallbacks.
        out.kept[j] = kept_eigenvalues(eig);
        const WsumTail tail = out.kept[j].empty() ? WsumTail{} : central_tail(out.kept[j], Qrho[j], RHO_TAIL_ACCURACY);
        if (tail.ok)
            out.p[j] = tail.p;
        else
            wquadratic_pvalue(r, eig.data(), Qrho[j], &out.p[j], &out.inform[j]);
    }
    out.p[N_RHO - 1] = chisq1_upper(burden_stat / D);
}

// Thresholds: p_rho <= T exactly when Q_rho >= q_rho (rho < 1); best keeps
// its own statistic. False when an inversion failed.
bool rho_thresholds(const RhoPvalues &rho, const double Qrho[N_RHO], int best, double T, double q[N_RHO]) {
    bool ok = true;
    for (int j = 0; j < N_RHO - 1; j++) {
        if (j == best) {
            q[j] = Qrho[j];
            continue;
        }
        ok = invert_tail(rho.kept[j], T, Qrho[j], q[j]) && ok;
    }
    return ok;
}

// The rest of z, given xi = b'z / |b|: with u = b / |b| and an orthonormal
// basis H2 of the complement of u (columns 2..r of the Householder
// reflection taking u to the first axis), Q = xi^2 u'Gu + 2 xi c'y + y'My
// with G = diag(lambda), c = H2'Gu, M = H2'GH2 and y ~ N(0, I). On the
// eigenvectors of M (mu_j, c_j = f_j'c) this is
//   Q = A xi^2 + sum mu_j chi-square_1(xi^2 c_j^2 / mu_j^2),
//   A = u'Gu - sum c_j^2 / mu_j,
// a Schur complement, not negative.
struct ConditionalLaw {
    std::vector<double> mu, cmu;  // mu_j and c_j / mu_j over the kept terms
    double A = 0.0;
};

ConditionalLaw conditional_law(const KernelLaw &law) {
    const int r = law.r();
    const std::vector<double> &lam = law.lam;
    std::vector<double> u(r);
    const double normb = std::sqrt(law.B);
    for (int d = 0; d < r; d++) u[d] = law.b[d] / normb;
    std::vector<double> v(u);
    v[0] += u[0] >= 0.0 ? 1.0 : -1.0;
    double vv = 0.0;
    for (double x : v) vv += x * x;
    const int n = r - 1;
    std::vector<double> H(static_cast<std::size_t>(r) * n);  // H2, row-major r x n
    for (int d = 0; d < r; d++)
        for (int e = 0; e < n; e++)
            H[static_cast<std::size_t>(d) * n + e] = (d == e + 1 ? 1.0 : 0.0) - 2.0 * v[d] * v[e + 1] / vv;
    std::vector<double> M(static_cast<std::size_t>(n) * n), c(n, 0.0);
    double uGu = 0.0;
    for (int d = 0; d < r; d++) uGu += lam[d] * u[d] * u[d];
    for (int e = 0; e < n; e++) {
        for (int d = 0; d < r; d++) c[e] += H[static_cast<std::size_t>(d) * n + e] * lam[d] * u[d];
        for (int f = 0; f <= e; f++) {
            double s = 0.0;
            for (int d = 0; d < r; d++)
                s += H[static_cast<std::size_t>(d) * n + e] * lam[d] * H[static_cast<std::size_t>(d) * n + f];
            M[static_cast<std::size_t>(e) * n + f] = M[static_cast<std::size_t>(f) * n + e] = s;
        }
    }
    ConditionalLaw out;
    out.A = uGu;
    std::vector<double> eval(n), fvec(static_cast<std::size_t>(n) * n);
    symmetric_eigensystem(M.data(), n, EigenScaling::unscaled, EigenOrder::solver, eval.data(), fvec.data());
    double mu_max = 0.0;
    for (int j = 0; j < n; j++) mu_max = std::max(mu_max, eval[j]);
    for (int j = 0; j < n; j++) {
        const double mj = eval[j];
        if (!(mj > NULL_EIGENVALUE_FRACTION * mu_max)) continue;
        double cj = 0.0;
        for (int e = 0; e < n; e++) cj += fvec[static_cast<std::size_t>(e) * n + j] * c[e];
        out.mu.push_back(mj);
        out.cmu.push_back(cj / mj);
        out.A -= cj * cj / mj;
    }
    out.A = std::max(out.A, 0.0);
    return out;
}

// Given t = xi^2, min p_rho > T exactly when t < t_max and, for each
// rho < 1, sum mu_j chi-square_1(delta_j) < alpha_rho - beta_rho t with
// alpha_rho = q_rho / (1 - rho), beta_rho = rho B / (1 - rho) + A: the
// conditional tail is taken at the lower envelope x(t) of these lines.
struct Envelope {
    double alpha[N_RHO - 1], beta[N_RHO - 1];

    Envelope(const double q[N_RHO], double B, double A) {
        for (int j = 0; j < N_RHO - 1; j++) {
            alpha[j] = q[j] / (1.0 - RHO[j]);
            beta[j] = RHO[j] * B / (1.0 - RHO[j]) + A;
        }
    }
    double at(double t) const {
        double x = HUGE_VAL;
        for (int j = 0; j < N_RHO - 1; j++) x = std::min(x, alpha[j] - beta[j] * t);
        return x;
    }
};

// The breaks of the envelope in xi (where the minimising rho changes), up
// to xi_end: the square root of t_max or of the envelope's zero t0, beyond
// which the conditional tail is 1, whichever comes first.
std::vector<double> envelope_breaks(const Envelope &env, double t_max, double &xi_end) {
    const double *alpha = env.alpha, *beta = env.beta;
    std::vector<double> tbreaks{0.0};
    double t_end = t_max;
    {
        int cur = 0;
        for (int j = 1; j < N_RHO - 1; j++)
            if (alpha[j] < alpha[cur] || (alpha[j] == alpha[cur] && beta[j] > beta[cur])) cur = j;
        double t = 0.0;
        for (;;) {
            int next = -1;
            double tn = HUGE_VAL;
            for (int j = 0; j < N_RHO - 1; j++) {
                if (!(beta[j] > beta[cur])) continue;
                const double tj = (alpha[j] - alpha[cur]) / (beta[j] - beta[cur]);
                if (tj > t && tj < tn) {
                    tn = tj;
                    next = j;
                }
            }
            const double t0 = beta[cur] > 0.0 ? alpha[cur] / beta[cur] : HUGE_VAL;
            if (t0 <= tn) {
                t_end = std::min(t_end, t0);
                break;
            }
            if (next < 0 || tn >= t_end) break;
            tbreaks.push_back(tn);
            t = tn;
            cur = next;
        }
    }
    xi_end = std::sqrt(std::max(t_end, 0.0));
    std::vector<double> breaks;
    for (double t : tbreaks)
        if (t < t_end) breaks.push_back(std::sqrt(t));
    breaks.push_back(xi_end);
    return breaks;
}

// p = P(|xi| >= xi_end) + 2 int_0^xi_end phi(xi) P(Q > . | xi) dxi, every
// part an upper tail. Flags the result when the thresholds (thresholds_ok)
// or a node failed, or the estimated error exceeds FLAG_ERROR of p.
void integrate_min_p(const ConditionalLaw &law, const Envelope &env, const std::vector<double> &breaks,
                     double xi_end, bool thresholds_ok, GeneTestResult &result) {
    const int nt = static_cast<int>(law.mu.size());
    std::vector<double> delta(nt);
    bool nodes_ok = true;
    auto integrand = [&](double xi) {
        const double t = xi * xi;
        const double x = env.at(t);
        const double density = std::exp(-0.5 * t) / std::sqrt(2.0 * PI);
        if (!(x > 0.0)) return density;
        if (nt == 0) return 0.0;
        for (int j = 0; j < nt; j++) delta[j] = t * law.cmu[j] * law.cmu[j];
        const WsumTail tail = wsum_ncchisq_upper(law.mu.data(), delta.data(), nt, x, NODE_ACCURACY);
        // A conditional tail beyond the range of doubles (it underflows to
        // 0 or a subnormal) adds nothing that could be printed.
        if (!tail.ok && !(tail.p >= 0.0 && tail.p < UNDERFLOWED_TAIL)) nodes_ok = false;
        // A tail that missed its accuracy is still a probability: held to
        // [0, 1] (0 where it is not a number).
        if (std::isnan(tail.p)) return 0.0;
        return density * std::min(1.0, std::max(0.0, tail.p));
    };
    const double outer = std::erfc(xi_end / SQRT2);
    double error = 0.0;
    const double inner = 2.0 * adaptive_gauss_kronrod(integrand, breaks, QUAD_TOLERANCE, 0.5 * QUAD_TOLERANCE * outer,
                                                      QUAD_MAX_INTERVALS, error);
    error *= 2.0;
    result.pvalue = std::min(1.0, outer + inner);
    if (!thresholds_ok || !nodes_ok || !(error <= FLAG_ERROR * result.pvalue)) result.flag = 1;
}

}  // namespace

GeneTestResult skato_test(int m, const double *U, double *const *V, const double *w) {
    const RetainedGene g(m, U, V, w);
    if (g.k == 0) return no_result();
    const double sum = g.burden_sum(), D = g.burden_variance();
    if (!g.finite || std::isnan(D)) return not_a_number(std::nan(""));
    if (!(D > 0.0)) return no_result();

    const double burden_stat = sum * sum;
    double Qrho[N_RHO];
    rho_statistics(g, burden_stat, Qrho);
    KernelLaw law;
    if (!kernel_law(g, law)) return not_a_number(std::nan(""));
    const int r = law.r();
    const double B = law.B;
    if (r == 0 || !(B > 0.0)) return no_result();
    RhoPvalues rho;
    rho_pvalues(g.k, law, Qrho, burden_stat, D, rho);

    // One dimension of the law (one variant, or a kernel of rank one): every
    // Q_rho is a multiple of one chi-square_1 variable, every p_rho the same
    // number, and min p_rho <= T exactly when each p_rho is. The burden
    // p-value is that number in closed form.
    if (r == 1) {
        GeneTestResult one;
        one.statistic = one.pvalue = rho.p[N_RHO - 1];
        return one;
    }
    int best = 0;
    for (int j = 0; j < N_RHO; j++) {
        if (std::isnan(rho.p[j]) || rho.p[j] == NO_RESULT) return not_a_number(std::nan(""));
        if (rho.p[j] < rho.p[best]) best = j;
    }
    GeneTestResult result;
    const double T = rho.p[best];
    result.statistic = T;
    result.flag = rho.inform[best] != 0 ? 1 : 0;
    if (!(T > 0.0)) {
        // The statistic underflowed: p is below the smallest double too
        // (it is at most the sum of the eight P(p_rho <= T)).
        result.pvalue = 0.0;
        return result;
    }
    if (T >= 1.0) {
        result.pvalue = 1.0;
        return result;
    }

    double q[N_RHO];
    const bool ok = rho_thresholds(rho, Qrho, best, T, q);
    // The burden threshold on xi, the standardised burden component b'z / |b|:
    // the burden p-value is at most T when (b'z)^2 >= D x1.
    const double x1 = best == N_RHO - 1 ? burden_stat / D : std::pow(two_sided_normal_quantile(T), 2.0);
    const double t_max = x1 * D / B;
    const ConditionalLaw cond = conditional_law(law);
    const Envelope env(q, B, cond.A);
    double xi_end;
    const std::vector<double> breaks = envelope_breaks(env, t_max, xi_end);
    integrate_min_p(cond, env, breaks, xi_end, ok, result);
    // P(min p_rho <= T) is at least P(p_best <= T) = T and at most the sum
    // of the eight P(p_rho <= T), 8 T (Bonferroni): a p-value that may have
    // missed its accuracy is held to those bounds.
    if (result.flag != 0) {
        const double cap = std::min(1.0, 8.0 * T);
        if (!(result.pvalue >= T)) result.pvalue = T;
        if (result.pvalue > cap) result.pvalue = cap;
    }
    return result;
}
