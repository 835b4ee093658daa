// Davies' algorithm: the small routines, the bound and search routines, and
// the distribution function against independently computed values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "numeric/qfc.h"

namespace {

using qfc_detail::st;

constexpr double kPi = 3.14159265358979;  // the routine's own value of pi

// ---------------------------------------------------------------------------
// Reference values computed here, independently of the routine.

// Regularized lower incomplete gamma P(a, z) by its power series, whose
// terms are all positive: accurate to rounding for the arguments used here.
double gamma_p(double a, double z) {
    if (z <= 0.0) return 0.0;
    double term = 1.0;
    double sum = 1.0;
    for (int i = 1; i < 100000; i++) {
        term *= z / (a + i);
        sum += term;
        if (term < 1e-17 * sum) break;
    }
    return std::exp(a * std::log(z) - z - std::lgamma(a + 1.0)) * sum;
}

// Central chi-square distribution function.
double chisq_p(double df, double x) { return gamma_p(0.5 * df, 0.5 * x); }

// Non-central chi-square distribution function as a Poisson mixture of
// central ones.
double ncchisq_p(double df, double ncp, double x) {
    if (ncp == 0.0) return chisq_p(df, x);
    const double mu = 0.5 * ncp;
    double total = 0.0;
    const int imax = static_cast<int>(mu + 40.0 * std::sqrt(mu) + 60.0);
    for (int i = 0; i <= imax; i++) {
        const double w = std::exp(-mu + i * std::log(mu) - std::lgamma(i + 1.0));
        total += w * chisq_p(df + 2.0 * i, x);
    }
    return total;
}

double normal_p(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

// P(Q < c) for Q = sum_j lam[j] E_j with E_j independent chi-square variables
// on 2 degrees of freedom (exponentials with mean 2) and distinct lam[j], by
// partial fractions of the moment generating function: the density of Q is
// sum_i A_i times the density of lam[i] E_i, A_i = prod_{j != i} lam_i / (lam_i - lam_j).
double expsum_p(const std::vector<double> &lam, double c) {
    double upper = 0.0;  // P(Q > c) for c >= 0
    double lower = 0.0;  // P(Q < c) for c < 0
    for (std::size_t i = 0; i < lam.size(); i++) {
        double a = 1.0;
        for (std::size_t j = 0; j < lam.size(); j++)
            if (j != i) a *= lam[i] / (lam[i] - lam[j]);
        if (lam[i] > 0.0 && c >= 0.0) upper += a * std::exp(-c / (2.0 * lam[i]));
        if (lam[i] < 0.0 && c < 0.0) lower += a * std::exp(-c / (2.0 * lam[i]));
    }
    return c >= 0.0 ? 1.0 - upper : lower;
}

// 16-point Gauss-Legendre nodes and weights on [-1, 1] by Newton's method.
struct GaussLegendre {
    static constexpr int kN = 16;
    double x[kN];
    double w[kN];
    GaussLegendre() {
        for (int i = 0; i < kN; i++) {
            double z = std::cos(M_PI * (i + 0.75) / (kN + 0.5));
            double dp = 0.0;
            for (int it = 0; it < 100; it++) {
                double p0 = 1.0, p1 = z;
                for (int k = 2; k <= kN; k++) {
                    const double p2 = ((2.0 * k - 1.0) * z * p1 - (k - 1.0) * p0) / k;
                    p0 = p1;
                    p1 = p2;
                }
                dp = kN * (z * p1 - p0) / (z * z - 1.0);
                const double dz = p1 / dp;
                z -= dz;
                if (std::fabs(dz) < 1e-16) break;
            }
            x[i] = z;
            w[i] = 2.0 / ((1.0 - z * z) * dp * dp);
        }
    }
};

// Gil-Pelaez inversion, F(c) = 1/2 - (1/pi) int_0^inf Im(e^{-itc} phi(t)) / t dt,
// integrated panel by panel with Gauss-Legendre rules. Panels are kept short
// against both the oscillation and the nearest singularity of the
// characteristic function, and the integration stops once a bound on the
// remaining tail is negligible.
double gil_pelaez(const std::vector<double> &lb, const std::vector<double> &nc, const std::vector<int> &n,
                  double sigma, double c) {
    static const GaussLegendre gl;
    const std::size_t r = lb.size();
    double lmax = 0.0;
    for (double l : lb) lmax = std::max(lmax, std::fabs(l));
    auto integrand = [&](double t) {
        std::complex<double> lg(-0.5 * sigma * sigma * t * t, -t * c);
        for (std::size_t j = 0; j < r; j++) {
            const std::complex<double> d(1.0, -2.0 * lb[j] * t);
            lg += -0.5 * n[j] * std::log(d) + std::complex<double>(0.0, lb[j] * nc[j] * t) / d;
        }
        return std::exp(lg.real()) * std::sin(lg.imag()) / t;
    };
    // Tail bound: |phi(t)| <= prod over any subset of the terms of
    // (2 |lb| t)^(-n/2), so int_T^inf |phi| / t <= K T^-a / a.
    std::vector<std::size_t> idx(r);
    for (std::size_t j = 0; j < r; j++) idx[j] = j;
    std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return std::fabs(lb[a]) > std::fabs(lb[b]); });
    auto tail = [&](double t) {
        double best = std::numeric_limits<double>::infinity();
        double logk = 0.0, a = 0.0;
        for (std::size_t j : idx) {
            if (n[j] == 0 || lb[j] == 0.0) continue;
            logk -= 0.5 * n[j] * std::log(2.0 * std::fabs(lb[j]) * t);
            a += 0.5 * n[j];
            best = std::min(best, std::exp(logk) / a);
        }
        if (sigma != 0.0) best = std::min(best, std::exp(-0.5 * sigma * sigma * t * t) / (sigma * sigma * t * t));
        return best;
    };
    double sum = 0.0;
    double t0 = 0.0;
    for (;;) {
        const double d = std::fabs(c) + std::fabs(sigma) + sigma * sigma * t0;
        double w = 2.0 / d;
        if (lmax > 0.0) w = std::min(w, 0.5 * std::max(t0, 0.5 / lmax));
        double panel = 0.0;
        for (int i = 0; i < GaussLegendre::kN; i++) panel += gl.w[i] * integrand(t0 + 0.5 * w * (gl.x[i] + 1.0));
        sum += 0.5 * w * panel;
        t0 += w;
        if (tail(t0) < 1e-12) break;
    }
    return 0.5 - sum / M_PI;
}

// Eigenvalues of a symmetric matrix by cyclic Jacobi rotations.
std::vector<double> jacobi_eigenvalues(std::vector<std::vector<double>> a) {
    const std::size_t m = a.size();
    for (int sweep = 0; sweep < 100; sweep++) {
        double off = 0.0, diag = 0.0;
        for (std::size_t p = 0; p < m; p++) {
            diag += a[p][p] * a[p][p];
            for (std::size_t q = p + 1; q < m; q++) off += a[p][q] * a[p][q];
        }
        if (off < 1e-32 * diag) break;
        for (std::size_t p = 0; p < m; p++) {
            for (std::size_t q = p + 1; q < m; q++) {
                if (a[p][q] == 0.0) continue;
                const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double cs = 1.0 / std::sqrt(t * t + 1.0), sn = t * cs;
                for (std::size_t k = 0; k < m; k++) {
                    const double akp = a[k][p], akq = a[k][q];
                    a[k][p] = cs * akp - sn * akq;
                    a[k][q] = sn * akp + cs * akq;
                }
                for (std::size_t k = 0; k < m; k++) {
                    const double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = cs * apk - sn * aqk;
                    a[q][k] = sn * apk + cs * aqk;
                }
            }
        }
    }
    std::vector<double> ev(m);
    for (std::size_t i = 0; i < m; i++) ev[i] = a[i][i];
    return ev;
}

// One call of the routine with all its outputs.
struct Outcome {
    double res = 0.0;
    int ifault = -99;
    double trace[7] = {-9, -9, -9, -9, -9, -9, -9};
};

Outcome run_qfc(const std::vector<double> &lb, const std::vector<double> &nc, const std::vector<int> &n, double sigma,
            double c, int lim, double acc) {
    Outcome out;
    const int r = static_cast<int>(lb.size());
    qfc(lb.data(), nc.data(), n.data(), r, sigma, c, lim, acc, out.trace, out.ifault, out.res);
    return out;
}

constexpr int kBigLim = 1000000000;

// Sets up the computation state for calling the routines directly.
void setup_state(const std::vector<double> &lb, const std::vector<double> &nc, const std::vector<int> &n,
                 double sigsq = 0.0, double c = 0.0) {
    st.r = static_cast<int>(lb.size());
    st.lb = lb.data();
    st.nc = nc.data();
    st.n = n.data();
    st.th.assign(lb.size(), -1);
    st.lim = kBigLim;
    st.count = 0;
    st.c = c;
    st.sigsq = sigsq;
    st.lmax = st.lmin = st.mean = 0.0;
    for (std::size_t j = 0; j < lb.size(); j++) {
        if (lb[j] > st.lmax) st.lmax = lb[j];
        if (lb[j] < st.lmin) st.lmin = lb[j];
        st.mean += lb[j] * (n[j] + nc[j]);
    }
    st.intl = st.ersm = 0.0;
    st.ndtsrt = true;
    st.fail = false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Small routines

TEST(QfcHelpers, Log1SeriesAndDirectBranches) {
    using qfc_detail::log1;
    // |x| <= 0.1 uses the series, which is accurate to rounding.
    EXPECT_NEAR(log1(0.1, true), std::log1p(0.1), 1e-15);
    EXPECT_NEAR(log1(-0.1, true), std::log1p(-0.1), 1e-15);
    // ln(1.1) - 0.1 by the direct formula would be off by about 8e-17.
    EXPECT_NEAR(log1(0.1, false), std::log1p(0.1) - 0.1, 2e-17);
    EXPECT_NEAR(log1(-0.1, false), std::log1p(-0.1) + 0.1, 2e-17);
    // ln(1 + x) - x by its Taylor series, free of the cancellation that
    // log1p(x) - x suffers.
    double taylor = 0.0, xk = 1e-4;
    for (int k = 2; k < 12; k++) {
        xk *= 1e-4;
        taylor += (k % 2 == 0 ? -1.0 : 1.0) * xk / k;
    }
    EXPECT_NEAR(log1(1e-4, false), taylor, 1e-15 * std::fabs(taylor));
    EXPECT_EQ(log1(0.0, false), 0.0);
    EXPECT_EQ(log1(0.0, true), 0.0);
    // Beyond the switch the direct formula is used.
    EXPECT_EQ(log1(0.25, true), std::log(1.25));
    EXPECT_EQ(log1(-0.5, false), std::log(0.5) + 0.5);
    EXPECT_EQ(log1(3.0, true), std::log(4.0));
    // Not a number comes back at once instead of stalling the series.
    EXPECT_TRUE(std::isnan(log1(std::numeric_limits<double>::quiet_NaN(), false)));
}

TEST(QfcHelpers, Exp1CutsBelowMinusFifty) {
    using qfc_detail::exp1;
    EXPECT_EQ(exp1(-50.0), std::exp(-50.0));
    EXPECT_GT(exp1(-50.0), 0.0);
    EXPECT_EQ(exp1(-50.0000001), 0.0);
    EXPECT_EQ(exp1(1.5), std::exp(1.5));
    EXPECT_EQ(qfc_detail::square(-3.0), 9.0);
    EXPECT_EQ(qfc_detail::cube(-3.0), -27.0);
}

TEST(QfcHelpers, OrderByDecreasingMagnitudeKeepsTiesInIndexOrder) {
    std::vector<double> lb{1, -3, 3, 2}, nc(4, 0.0);
    std::vector<int> n(4, 1);
    setup_state(lb, nc, n);
    qfc_detail::order();
    EXPECT_EQ(st.th, (std::vector<int>{1, 2, 3, 0}));
    EXPECT_FALSE(st.ndtsrt);

    std::vector<double> lb2{0.5, -0.5, 4, 0.5, -7};
    std::vector<double> nc2(5, 0.0);
    std::vector<int> n2(5, 1);
    setup_state(lb2, nc2, n2);
    qfc_detail::order();
    EXPECT_EQ(st.th, (std::vector<int>{4, 2, 0, 1, 3}));
}

TEST(QfcHelpers, CounterAbandonsPastTheCeiling) {
    std::vector<double> lb{1}, nc{0};
    std::vector<int> n{1};
    setup_state(lb, nc, n);
    st.lim = 2;
    EXPECT_NO_THROW(qfc_detail::counter());
    EXPECT_NO_THROW(qfc_detail::counter());
    EXPECT_ANY_THROW(qfc_detail::counter());
    EXPECT_EQ(st.count, 3);
    // Every bound routine counts before anything else.
    double cx = -1.0;
    st.count = 2;
    EXPECT_ANY_THROW(qfc_detail::errbd(0.1, cx));
    EXPECT_EQ(cx, -1.0);
    st.count = 2;
    EXPECT_ANY_THROW(qfc_detail::truncation(1.0, 0.0));
    st.count = 2;
    EXPECT_ANY_THROW(qfc_detail::cfe(1.0));
    EXPECT_TRUE(st.ndtsrt);  // abandoned before ordering
}

// ---------------------------------------------------------------------------
// Bound, search and integration routines

// errbd is the Chernoff bound exp(K(u) - u K'(u)) with the cut-off K'(u),
// K the cumulant generating function of Q.
TEST(QfcBounds, ErrbdIsTheChernoffBound) {
    std::vector<double> lb{2.0, -0.7, 0.3}, nc{0.5, 0.0, 3.0};
    std::vector<int> n{1, 3, 2};
    const double sigsq = 0.4;
    setup_state(lb, nc, n, sigsq);
    for (double u : {0.01, 0.1, 0.2, -0.3}) {
        double k = 0.5 * sigsq * u * u, kd = sigsq * u;
        for (std::size_t j = 0; j < lb.size(); j++) {
            const double y = 1.0 - 2.0 * lb[j] * u;
            k += -0.5 * n[j] * std::log(y) + lb[j] * nc[j] * u / y;
            kd += n[j] * lb[j] / y + lb[j] * nc[j] / (y * y);
        }
        double cx = 0.0;
        const int before = st.count;
        const double bound = qfc_detail::errbd(u, cx);
        EXPECT_EQ(st.count, before + 1);
        EXPECT_NEAR(cx, kd, 1e-13 * std::fabs(kd));
        EXPECT_NEAR(bound, std::exp(k - u * kd), 1e-12 * std::exp(k - u * kd));
    }
}

TEST(QfcBounds, CutoffsBoundTheTails) {
    // Chi-square on 4 degrees of freedom: the upper cut-off leaves less than
    // accx above it, the lower one less than accx below it.
    std::vector<double> lb{1.0}, nc{0.0};
    std::vector<int> n{4};
    setup_state(lb, nc, n);
    for (double accx : {1e-3, 1e-6, 1e-9}) {
        double up = 4.5 / std::sqrt(8.0), un = -up;
        const double hi = qfc_detail::ctff(accx, up);
        const double lo = qfc_detail::ctff(accx, un);
        EXPECT_GT(up, 0.0);
        EXPECT_LT(un, 0.0);
        EXPECT_GT(hi, 4.0);
        EXPECT_LE(1.0 - chisq_p(4, hi), accx);
        EXPECT_GT(1.0 - chisq_p(4, hi), 1e-3 * accx);  // not absurdly far out
        EXPECT_LT(lo, 4.0);
        EXPECT_LE(chisq_p(4, lo), accx);
    }
}

TEST(QfcBounds, TruncationBoundsTheNeglectedTail) {
    // Without large terms the bound is vacuous.
    std::vector<double> lb1{1.0}, nc1{0.0};
    std::vector<int> n1{1};
    setup_state(lb1, nc1, n1);
    EXPECT_EQ(qfc_detail::truncation(0.1, 0.0), 1.0);

    // The bound covers (1/pi) int_u^inf |phi(t)| / t dt, computed here with
    // t = u e^v and the trapezoidal rule in v.
    std::vector<double> lb{1.0, 0.5, -0.25}, nc{0.0, 1.0, 0.0};
    std::vector<int> n{2, 3, 1};
    setup_state(lb, nc, n, 0.1);
    for (double u : {0.5, 2.0, 8.0, 15.0}) {
        double integral = 0.0;
        const double h = 1e-3;
        for (int i = 0; i <= 60000; i++) {
            const double t = u * std::exp(i * h);
            double logmod = -0.5 * 0.1 * t * t;
            for (std::size_t j = 0; j < lb.size(); j++) {
                const double q = 1.0 + 4.0 * lb[j] * lb[j] * t * t;
                logmod += -0.25 * n[j] * std::log(q) - 2.0 * lb[j] * lb[j] * nc[j] * t * t / q;
            }
            integral += (i == 0 ? 0.5 : 1.0) * h * std::exp(logmod);
        }
        EXPECT_GE(qfc_detail::truncation(u, 0.0), integral / M_PI) << "u = " << u;
    }
}

TEST(QfcBounds, FinduMeetsAccuracyAndRefinesAfterGrowing) {
    std::vector<double> lb{1.0, 0.4}, nc{0.0, 0.0};
    std::vector<int> n{2, 3};
    setup_state(lb, nc, n);
    for (double start : {1e-3, 1e3}) {
        for (double accx : {1e-2, 1e-6}) {
            double ut = start;
            st.count = 0;
            qfc_detail::findu(ut, accx);
            const int calls = st.count;
            EXPECT_LE(qfc_detail::truncation(ut, 0.0), accx);
            EXPECT_GT(qfc_detail::truncation(ut / 4.0, 0.0), accx);
            if (start < 1.0) {
                // Growing search from start: one probe at start/4, one per
                // power of 4 up to the first good point, then the four
                // refining divisors.
                int k = 0;
                double grown = start;
                while (grown < ut) {
                    grown *= 4.0;
                    k++;
                }
                EXPECT_EQ(calls, 1 + (k + 1) + 4);
            }
        }
    }
}

TEST(QfcIntegrate, TermsAreTheInversionIntegrand) {
    // Each term is (interv / pi) Im(e^{-iuc} phi(u)) / u at u = (k + 1/2) interv.
    std::vector<double> lb{1.5, -0.6}, nc{0.7, 0.0};
    std::vector<int> n{1, 2};
    const double sigsq = 0.3, c = 1.2, interv = 0.37;
    auto term = [&](double u) {
        std::complex<double> lg(-0.5 * sigsq * u * u, -u * c);
        for (std::size_t j = 0; j < lb.size(); j++) {
            const std::complex<double> d(1.0, -2.0 * lb[j] * u);
            lg += -0.5 * n[j] * std::log(d) + std::complex<double>(0.0, lb[j] * nc[j] * u) / d;
        }
        return interv / kPi * std::exp(lg.real()) * std::sin(lg.imag()) / u;
    };

    setup_state(lb, nc, n, sigsq, c);
    qfc_detail::integrate(0, interv, 0.0, true);
    EXPECT_NEAR(st.intl, term(0.5 * interv), 1e-15);
    EXPECT_GT(st.ersm, std::fabs(st.intl));

    setup_state(lb, nc, n, sigsq, c);
    qfc_detail::integrate(2, interv, 0.0, true);
    EXPECT_NEAR(st.intl, term(0.5 * interv) + term(1.5 * interv) + term(2.5 * interv), 1e-15);

    // An auxiliary integration weights each term by 1 - exp(-tausq u^2 / 2).
    const double tausq = 0.8;
    setup_state(lb, nc, n, sigsq, c);
    qfc_detail::integrate(1, interv, tausq, false);
    auto damp = [&](double u) { return 1.0 - std::exp(-0.5 * tausq * u * u); };
    EXPECT_NEAR(st.intl, term(0.5 * interv) * damp(0.5 * interv) + term(1.5 * interv) * damp(1.5 * interv), 1e-15);

    // The absolute sum of a single central term: (interv/pi) |phi(u)| / u
    // times half the sum of the magnitudes of the phase contributions.
    std::vector<double> lb1{2.0}, nc1{0.0};
    std::vector<int> n1{3};
    setup_state(lb1, nc1, n1, 0.0, 0.9);
    qfc_detail::integrate(0, interv, 0.0, true);
    const double u = 0.5 * interv;
    const double mod = std::pow(1.0 + 16.0 * u * u, -0.75);
    const double phase = 3.0 * std::atan(4.0 * u);
    EXPECT_NEAR(st.ersm, interv / kPi * mod / u * 0.5 * (2.0 * u * 0.9 + phase), 1e-15);
    EXPECT_NEAR(st.intl, interv / kPi * mod / u * std::sin(0.5 * (phase - 2.0 * u * 0.9)), 1e-15);
}

TEST(QfcBounds, CfeErrorCoefficient) {
    std::vector<double> lb{1.0, 3.0, 0.2}, nc{0.0, 1.0, 0.0};
    std::vector<int> n{1, 2, 4};
    setup_state(lb, nc, n);
    for (double x : {-2.5, -1e-3, -40.0}) {
        EXPECT_EQ(qfc_detail::cfe(x), 1.0 / (kPi * (x * x)));
    }
    EXPECT_EQ(st.count, 3);
    EXPECT_FALSE(st.ndtsrt);
    EXPECT_EQ(st.th, (std::vector<int>{1, 0, 2}));
    EXPECT_FALSE(st.fail);

    // Terms on the side of x, worked by hand: with lb = (1, 0.5), n = (1, 2)
    // the point 2 lies within the smaller term's reach (2 - 0.5 * 2 = 1 is
    // below 0.5 / 0.0866), so the exponent is (2 - 1) / 0.5 plus the larger
    // term's degrees of freedom, 3; the point 20 clears both terms, leaving
    // axl = 20 - 1 - 1 = 18 and no exponent.
    std::vector<double> lb3{1.0, 0.5}, nc3{0.0, 0.0};
    std::vector<int> n3{1, 2};
    setup_state(lb3, nc3, n3);
    EXPECT_NEAR(qfc_detail::cfe(2.0), std::pow(2.0, 0.75) / (kPi * 4.0), 1e-16);
    EXPECT_NEAR(qfc_detail::cfe(20.0), 1.0 / (kPi * 324.0), 1e-18);
    EXPECT_FALSE(st.fail);

    // x = 0 counts as negative: positive terms are skipped again.
    EXPECT_TRUE(std::isinf(qfc_detail::cfe(0.0)));

    // A point deep inside the positive terms' range exhausts the exponent
    // sum and sets the failure flag.
    std::vector<double> lb2(60, 1.0), nc2(60, 0.0);
    std::vector<int> n2(60, 4);
    setup_state(lb2, nc2, n2);
    EXPECT_EQ(qfc_detail::cfe(1.0), 1.0);
    EXPECT_TRUE(st.fail);
}

// ---------------------------------------------------------------------------
// The distribution function

TEST(Qfc, OneChiSquareTerm) {
    const double acc = 1e-8;
    // 95 % point of chi-square on 1 df: the square of the normal 97.5 % point,
    // found here by bisection of the normal distribution function.
    double lo = 1.0, hi = 3.0;
    for (int i = 0; i < 200; i++) {
        const double mid = 0.5 * (lo + hi);
        (normal_p(mid) < 0.975 ? lo : hi) = mid;
    }
    const double q95 = lo * lo;
    for (double c : {q95, 0.01, 0.5, 2.0, 9.0}) {
        const Outcome out = run_qfc({1.0}, {0.0}, {1}, 0.0, c, kBigLim, acc);
        EXPECT_EQ(out.ifault, 0) << c;
        EXPECT_NEAR(out.res, std::erf(std::sqrt(0.5 * c)), acc) << c;
    }
    EXPECT_NEAR(run_qfc({1.0}, {0.0}, {1}, 0.0, q95, kBigLim, acc).res, 0.95, acc);
}

TEST(Qfc, SumOfTwoExponentials) {
    // 2 chi2_2 + chi2_2 is the sum of exponentials with means 4 and 2.
    for (double acc : {1e-4, 1e-8}) {
        for (double c : {0.3, 2.0, 6.0, 15.0, 40.0}) {
            const Outcome out = run_qfc({2.0, 1.0}, {0.0, 0.0}, {2, 2}, 0.0, c, kBigLim, acc);
            EXPECT_EQ(out.ifault, 0);
            EXPECT_NEAR(out.res, 1.0 - 2.0 * std::exp(-c / 4.0) + std::exp(-c / 2.0), acc) << c;
        }
    }
}

TEST(Qfc, NormalTermAlone) {
    const double acc = 1e-7;
    for (double sigma : {1.0, -2.5, 0.1}) {
        for (double c : {-3.0, -0.2, 0.0, 0.4, 2.0}) {
            const Outcome out = run_qfc({}, {}, {}, sigma, c * std::fabs(sigma), kBigLim, acc);
            EXPECT_EQ(out.ifault, 0);
            EXPECT_NEAR(out.res, normal_p(c), acc) << sigma << " " << c;
            EXPECT_EQ(out.trace[5], 0.0);  // no convergence factor without terms
        }
    }
}

TEST(Qfc, NonCentralTerms) {
    const double acc = 1e-8;
    struct Case {
        double lb, ncp;
        int df;
    } cases[] = {{1.0, 2.5, 3}, {0.5, 10.0, 1}, {3.0, 0.3, 6}, {-2.0, 4.0, 2}};
    for (const Case &k : cases) {
        const double mean = k.lb * (k.df + k.ncp);
        for (double f : {0.2, 0.7, 1.0, 1.8, 3.0}) {
            const double c = f * mean;
            const Outcome out = run_qfc({k.lb}, {k.ncp}, {k.df}, 0.0, c, kBigLim, acc);
            // For a negative coefficient P(lb X < c) = 1 - P(X <= c / lb).
            const double ref = k.lb > 0 ? ncchisq_p(k.df, k.ncp, c / k.lb) : 1.0 - ncchisq_p(k.df, k.ncp, c / k.lb);
            EXPECT_EQ(out.ifault, 0);
            EXPECT_NEAR(out.res, ref, acc) << k.lb << " " << k.df << " " << k.ncp << " c=" << c;
        }
    }
}

TEST(Qfc, MixedSignExponentialsAgainstClosedForm) {
    const std::vector<double> lam{3.0, -1.5, 0.7, -0.4, 2.2};
    for (double acc : {1e-5, 1e-9}) {
        for (double c : {-12.0, -3.0, -0.5, 0.0, 1.0, 4.0, 10.0, 30.0}) {
            const Outcome out = run_qfc(lam, std::vector<double>(5, 0.0), std::vector<int>(5, 2), 0.0, c, kBigLim, acc);
            EXPECT_EQ(out.ifault, 0);
            EXPECT_NEAR(out.res, expsum_p(lam, c), acc) << "c=" << c;
        }
    }
}

TEST(Qfc, GeneralMixtureAgainstGilPelaez) {
    // The reference inversion itself reproduces closed forms.
    const std::vector<double> lam{3.0, -1.5, 0.7, -0.4, 2.2};
    for (double c : {-3.0, 4.0})
        EXPECT_NEAR(gil_pelaez(lam, std::vector<double>(5, 0.0), std::vector<int>(5, 2), 0.0, c), expsum_p(lam, c),
                    1e-11);
    EXPECT_NEAR(gil_pelaez({1.0}, {3.0}, {6}, 0.0, 5.0), ncchisq_p(6, 3.0, 5.0), 1e-11);

    const std::vector<double> lb{4.0, -2.0, 1.0, 0.6, -0.3};
    const std::vector<double> nc{0.0, 1.5, 0.0, 2.0, 0.0};
    const std::vector<int> n{1, 1, 2, 1, 3};
    for (double sigma : {0.0, 0.8}) {
        for (double c : {-8.0, -1.0, 0.5, 3.0, 12.0, 35.0}) {
            const double acc = 1e-8;
            const Outcome out = run_qfc(lb, nc, n, sigma, c, kBigLim, acc);
            EXPECT_EQ(out.ifault, 0);
            EXPECT_NEAR(out.res, gil_pelaez(lb, nc, n, sigma, c), acc) << "sigma=" << sigma << " c=" << c;
        }
    }
}

// The weighted quadratic test's use: the retained positive eigenvalues of a
// weighted covariance matrix of scores, one degree of freedom each.
TEST(Qfc, WeightedQuadraticTestEigenvalues) {
    std::mt19937_64 rng(20240611);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    for (int m : {10, 50}) {
        // Scores with local correlation between neighbouring variants, from
        // a sample of 400 individuals; weights decreasing with frequency.
        const int nind = 400;
        std::vector<std::vector<double>> x(nind, std::vector<double>(m));
        for (int i = 0; i < nind; i++) {
            double z = gauss(rng);
            for (int v = 0; v < m; v++) {
                z = 0.85 * z + std::sqrt(1 - 0.85 * 0.85) * gauss(rng);
                x[i][v] = z;
            }
        }
        std::vector<double> w(m);
        for (int v = 0; v < m; v++) w[v] = 0.2 + 5.0 * unif(rng);
        std::vector<std::vector<double>> kk(m, std::vector<double>(m, 0.0));
        for (int a = 0; a < m; a++)
            for (int b = 0; b < m; b++) {
                double s = 0.0;
                for (int i = 0; i < nind; i++) s += x[i][a] * x[i][b];
                kk[a][b] = std::sqrt(w[a]) * std::sqrt(w[b]) * s / nind;
            }
        std::vector<double> ev = jacobi_eigenvalues(kk);
        std::sort(ev.begin(), ev.end());
        double total = 0.0;
        for (double e : ev) total += e;
        std::vector<double> lambda;
        for (double e : ev)
            if (e > total / m / 100000.0) lambda.push_back(e);
        const std::size_t r = lambda.size();
        const std::vector<double> delta(r, 0.0);
        const std::vector<int> h(r, 1);

        double var = 0.0;
        for (double l : lambda) var += 2.0 * l * l;
        for (double f : {-1.0, 0.0, 2.0, 5.0, 9.0}) {
            const double q = total + f * std::sqrt(var);
            if (q <= 0.0) continue;
            const Outcome out = run_qfc(lambda, delta, h, 0.0, q, kBigLim, 1e-8);
            EXPECT_EQ(out.ifault, 0);
            const double pref = 1.0 - gil_pelaez(lambda, delta, h, 0.0, q);
            EXPECT_NEAR(1.0 - out.res, pref, 1e-8) << "m=" << m << " f=" << f;
        }
    }
}

TEST(Qfc, RoundingTestUsesTheRequestedAccuracy) {
    // A normal term needs few integration terms even at extreme accuracy;
    // once acc / 10 no longer registers against the absolute sum the
    // result stands but is flagged.
    int flagged = 0, clean = 0;
    for (int k = 56; k <= 80; k++) {
        const double acc = std::pow(10.0, -k / 4.0);
        const Outcome out = run_qfc({}, {}, {}, 1.0, 0.5, kBigLim, acc);
        const double e = out.trace[0];
        const bool lost = (e + acc / 10.0 == e);
        EXPECT_EQ(out.ifault, lost ? 2 : 0) << "acc=" << acc;
        EXPECT_NEAR(out.res, normal_p(0.5), 1e-13);
        (lost ? flagged : clean)++;
    }
    EXPECT_GT(flagged, 0);
    EXPECT_GT(clean, 0);
}

TEST(Qfc, DegenerateAndOutOfRangePoints) {
    // No variance at all: a step at 0, taken as P(Q < c).
    for (double c : {-1.0, 0.0, 1e-300, 3.0}) {
        const Outcome out = run_qfc({0.0, 2.0}, {0.0, 0.0}, {3, 0}, 0.0, c, kBigLim, 1e-6);
        EXPECT_EQ(out.ifault, 0);
        EXPECT_EQ(out.res, c > 0.0 ? 1.0 : 0.0) << c;
        for (double t : out.trace) EXPECT_EQ(t, 0.0);
    }
    const Outcome none = run_qfc({}, {}, {}, 0.0, 0.0, kBigLim, 1e-6);
    EXPECT_EQ(none.ifault, 0);
    EXPECT_EQ(none.res, 0.0);

    // Far outside the range: no integration at all.
    const Outcome above = run_qfc({1.0, 0.5}, {0.0, 1.0}, {2, 3}, 0.0, 500.0, kBigLim, 1e-8);
    EXPECT_EQ(above.ifault, 0);
    EXPECT_EQ(above.res, 1.0);
    EXPECT_EQ(above.trace[2], 0.0);
    EXPECT_GT(above.trace[6], 0.0);
    const Outcome below = run_qfc({1.0, 0.5}, {0.0, 1.0}, {2, 3}, 0.0, -500.0, kBigLim, 1e-8);
    EXPECT_EQ(below.ifault, 0);
    EXPECT_EQ(below.res, 0.0);
    EXPECT_EQ(below.trace[2], 0.0);
}

TEST(Qfc, InvalidParameters) {
    // Only the last term is invalid.
    const Outcome df = run_qfc({1.0, 2.0, 0.5}, {0.0, 1.0, 0.0}, {1, 2, -1}, 0.0, 3.0, kBigLim, 1e-6);
    EXPECT_EQ(df.ifault, 3);
    EXPECT_EQ(df.res, -1.0);
    for (double t : df.trace) EXPECT_EQ(t, 0.0);

    const Outcome ncp = run_qfc({1.0, 2.0}, {0.0, -0.5}, {1, 2}, 0.0, 3.0, kBigLim, 1e-6);
    EXPECT_EQ(ncp.ifault, 3);
    EXPECT_EQ(ncp.res, -1.0);
    for (double t : ncp.trace) EXPECT_EQ(t, 0.0);
    EXPECT_TRUE(st.th.empty());  // index storage released

    // A coefficient that is not a number slips past the variance test.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Outcome bad = run_qfc({nan}, {0.0}, {1}, 0.0, 1.0, kBigLim, 1e-6);
    EXPECT_EQ(bad.ifault, 3);
    EXPECT_EQ(bad.res, -1.0);

    // A point that is not a number leaves no usable integration interval:
    // reported as accuracy not achieved rather than as a value.
    const Outcome badc = run_qfc({1.0, 0.5}, {0.0, 0.0}, {1, 2}, 0.0, nan, kBigLim, 1e-6);
    EXPECT_EQ(badc.ifault, 1);
    EXPECT_EQ(badc.res, -1.0);
    EXPECT_EQ(badc.trace[2], 0.0);
}

TEST(Qfc, CallCeiling) {
    const std::vector<double> lb{2.0, 1.0}, nc{0.0, 0.0};
    const std::vector<int> n{2, 2};
    const Outcome zero = run_qfc(lb, nc, n, 0.0, 5.0, 0, 1e-6);
    EXPECT_EQ(zero.ifault, 4);
    EXPECT_EQ(zero.res, -1.0);
    EXPECT_EQ(zero.trace[6], 1.0);
    EXPECT_TRUE(st.th.empty());

    const Outcome five = run_qfc(lb, nc, n, 0.0, 5.0, 5, 1e-6);
    EXPECT_EQ(five.ifault, 4);
    EXPECT_EQ(five.res, -1.0);
    EXPECT_EQ(five.trace[6], 6.0);
    EXPECT_EQ(st.count, 6);

    // Abandoned after the truncation point was found: earlier trace entries
    // stay, nothing was integrated.
    const Outcome full = run_qfc(lb, nc, n, 0.0, 5.0, kBigLim, 1e-6);
    ASSERT_EQ(full.ifault, 0);
    const int needed = static_cast<int>(full.trace[6]);
    const Outcome late = run_qfc(lb, nc, n, 0.0, 5.0, needed - 1, 1e-6);
    EXPECT_EQ(late.ifault, 4);
    EXPECT_EQ(late.res, -1.0);
    EXPECT_EQ(late.trace[6], needed);
    EXPECT_EQ(late.trace[4], full.trace[4]);
    EXPECT_EQ(late.trace[2], 0.0);
}

TEST(Qfc, TermBudgetTooSmall) {
    // Enough bound evaluations, but fewer terms than the integration needs.
    const std::vector<double> lb{2.0, 1.0}, nc{0.0, 0.0};
    const std::vector<int> n{2, 2};
    const Outcome full = run_qfc(lb, nc, n, 0.0, 5.0, kBigLim, 1e-6);
    ASSERT_EQ(full.ifault, 0);
    ASSERT_EQ(full.trace[2], 1.0);
    const int terms = static_cast<int>(full.trace[1]);
    const int lim = std::max(static_cast<int>(full.trace[6]), terms / 2);
    ASSERT_LT(lim, terms - 1);
    const Outcome out = run_qfc(lb, nc, n, 0.0, 5.0, lim, 1e-6);
    EXPECT_EQ(out.ifault, 1);
    EXPECT_EQ(out.res, -1.0);
    EXPECT_EQ(out.trace[2], 0.0);
    EXPECT_EQ(out.trace[3], full.trace[3]);
    EXPECT_LE(out.trace[6], lim);
}

TEST(Qfc, TraceBookkeeping) {
    // One integration: the term count is the truncation point over the
    // interval, rounded, plus one.
    const Outcome one = run_qfc({2.0, 1.0}, {0.0, 0.0}, {2, 2}, 0.0, 5.0, kBigLim, 1e-6);
    ASSERT_EQ(one.trace[2], 1.0);
    EXPECT_EQ(one.trace[1], std::floor(one.trace[4] / one.trace[3] + 0.5) + 1.0);
    EXPECT_EQ(one.trace[0], st.ersm);
    EXPECT_EQ(one.res, 0.5 - st.intl);
    EXPECT_GT(one.trace[0], 0.0);
    EXPECT_GT(one.trace[4], 0.0);

    // A single chi-square on 1 df near 0 at high accuracy needs several
    // auxiliary integrations with convergence factors. Each needs
    // 3 / sqrt(working accuracy) terms and adds that count, rounded, + 1.
    const double acc = 1e-8;
    const std::vector<double> lb{1.0}, nc{0.0};
    const std::vector<int> n{1};
    const Outcome aux = run_qfc(lb, nc, n, 0.0, 0.01, kBigLim, acc);
    ASSERT_EQ(aux.ifault, 0);
    ASSERT_GE(aux.trace[2], 3.0);
    EXPECT_GT(aux.trace[5], 0.0);
    double acc1 = 0.5 * acc, aux_terms = 0.0, aux_budget = 0.0;
    for (int i = 0; i + 1 < static_cast<int>(aux.trace[2]); i++) {
        const double xntm = 3.0 / std::sqrt(acc1);
        aux_terms += std::floor(xntm + 0.5) + 1.0;
        aux_budget += xntm;
        acc1 = 0.75 * (0.67 * acc1);
    }
    // The rest is the main integration's count + 1. Its unrounded count is
    // within 1/2 of that, which the term budget must cover: a budget
    // 1.5 terms short fails, one 1.5 terms over succeeds.
    const double nt = aux.trace[1] - aux_terms - 1.0;
    EXPECT_GE(nt, 0.0);
    const int short_lim = static_cast<int>(std::floor(aux_budget + nt - 1.5));
    const int ample_lim = static_cast<int>(std::ceil(aux_budget + nt + 1.5));
    const Outcome tight = run_qfc(lb, nc, n, 0.0, 0.01, short_lim, acc);
    EXPECT_EQ(tight.ifault, 1);
    EXPECT_EQ(tight.trace[2], aux.trace[2] - 1.0);
    const Outcome enough = run_qfc(lb, nc, n, 0.0, 0.01, ample_lim, acc);
    EXPECT_EQ(enough.ifault, 0);
    EXPECT_EQ(enough.res, aux.res);
    EXPECT_EQ(enough.trace[1], aux.trace[1]);
}
