// Multivariate normal box probabilities and their building blocks, checked
// against GSL's normal distribution functions, closed forms and
// one-dimensional numerical integrals computed here with GSL's quadrature.
#include <gtest/gtest.h>

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_integration.h>
#include <gsl/gsl_math.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <vector>

#include "numeric/sadmvn.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTinyError = 2.000000033724767e-16;

double Phi(double x) { return gsl_cdf_ugaussian_P(x); }
double Q(double x) { return gsl_cdf_ugaussian_Q(x); }
double dens(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2 * M_PI); }

// Adaptive Gauss-Kronrod integral of f over [lo, hi].
double quad(const std::function<double(double)> &f, double lo, double hi) {
    gsl_integration_workspace *ws = gsl_integration_workspace_alloc(2000);
    gsl_function F;
    F.function = [](double x, void *p) { return (*static_cast<const std::function<double(double)> *>(p))(x); };
    F.params = const_cast<std::function<double(double)> *>(&f);
    double result = 0, abserr = 0;
    gsl_integration_qag(&F, lo, hi, 1e-16, 1e-13, 2000, GSL_INTEG_GAUSS61, ws, &result, &abserr);
    gsl_integration_workspace_free(ws);
    return result;
}

// P(l1 < X < u1, l2 < Y < u2) for a standard bivariate normal pair with
// correlation r, |r| < 1; infinite limits as +-kInf. Integrates over X the
// conditional probability of Y's interval.
double box2(double l1, double u1, double l2, double u2, double r) {
    const double s = std::sqrt((1 - r) * (1 + r));
    auto inner = [&](double x) {
        const double lo = (l2 - r * x) / s, hi = (u2 - r * x) / s;
        if (!(lo < hi)) return 0.0;
        // Upper tails for intervals right of 0 keep their relative accuracy.
        return lo > 0 ? Q(lo) - Q(hi) : Phi(hi) - Phi(lo);
    };
    return quad([&](double x) { return dens(x) * inner(x); }, std::max(l1, -40.0), std::min(u1, 40.0));
}

// P(max |Z_i| <= t) for n equicorrelated standard normals, correlation rho >= 0.
double equicorrelated_box(int n, double rho, double t) {
    const double a = std::sqrt(rho), b = std::sqrt(1 - rho);
    return quad(
        [&](double z) {
            const double p = Phi((t - a * z) / b) - Phi((-t - a * z) / b);
            return dens(z) * std::pow(p, n);
        },
        -40, 40);
}

}  // namespace

// ---------------------------------------------------------------------------
// Normal distribution functions
// ---------------------------------------------------------------------------

TEST(NormalFunctions, PhiAgreesWithGslAcrossTheRange) {
    std::vector<double> zs = {0.0, 7.071067811865475, std::nextafter(7.071067811865475, 0.0), 37.0};
    for (double z = 0.05; z < 37; z += 0.37) zs.push_back(z);
    for (double z : zs) {
        for (double sz : {-z, z}) {
            const double ref = Phi(sz);
            // Hart's approximation: 1e-15 absolute; in the far lower tail,
            // where the four-term continued fraction takes over, about 1e-8
            // relative.
            EXPECT_NEAR(phi_(sz), ref, 1e-15) << sz;
            if (sz <= 0) {
                EXPECT_NEAR(phi_(sz), ref, 1e-8 * ref) << sz;
            }
        }
    }
    EXPECT_EQ(phi_(0.0), 0.5);
    EXPECT_GT(phi_(-37.0), 0.0);
    EXPECT_EQ(phi_(-37.5), 0.0);
    EXPECT_EQ(phi_(37.5), 1.0);
}

TEST(NormalFunctions, PhinvAgreesWithGslAndHandlesTheEnds) {
    std::vector<double> ps = {0.075, 0.925, 0.5 + 1e-9, 0.3, 0.6, 0.9, 0.999, 1e-3, 1e-6, std::exp(-25.0),
                              std::exp(-25.0) * 1.01, std::exp(-25.0) * 0.99, 1e-12, 1e-50, 1e-200, 1e-300,
                              1 - 1e-12, 1 - 1e-6};
    for (double p : ps) {
        const double ref = gsl_cdf_ugaussian_Pinv(p);
        EXPECT_NEAR(phinv_(p), ref, 4e-15 * std::max(1.0, std::fabs(ref))) << p;
    }
    EXPECT_EQ(phinv_(0.5), 0.0);
    EXPECT_EQ(phinv_(0.0), -9.0);
    EXPECT_EQ(phinv_(1.0), 9.0);
    EXPECT_EQ(phinv_(-0.25), -9.0);
    EXPECT_EQ(phinv_(1.25), 9.0);
}

TEST(NormalFunctions, LimitsFollowTheCode) {
    double lo = -5, up = -5;
    limits_(-1.0, 2.0, -1, lo, up);
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(up, 1.0);
    limits_(-1.0, 2.0, 0, lo, up);
    EXPECT_EQ(lo, 0.0);
    EXPECT_NEAR(up, Phi(2.0), 1e-15);
    limits_(-1.0, 2.0, 1, lo, up);
    EXPECT_NEAR(lo, Phi(-1.0), 1e-15);
    EXPECT_EQ(up, 1.0);
    limits_(-1.0, 2.0, 2, lo, up);
    EXPECT_NEAR(lo, Phi(-1.0), 1e-15);
    EXPECT_NEAR(up, Phi(2.0), 1e-15);
}

TEST(NormalFunctions, BvnuClosedForms) {
    const double hs[] = {-1.3, 0.0, 0.4, 2.1};
    for (double h : hs) {
        for (double k : hs) {
            EXPECT_NEAR(bvnu_(h, k, 0.0), Q(h) * Q(k), 1e-15) << h << " " << k;
            EXPECT_NEAR(bvnu_(h, k, 1.0), Q(std::max(h, k)), 1e-15) << h << " " << k;
            EXPECT_NEAR(bvnu_(h, k, -1.0), std::max(0.0, Q(h) - Phi(k)), 1e-15) << h << " " << k;
        }
    }
    EXPECT_NEAR(bvnu_(0.0, 0.0, 0.0), 0.25, 1e-15);
}

TEST(NormalFunctions, BvnuAgreesWithNumericalIntegralInEveryBranch) {
    // 6-point rule (|r| < 0.3, r = 0.3 itself included), 12-point, 20-point,
    // and the |r| >= 0.925 expansion.
    const double rs[] = {0.1, -0.25, 0.3, 0.5, -0.6, 0.8, -0.9, 0.93, -0.95, 0.99, -0.999};
    const double hk[][2] = {{0.0, 0.0}, {0.5, -1.0}, {-1.3, 2.1}, {2.0, 2.5}, {-0.7, -0.2}};
    for (double r : rs) {
        for (const auto &p : hk) {
            const double ref = box2(p[0], kInf, p[1], kInf, r);
            EXPECT_NEAR(bvnu_(p[0], p[1], r), ref, 2e-15) << "r=" << r << " h=" << p[0] << " k=" << p[1];
        }
    }
}

TEST(NormalFunctions, BvnRectanglesForEveryCodePair) {
    const double lower[2] = {-0.8, -1.1};
    const double upper[2] = {1.2, 0.4};
    for (double r : {0.0, 0.6, -0.97}) {
        for (int c1 = 0; c1 <= 2; c1++) {
            for (int c2 = 0; c2 <= 2; c2++) {
                const int infin[2] = {c1, c2};
                const double l1 = c1 == 0 ? -kInf : lower[0], u1 = c1 == 1 ? kInf : upper[0];
                const double l2 = c2 == 0 ? -kInf : lower[1], u2 = c2 == 1 ? kInf : upper[1];
                const double ref = r == 0.0 ? (Phi(u1) - Phi(l1)) * (Phi(u2) - Phi(l2)) : box2(l1, u1, l2, u2, r);
                EXPECT_NEAR(bvn_(lower, upper, infin, r), ref, 1e-14) << r << " " << c1 << " " << c2;
            }
        }
    }
    const double zero[2] = {0.0, 0.0};
    const int ones[2] = {1, 1}, zeros[2] = {0, 0}, bad[2] = {3, 2}, negative[2] = {2, -1};
    EXPECT_NEAR(bvn_(zero, zero, ones, 0.0), 0.25, 1e-15);
    EXPECT_NEAR(bvn_(zero, zero, zeros, 0.0), 0.25, 1e-15);
    EXPECT_EQ(bvn_(lower, upper, bad, 0.5), 0.0);
    EXPECT_EQ(bvn_(lower, upper, negative, 0.5), 0.0);
}

// ---------------------------------------------------------------------------
// Degree-seven cubature rule
// ---------------------------------------------------------------------------

namespace {

int lenrul_for(int ndim) { return ndim == 1 ? 5 : 6; }

// Degree seven throughout up to 11 dimensions. From 12 on no point has more
// than two non-zero coordinates, so products of three or more variables are
// integrated exactly only up to degree five.
bool exact_for(int ndim, int degree, int vars) { return degree <= 5 || ndim <= 11 || vars <= 2; }

// Monomial prod_i (x_i - shift)^expo[i] used as integrand.
std::vector<int> g_expo;
double g_shift = 0;
double monomial(const int &ndim, const double *x) {
    double v = 1;
    for (int i = 0; i < ndim; i++)
        for (int e = 0; e < g_expo[i]; e++) v *= x[i] - g_shift;
    return v;
}

long g_calls = 0;
double counting_one(const int &, const double *) {
    ++g_calls;
    return 1.0;
}

// Partitions of every degree 0..7 into at most maxparts parts.
void partitions(int left, int maxpart, int maxparts, std::vector<int> &cur, std::vector<std::vector<int>> &out) {
    out.push_back(cur);
    if (static_cast<int>(cur.size()) == maxparts) return;
    for (int p = std::min(left, maxpart); p >= 1; p--) {
        cur.push_back(p);
        partitions(left - p, p, maxparts, cur, out);
        cur.pop_back();
    }
}

// Integral of prod (x_i - shift)^e_i over the box [a_i, b_i].
double monomial_integral(const std::vector<int> &e, const std::vector<double> &a, const std::vector<double> &b,
                         double shift) {
    double v = 1;
    for (size_t i = 0; i < e.size(); i++)
        v *= (std::pow(b[i] - shift, e[i] + 1) - std::pow(a[i] - shift, e[i] + 1)) / (e[i] + 1);
    return v;
}

// Orbit size of generator k (1-based) as the rule defines it.
int orbit(int ndim, int k) {
    if (k == 1) return 1;
    if (k <= 4) return 2 * ndim;
    if (ndim == 1) return 2;
    if (k == 5 || ndim >= 12) return 2 * ndim * (ndim - 1);
    return 1 << ndim;
}

}  // namespace

TEST(CubatureRule, ColumnsIntegrateAndAnnihilateTheirDegrees) {
    for (int ndim : {1, 2, 3, 11, 12}) {
        const int lenrul = lenrul_for(ndim);
        std::vector<double> w(4 * lenrul), g(ndim * lenrul), x(ndim), centre(ndim, 0.0), hw(ndim, 1.0);
        bsinit_(ndim, w.data(), lenrul, g.data());
        // Even monomials on the reference cube [-1, 1]^ndim (odd ones vanish
        // by symmetry); the rule is fully symmetric, so one placement each.
        std::vector<std::vector<int>> parts;
        std::vector<int> cur;
        partitions(3, 3, ndim, cur, parts);
        for (const auto &half : parts) {
            g_expo.assign(ndim, 0);
            int degree = 0;
            double mean = 1;
            for (size_t i = 0; i < half.size(); i++) {
                g_expo[i] = 2 * half[i];
                degree += 2 * half[i];
                mean /= 2 * half[i] + 1;
            }
            g_shift = 0;
            const int vars = static_cast<int>(half.size());
            double col[4] = {0, 0, 0, 0};
            for (int k = 0; k < lenrul; k++) {
                const double s = fulsum_(ndim, centre.data(), hw.data(), x.data(), &g[k * ndim], monomial);
                for (int j = 0; j < 4; j++) col[j] += w[j * lenrul + k] * s;
            }
            if (exact_for(ndim, degree, vars)) {
                EXPECT_NEAR(col[0], mean, 1e-14) << "ndim " << ndim << " degree " << degree;
            }
            if (degree <= 5) {
                EXPECT_NEAR(col[1], 0.0, 1e-14) << "ndim " << ndim << " degree " << degree;
                EXPECT_NEAR(col[2], 0.0, 1e-14) << "ndim " << ndim << " degree " << degree;
            }
            if (degree <= 3) {
                EXPECT_NEAR(col[3], 0.0, 1e-14) << "ndim " << ndim << " degree " << degree;
            }
        }
        // Null rules: mutually orthogonal, each with half the basic rule's norm.
        auto dot = [&](int u, int v) {
            double s = 0;
            for (int k = 0; k < lenrul; k++) s += orbit(ndim, k + 1) * w[u * lenrul + k] * w[v * lenrul + k];
            return s;
        };
        for (int j = 1; j < 4; j++) {
            EXPECT_NEAR(dot(j, j), dot(0, 0) / 4, 1e-12 * dot(0, 0)) << ndim;
            for (int l = j + 1; l < 4; l++) EXPECT_NEAR(dot(j, l), 0.0, 1e-12 * dot(0, 0)) << ndim;
        }
        // The free parameters are the single-precision values of 0.85 and 0.4707.
        EXPECT_EQ(g[3 * ndim], std::sqrt(static_cast<double>(0.85f)));
        EXPECT_EQ(g[(lenrul - 1) * ndim], std::sqrt(static_cast<double>(0.4707f)));
    }
}

TEST(CubatureRule, BasrulIsExactToDegreeSevenOnGriddedBoxes) {
    for (int ndim : {2, 3, 11, 12}) {
        const int lenrul = lenrul_for(ndim);
        std::vector<double> w(4 * lenrul), g(ndim * lenrul), centre(ndim), z(ndim);
        bsinit_(ndim, w.data(), lenrul, g.data());
        // A box off the origin with unequal sides; two cells along axis 1 and
        // three along the last axis in the low dimensions.
        std::vector<double> a(ndim), b(ndim), width(ndim);
        for (int i = 0; i < ndim; i++) {
            a[i] = 0.1 + 0.03 * i;
            b[i] = a[i] + 0.4 + 0.05 * i;
            width[i] = (b[i] - a[i]) / 2;
        }
        if (ndim <= 3) {
            width[0] = (b[0] - a[0]) / 4;
            width[ndim - 1] = (b[ndim - 1] - a[ndim - 1]) / 6;
        }
        std::vector<std::vector<int>> parts;
        std::vector<int> cur;
        partitions(7, 7, ndim, cur, parts);
        g_shift = 0.3;
        for (const auto &p : parts) {
            for (bool reversed : {false, true}) {
                g_expo.assign(ndim, 0);
                for (size_t i = 0; i < p.size(); i++) g_expo[reversed ? ndim - 1 - i : i] = p[i];
                int degree = 0;
                for (int e : p) degree += e;
                double err = -1, est = 0;
                basrul_(ndim, a.data(), b.data(), width.data(), monomial, w.data(), lenrul, g.data(), centre.data(),
                        z.data(), err, est);
                const double exact = monomial_integral(g_expo, a, b, g_shift);
                double volume = 1;
                for (int i = 0; i < ndim; i++) volume *= b[i] - a[i];
                if (exact_for(ndim, degree, static_cast<int>(p.size()))) {
                    EXPECT_NEAR(est, exact, 1e-12 * volume) << "ndim " << ndim << " degree " << degree;
                }
                // Degree five or less: both degree-five null rules vanish.
                if (degree <= 5) {
                    EXPECT_LT(err, 1e-12 * volume) << "ndim " << ndim << " degree " << degree;
                }
            }
        }
    }
}

TEST(CubatureRule, PointsPerCell) {
    const int expected[][2] = {{1, 9}, {2, 21}, {3, 39}, {11, 2335}, {12, 601}, {19, 1483}};
    for (const auto &c : expected) {
        const int ndim = c[0], lenrul = lenrul_for(ndim);
        std::vector<double> w(4 * lenrul), g(ndim * lenrul), centre(ndim), z(ndim);
        std::vector<double> a(ndim, 0.0), b(ndim, 1.0), width(ndim, 0.5);
        bsinit_(ndim, w.data(), lenrul, g.data());
        g_calls = 0;
        double err = 0, est = 0;
        basrul_(ndim, a.data(), b.data(), width.data(), counting_one, w.data(), lenrul, g.data(), centre.data(),
                z.data(), err, est);
        EXPECT_EQ(g_calls, c[1]) << ndim;
        EXPECT_NEAR(est, 1.0, 1e-13) << ndim;
        EXPECT_LT(err, 1e-13) << ndim;
        // The cubature's size query reports the same count.
        std::vector<double> work(8000, 0.0);
        int mincls = 1;
        const int maxcls = 0;
        int inform = -1;
        double fabsest = -7, finest = -7;
        g_calls = 0;
        adapt_(ndim, mincls, maxcls, counting_one, 1e-6, 0.0, 8000, work.data(), fabsest, finest, inform);
        EXPECT_EQ(inform, 2);
        EXPECT_EQ(mincls, c[1]);
        EXPECT_EQ(g_calls, 0);
        EXPECT_EQ(fabsest, -7);
        EXPECT_EQ(finest, -7);
    }
}

namespace {
std::set<std::vector<double>> g_points;
double record_point(const int &ndim, const double *x) {
    g_points.insert(std::vector<double>(x, x + ndim));
    return 1.0;
}
}  // namespace

TEST(CubatureRule, FulsumVisitsEachOrbitPointOnceAndRestoresTheGenerator) {
    struct Case {
        std::vector<double> gen;
        size_t points;
    };
    const Case cases[] = {
        {{0.0, 0.0, 0.0}, 1},
        {{0.7, 0.0, 0.0, 0.0}, 8},
        {{0.7, 0.7, 0.0, 0.0}, 24},      // 4*3/2 arrangements, 4 sign patterns
        {{0.9, 0.5, 0.0}, 24},           // 6 arrangements, 4 sign patterns
        {{0.6, 0.6, 0.6}, 8},            // one arrangement, 8 sign patterns
        {{0.8, 0.6, 0.6, 0.0, 0.0}, 240},  // 5!/(2!2!) = 30 arrangements, 8 signs
    };
    for (const auto &c : cases) {
        const int s = static_cast<int>(c.gen.size());
        std::vector<double> g = c.gen, x(s), centre(s, 0.5), hw(s, 0.25);
        g_points.clear();
        const double total = fulsum_(s, centre.data(), hw.data(), x.data(), g.data(), record_point);
        EXPECT_EQ(g_points.size(), c.points);
        EXPECT_EQ(total, static_cast<double>(c.points));
        EXPECT_EQ(g, c.gen);
        // Every point is a signed arrangement of the generator about the centre.
        std::vector<double> want = c.gen;
        std::sort(want.begin(), want.end());
        for (const auto &p : g_points) {
            std::vector<double> got(s);
            for (int i = 0; i < s; i++) got[i] = std::fabs((p[i] - 0.5) / 0.25);
            std::sort(got.begin(), got.end());
            for (int i = 0; i < s; i++) EXPECT_NEAR(got[i], want[i], 1e-15);
        }
    }
}

// ---------------------------------------------------------------------------
// Adaptive subregion cubature
// ---------------------------------------------------------------------------

namespace {

double constant_25(const int &, const double *) { return 2.5; }

// prod_i exp(-c (z_i - m)^2) with its exact integral over the unit cube.
double g_peak_c = 4, g_peak_m = 0.4;
double peak(const int &ndim, const double *z) {
    double s = 0;
    for (int i = 0; i < ndim; i++) s += (z[i] - g_peak_m) * (z[i] - g_peak_m);
    return std::exp(-g_peak_c * s);
}
double peak_integral(int ndim) {
    const double r = std::sqrt(g_peak_c);
    const double one = std::sqrt(M_PI) / (2 * r) * (std::erf(r * (1 - g_peak_m)) + std::erf(r * g_peak_m));
    return std::pow(one, ndim);
}

// A sharp peak: with a zero tolerance it keeps refining.
double sharp_peak(const int &ndim, const double *z) {
    double s = 0;
    for (int i = 0; i < ndim; i++) s += (z[i] - 0.3) * (z[i] - 0.3);
    return 1 / (0.01 + s);
}

int rulcls_for(int ndim) {
    if (ndim == 1) return 9;
    if (ndim < 12) return (1 << ndim) + 2 * ndim * (ndim + 2) + 1;
    return 2 * ndim * (2 * ndim + 1) + 1;
}

}  // namespace

TEST(AdaptiveCubature, ConstantIntegrandNeedsOneRuleApplication) {
    for (int ndim : {2, 3, 12}) {
        std::vector<double> work(8000, 0.0);
        int mincls = 0, inform = -1;
        double fabsest = 0, finest = 0;
        adapt_(ndim, mincls, 1000000, constant_25, 1e-10, 0.0, 8000, work.data(), fabsest, finest, inform);
        EXPECT_EQ(inform, 0);
        // One difference call on the whole cube, then the rule on it.
        EXPECT_EQ(mincls, 4 * ndim + 1 + rulcls_for(ndim));
        EXPECT_NEAR(finest, 2.5, 1e-13);
        EXPECT_LT(fabsest, 1e-12);
        EXPECT_EQ(work[7999], 1.0);
    }
}

TEST(AdaptiveCubature, FreshStartWithLargeMinimumBuildsAGrid) {
    // ndim 2, constant integrand: all fourth differences vanish, so the axis
    // alternates 1, 2, 1, 2. Costs: difference call 9 per cell, rule 21 per
    // cell. Step 1: 9 spent, 9 + 21*2 = 51 <= 200: mesh (2,1).
    // Step 2: 9 + 18 = 27 spent, 27 + 42*2 = 111 <= 200: mesh (2,2).
    // Step 3: 27 + 36 = 63 spent, 63 + 84*3/2 = 189 <= 200: mesh (3,2).
    // Step 4: 63 + 54 = 117 spent, 117 + 126*3/2 = 306 > 200: stop.
    // Six cells become six subregions: 117 + 6*21 = 243 evaluations.
    std::vector<double> work(8000, 0.0);
    int mincls = 200, inform = -1;
    double fabsest = 0, finest = 0;
    adapt_(2, mincls, 100000, constant_25, 1e-10, 0.0, 8000, work.data(), fabsest, finest, inform);
    EXPECT_EQ(inform, 0);
    EXPECT_EQ(mincls, 243);
    EXPECT_EQ(work[7999], 6.0);
    EXPECT_NEAR(finest, 2.5, 1e-13);
}

TEST(AdaptiveCubature, SmoothIntegrandMeetsTheTolerance) {
    g_peak_c = 4;
    g_peak_m = 0.4;
    const double cases[][2] = {{2, 1e-11}, {4, 1e-8}};
    for (const auto &c : cases) {
        const int ndim = static_cast<int>(c[0]);
        std::vector<double> work(8000, 0.0);
        int mincls = 0, inform = -1;
        double fabsest = 0, finest = 0;
        adapt_(ndim, mincls, 1000000, peak, c[1], 0.0, 8000, work.data(), fabsest, finest, inform);
        EXPECT_EQ(inform, 0) << ndim;
        EXPECT_LE(fabsest, c[1]) << ndim;
        EXPECT_NEAR(finest, peak_integral(ndim), c[1]) << ndim;
        EXPECT_LE(mincls, 1000000) << ndim;
    }
}

TEST(AdaptiveCubature, BudgetLimitedCallThenContinuation) {
    g_peak_c = 60;
    g_peak_m = 0.37;
    const int ndim = 3;
    const double exact = peak_integral(ndim);
    std::vector<double> work(8000, 0.0);
    int mincls = 0, inform = -1;
    double fabsest = 0, finest = 0;
    adapt_(ndim, mincls, 400, peak, 1e-7, 0.0, 8000, work.data(), fabsest, finest, inform);
    EXPECT_EQ(inform, 1);
    EXPECT_LE(mincls, 400 + 2 * (4 * ndim + 1));
    const double first_err = fabsest, first_gap = std::fabs(finest - exact);
    EXPECT_GT(first_err, 1e-7);

    int more = -1;
    adapt_(ndim, more, 20000, peak, 1e-7, 0.0, 8000, work.data(), fabsest, finest, inform);
    EXPECT_GT(more, 0);
    EXPECT_LT(fabsest, first_err / 10);
    EXPECT_LT(std::fabs(finest - exact), first_gap);
    EXPECT_LT(std::fabs(finest - exact), fabsest);

    // Continue to convergence; a further continuation returns at once.
    more = -1;
    adapt_(ndim, more, 2000000, peak, 1e-7, 0.0, 8000, work.data(), fabsest, finest, inform);
    EXPECT_EQ(inform, 0);
    EXPECT_NEAR(finest, exact, 1e-7);
    more = -1;
    adapt_(ndim, more, 2000000, peak, 1e-7, 0.0, 8000, work.data(), fabsest, finest, inform);
    EXPECT_EQ(inform, 0);
    EXPECT_EQ(more, 0);
}

TEST(AdaptiveCubature, StoreCapacityAndRefinementOnceFull) {
    const int cases[][3] = {{2, 883, 60000}, {11, 217, 1300000}, {12, 200, 330000}, {19, 128, 500000}};
    for (const auto &c : cases) {
        const int ndim = c[0];
        std::vector<double> work(8000, 0.0);
        int mincls = 0, inform = -1;
        double fabsest = 0, finest = 0;
        adapt_(ndim, mincls, c[2], sharp_peak, 0.0, 0.0, 8000, work.data(), fabsest, finest, inform);
        EXPECT_EQ(inform, 1) << ndim;
        EXPECT_EQ(work[7999], c[1]) << ndim;
        // A full store keeps its count while grids get finer.
        int more = -1;
        adapt_(ndim, more, c[2] / 4, sharp_peak, 0.0, 0.0, 8000, work.data(), fabsest, finest, inform);
        EXPECT_EQ(inform, 1) << ndim;
        EXPECT_GT(more, 0) << ndim;
        EXPECT_EQ(work[7999], c[1]) << ndim;
    }
}

TEST(AdaptiveCubature, RefusedCalls) {
    std::vector<double> work(8000, 0.0);
    double fabsest = -3, finest = -3;
    int inform = -1;
    int mincls = 0;
    adapt_(3, mincls, 38, constant_25, 1e-6, 0.0, 8000, work.data(), fabsest, finest, inform);  // below 39
    EXPECT_EQ(inform, 2);
    EXPECT_EQ(mincls, 39);
    mincls = 500;
    adapt_(3, mincls, 400, constant_25, 1e-6, 0.0, 8000, work.data(), fabsest, finest, inform);  // max < min
    EXPECT_EQ(inform, 2);
    EXPECT_EQ(mincls, 39);
    mincls = 0;
    adapt_(3, mincls, 1000, constant_25, 1e-6, 0.0, 6 * 7 + 30 + 2, work.data(), fabsest, finest, inform);
    EXPECT_EQ(inform, 2);
    EXPECT_EQ(fabsest, -3);
    EXPECT_EQ(finest, -3);
}

namespace {
double axis2_quartic(const int &, const double *z) { return z[1] * z[1] * z[1] * z[1]; }
double axes13_quartic(const int &, const double *z) { return std::pow(z[0], 4) + std::pow(z[2], 4); }
}  // namespace

TEST(AdaptiveCubature, DifferenceAxisChoice) {
    const double a[3] = {0, 0, 0}, b[3] = {1, 1, 1}, half[3] = {0.5, 0.5, 0.5}, grid[3] = {0.25, 0.5, 0.5};
    double z[3], dif[3];
    int axis, cls;
    // Only axis 2 has a fourth difference.
    axis = 2;
    differ_(3, a, b, half, z, dif, axis2_quartic, axis, cls);
    EXPECT_EQ(axis, 2);
    EXPECT_EQ(cls, 13);
    axis = 0;
    differ_(3, a, b, grid, z, dif, axis2_quartic, axis, cls);  // two cells along axis 1
    EXPECT_EQ(axis, 2);
    EXPECT_EQ(cls, 26);
    // No differences: the axis rotates.
    const int rotation[] = {1, 2, 3, 1};
    axis = 0;
    for (int want : rotation) {
        differ_(3, a, b, half, z, dif, constant_25, axis, cls);
        EXPECT_EQ(axis, want);
    }
    // Equal largest differences on axes 1 and 3 (steps exact in binary, so
    // both axes see the same values): the rotated axis wins when it is one
    // of them, else the lower-numbered.
    const double wide[3] = {1.25, 1.25, 1.25}, wide_half[3] = {0.625, 0.625, 0.625};
    const int ties[][2] = {{2, 3}, {3, 1}, {1, 1}};
    for (const auto &t : ties) {
        axis = t[0];
        differ_(3, a, wide, wide_half, z, dif, axes13_quartic, axis, cls);
        EXPECT_EQ(axis, t[1]) << t[0];
        EXPECT_EQ(dif[0], dif[2]);
    }
    // One dimension: axis 1 without evaluations.
    g_calls = 0;
    axis = 1;
    differ_(1, a, b, half, z, dif, counting_one, axis, cls);
    EXPECT_EQ(axis, 1);
    EXPECT_EQ(cls, 0);
    EXPECT_EQ(g_calls, 0);
}

TEST(AdaptiveCubature, HeapOfSubregionsByError) {
    const double errors[] = {3, 1, 4, 1, 5, 9, 2, 6};
    std::vector<double> e(errors, errors + 8), heap(8, 0.0);
    for (int r = 1; r <= 8; r++) trestr_(r, r, heap.data(), e.data());
    auto err_at = [&](int k) { return e[static_cast<int>(heap[k - 1]) - 1]; };
    auto check_heap = [&](int n) {
        for (int k = 2; k <= n; k++) EXPECT_GE(err_at(k / 2), err_at(k)) << k;
    };
    check_heap(8);
    EXPECT_EQ(heap[0], 6.0);
    // The top's error drops: it sinks and the next largest rises.
    e[5] = 0.5;
    trestr_(6, 8, heap.data(), e.data());
    check_heap(8);
    EXPECT_EQ(heap[0], 8.0);
    // Equal children: the left one moves up; an equal parent stays put.
    std::vector<double> te = {5, 2, 2}, th(3, 0.0);
    for (int r = 1; r <= 3; r++) trestr_(r, r, th.data(), te.data());
    EXPECT_EQ(th, (std::vector<double>{1, 2, 3}));
    te[0] = 1;
    trestr_(1, 3, th.data(), te.data());
    EXPECT_EQ(th, (std::vector<double>{2, 1, 3}));
    std::vector<double> ue = {4, 4}, uh(2, 0.0);
    trestr_(1, 1, uh.data(), ue.data());
    trestr_(2, 2, uh.data(), ue.data());
    EXPECT_EQ(uh, (std::vector<double>{1, 2}));
}

// ---------------------------------------------------------------------------
// Reordering and factor
// ---------------------------------------------------------------------------

TEST(Reordering, RcswapMatchesAFullSymmetricSwap) {
    const int n = 6;
    for (int p = 1; p <= n; p++) {
        for (int q = p + 1; q <= n; q++) {
            // Full matrix with distinct entries m(i, j) = 10 max + min.
            auto m = [](int i, int j) { return 10.0 * std::max(i, j) + std::min(i, j); };
            std::vector<double> packed;
            for (int i = 1; i <= n; i++)
                for (int j = 1; j <= i; j++) packed.push_back(m(i, j));
            std::vector<double> a = {1, 2, 3, 4, 5, 6}, b = {-1, -2, -3, -4, -5, -6};
            std::vector<int> inf = {0, 1, 2, -1, 2, 1};
            rcswap_(p, q, a.data(), b.data(), inf.data(), n, packed.data());
            auto perm = [&](int i) { return i == p ? q : i == q ? p : i; };
            int k = 0;
            for (int i = 1; i <= n; i++)
                for (int j = 1; j <= i; j++) EXPECT_EQ(packed[k++], m(perm(i), perm(j))) << p << q << i << j;
            EXPECT_EQ(a[p - 1], q);
            EXPECT_EQ(a[q - 1], p);
            EXPECT_EQ(b[q - 1], -p);
            EXPECT_EQ(inf[p - 1], (std::vector<int>{0, 1, 2, -1, 2, 1})[q - 1]);
        }
    }
}

TEST(Reordering, OrderTiesAndUnlimitedVariables) {
    double y[4], a[4], b[4], cov[10], d = -1, e = -1;
    int infi[4], infis = -1;
    // Independent: the narrowest interval first.
    {
        const double lo[3] = {-2, -0.5, -1}, up[3] = {2, 0.5, 1}, cr[3] = {0, 0, 0};
        const int inf[3] = {2, 2, 2};
        ncvsrt_(3, lo, up, cr, inf, y, infis, a, b, infi, cov, d, e);
        EXPECT_EQ(infis, 0);
        EXPECT_EQ(a[0], -0.5);
        EXPECT_EQ(a[1], -1.0);
        EXPECT_EQ(a[2], -2.0);
        EXPECT_NEAR(d, Phi(-0.5), 1e-15);
        EXPECT_NEAR(e, Phi(0.5), 1e-15);
        // Symmetric intervals have truncated mean 0.
        EXPECT_NEAR(y[0], 0.0, 1e-16);
    }
    // Equal probabilities P(Z <= 0.5) = P(Z >= -0.5): the later one goes first.
    {
        const double lo[2] = {0, -0.5}, up[2] = {0.5, 0}, cr[1] = {0};
        const int inf[2] = {0, 1};
        ncvsrt_(2, lo, up, cr, inf, y, infis, a, b, infi, cov, d, e);
        EXPECT_EQ(infi[0], 1);
        EXPECT_EQ(infi[1], 0);
        // Mean of Z truncated to [-0.5, inf).
        EXPECT_NEAR(y[0], dens(-0.5) / Q(-0.5), 1e-15);
    }
    // Variables without limits move to the end.
    {
        const double lo[4] = {0, -1, 0, 0}, up[4] = {0, 1, 0, 0.3}, cr[6] = {0, 0, 0, 0, 0, 0};
        const int inf[4] = {-1, 2, -1, 0};
        ncvsrt_(4, lo, up, cr, inf, y, infis, a, b, infi, cov, d, e);
        EXPECT_EQ(infis, 2);
        EXPECT_GE(infi[0], 0);
        EXPECT_GE(infi[1], 0);
        EXPECT_LT(infi[2], 0);
        EXPECT_LT(infi[3], 0);
    }
    // Every code negative: nothing to order, d and e untouched.
    {
        const double lo[2] = {0, 0}, up[2] = {0, 0}, cr[1] = {0.5};
        const int inf[2] = {-1, -1};
        d = -1;
        e = -1;
        ncvsrt_(2, lo, up, cr, inf, y, infis, a, b, infi, cov, d, e);
        EXPECT_EQ(infis, 2);
        EXPECT_EQ(d, -1.0);
        EXPECT_EQ(e, -1.0);
    }
}

TEST(Reordering, ScaledFactorReproducesTheReorderedCorrelations) {
    const int n = 4;
    const double r[4][4] = {{1, 0.5, 0.3, 0.2}, {0.5, 1, 0.4, -0.1}, {0.3, 0.4, 1, 0.6}, {0.2, -0.1, 0.6, 1}};
    const double lo[4] = {-1.1, -0.7, -1.5, -0.9}, up[4] = {1.3, 0.6, 2.0, 1.7};
    const int inf[4] = {2, 2, 2, 2};
    std::vector<double> correl;
    for (int i = 1; i < n; i++)
        for (int j = 0; j < i; j++) correl.push_back(r[i][j]);
    double y[4], a[4], b[4], cov[10], d, e;
    int infi[4], infis;
    ncvsrt_(n, lo, up, correl.data(), inf, y, infis, a, b, infi, cov, d, e);
    // Row i of cov is row i of the lower factor divided by its pivot; unit
    // variances give the pivot back, and the scaled limits name the variable.
    double l[4][4] = {};
    int perm[4];
    for (int i = 0; i < n; i++) {
        const double *row = cov + i * (i + 1) / 2;
        double ss = 0;
        for (int j = 0; j <= i; j++) ss += row[j] * row[j];
        const double piv = 1 / std::sqrt(ss);
        EXPECT_EQ(row[i], 1.0);
        for (int j = 0; j <= i; j++) l[i][j] = row[j] * piv;
        perm[i] = -1;
        for (int v = 0; v < n; v++)
            if (std::fabs(a[i] * piv - lo[v]) < 1e-12 && std::fabs(b[i] * piv - up[v]) < 1e-12) perm[i] = v;
        ASSERT_GE(perm[i], 0);
    }
    for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++) {
            double s = 0;
            for (int k = 0; k <= j; k++) s += l[i][k] * l[j][k];
            EXPECT_NEAR(s, r[perm[i]][perm[j]], 1e-14) << i << j;
        }
    // The first variable is the one with the smallest interval probability.
    EXPECT_EQ(perm[0], 1);
    EXPECT_NEAR(e - d, Phi(0.6) - Phi(-0.7), 1e-15);
}

// ---------------------------------------------------------------------------
// Box probabilities
// ---------------------------------------------------------------------------

namespace {

// Offset-indexed inputs of mymvn (element 0 unused).
struct Problem {
    int n;
    std::vector<double> lower, upper, mu;
    std::vector<int> infin;
    std::vector<std::vector<double>> sigma;
    std::vector<double *> rows;
    explicit Problem(int n_)
        : n(n_), lower(n_ + 1, 0.0), upper(n_ + 1, 0.0), mu(n_ + 1, 0.0), infin(n_ + 1, 2),
          sigma(n_ + 1, std::vector<double>(n_ + 1, 0.0)), rows(n_ + 1) {
        for (int i = 0; i <= n; i++) rows[i] = sigma[i].data();
        for (int i = 1; i <= n; i++) sigma[i][i] = 1;
    }
    double run(int maxpts, double abseps, double &error, int &inform) {
        return mymvn(maxpts, abseps, n, lower.data(), upper.data(), infin.data(), mu.data(), rows.data(), error,
                     inform);
    }
};

Problem equicorrelated(int n, double rho, double t) {
    Problem p(n);
    for (int i = 1; i <= n; i++) {
        p.lower[i] = -t;
        p.upper[i] = t;
        for (int j = 1; j <= n; j++) p.sigma[i][j] = i == j ? 1 : rho;
    }
    return p;
}

}  // namespace

TEST(BoxProbability, RefusedDimensionCounts) {
    for (int n : {0, -3, 21, 50, 60}) {
        Problem p(std::max(n, 0));
        double error = 0;
        int inform = -1;
        // The refusal reads nothing, so even n beyond the arrays is safe.
        const double v =
            mymvn(1000, 1e-3, n, p.lower.data(), p.upper.data(), p.infin.data(), p.mu.data(), p.rows.data(), error,
                  inform);
        EXPECT_EQ(v, 0.0) << n;
        EXPECT_EQ(error, 1.0) << n;
        EXPECT_EQ(inform, 2) << n;
    }
}

TEST(BoxProbability, NoLimitsOneVariableAndIndependentVariables) {
    double error;
    int inform;
    {
        Problem p(3);
        p.infin = {0, -1, -1, -1};
        EXPECT_EQ(p.run(1000, 1e-3, error, inform), 1.0);
        EXPECT_EQ(error, 0.0);
        EXPECT_EQ(inform, 0);
    }
    {
        // One limited variable among unlimited ones, with mean and variance.
        Problem p(3);
        p.infin = {0, -1, 2, -1};
        p.mu[2] = 0.5;
        p.sigma[2][2] = 4;
        p.sigma[2][1] = p.sigma[3][2] = 0.7;
        p.lower[2] = -1.5;
        p.upper[2] = 1.5;
        EXPECT_NEAR(p.run(1000, 1e-3, error, inform), Phi(0.5) - Phi(-1.0), 1e-15);
        EXPECT_EQ(error, kTinyError);
        EXPECT_EQ(inform, 0);
    }
    {
        // Independent variables: the product of the univariate probabilities.
        Problem p(5);
        p.infin = {0, 2, 0, 1, 2, 1};
        const double lo[] = {0, -1.0, 0, -0.3, 0.2, 1.1}, up[] = {0, 0.8, 1.4, 0, 2.5, 0};
        const double sd[] = {0, 1.0, 2.0, 0.5, 1.5, 3.0}, mu[] = {0, 0.1, -0.2, 0.3, 0.0, 1.0};
        double want = 1;
        for (int i = 1; i <= 5; i++) {
            p.lower[i] = lo[i];
            p.upper[i] = up[i];
            p.mu[i] = mu[i];
            p.sigma[i][i] = sd[i] * sd[i];
            const double a = p.infin[i] == 0 ? -kInf : (lo[i] - mu[i]) / sd[i];
            const double b = p.infin[i] == 1 ? kInf : (up[i] - mu[i]) / sd[i];
            want *= Phi(b) - Phi(a);
        }
        EXPECT_NEAR(p.run(5000 * 125, 1e-6, error, inform), want, 1e-12);
        EXPECT_EQ(inform, 0);
        EXPECT_LE(error, 1e-6);
    }
}

TEST(BoxProbability, TwoEffectiveVariablesInClosedForm) {
    double error;
    int inform;
    Problem p(3);
    p.infin = {0, 2, -1, 1};
    p.lower[1] = -0.4;
    p.upper[1] = 1.6;
    p.lower[3] = 0.3;
    p.sigma[3][1] = 0.6;
    p.sigma[2][1] = p.sigma[3][2] = 0.2;
    const double v = p.run(1000, 1e-3, error, inform);
    EXPECT_NEAR(v, box2(-0.4, 1.6, 0.3, kInf, 0.6), 1e-14);
    const double bl[2] = {-0.4, 0.3}, bu[2] = {1.6, 0};
    const int bi[2] = {2, 1};
    EXPECT_NEAR(v, bvn_(bl, bu, bi, 0.6), 1e-15);
    EXPECT_EQ(error, kTinyError);
    EXPECT_EQ(inform, 0);
}

TEST(BoxProbability, PerfectlyCorrelatedPairIsExact) {
    struct Case {
        double r;
        int c1, c2;
        double l1, u1, l2, u2;
        double want;
    };
    const Case cases[] = {
        // Z2 = Z1: [-1, 2] and [0, 3] meet in [0, 2].
        {1, 2, 2, -1, 2, 0, 3, Phi(2) - Phi(0)},
        // Z2 = -Z1: Z1 in [-1, 2] and in [-3, 0].
        {-1, 2, 2, -1, 2, 0, 3, Phi(0) - Phi(-1)},
        // Z1 <= 1 and -Z1 >= 0.5.
        {-1, 0, 1, 0, 1, 0.5, 0, Phi(-0.5)},
        // Z1 >= 0.2 and Z1 <= -0.1: empty.
        {1, 1, 0, 0.2, 0, 0, -0.1, 0.0},
        // The maximum test's box [-t, t] twice.
        {-1, 2, 2, -1.7, 1.7, -1.7, 1.7, Phi(1.7) - Phi(-1.7)},
        {1, 2, 2, -1.7, 1.7, -1.7, 1.7, Phi(1.7) - Phi(-1.7)},
    };
    for (const auto &c : cases) {
        Problem p(2);
        p.infin = {0, c.c1, c.c2};
        p.lower = {0, c.l1, c.l2};
        p.upper = {0, c.u1, c.u2};
        p.sigma[2][1] = c.r;
        double error = 0;
        int inform = -1;
        EXPECT_NEAR(p.run(1000, 1e-3, error, inform), c.want, 1e-15) << c.r << " " << c.l1;
        EXPECT_EQ(error, kTinyError);
        EXPECT_EQ(inform, 0);
    }
    // Variances other than one: the copies are standardized first.
    Problem p(2);
    p.sigma = {{0, 0, 0}, {0, 4, -6}, {0, -6, 9}};
    p.lower = {0, -2, 0};
    p.upper = {0, 4, 9};
    double error = 0;
    int inform = -1;
    EXPECT_NEAR(p.run(1000, 1e-3, error, inform), Phi(0) - Phi(-1), 1e-15);
}

TEST(BoxProbability, PerfectlyAntiCorrelatedPairInsideALargerProblem) {
    // Z2 = -Z1 adds nothing to |Z1| <= t, so the box is that of (Z1, Z3).
    const double t = 1.5;
    Problem p(3);
    for (int i = 1; i <= 3; i++) {
        p.lower[i] = -t;
        p.upper[i] = t;
    }
    p.sigma[2][1] = -1;
    p.sigma[3][1] = 0.3;
    p.sigma[3][2] = -0.3;
    double error = 0;
    int inform = -1;
    const double v = p.run(5000 * 27, 1e-6, error, inform);
    EXPECT_EQ(inform, 0);
    EXPECT_NEAR(v, box2(-t, t, -t, t, 0.3), 4e-6);
}

TEST(BoxProbability, EquicorrelatedMaximumAgainstOneDimensionalIntegral) {
    struct Case {
        int n;
        double rho, t, abseps;
    };
    const Case cases[] = {
        {3, 0.5, 2.0, 1e-4}, {3, 0.2, 1.2, 1e-7}, {5, 0.3, 2.5, 1e-4},
        {5, 0.6, 1.8, 1e-6}, {10, 0.4, 2.8, 1e-4}, {10, 0.1, 3.3, 1e-5},
    };
    for (const auto &c : cases) {
        Problem p = equicorrelated(c.n, c.rho, c.t);
        double error = 0;
        int inform = -1;
        const double v = p.run(5000 * c.n * c.n * c.n, c.abseps, error, inform);
        EXPECT_EQ(inform, 0) << c.n;
        EXPECT_LE(error, c.abseps) << c.n;
        // The reported error scales the cubature's own estimate down by the
        // square root of (points per rule / evaluations spent), a heuristic:
        // the true error may exceed it by a small factor.
        EXPECT_NEAR(v, equicorrelated_box(c.n, c.rho, c.t), 4 * c.abseps) << c.n << " " << c.rho;
    }
    // Means and variances: the same probability after standardization.
    Problem p(3);
    const double sd[] = {0, 2.0, 0.5, 3.0}, mu[] = {0, 1.0, -1.0, 0.5};
    for (int i = 1; i <= 3; i++) {
        p.mu[i] = mu[i];
        p.lower[i] = mu[i] - 2.0 * sd[i];
        p.upper[i] = mu[i] + 2.0 * sd[i];
        for (int j = 1; j <= 3; j++) p.sigma[i][j] = (i == j ? 1 : 0.5) * sd[i] * sd[j];
    }
    double error = 0;
    int inform = -1;
    EXPECT_NEAR(p.run(5000 * 27, 1e-6, error, inform), equicorrelated_box(3, 0.5, 2.0), 4e-6);
    EXPECT_EQ(inform, 0);
}

TEST(BoxProbability, BudgetExhaustedAndBudgetBelowOneRule) {
    const double exact = equicorrelated_box(5, 0.3, 2.5);
    {
        Problem p = equicorrelated(5, 0.3, 2.5);
        double error = 0;
        int inform = -1;
        const double v = p.run(3000, 1e-12, error, inform);
        EXPECT_EQ(inform, 1);
        EXPECT_GT(error, 1e-12);
        EXPECT_NEAR(v, exact, 1e-2);
    }
    // Three variables integrate over the square, 21 points per rule
    // application: a smaller budget evaluates nothing.
    for (int maxpts : {-5, 0, 20}) {
        Problem p = equicorrelated(3, 0.5, 2.0);
        double error = 0;
        int inform = -1;
        EXPECT_EQ(p.run(maxpts, 1e-4, error, inform), 0.0) << maxpts;
        EXPECT_EQ(error, 1.0);
        EXPECT_EQ(inform, 1);
    }
    Problem p = equicorrelated(3, 0.5, 2.0);
    double error = 0;
    int inform = -1;
    const double v = p.run(21, 1e-1, error, inform);
    EXPECT_NEAR(v, equicorrelated_box(3, 0.5, 2.0), 1e-1);
    EXPECT_NE(error, 1.0);
}

TEST(BoxProbability, LimitsThatAreNotNumbersEndTheIntegration) {
    Problem p = equicorrelated(3, 0.5, std::numeric_limits<double>::quiet_NaN());
    double error = 0;
    int inform = -1;
    const double v = p.run(5000 * 27, 1e-4, error, inform);
    EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(inform, 1);
}

// A budget of evaluations stops a cubature that would exceed it, and
// leaves one that fits exactly as it is without a budget (value, error and
// code), whatever maxpts allows.
TEST(BoxProbability, BudgetStopsOnlyTheCubaturesThatExceedIt) {
    const struct {
        int n;
        double rho, t, abseps;
        int maxpts;
    } cases[] = {{5, 0.5, 2.0, 1e-4, 200000}, {12, 0.6, 2.5, 1e-3, 2000000}, {18, 0.8, 3.0, 1e-3, 5000000}};
    for (const auto &c : cases) {
        Problem p = equicorrelated(c.n, c.rho, c.t);
        double error0 = 0;
        int inform0 = -1;
        EvaluationBudget ample{1LL << 40};
        const double v0 = mymvn(c.maxpts, c.abseps, c.n, p.lower.data(), p.upper.data(), p.infin.data(),
                                p.mu.data(), p.rows.data(), error0, inform0, ample);
        const double plain_error = error0;
        double error1 = 0;
        int inform1 = -1;
        EXPECT_EQ(p.run(c.maxpts, c.abseps, error1, inform1), v0) << c.n;
        EXPECT_EQ(error1, plain_error) << c.n;
        EXPECT_EQ(inform1, inform0) << c.n;
        EXPECT_FALSE(ample.exhausted);
        ASSERT_GT(ample.used, 0) << c.n;
        ASSERT_EQ(inform0, 0) << c.n;

        // Exactly the evaluations it needs: the same result.
        EvaluationBudget exact{ample.used};
        double error2 = 0;
        int inform2 = -1;
        EXPECT_EQ(mymvn(c.maxpts, c.abseps, c.n, p.lower.data(), p.upper.data(), p.infin.data(), p.mu.data(),
                        p.rows.data(), error2, inform2, exact),
                  v0)
            << c.n;
        EXPECT_EQ(error2, plain_error) << c.n;
        EXPECT_EQ(inform2, 0) << c.n;
        EXPECT_FALSE(exact.exhausted) << c.n;
        EXPECT_EQ(exact.used, ample.used) << c.n;

        // Well short: stopped and flagged, having spent less. (The axis
        // choice of the subdivision the budget refuses is already paid, so
        // used may pass the limit by those few evaluations.)
        for (long long limit : {ample.used / 3, 1LL, 0LL}) {
            EvaluationBudget short_budget{limit};
            double error3 = 0;
            int inform3 = -1;
            mymvn(c.maxpts, c.abseps, c.n, p.lower.data(), p.upper.data(), p.infin.data(), p.mu.data(),
                  p.rows.data(), error3, inform3, short_budget);
            EXPECT_EQ(inform3, 1) << c.n << " " << limit;
            EXPECT_TRUE(short_budget.exhausted) << c.n << " " << limit;
            EXPECT_LE(short_budget.used, limit + 2 * (4 * c.n + 1)) << c.n << " " << limit;
            EXPECT_LT(short_budget.used, ample.used) << c.n << " " << limit;
        }
    }
}
