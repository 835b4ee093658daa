// Multivariate normal box probabilities: Genz's reordering and
// separation-of-variables transformation, integrated by globally adaptive
// subregion cubature with the degree-seven rule of Genz and Malik.
#include "numeric/sadmvn.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

// The working storage below is kept per thread, so that genes can be
// integrated side by side; one computation at a time within a thread.
namespace {

// 1-based view of an array given by its first element.
template <class T>
struct Ix1 {
    T *p;
    T &operator()(int i) const { return p[i - 1]; }
};
template <class T>
Ix1<T> ix1(T *p) {
    return Ix1<T>{p};
}

// 1-based view of a matrix stored column by column with ld rows.
template <class T>
struct Ix2 {
    T *p;
    int ld;
    T &operator()(int i, int j) const { return p[static_cast<std::ptrdiff_t>(j - 1) * ld + (i - 1)]; }
};

constexpr int kMaxVars = 100;       // capacity of the integrand state
constexpr int kMaxDim = 20;         // largest problem the integration accepts
constexpr int kLenwrk = 8000;       // subregion store of the cubature
constexpr double kTinyError = 2.000000033724767e-16;  // 2e-16 held in single precision

// Integrand state, written by mvnnit_ and read by every mvnfnc_ call.
struct IntegrandState {
    double a[kMaxVars];
    double b[kMaxVars];
    int infi[kMaxVars];
    double cov[kMaxVars * (kMaxVars + 1) / 2];
    double y[kMaxVars];
    double d1;
    double e1;
};
thread_local IntegrandState ist{};

// Counters of the adaptive loop; divaxn carries the subdivision axis from
// one call to the next.
struct CubatureState {
    int funcls;
    int rgncls;
    int nwrgns;
    int divaxn;
    int difcls;
    int top;
};
thread_local CubatureState cst{};

// Parameters and orbit sizes of the degree-seven rule.
struct RuleState {
    double lamp;
    double lam1;
    double lam2;
    double lam3;
    double rulcon;
    int rulpts[6];
};
thread_local RuleState rst{};

// Subregion store and budget counters of one box probability.
struct DriverState {
    double work[kLenwrk];
    int rulcls;
    int totcls;
    int maxcls;
    int newcls;
    double oldval;
    int m;
    int infis;
};
thread_local DriverState dst{};

// mymvn, with its evaluations drawn from budget when there is one.
double mymvn_with(int maxpts, double abseps, int n, double *lower, double *upper, int *infin, double *mu,
                  double **Sigma, double &error, int &inform, EvaluationBudget *budget);

}  // namespace

// ---------------------------------------------------------------------------
// Normal distribution functions
// ---------------------------------------------------------------------------

double phi_(const double &z) {
    constexpr double p0 = 220.2068679123761, p1 = 221.2135961699311, p2 = 112.0792914978709,
                     p3 = 33.912866078383, p4 = 6.37396220353165, p5 = 0.7003830644436881,
                     p6 = 0.03526249659989109;
    constexpr double q0 = 440.4137358247522, q1 = 793.8265125199484, q2 = 637.3336333788311,
                     q3 = 296.5642487796737, q4 = 86.78073220294608, q5 = 16.06417757920695,
                     q6 = 1.755667163182642, q7 = 0.08838834764831845;
    // Beyond 10/sqrt(2) the rational function gives way to a continued fraction.
    constexpr double cutoff = 7.071067811865475;
    constexpr double root2pi = 2.506628274631001;
    const double zabs = std::fabs(z);
    double p;
    if (zabs > 37) {
        p = 0;
    } else {
        const double expntl = std::exp(-zabs * zabs / 2);
        if (zabs < cutoff) {
            p = expntl * ((((((p6 * zabs + p5) * zabs + p4) * zabs + p3) * zabs + p2) * zabs + p1) * zabs + p0) /
                (((((((q7 * zabs + q6) * zabs + q5) * zabs + q4) * zabs + q3) * zabs + q2) * zabs + q1) * zabs + q0);
        } else {
            p = expntl / (zabs + 1 / (zabs + 2 / (zabs + 3 / (zabs + 4 / (zabs + 0.65))))) / root2pi;
        }
    }
    if (z > 0) p = 1 - p;
    return p;
}

double phinv_(const double &p) {
    // Wichura's AS 241 (PPND16): central region, intermediate and far tails.
    constexpr double split1 = 0.425, split2 = 5, const1 = 0.180625, const2 = 1.6;
    constexpr double a0 = 3.3871328727963666080, a1 = 1.3314166789178437745e+2, a2 = 1.9715909503065514427e+3,
                     a3 = 1.3731693765509461125e+4, a4 = 4.5921953931549871457e+4,
                     a5 = 6.7265770927008700853e+4, a6 = 3.3430575583588128105e+4,
                     a7 = 2.5090809287301226727e+3;
    constexpr double b1 = 4.2313330701600911252e+1, b2 = 6.8718700749205790830e+2, b3 = 5.3941960214247511077e+3,
                     b4 = 2.1213794301586595867e+4, b5 = 3.9307895800092710610e+4,
                     b6 = 2.8729085735721942674e+4, b7 = 5.2264952788528545610e+3;
    constexpr double c0 = 1.42343711074968357734, c1 = 4.63033784615654529590, c2 = 5.76949722146069140550,
                     c3 = 3.64784832476320460504, c4 = 1.27045825245236838258, c5 = 2.41780725177450611770e-1,
                     c6 = 2.27238449892691845833e-2, c7 = 7.74545014278341407640e-4;
    constexpr double d1 = 2.05319162663775882187, d2 = 1.67638483018380384940, d3 = 6.89767334985100004550e-1,
                     d4 = 1.48103976427480074590e-1, d5 = 1.51986665636164571966e-2,
                     d6 = 5.47593808499534494600e-4, d7 = 1.05075007164441684324e-9;
    constexpr double e0 = 6.65790464350110377720, e1 = 5.46378491116411436990, e2 = 1.78482653991729133580,
                     e3 = 2.96560571828504891230e-1, e4 = 2.65321895265761230930e-2,
                     e5 = 1.24266094738807843860e-3, e6 = 2.71155556874348757815e-5,
                     e7 = 2.01033439929228813265e-7;
    constexpr double f1 = 5.99832206555887937690e-1, f2 = 1.36929880922735805310e-1,
                     f3 = 1.48753612908506148525e-2, f4 = 7.86869131145613259100e-4,
                     f5 = 1.84631831751005468180e-5, f6 = 1.42151175831644588870e-7,
                     f7 = 2.04426310338993978564e-15;
    const double q = (2 * p - 1) / 2;
    if (std::fabs(q) <= split1) {
        const double r = const1 - q * q;
        return q * (((((((a7 * r + a6) * r + a5) * r + a4) * r + a3) * r + a2) * r + a1) * r + a0) /
               (((((((b7 * r + b6) * r + b5) * r + b4) * r + b3) * r + b2) * r + b1) * r + 1);
    }
    double r = std::min(p, 1 - p);
    double value;
    if (r > 0) {
        r = std::sqrt(-std::log(r));
        if (r <= split2) {
            r = r - const2;
            value = (((((((c7 * r + c6) * r + c5) * r + c4) * r + c3) * r + c2) * r + c1) * r + c0) /
                    (((((((d7 * r + d6) * r + d5) * r + d4) * r + d3) * r + d2) * r + d1) * r + 1);
        } else {
            r = r - split2;
            value = (((((((e7 * r + e6) * r + e5) * r + e4) * r + e3) * r + e2) * r + e1) * r + e0) /
                    (((((((f7 * r + f6) * r + f5) * r + f4) * r + f3) * r + f2) * r + f1) * r + 1);
        }
    } else {
        // p at or beyond 0 or 1.
        value = 9;
    }
    if (q < 0) value = -value;
    return value;
}

int limits_(const double &a, const double &b, const int &infin, double &lower, double &upper) {
    lower = 0;
    upper = 1;
    if (infin >= 0) {
        if (infin != 0) lower = phi_(a);
        if (infin != 1) upper = phi_(b);
    }
    return 0;
}

double bvnu_(const double &sh, const double &sk, const double &r) {
    // Gauss-Legendre rules with 6, 12 and 20 points: the negative abscissae
    // and their weights, one column per rule.
    static const double x[3][10] = {
        {-0.9324695142031522, -0.6612093864662647, -0.2386191860831970},
        {-0.9815606342467191, -0.9041172563704750, -0.7699026741943050, -0.5873179542866171,
         -0.3678314989981802, -0.1252334085114692},
        {-0.9931285991850949, -0.9639719272779138, -0.9122344282513259, -0.8391169718222188,
         -0.7463319064601508, -0.6360536807265150, -0.5108670019508271, -0.3737060887154196,
         -0.2277858511416451, -0.07652652113349733}};
    static const double w[3][10] = {
        {0.1713244923791705, 0.3607615730481384, 0.4679139345726904},
        {0.04717533638651177, 0.1069393259953183, 0.1600783285433464, 0.2031674267230659, 0.2334925365383547,
         0.2491470458134029},
        {0.01761400713915212, 0.04060142980038694, 0.06267204833410906, 0.08327674157670475,
         0.1019301198172404, 0.1181945319615184, 0.1316886384491766, 0.1420961093183821, 0.1491729864726037,
         0.1527533871307259}};
    constexpr double twopi = 6.283185307179586;
    // Rule thresholds held in single precision.
    constexpr double rlow = 0.30000001192092896, rmid = 0.75, rhigh = 0.925000011920929;

    int ng, lg;
    if (std::fabs(r) < rlow) {
        ng = 0;
        lg = 3;
    } else if (std::fabs(r) < rmid) {
        ng = 1;
        lg = 6;
    } else {
        ng = 2;
        lg = 10;
    }
    const double h = sh;
    double k = sk;
    double hk = h * k;
    double bvn = 0;
    if (std::fabs(r) < rhigh) {
        const double hs = (h * h + k * k) / 2;
        const double asr = std::asin(r);
        for (int i = 0; i < lg; i++) {
            double sn = std::sin(asr * (1 + x[ng][i]) / 2);
            bvn = bvn + w[ng][i] * std::exp((sn * hk - hs) / (1 - sn * sn));
            sn = std::sin(asr * (1 - x[ng][i]) / 2);
            bvn = bvn + w[ng][i] * std::exp((sn * hk - hs) / (1 - sn * sn));
        }
        return bvn * asr / 12.566370614359172 + phi_(-h) * phi_(-k);
    }
    if (r < 0) {
        k = -k;
        hk = -hk;
    }
    if (std::fabs(r) < 1) {
        const double as = (1 - r) * (1 + r);
        double a = std::sqrt(as);
        const double bs = (h - k) * (h - k);
        const double c = (4 - hk) / 8;
        const double d = (12 - hk) / 16;
        bvn = a * std::exp(-(bs / as + hk) / 2) * (1 - c * (bs - as) * (1 - d * bs / 5) / 3 + c * d * as * as / 5);
        if (hk > -160) {
            const double b = std::sqrt(bs);
            bvn = bvn - std::exp(-hk / 2) * 2.5066282746310002 * phi_(-b / a) * b * (1 - c * bs * (1 - d * bs / 5) / 3);
        }
        a = a / 2;
        for (int i = 0; i < lg; i++) {
            const double t = a * (1 + x[ng][i]);
            double xs = t * t;
            double rs = std::sqrt(1 - xs);
            bvn = bvn + a * w[ng][i] *
                            (std::exp(-bs / (2 * xs) - hk / (1 + rs)) / rs -
                             std::exp(-(bs / xs + hk) / 2) * (1 + c * xs * (1 + d * xs)));
            const double u = 1 - x[ng][i];
            xs = as * (u * u) / 4;
            rs = std::sqrt(1 - xs);
            bvn = bvn + a * w[ng][i] * std::exp(-(bs / xs + hk) / 2) *
                            (std::exp(-hk * (1 - rs) / (2 * (1 + rs))) / rs - (1 + c * xs * (1 + d * xs)));
        }
        bvn = -bvn / twopi;
    }
    if (r > 0) bvn = bvn + phi_(-std::max(h, k));
    if (r < 0) bvn = std::max(0.0, phi_(-h) - phi_(-k)) - bvn;
    return bvn;
}

double bvn_(const double *lower, const double *upper, const int *infin, const double &correl) {
    const double &r = correl;
    const int i1 = infin[0], i2 = infin[1];
    if (i1 == 2 && i2 == 2) {
        return bvnu_(lower[0], lower[1], r) - bvnu_(upper[0], lower[1], r) - bvnu_(lower[0], upper[1], r) +
               bvnu_(upper[0], upper[1], r);
    }
    if (i1 == 2 && i2 == 1) return bvnu_(lower[0], lower[1], r) - bvnu_(upper[0], lower[1], r);
    if (i1 == 1 && i2 == 2) return bvnu_(lower[0], lower[1], r) - bvnu_(lower[0], upper[1], r);
    if (i1 == 2 && i2 == 0) return bvnu_(-upper[0], -upper[1], r) - bvnu_(-lower[0], -upper[1], r);
    if (i1 == 0 && i2 == 2) return bvnu_(-upper[0], -upper[1], r) - bvnu_(-upper[0], -lower[1], r);
    if (i1 == 1 && i2 == 0) return bvnu_(lower[0], -upper[1], -r);
    if (i1 == 0 && i2 == 1) return bvnu_(-upper[0], lower[1], -r);
    if (i1 == 1 && i2 == 1) return bvnu_(lower[0], lower[1], r);
    if (i1 == 0 && i2 == 0) return bvnu_(-upper[0], -upper[1], r);
    // No rectangle is described by any other code.
    return 0;
}

// ---------------------------------------------------------------------------
// Degree-seven cubature rule
// ---------------------------------------------------------------------------

void bsinit_(const int &ndim, double *w, const int &lenrul, double *g) {
    const Ix2<double> W{w, lenrul};
    const Ix2<double> G{g, ndim};
    const auto rulpts = ix1(rst.rulpts);
    const int n = ndim;
    double &lamp = rst.lamp, &lam1 = rst.lam1, &lam2 = rst.lam2, &lam3 = rst.lam3;

    for (int j = 1; j <= lenrul; j++) {
        for (int i = 1; i <= ndim; i++) G(i, j) = 0;
        for (int i = 1; i <= 4; i++) W(j, i) = 0;
    }
    rulpts(5) = 2 * n * (n - 1);
    rulpts(4) = 2 * n;
    rulpts(3) = 2 * n;
    rulpts(2) = 2 * n;
    rulpts(1) = 1;

    // The two free parameters are rounded to single precision.
    lamp = static_cast<double>(0.85f);
    lam3 = static_cast<double>(0.4707f);
    lam2 = 4 / (15 - 5 / lam3);
    W(5, 1) = (3 - 5 * lam3) / (180 * (lam2 - lam3) * (lam2 * lam2));
    if (n <= 11) {
        lam1 = 8 * lam3 * (31 * lam3 - 15) / ((3 * lam3 - 1) * (5 * lam3 - 3) * 35);
        W(lenrul, 1) = 0.3551433219313008 / std::pow(2.0, n);
    } else {
        const int q = 35 * (ndim - 1);
        lam1 = (q * 0.44305882064396596 / 9 - 1.9717317546930044) / (q * 0.9412764492003456 / 9 - 5.169019574179603);
    }
    W(3, 1) = (15 - 21 * (lam3 + lam1) + 35 * lam3 * lam1) / (210 * lam2 * (lam2 - lam3) * (lam2 - lam1)) -
              2 * (n - 1) * W(5, 1);
    W(2, 1) = (15 - 21 * (lam3 + lam2) + 35 * lam3 * lam2) / (210 * lam1 * (lam1 - lam3) * (lam1 - lam2));
    if (n <= 11) {
        rulpts(lenrul) = static_cast<int>(std::pow(2.0, n));
        lam3 = std::sqrt(lam3);
        for (int i = 1; i <= ndim; i++) G(i, lenrul) = lam3;
    } else {
        rulpts(6) = 2 * n * (n - 1);
        W(6, 1) = 1 / (((3 * lam3) * (3 * lam3)) * (3 * lam3) * 4);
        lam3 = std::sqrt(lam3);
        G(1, 6) = lam3;
        G(2, 6) = lam3;
    }
    if (n > 1) {
        W(5, 2) = 1 / ((6 * lam2) * (6 * lam2));
        W(5, 3) = W(5, 2);
    }
    W(3, 2) = (3 - 5 * lam1) / (30 * lam2 * (lam2 - lam1)) - 2 * (n - 1) * W(5, 2);
    W(2, 2) = (3 - 5 * lam2) / (30 * lam1 * (lam1 - lam2));
    W(4, 3) = (3 - 5 * lam2) / (30 * lamp * (lamp - lam2));
    W(3, 3) = (3 - 5 * lamp) / (30 * lam2 * (lam2 - lamp)) - 2 * (n - 1) * W(5, 3);
    W(2, 4) = 1 / (6 * lam1);

    lamp = std::sqrt(lamp);
    lam2 = std::sqrt(lam2);
    lam1 = std::sqrt(lam1);
    G(1, 2) = lam1;
    G(1, 3) = lam2;
    G(1, 4) = lamp;
    if (n > 1) {
        G(1, 5) = lam2;
        G(2, 5) = lam2;
    }
    // The centre weight makes each rule sum to one over all points.
    for (int j = 1; j <= 4; j++) {
        W(1, j) = 1;
        for (int k = 2; k <= lenrul; k++) W(1, j) = W(1, j) - rulpts(k) * W(k, j);
    }
    rst.rulcon = 2;
    rulnrm_(lenrul, 4, rst.rulpts, w, rst.rulcon);
}

void rulnrm_(const int &lenrul, const int &numnul, const int *rulpts, double *w, const double &rulcon) {
    const Ix2<double> W{w, lenrul};
    const auto pts = ix1(rulpts);
    // Inner product of the weight columns u and v, weighted by the orbit
    // sizes.
    auto orbit_weighted_product = [&](int u, int v) {
        double s = 0;
        for (int k = 1; k <= lenrul; k++) s = s + pts(k) * W(k, u) * W(k, v);
        return s;
    };
    const double normcf = orbit_weighted_product(1, 1);
    for (int kk = 2; kk <= numnul; kk++) {
        for (int k = 1; k <= lenrul; k++) W(k, kk) = W(k, kk) - W(k, 1);
        for (int jj = 2; jj <= kk - 1; jj++) {
            const double alpha = -orbit_weighted_product(jj, kk) / normcf;
            for (int k = 1; k <= lenrul; k++) W(k, kk) = W(k, kk) + alpha * W(k, jj);
        }
        const double normnl = orbit_weighted_product(kk, kk);
        const double alpha = std::sqrt(normcf / normnl);
        for (int k = 1; k <= lenrul; k++) W(k, kk) = alpha * W(k, kk);
    }
    for (int jj = 2; jj <= numnul; jj++) {
        for (int k = 1; k <= lenrul; k++) W(k, jj) = W(k, jj) / rulcon;
    }
}

namespace {

// Moves the centre z to the centre of the next cell of the box from a to b
// with cell half widths width, axis 1 fastest; false after the last cell.
inline bool next_cell(double *z, const double *a, const double *b, const double *width, int ndim) {
    for (int i = 0; i < ndim; i++) {
        z[i] = z[i] + 2 * width[i];
        if (z[i] < b[i]) return true;
        z[i] = a[i] + width[i];
    }
    return false;
}

}  // namespace

void basrul_(const int &ndim, const double *a, const double *b, const double *width, mvn_integrand functn,
             const double *w, const int &lenrul, double *g, double *center, double *z, double &rgnert,
             double &basest) {
    const Ix2<const double> W{w, lenrul};
    double rgnvol = 1;
    for (int i = 0; i < ndim; i++) {
        rgnvol = (rgnvol + rgnvol) * width[i];
        center[i] = a[i] + width[i];
    }
    basest = 0;
    rgnert = 0;
    for (;;) {
        double rgnval = 0, rgnerr = 0, rgncmp = 0, rgncpt = 0;
        for (int k = 1; k <= lenrul; k++) {
            const double fsymsm =
                fulsum_(ndim, center, width, z, g + static_cast<std::ptrdiff_t>(k - 1) * ndim, functn);
            rgnval = rgnval + W(k, 1) * fsymsm;
            rgnerr = rgnerr + W(k, 2) * fsymsm;
            rgncmp = rgncmp + W(k, 3) * fsymsm;
            rgncpt = rgncpt + W(k, 4) * fsymsm;
        }
        // Error from the null rules; a fast-decaying sequence of null-rule
        // values earns a halved estimate, a slow one the larger of the two.
        double e1 = std::sqrt(rgnerr * rgnerr + rgncmp * rgncmp);
        const double e2 = std::sqrt(rgncpt * rgncpt + rgncmp * rgncmp);
        if (4 * e1 < e2) e1 = e1 / 2;
        if (2 * e1 > e2) e1 = std::max(e1, e2);
        rgnert = rgnert + rgnvol * e1;
        basest = basest + rgnvol * rgnval;
        if (!next_cell(center, a, b, width, ndim)) return;
    }
}

double fulsum_(const int &s, const double *center, const double *hwidth, double *x, double *g, mvn_integrand f) {
    double total = 0;
    for (;;) {
        double intsum = 0;
        for (int i = 0; i < s; i++) x[i] = g[i] * hwidth[i] + center[i];
        // Every sign pattern of the non-zero entries, entry 1 changing fastest.
        for (;;) {
            intsum = intsum + f(s, x);
            int i = 0;
            for (; i < s; i++) {
                g[i] = -g[i];
                x[i] = g[i] * hwidth[i] + center[i];
                if (g[i] < 0) break;
            }
            if (i == s) break;
        }
        total = total + intsum;
        // Next distinct arrangement of the entries.
        int i = 1;
        while (i < s && !(g[i - 1] > g[i])) i++;
        if (i >= s) break;
        const double gi = g[i];
        std::reverse(g, g + i);
        int l = i - 1;
        while (!(g[l] > gi)) l--;
        g[i] = g[l];
        g[l] = gi;
    }
    // The last arrangement is the starting one reversed.
    std::reverse(g, g + s);
    return total;
}

// ---------------------------------------------------------------------------
// Adaptive subregion cubature
// ---------------------------------------------------------------------------

void adapt_(const int &ndim, int &mincls, const int &maxcls, mvn_integrand functn, const double &fabsreq,
            const double &relreq, const int &lenwrk, double *work, double &fabsest, double &finest, int &inform) {
    int lenrul, rulcls;
    if (ndim == 1) {
        lenrul = 5;
        rulcls = 9;
    } else if (ndim < 12) {
        lenrul = 6;
        rulcls = static_cast<int>(std::pow(2.0, ndim) + 2 * ndim * (ndim + 2) + 1);
    } else {
        lenrul = 6;
        rulcls = 2 * ndim * (2 * ndim + 1) + 1;
    }
    if (lenwrk >= lenrul * (ndim + 4) + 10 * ndim + 3 && maxcls >= rulcls && maxcls >= mincls) {
        const int mxrgns = (lenwrk - lenrul * (ndim + 4) - 7 * ndim) / (3 * ndim + 3);
        const int inerrs = 1;
        const int invals = inerrs + mxrgns;
        const int inptrs = invals + mxrgns;
        const int inlwrs = inptrs + mxrgns;
        const int inuprs = inlwrs + mxrgns * ndim;
        const int inmshs = inuprs + mxrgns * ndim;
        const int inwgts = inmshs + mxrgns * ndim;
        const int inpnts = inwgts + lenrul * 4;
        const int inlowr = inpnts + lenrul * ndim;
        const int inuppr = inlowr + ndim;
        const int inwdth = inuppr + ndim;
        const int inmesh = inwdth + ndim;
        const int inwork = inmesh + ndim;
        const auto W = ix1(work);
        int sbrgns = 0;
        if (mincls < 0) sbrgns = static_cast<int>(W(lenwrk));
        adbase_(ndim, mincls, maxcls, functn, fabsreq, relreq, fabsest, finest, sbrgns, mxrgns, rulcls, lenrul,
                &W(inerrs), &W(invals), &W(inptrs), &W(inlwrs), &W(inuprs), &W(inmshs), &W(inwgts), &W(inpnts),
                &W(inlowr), &W(inuppr), &W(inwdth), &W(inmesh), &W(inwork), inform);
        W(lenwrk) = sbrgns;
    } else {
        inform = 2;
        mincls = rulcls;
    }
}

void adbase_(const int &ndim, int &mincls, const int &maxcls, mvn_integrand functn, const double &fabsreq,
             const double &relreq, double &fabsest, double &finest, int &sbrgns, const int &mxrgns,
             const int &rulcls, const int &lenrul, double *errors, double *values, double *pontrs, double *lowers,
             double *uppers, double *meshes, double *weghts, double *points, double *lower, double *upper,
             double *width, double *mesh, double *work, int &inform) {
    const auto err = ix1(errors);
    const auto val = ix1(values);
    const auto ptr = ix1(pontrs);
    const Ix2<double> LO{lowers, ndim};
    const Ix2<double> UP{uppers, ndim};
    const Ix2<double> ME{meshes, ndim};
    const auto lo = ix1(lower);
    const auto up = ix1(upper);
    const auto wd = ix1(width);
    const auto me = ix1(mesh);
    double *const scratch = work + ndim;
    CubatureState &c = cst;

    inform = 2;
    c.funcls = 0;
    bsinit_(ndim, weghts, lenrul, points);
    if (mincls >= 0) {
        // Fresh start: the whole cube, refined into a grid while the
        // requested minimum can pay for the rule on every cell.
        sbrgns = 0;
        for (int i = 1; i <= ndim; i++) {
            lo(i) = 0;
            me(i) = 1;
            wd(i) = 0.5;
            up(i) = 1;
        }
        c.divaxn = 0;
        c.rgncls = rulcls;
        c.nwrgns = 1;
        for (;;) {
            differ_(ndim, lower, upper, width, work, scratch, functn, c.divaxn, c.difcls);
            c.funcls = c.funcls + c.difcls;
            const double m = me(c.divaxn);
            if (!(mincls >= c.funcls + c.rgncls * (m + 1) / m)) break;
            c.rgncls = static_cast<int>(c.rgncls * (m + 1) / m);
            c.nwrgns = static_cast<int>(c.nwrgns * (m + 1) / m);
            me(c.divaxn) = m + 1;
            wd(c.divaxn) = 1 / (2 * (m + 1));
        }
        // Each cell its own subregion when the store has room for all.
        if (c.nwrgns <= mxrgns) {
            for (int i = 1; i <= ndim; i++) {
                up(i) = lo(i) + 2 * wd(i);
                me(i) = 1;
            }
        }
        for (;;) {
            sbrgns = sbrgns + 1;
            basrul_(ndim, lower, upper, width, functn, weghts, lenrul, points, work, scratch, err(sbrgns),
                    val(sbrgns));
            trestr_(sbrgns, sbrgns, pontrs, errors);
            for (int i = 1; i <= ndim; i++) {
                LO(i, sbrgns) = lo(i);
                UP(i, sbrgns) = up(i);
                ME(i, sbrgns) = me(i);
            }
            // Next cell, axis 1 fastest.
            int i = 1;
            for (; i <= ndim; i++) {
                lo(i) = up(i);
                up(i) = lo(i) + 2 * wd(i);
                if (lo(i) + wd(i) < 1) break;
                lo(i) = 0;
                up(i) = lo(i) + 2 * wd(i);
            }
            if (i > ndim) break;
        }
        c.funcls = c.funcls + sbrgns * rulcls;
    }

    for (;;) {
        finest = 0;
        fabsest = 0;
        for (int r = 1; r <= sbrgns; r++) {
            finest = finest + val(r);
            fabsest = fabsest + err(r);
        }
        // An error estimate that is not a number does not exceed the
        // tolerance and so ends the refinement once the minimum is met.
        if (!(fabsest > std::max(fabsreq, relreq * std::fabs(finest)) || c.funcls < mincls)) {
            inform = 0;
            mincls = c.funcls;
            return;
        }
        // Refine the subregion with the largest error.
        c.top = static_cast<int>(ptr(1));
        const int top = c.top;
        c.rgncls = rulcls;
        for (int i = 1; i <= ndim; i++) {
            lo(i) = LO(i, top);
            up(i) = UP(i, top);
            me(i) = ME(i, top);
            wd(i) = (up(i) - lo(i)) / (2 * me(i));
            c.rgncls = static_cast<int>(c.rgncls * me(i));
        }
        differ_(ndim, lower, upper, width, work, scratch, functn, c.divaxn, c.difcls);
        c.funcls = c.funcls + c.difcls;
        const int ax = c.divaxn;
        const double m = me(ax);
        c.rgncls = static_cast<int>(c.rgncls * (m + 1) / m);
        if (c.funcls + c.rgncls > maxcls) {
            inform = 1;
            mincls = c.funcls;
            return;
        }
        if (sbrgns < mxrgns) {
            // Halve along the chosen axis into top and a new subregion.
            c.nwrgns = 1;
            wd(ax) = wd(ax) * 0.5;
            const int nw = sbrgns + 1;
            for (int i = 1; i <= ndim; i++) {
                LO(i, nw) = lo(i);
                UP(i, nw) = up(i);
                ME(i, nw) = me(i);
            }
            UP(ax, top) = lo(ax) + 2 * wd(ax);
            LO(ax, nw) = UP(ax, top);
        } else {
            // Store full: a finer grid on the same box.
            c.nwrgns = 0;
            wd(ax) = me(ax) * wd(ax) / (me(ax) + 1);
            ME(ax, top) = me(ax) + 1;
        }
        c.funcls = c.funcls + c.rgncls;
        basrul_(ndim, &LO(1, top), &UP(1, top), width, functn, weghts, lenrul, points, work, scratch, err(top),
                val(top));
        trestr_(top, sbrgns, pontrs, errors);
        for (int r = sbrgns + 1; r <= sbrgns + c.nwrgns; r++) {
            basrul_(ndim, &LO(1, r), &UP(1, r), width, functn, weghts, lenrul, points, work, scratch, err(r),
                    val(r));
            trestr_(r, r, pontrs, errors);
        }
        sbrgns = sbrgns + c.nwrgns;
    }
}

void differ_(const int &ndim, const double *a, const double *b, const double *width, double *z, double *dif,
             mvn_integrand functn, int &divaxn, int &difcls) {
    difcls = 0;
    divaxn = divaxn % ndim + 1;
    if (ndim <= 1) return;
    for (int i = 0; i < ndim; i++) {
        dif[i] = 0;
        z[i] = a[i] + width[i];
    }
    for (;;) {
        const double funcen = functn(ndim, z);
        for (int i = 0; i < ndim; i++) {
            // Fourth difference at -4, -2, +2, +4 fifths of the half width.
            const double widthi = width[i] / 5;
            double frthdf = 6 * funcen;
            z[i] = z[i] - 4 * widthi;
            frthdf = frthdf + functn(ndim, z);
            z[i] = z[i] + 2 * widthi;
            frthdf = frthdf - 4 * functn(ndim, z);
            z[i] = z[i] + 4 * widthi;
            frthdf = frthdf - 4 * functn(ndim, z);
            z[i] = z[i] + 2 * widthi;
            frthdf = frthdf + functn(ndim, z);
            // Ignore a difference below the rounding level of the centre value.
            if (funcen + 0.125 * frthdf != funcen) dif[i] = dif[i] + std::fabs(frthdf) * width[i];
            z[i] = z[i] - 4 * widthi;
        }
        difcls = difcls + 4 * ndim + 1;
        if (!next_cell(z, a, b, width, ndim)) break;
    }
    const auto d = ix1(dif);
    for (int i = 1; i <= ndim; i++) {
        if (d(i) > d(divaxn)) divaxn = i;
    }
}

void trestr_(const int &pointr, const int &sbrgns, double *pontrs, const double *rgners) {
    const auto ptr = ix1(pontrs);
    const auto err = ix1(rgners);
    // Error of the subregion held at heap position k.
    auto at = [&](int k) { return err(static_cast<int>(ptr(k))); };
    const double rgnerr = err(pointr);
    int subrgn;
    if (static_cast<double>(pointr) == ptr(1)) {
        // The refined top goes back: sift down.
        subrgn = 1;
        while (2 * subrgn <= sbrgns) {
            int subtmp = 2 * subrgn;
            if (subtmp != sbrgns && at(subtmp + 1) > at(subtmp)) subtmp = subtmp + 1;
            if (rgnerr < at(subtmp)) {
                ptr(subrgn) = ptr(subtmp);
                subrgn = subtmp;
            } else {
                break;
            }
        }
    } else {
        // A new subregion at the end: sift up.
        subrgn = sbrgns;
        while (subrgn / 2 >= 1 && rgnerr > at(subrgn / 2)) {
            ptr(subrgn) = ptr(subrgn / 2);
            subrgn = subrgn / 2;
        }
    }
    ptr(subrgn) = pointr;
}

// ---------------------------------------------------------------------------
// Multivariate normal front end
// ---------------------------------------------------------------------------

double mymvn(int maxpts, double abseps, int n, double *lower, double *upper, int *infin, double *mu, double **Sigma,
             double &error, int &inform) {
    return mymvn_with(maxpts, abseps, n, lower, upper, infin, mu, Sigma, error, inform, nullptr);
}

double mymvn(int maxpts, double abseps, int n, double *lower, double *upper, int *infin, double *mu, double **Sigma,
             double &error, int &inform, EvaluationBudget &budget) {
    return mymvn_with(maxpts, abseps, n, lower, upper, infin, mu, Sigma, error, inform, &budget);
}

namespace {

double mymvn_with(int maxpts, double abseps, int n, double *lower, double *upper, int *infin, double *mu,
                  double **Sigma, double &error, int &inform, EvaluationBudget *budget) {
    // Refuse before copying: the working copies hold the accepted range only.
    if (n < 1 || n > kMaxDim) {
        error = 1;
        inform = 2;
        return 0;
    }
    int inf[kMaxDim] = {};
    double low[kMaxDim] = {};
    double upp[kMaxDim] = {};
    double correl[kMaxDim * (kMaxDim - 1) / 2] = {};
    int ij = 0;
    for (int j = 1; j <= n; j++) {
        inf[j - 1] = infin[j];
        if (infin[j] > 0) low[j - 1] = (lower[j] - mu[j]) / std::sqrt(Sigma[j][j]);
        if (infin[j] == 0 || infin[j] == 2) upp[j - 1] = (upper[j] - mu[j]) / std::sqrt(Sigma[j][j]);
        for (int k = 1; k <= j - 1; k++) correl[ij++] = Sigma[j][k] / std::sqrt(Sigma[j][j] * Sigma[k][k]);
    }
    const double releps = 0;
    double value = 0;
    sadmvn_(n, low, upp, inf, correl, maxpts, abseps, releps, error, value, inform, budget);
    return value;
}

}  // namespace

void sadmvn_(const int &n, const double *lower, const double *upper, const int *infin, const double *correl,
             const int &maxpts, const double &abseps, const double &releps, double &error, double &value,
             int &inform, EvaluationBudget *budget) {
    if (n < 1 || n > kMaxDim) {
        value = 0;
        error = 1;
        inform = 2;
        return;
    }
    DriverState &s = dst;
    double d = 0, e = 0;
    inform = static_cast<int>(mvnnit_(n, correl, lower, upper, infin, s.infis, d, e));
    s.m = n - s.infis;
    if (s.m == 0) {
        value = 1;
        error = 0;
        return;
    }
    if (s.m == 1) {
        value = e - d;
        error = kTinyError;
        return;
    }
    s.m = s.m - 1;
    const int lenwrk = kLenwrk;
    // A call with no budget only reports the rule's points per cell.
    s.rulcls = 1;
    adapt_(s.m, s.rulcls, 0, mvnfnc_, abseps, releps, lenwrk, s.work, error, value, inform);
    // One call of adapt_ planning at most chunk evaluations. With a budget
    // the call may plan no more than the budget has left; since the plan
    // only decides where the call stops, a call that the budget did not
    // stop did exactly what it would have done without one. True when the
    // budget stopped it (the budget is then marked exhausted).
    auto call = [&](int &mincls, int chunk) {
        if (!budget) {
            adapt_(s.m, mincls, chunk, mvnfnc_, abseps, releps, lenwrk, s.work, error, value, inform);
            return false;
        }
        const long long left = std::max(0LL, budget->limit - budget->used);
        const int cap = static_cast<int>(std::min(static_cast<long long>(chunk), left));
        adapt_(s.m, mincls, cap, mvnfnc_, abseps, releps, lenwrk, s.work, error, value, inform);
        bool stopped = false;
        if (inform == 2) {
            // Refused: nothing evaluated (mincls holds the rule's points).
            stopped = cap < s.rulcls && s.rulcls <= chunk;
        } else {
            budget->used += mincls;
            // Stopped before its next subdivision, which the chunk could
            // have paid for but the budget could not.
            stopped = inform == 1 && cap < chunk && mincls + cst.rgncls <= chunk;
        }
        if (stopped) {
            budget->exhausted = true;
            inform = 1;
        }
        return stopped;
    };
    s.maxcls = std::min(10 * s.rulcls, maxpts);
    s.totcls = 0;
    if (call(s.totcls, s.maxcls)) return;
    if (inform == 2) {
        // The budget cannot pay for one rule application: nothing was
        // evaluated and the subregion store is empty, so no continuation.
        value = 0;
        error = 1;
        inform = 1;
        return;
    }
    if (error <= std::max(abseps, releps * std::fabs(value))) return;
    for (;;) {
        s.oldval = value;
        // Grow the budget by half each time (64-bit so 3 * maxcls cannot overflow).
        const long long grown = std::min(3LL * s.maxcls / 2, static_cast<long long>(maxpts) - s.totcls);
        s.maxcls = std::max(2 * s.rulcls, static_cast<int>(grown));
        s.newcls = -1;
        if (call(s.newcls, s.maxcls)) return;
        s.totcls = s.totcls + s.newcls;
        error = std::fabs(value - s.oldval) + std::sqrt(s.rulcls * (error * error) / s.totcls);
        if (error <= std::max(abseps, releps * std::fabs(value))) {
            inform = 0;
            return;
        }
        if (s.newcls == 0) {
            // The continuation found its own estimates acceptable without a
            // single evaluation, yet the combined error fails the tolerance:
            // only estimates that are not numbers do that. Further calls
            // would change nothing, so report failure instead of looping.
            inform = 1;
            return;
        }
        if (maxpts - s.totcls <= 2 * s.rulcls) return;
    }
}

double mvnnit_(const int &n, const double *correl, const double *lower, const double *upper, const int *infin,
               int &infis, double &d, double &e) {
    IntegrandState &st = ist;
    ncvsrt_(n, lower, upper, correl, infin, st.y, infis, st.a, st.b, st.infi, st.cov, d, e);
    st.d1 = d;
    st.e1 = e;
    if (n - infis == 2) {
        if (st.cov[2] > 0) {
            // Undo the pivot scaling of the second row: back to standardized
            // limits and the correlation of the pair.
            const double t = std::sqrt(1 + st.cov[1] * st.cov[1]);
            st.a[1] = st.a[1] / t;
            st.b[1] = st.b[1] / t;
            e = bvn_(st.a, st.b, st.infi, st.cov[1] / t);
            d = 0;
        } else {
            // Zero second pivot: the second variable is c times the first
            // (c = +1 or -1 for a valid correlation matrix), so the pair lies
            // in the box exactly when the first variable lies in its own
            // interval intersected with the one the second's limits imply.
            const double c = st.cov[1];
            constexpr double inf = std::numeric_limits<double>::infinity();
            double lo = st.infi[0] != 0 ? st.a[0] : -inf;
            double hi = st.infi[0] != 1 ? st.b[0] : inf;
            if (c > 0) {
                if (st.infi[1] != 0) lo = std::max(lo, st.a[1] / c);
                if (st.infi[1] != 1) hi = std::min(hi, st.b[1] / c);
            } else if (c < 0) {
                if (st.infi[1] != 0) hi = std::min(hi, st.a[1] / c);
                if (st.infi[1] != 1) lo = std::max(lo, st.b[1] / c);
            }
            if (!(c > 0) && !(c < 0)) {
                // No usable relation (a correlation that is not a number).
                d = 0;
                e = std::numeric_limits<double>::quiet_NaN();
            } else if (lo < hi) {
                d = phi_(lo);
                e = phi_(hi);
            } else {
                d = 0;
                e = 0;
            }
        }
        infis = infis + 1;
    }
    return 0;
}

double mvnfnc_(const int &n, const double *w) {
    const IntegrandState &st = ist;
    double *const y = ist.y;
    double di = st.d1, ei = st.e1;
    double prod = st.e1 - st.d1;
    for (int i = 1; i <= n; i++) {
        y[i - 1] = phinv_(di + w[i - 1] * (ei - di));
        // Row i+1 of the scaled factor.
        const double *row = st.cov + (i + 1) * i / 2;
        double s = 0;
        for (int j = 0; j < i; j++) s = s + row[j] * y[j];
        const int code = st.infi[i];
        if (row[i] > 0) {
            limits_(st.a[i] - s, st.b[i] - s, code, di, ei);
        } else {
            // Zero pivot: the variable is fixed by the earlier ones.
            di = code == 0 ? 0 : (st.a[i] - s >= 0 ? 1 : 0);
            ei = code == 1 ? 1 : (st.b[i] - s >= 0 ? 1 : 0);
        }
        prod = prod * (ei - di);
    }
    return prod;
}

void ncvsrt_(const int &n, const double *lower, const double *upper, const double *correl, const int *infin,
             double *y, int &infis, double *a, double *b, int *infi, double *cov, double &d, double &e) {
    const auto A = ix1(a);
    const auto B = ix1(b);
    const auto Y = ix1(y);
    const auto I = ix1(infi);
    const auto C = ix1(cov);
    int ij = 0, ii = 0;
    infis = 0;
    for (int i = 1; i <= n; i++) {
        I(i) = infin[i - 1];
        if (I(i) < 0) {
            infis = infis + 1;
        } else {
            A(i) = 0;
            B(i) = 0;
            if (I(i) != 0) A(i) = lower[i - 1];
            if (I(i) != 1) B(i) = upper[i - 1];
        }
        for (int j = 1; j <= i - 1; j++) C(++ij) = correl[ii++];
        C(++ij) = 1;
    }
    if (infis == n) return;

    // Variables without limits go last.
    for (int i = n; i >= n - infis + 1; i--) {
        if (I(i) >= 0) {
            for (int j = 1; j <= i - 1; j++) {
                if (I(j) < 0) {
                    rcswap_(j, i, a, b, infi, n, cov);
                    break;
                }
            }
        }
    }

    const int k = n - infis;
    double amin = 0, bmin = 0;
    for (int i = 1; i <= k; i++) {
        // Next variable: the smallest expected interval probability given
        // the expected values of those already placed; ties to the later one.
        double emin = 1, dmin = 0, cvdiag = 0;
        int jmin = i;
        for (int j = i; j <= k; j++) {
            const int rj = j * (j - 1) / 2;
            double sum = 0, sumsq = 0;
            for (int l = 1; l <= i - 1; l++) {
                sum = sum + C(rj + l) * Y(l);
                sumsq = sumsq + C(rj + l) * C(rj + l);
            }
            const double rest = C(rj + j) - sumsq;
            const double sigma = rest > 0 ? std::sqrt(rest) : 0;
            if (sigma > 0) {
                double aj = 0, bj = 0, dj, ej;
                if (I(j) != 0) aj = (A(j) - sum) / sigma;
                if (I(j) != 1) bj = (B(j) - sum) / sigma;
                limits_(aj, bj, I(j), dj, ej);
                if (emin - dmin >= ej - dj) {
                    jmin = j;
                    if (I(j) != 0) amin = aj;
                    if (I(j) != 1) bmin = bj;
                    dmin = dj;
                    emin = ej;
                    cvdiag = sigma;
                }
            }
        }
        if (jmin != i) rcswap_(i, jmin, a, b, infi, n, cov);

        // Column i of the Cholesky factor.
        const int ri = i * (i - 1) / 2;
        C(ri + i) = cvdiag;
        for (int j = i + 1; j <= k; j++) {
            const int rj = j * (j - 1) / 2;
            if (cvdiag > 0) {
                double v = C(rj + i);
                for (int l = 1; l <= i - 1; l++) v = v - C(ri + l) * C(rj + l);
                C(rj + i) = v / cvdiag;
            } else {
                C(rj + i) = 0;
            }
        }

        if (cvdiag > 0) {
            if (emin > dmin + 1e-8) {
                // Mean of the standard normal truncated to the interval.
                double yl = 0, yu = 0;
                if (I(i) != 0) yl = -std::exp(amin * amin * (-0.5)) / 2.5066282746310007;
                if (I(i) != 1) yu = -std::exp(bmin * bmin * (-0.5)) / 2.5066282746310007;
                Y(i) = (yu - yl) / (emin - dmin);
            } else {
                // Interval too narrow for the ratio: its end or midpoint.
                if (I(i) == 0) Y(i) = bmin;
                if (I(i) == 1) Y(i) = amin;
                if (I(i) == 2) Y(i) = (amin + bmin) * 0.5;
            }
            for (int l = 1; l <= i; l++) C(ri + l) = C(ri + l) / cvdiag;
            if (I(i) != 0) A(i) = A(i) / cvdiag;
            if (I(i) != 1) B(i) = B(i) / cvdiag;
        } else {
            Y(i) = 0;
        }
    }
    limits_(A(1), B(1), I(1), d, e);
}

void rcswap_(const int &p, const int &q, double *a, double *b, int *infin, const int &n, double *c) {
    const auto C = ix1(c);
    std::swap(a[p - 1], a[q - 1]);
    std::swap(b[p - 1], b[q - 1]);
    std::swap(infin[p - 1], infin[q - 1]);
    int jj = p * (p - 1) / 2;
    int ii = q * (q - 1) / 2;
    std::swap(C(jj + p), C(ii + q));
    for (int j = 1; j <= p - 1; j++) std::swap(C(jj + j), C(ii + j));
    jj = jj + p;
    for (int i = p + 1; i <= q - 1; i++) {
        std::swap(C(jj + p), C(ii + i));
        jj = jj + i;
    }
    ii = ii + q;
    for (int i = q + 1; i <= n; i++) {
        std::swap(C(ii + p), C(ii + q));
        ii = ii + i;
    }
}
