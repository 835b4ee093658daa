#include "stats/combined_tests.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_eigen.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include "stats/ZARN_utility.h"
#include "numeric/chisq_upper_tail.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double SQRT2 = 1.41421356237309504880;

// The rho grid of SKAT-O (Lee, Wu and Lin 2012); the last is the burden test.
constexpr int N_RHO = 8;
constexpr double RHO[N_RHO] = {0.0, 0.01, 0.04, 0.09, 0.16, 0.25, 0.5, 1.0};

// Accuracy asked of the quadrature (relative to p) and the estimated error
// beyond which the p-value is flagged: four printed digits.
constexpr double QUAD_TOLERANCE = 1e-6;
constexpr double FLAG_ERROR = 1e-4;
// Relative accuracy of the conditional tail at each node.
constexpr double NODE_ACCURACY = 1e-6;

// The retained variants of a gene, the covariance row-major.
struct Gene {
    int k = 0;
    std::vector<double> U, w, V;
    bool finite = true;

    Gene(int m, const double *U0, double *const *V0, const double *w0) {
        std::vector<int> kept;
        for (int i = 0; i < m; i++)
            if (!(V0[i][i] <= 0.0)) kept.push_back(i);
        k = static_cast<int>(kept.size());
        U.resize(k);
        w.resize(k);
        V.resize(static_cast<std::size_t>(k) * k);
        for (int d = 0; d < k; d++) {
            U[d] = U0[kept[d]];
            w[d] = w0[kept[d]];
            finite = finite && std::isfinite(U[d]) && std::isfinite(w[d]);
            for (int e = 0; e < k; e++) {
                V[static_cast<std::size_t>(d) * k + e] = V0[kept[d]][kept[e]];
                finite = finite && std::isfinite(V0[kept[d]][kept[e]]);
            }
        }
    }
    double cov(int d, int e) const { return V[static_cast<std::size_t>(d) * k + e]; }
    // Burden sum sum a_i U_i and its variance a'Va.
    double burden_sum() const {
        double s = 0.0;
        for (int d = 0; d < k; d++) s += std::sqrt(w[d]) * U[d];
        return s;
    }
    double burden_variance() const {
        double s = 0.0;
        for (int d = 0; d < k; d++)
            for (int e = 0; e < k; e++) s += (std::sqrt(w[d]) * std::sqrt(w[e])) * cov(d, e);
        return s;
    }
};

GeneTestResult no_result() {
    GeneTestResult r;
    r.pvalue = NO_RESULT;
    return r;
}

GeneTestResult not_a_number(double statistic) {
    GeneTestResult r;
    r.statistic = statistic;
    r.pvalue = std::nan("");
    r.flag = 1;
    return r;
}

// Eigenvalues of a symmetric n x n matrix (row-major, overwritten).
std::vector<double> symmetric_eigenvalues(std::vector<double> &a, int n) {
    gsl_matrix_view view = gsl_matrix_view_array(a.data(), n, n);
    gsl_vector *eval = gsl_vector_alloc(n);
    gsl_eigen_symm_workspace *ws = gsl_eigen_symm_alloc(n);
    gsl_eigen_symm(&view.matrix, eval, ws);
    gsl_eigen_symm_free(ws);
    std::vector<double> out(n);
    for (int i = 0; i < n; i++) out[i] = gsl_vector_get(eval, i);
    gsl_vector_free(eval);
    return out;
}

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
    const double t = (s / p) / 100000.0;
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
        const WsumTail t = central_tail(lambda, x, 1e-10);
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
    for (int i = 0; i < 200; i++) {
        b = ga > 0.0 ? a + step : std::max(0.0, a - step);
        gb = b > 0.0 ? g(b) : -log_target;
        if ((ga > 0.0) != (gb > 0.0) || gb == 0.0) break;
        a = b;
        ga = gb;
        step *= 2.0;
    }
    if ((ga > 0.0) == (gb > 0.0) && gb != 0.0) return false;
    int side = 0;
    for (int i = 0; i < 100; i++) {
        if (!std::isfinite(gb)) {
            // Underflow: bisect.
            const double c = 0.5 * (a + b);
            const double gc = g(c);
            if ((gc > 0.0) == (ga > 0.0)) {
                a = c;
                ga = gc;
            } else {
                b = c;
                gb = gc;
            }
            continue;
        }
        const double c = (a * gb - b * ga) / (gb - ga);
        const double gc = g(c);
        if (std::fabs(gc) <= 1e-9 || std::fabs(b - a) <= 1e-14 * std::fabs(c)) {
            q = c;
            return ok;
        }
        if ((gc > 0.0) == (gb > 0.0)) {
            b = c;
            gb = gc;
            if (side == -1) ga *= 0.5;
            side = -1;
        } else {
            a = c;
            ga = gc;
            if (side == 1) gb *= 0.5;
            side = 1;
        }
    }
    q = 0.5 * (a + b);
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
    // by doubling steps, then the Illinois variant of regula falsi to 1e-12
    // of x (bisection where a value is infinite).
    auto solve = [&](double level, double start, double &x) {
        double lo = 0.0, hi = std::max(start, 0.5 * mean);
        double flo = -level, fhi = approx(hi) - level;  // approx(0) = 0
        for (int i = 0; i < 200 && fhi > 0.0; i++) {
            lo = hi;
            flo = fhi;
            hi *= 2.0;
            fhi = approx(hi) - level;
        }
        if (!(fhi <= 0.0)) return false;
        int side = 0;
        for (int i = 0; i < 200 && hi - lo > 1e-12 * hi; i++) {
            const bool finite = std::isfinite(flo) && std::isfinite(fhi) && flo != fhi;
            const double mid = finite ? (lo * fhi - hi * flo) / (fhi - flo) : 0.5 * (lo + hi);
            const double fm = approx(mid) - level;
            if (std::isnan(fm)) return false;
            if (fm == 0.0) {
                lo = hi = mid;
                break;
            }
            if (fm > 0.0) {
                lo = mid;
                flo = fm;
                if (side == 1) fhi *= 0.5;
                side = 1;
            } else {
                hi = mid;
                fhi = fm;
                if (side == -1) flo *= 0.5;
                side = -1;
            }
        }
        x = 0.5 * (lo + hi);
        return true;
    };
    auto exact = [&](double x, double &g) {
        const WsumTail t = central_tail(lambda, x, 1e-9);
        if (!t.ok || !(t.p > 0.0)) return false;
        g = std::log(t.p) - log_target;
        return true;
    };
    // Two rounds of the shifted approximation, then the secant method.
    double x0 = 0.0, g0 = 0.0, x1 = 0.0, g1 = 0.0;
    if (!solve(log_target, q0, x0) || !exact(x0, g0)) return invert_tail_bracketed(lambda, target, q0, q);
    if (std::fabs(g0) <= 1e-8) {
        q = x0;
        return true;
    }
    const double a0 = approx(x0);
    if (std::isnan(a0) || !solve(log_target - (g0 + log_target - a0), x0, x1) || !exact(x1, g1))
        return invert_tail_bracketed(lambda, target, q0, q);
    for (int round = 0; round < 8; round++) {
        if (std::fabs(g1) <= 1e-8) {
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
    for (int i = 0; i < 4; i++) {
        const double e = std::erfc(z / SQRT2);
        if (!(e > 0.0)) break;
        const double density = 2.0 * std::exp(-0.5 * z * z) / std::sqrt(2.0 * PI);
        const double step = (std::log(e) - std::log(target)) * e / density;
        z += step;
        if (std::fabs(step) <= 1e-15 * z) break;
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

// The tangent term of the Cauchy combination, tan((1/2 - p) pi) = cot(p pi),
// without cancellation: p pi is exact to a rounding, and for p above 1/2 the
// identity cot(p pi) = -cot((1 - p) pi) with 1 - p exact.
double cauchy_term(double p) {
    if (p <= 0.5) return 1.0 / std::tan(p * PI);
    return -1.0 / std::tan((1.0 - p) * PI);
}

// p = 1/2 - arctan(T) / pi, evaluated as arctan(1/T) / pi for T > 0, where
// the difference would cancel.
double cauchy_pvalue(double T) {
    if (std::isnan(T)) return T;
    if (T > 0.0) return std::atan(1.0 / T) / PI;
    return 0.5 + std::atan(-T) / PI;
}

}  // namespace

double chisq1_upper(double x) {
    if (std::isnan(x)) return x;
    if (x <= 0.0) return 1.0;
    return std::erfc(std::sqrt(0.5 * x));
}

GeneTestResult burden_test(int m, const double *U, double *const *V, const double *w) {
    const Gene g(m, U, V, w);
    if (g.k == 0) return no_result();
    const double sum = g.burden_sum(), var = g.burden_variance();
    if (!g.finite || std::isnan(var)) return not_a_number(sum * sum / var);
    if (!(var > 0.0)) return no_result();
    GeneTestResult r;
    r.statistic = sum * sum / var;
    r.pvalue = chisq1_upper(r.statistic);
    return r;
}

GeneTestResult skato_test(int m, const double *U, double *const *V, const double *w) {
    const Gene g(m, U, V, w);
    if (g.k == 0) return no_result();
    const int k = g.k;
    const double sum = g.burden_sum(), D = g.burden_variance();
    if (!g.finite || std::isnan(D)) return not_a_number(std::nan(""));
    if (!(D > 0.0)) return no_result();

    // The statistics Q_rho; Q as the weighted quadratic test forms it.
    double Q = 0.0;
    for (int d = 0; d < k; d++) Q += (g.U[d] * g.w[d]) * g.U[d];
    const double burden_stat = sum * sum;
    double Qrho[N_RHO];
    for (int j = 0; j < N_RHO; j++) Qrho[j] = (1.0 - RHO[j]) * Q + RHO[j] * burden_stat;
    Qrho[0] = Q;
    Qrho[N_RHO - 1] = burden_stat;

    // The kernel K = diag(a) V diag(a) = E diag(lambda) E' as the weighted
    // quadratic test decomposes it.
    std::vector<double *> rows(k);
    std::vector<double> Vcopy(g.V);
    for (int d = 0; d < k; d++) rows[d] = Vcopy.data() + static_cast<std::size_t>(d) * k;
    std::vector<double> lambda0(k), evec(static_cast<std::size_t>(k) * k);
    if (!wquadratic_eigen(k, rows.data(), g.w.data(), lambda0.data(), evec.data()))
        return not_a_number(std::nan(""));

    // Null law: S = diag(a) U = L z with L = E_r diag(sqrt(lambda_r)) over the
    // r eigenvalues that are not null at rounding level; Q = sum lambda z^2
    // and the burden sum is b'z with b = L'1.
    double lmax = 0.0;
    for (double l : lambda0) lmax = std::max(lmax, std::fabs(l));
    std::vector<double> lam, b;
    for (int j = 0; j < k; j++)
        if (lambda0[j] > 1e-12 * lmax) {
            double s = 0.0;
            for (int d = 0; d < k; d++) s += evec[static_cast<std::size_t>(d) * k + j];
            lam.push_back(lambda0[j]);
            b.push_back(std::sqrt(lambda0[j]) * s);
        }
    const int r = static_cast<int>(lam.size());
    double B = 0.0;
    for (double v : b) B += v * v;
    if (r == 0 || !(B > 0.0)) return no_result();

    // p_rho: rho = 0 exactly as the weighted quadratic test; rho = 1 the
    // burden p-value; between, the tail of the weighted sum over the
    // eigenvalues of (1 - rho) diag(lambda) + rho b b', the non-zero
    // eigenvalues of the rho-mixed kernel, with the eigenvalues the weighted
    // quadratic test would keep.
    double prho[N_RHO];
    int inform[N_RHO] = {0};
    // The eigenvalues of each rho's kernel, and those its p-value keeps.
    std::vector<double> eig[N_RHO], kept[N_RHO];
    eig[0] = lambda0;
    kept[0] = kept_eigenvalues(eig[0]);
    wquadratic_pvalue(k, lambda0.data(), Qrho[0], &prho[0], &inform[0]);
    for (int j = 1; j < N_RHO - 1; j++) {
        std::vector<double> a(static_cast<std::size_t>(r) * r);
        for (int d = 0; d < r; d++)
            for (int e = 0; e < r; e++)
                a[static_cast<std::size_t>(d) * r + e] =
                    RHO[j] * b[d] * b[e] + (d == e ? (1.0 - RHO[j]) * lam[d] : 0.0);
        eig[j] = symmetric_eigenvalues(a, r);
        // The contour integral directly: relative accuracy at every p, and
        // faster than Davies' inversion with its fallbacks.
        kept[j] = kept_eigenvalues(eig[j]);
        const WsumTail tail = kept[j].empty() ? WsumTail{} : central_tail(kept[j], Qrho[j], 1e-8);
        if (tail.ok)
            prho[j] = tail.p;
        else
            wquadratic_pvalue(r, eig[j].data(), Qrho[j], &prho[j], &inform[j]);
    }
    prho[N_RHO - 1] = chisq1_upper(burden_stat / D);

    // One dimension of the law (one variant, or a kernel of rank one): every
    // Q_rho is a multiple of one chi-square_1 variable, every p_rho the same
    // number, and min p_rho <= T exactly when each p_rho is. The burden
    // p-value is that number in closed form.
    if (r == 1) {
        GeneTestResult one;
        one.statistic = one.pvalue = prho[N_RHO - 1];
        return one;
    }
    int best = 0;
    for (int j = 0; j < N_RHO; j++) {
        if (std::isnan(prho[j]) || prho[j] == NO_RESULT) return not_a_number(std::nan(""));
        if (prho[j] < prho[best]) best = j;
    }
    GeneTestResult result;
    const double T = prho[best];
    result.statistic = T;
    result.flag = inform[best] != 0 ? 1 : 0;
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


    // Thresholds: p_rho <= T exactly when Q_rho >= q_rho.
    double q[N_RHO];
    bool ok = true;
    for (int j = 0; j < N_RHO - 1; j++) {
        if (j == best) {
            q[j] = Qrho[j];
            continue;
        }
        ok = invert_tail(kept[j], T, Qrho[j], q[j]) && ok;
    }
    // The burden threshold on xi, the standardised burden component b'z / |b|:
    // the burden p-value is at most T when (b'z)^2 >= D x1.
    const double x1 = best == N_RHO - 1 ? burden_stat / D : std::pow(two_sided_normal_quantile(T), 2.0);
    const double t_max = x1 * D / B;

    // The rest of z, given xi: with u = b / |b| and an orthonormal basis H2
    // of the complement of u (columns 2..r of the Householder reflection
    // taking u to the first axis), Q = xi^2 u'Gu + 2 xi c'y + y'My with
    // G = diag(lambda), c = H2'Gu, M = H2'GH2 and y ~ N(0, I). On the
    // eigenvectors of M (mu_j, c_j = f_j'c) this is
    //   Q = A xi^2 + sum mu_j chi-square_1(xi^2 c_j^2 / mu_j^2),
    //   A = u'Gu - sum c_j^2 / mu_j,
    // a Schur complement, not negative.
    std::vector<double> u(r);
    const double normb = std::sqrt(B);
    for (int d = 0; d < r; d++) u[d] = b[d] / normb;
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
    std::vector<double> mu, cmu;  // mu_j and c_j / mu_j over the kept terms
    double A = uGu;
    {
        gsl_matrix_view view = gsl_matrix_view_array(M.data(), n, n);
        gsl_vector *eval = gsl_vector_alloc(n);
        gsl_matrix *fvec = gsl_matrix_alloc(n, n);
        gsl_eigen_symmv_workspace *ws = gsl_eigen_symmv_alloc(n);
        gsl_eigen_symmv(&view.matrix, eval, fvec, ws);
        gsl_eigen_symmv_free(ws);
        double mu_max = 0.0;
        for (int j = 0; j < n; j++) mu_max = std::max(mu_max, gsl_vector_get(eval, j));
        for (int j = 0; j < n; j++) {
            const double mj = gsl_vector_get(eval, j);
            if (!(mj > 1e-12 * mu_max)) continue;
            double cj = 0.0;
            for (int e = 0; e < n; e++) cj += gsl_matrix_get(fvec, e, j) * c[e];
            mu.push_back(mj);
            cmu.push_back(cj / mj);
            A -= cj * cj / mj;
        }
        gsl_vector_free(eval);
        gsl_matrix_free(fvec);
        A = std::max(A, 0.0);
    }

    // Given t = xi^2, min p_rho > T exactly when t < t_max and, for each
    // rho < 1, sum mu_j chi-square_1(delta_j) < alpha_rho - beta_rho t with
    // alpha_rho = q_rho / (1 - rho), beta_rho = rho B / (1 - rho) + A: the
    // conditional tail is taken at the lower envelope x(t) of these lines.
    double alpha[N_RHO - 1], beta[N_RHO - 1];
    for (int j = 0; j < N_RHO - 1; j++) {
        alpha[j] = q[j] / (1.0 - RHO[j]);
        beta[j] = RHO[j] * B / (1.0 - RHO[j]) + A;
    }
    auto envelope = [&](double t) {
        double x = HUGE_VAL;
        for (int j = 0; j < N_RHO - 1; j++) x = std::min(x, alpha[j] - beta[j] * t);
        return x;
    };
    // Breaks of the envelope (where the minimising rho changes) and its zero
    // t0, beyond which the conditional tail is 1.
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
    const double xi_end = std::sqrt(std::max(t_end, 0.0));
    std::vector<double> breaks;
    for (double t : tbreaks)
        if (t < t_end) breaks.push_back(std::sqrt(t));
    breaks.push_back(xi_end);

    // p = P(|xi| >= xi_end) + 2 int_0^xi_end phi(xi) P(Q > . | xi) dxi, every
    // part an upper tail.
    const int nt = static_cast<int>(mu.size());
    std::vector<double> delta(nt);
    bool nodes_ok = true;
    auto integrand = [&](double xi) {
        const double t = xi * xi;
        const double x = envelope(t);
        const double density = std::exp(-0.5 * t) / std::sqrt(2.0 * PI);
        if (!(x > 0.0)) return density;
        if (nt == 0) return 0.0;
        for (int j = 0; j < nt; j++) delta[j] = t * cmu[j] * cmu[j];
        const WsumTail tail = wsum_ncchisq_upper(mu.data(), delta.data(), nt, x, NODE_ACCURACY);
        // A conditional tail beyond the range of doubles (it underflows to
        // 0 or a subnormal) adds nothing that could be printed.
        if (!tail.ok && !(tail.p < 1e-280)) nodes_ok = false;
        return std::isfinite(tail.p) ? density * tail.p : 0.0;
    };
    const double outer = std::erfc(xi_end / SQRT2);
    double error = 0.0;
    const double inner = 2.0 * adaptive_gauss_kronrod(integrand, breaks, QUAD_TOLERANCE, 0.5 * QUAD_TOLERANCE * outer,
                                                      400, error);
    error *= 2.0;
    result.pvalue = std::min(1.0, outer + inner);
    if (!ok || !nodes_ok || !(error <= FLAG_ERROR * result.pvalue)) result.flag = 1;
    return result;
}

double cauchy_combination(int n, const double *p, const double *weight, double *T) {
    double total = 0.0;
    for (int i = 0; i < n; i++) total += weight[i];
    if (!(total > 0.0) || !std::isfinite(total)) {
        *T = std::nan("");
        return std::nan("");
    }
    // A p-value of 1 (a score of 0) has cot(pi) = -infinity: it counts as
    // the largest double below 1, whose term is about -2.9e15.
    const double below_one = std::nextafter(1.0, 0.0);
    double stat = 0.0;
    for (int i = 0; i < n; i++) {
        if (weight[i] == 0.0) continue;
        if (std::isnan(p[i])) {
            *T = std::nan("");
            return std::nan("");
        }
        const double pi_ = std::min(std::max(p[i], 0.0), below_one);
        stat += (weight[i] / total) * cauchy_term(pi_);
    }
    *T = stat;
    return cauchy_pvalue(stat);
}

GeneTestResult acat_test(int m, const double *U, double *const *V, const double *w, const GeneTestResult &burden,
                         double p_skat, int flag_skat) {
    const Gene g(m, U, V, w);
    if (g.k == 0 || burden.pvalue == NO_RESULT || p_skat == NO_RESULT) return no_result();
    if (!g.finite) return not_a_number(std::nan(""));
    std::vector<double> p(g.k);
    for (int d = 0; d < g.k; d++) p[d] = chisq1_upper(g.U[d] * g.U[d] / g.cov(d, d));
    double Tv;
    const double p_v = cauchy_combination(g.k, p.data(), g.w.data(), &Tv);
    if (std::isnan(Tv)) {
        double total = 0.0;
        for (double x : g.w) total += x;
        if (!(total > 0.0)) return no_result();
    }
    const double comp[3] = {burden.pvalue, p_skat, p_v};
    const double third[3] = {1.0, 1.0, 1.0};
    GeneTestResult result;
    result.pvalue = cauchy_combination(3, comp, third, &result.statistic);
    result.flag = (burden.flag != 0 || flag_skat != 0 || std::isnan(result.pvalue)) ? 1 : 0;
    return result;
}
