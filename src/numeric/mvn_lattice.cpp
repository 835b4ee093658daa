#include "numeric/mvn_lattice.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "numeric/sadmvn.h"

namespace {

#include "numeric/mvn_lattice_vector.inc"

constexpr int LATTICE_LOG2_MIN = 4;
constexpr double LOG_SQRT_2PI = 0.91893853320467274178;
// A remaining variance at or below this counts as nil (singular R).
constexpr double PIVOT_TOL = 1e-10;
// Fewest variables for which the tail engine factors a sparse correlation
// matrix within its envelope (below, a point costs little either way).
constexpr int ENVELOPE_LEAST = 64;
// |x| beyond which phi_ gives exactly 0 or 1.
constexpr double PHI_SATURATES = 37.0;
// |s| beyond which a break of the exceedance count is left out in the
// NEAREST_FIRST layout: Phi(-9) = 1.1e-19, so each break left out changes
// the integrand, one over a count of at most n, by less than that.
constexpr double BREAK_NEGLIGIBLE = 9.0;

// splitmix64 (Steele, Lea and Flood 2014): a counter-based generator, so
// every shift is a function of (seed, shift, coordinate) alone.
std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

double uniform_of(std::uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

// Standard normal distribution function, with the infinities.
double Phi(double x) {
    if (x == -HUGE_VAL) return 0.0;
    if (x == HUGE_VAL) return 1.0;
    return phi_(x);
}

double density(double x) {
    if (std::isinf(x)) return 0.0;
    return std::exp(-0.5 * x * x - LOG_SQRT_2PI);
}

// Dot product with four running sums: a single sum waits on the latency of
// every addition, and the integrands spend most of their time here.
double dot(const double *x, const double *y, int len) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int l = 0;
    for (; l + 4 <= len; l += 4) {
        s0 += x[l] * y[l];
        s1 += x[l + 1] * y[l + 1];
        s2 += x[l + 2] * y[l + 2];
        s3 += x[l + 3] * y[l + 3];
    }
    for (; l < len; l++) s0 += x[l] * y[l];
    return (s0 + s1) + (s2 + s3);
}

std::uint32_t bit_reverse20(std::uint32_t k) {
    std::uint32_t r = 0;
    for (int i = 0; i < LATTICE_LOG2_MAX; i++) {
        r = (r << 1) | (k & 1U);
        k >>= 1;
    }
    return r;
}

// The randomly shifted embedded lattice points with the tent transformation:
// point k of shift q, coordinate j, is tent({phi2(k) z_j + Delta_qj}), where
// phi2 is the base-2 radical inverse, so the first 2^m points of a shift form
// the 2^m-point lattice rule. integrand(w) receives the dim coordinates; the
// stopping rule accepted(mean, error) sees the mean over shifts of the shift
// means and LATTICE_ERROR_FACTOR standard errors of it.
//
// The error is the larger of LATTICE_ERROR_FACTOR standard errors and the
// change of the mean since the previous level: a nearly constant integrand
// with rare jumps (an exceedance count) can give equal shift means at few
// points. No estimate is accepted before 2^min_log2 points per shift, nor at
// the first level.
template <class Integrand, class Accepted>
LatticeResult lattice_integrate(int dim, Integrand integrand, Accepted accepted, long long maxpts,
                                std::uint64_t seed, int min_log2) {
    const int q_count = LATTICE_SHIFTS;
    std::vector<double> shift(static_cast<std::size_t>(q_count) * dim);
    const std::uint64_t key = splitmix64(seed ^ 0x5a524e4c41545449ULL);
    for (int q = 0; q < q_count; q++) {
        const std::uint64_t shift_key = splitmix64(key + static_cast<std::uint64_t>(q));
        for (int j = 0; j < dim; j++)
            shift[static_cast<std::size_t>(q) * dim + j] = uniform_of(splitmix64(shift_key + static_cast<std::uint64_t>(j)));
    }
    std::vector<std::uint32_t> z(dim);
    for (int j = 0; j < dim; j++) z[j] = lattice_generator(j);

    std::vector<double> sums(q_count, 0.0), w(std::max(dim, 1));
    LatticeResult result;
    result.inform = 1;
    std::uint32_t done = 0;
    const double scale = 0x1.0p-20;
    for (int m = LATTICE_LOG2_MIN; m <= LATTICE_LOG2_MAX; m++) {
        const std::uint32_t size = 1U << m;
        const long long more = static_cast<long long>(q_count) * (size - done);
        if (done > 0 && result.points + more > maxpts) break;
        for (int q = 0; q < q_count; q++) {
            const double *delta = &shift[static_cast<std::size_t>(q) * dim];
            double s = 0.0;
            for (std::uint32_t k = done; k < size; k++) {
                const std::uint64_t r = bit_reverse20(k);
                for (int j = 0; j < dim; j++) {
                    double x = static_cast<double>((r * z[j]) & 0xFFFFFULL) * scale + delta[j];
                    if (x >= 1.0) x -= 1.0;
                    w[j] = 1.0 - std::fabs(2.0 * x - 1.0);
                }
                s += integrand(w.data());
            }
            sums[q] += s;
        }
        result.points += more;
        done = size;
        double mean = 0.0;
        for (int q = 0; q < q_count; q++) mean += sums[q] / size;
        mean /= q_count;
        double var = 0.0;
        for (int q = 0; q < q_count; q++) {
            const double d = sums[q] / size - mean;
            var += d * d;
        }
        var /= static_cast<double>(q_count) * (q_count - 1);
        result.error = LATTICE_ERROR_FACTOR * std::sqrt(var);
        if (m > LATTICE_LOG2_MIN) result.error = std::max(result.error, std::fabs(mean - result.value));
        result.value = mean;
        // More points cannot mend an integrand that is not a number.
        if (std::isnan(mean)) break;
        if (m > LATTICE_LOG2_MIN && m >= min_log2 && accepted(result.value, result.error)) {
            result.inform = 0;
            break;
        }
    }
    return result;
}

// The full symmetric matrix, unit diagonal, from the lower triangle of the
// correlation matrix R (n by n, row-major).
std::vector<double> full_correlation(int n, const double *R) {
    std::vector<double> C(static_cast<std::size_t>(n) * n);
    for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++) {
            const double v = i == j ? 1.0 : R[static_cast<std::size_t>(i) * n + j];
            C[static_cast<std::size_t>(i) * n + j] = v;
            C[static_cast<std::size_t>(j) * n + i] = v;
        }
    return C;
}

// Swaps variables i and j (j > i) of a Cholesky factorisation done up to
// column i: their rows of the factor so far, their rows and columns of the
// working matrix, and their remaining variances.
void swap_variables(int n, int i, int j, std::vector<double> &L, std::vector<double> &C, std::vector<double> &rem) {
    auto at = [n](std::vector<double> &M, int r, int c) -> double & { return M[static_cast<std::size_t>(r) * n + c]; };
    std::swap(rem[i], rem[j]);
    for (int l = 0; l < i; l++) std::swap(at(L, i, l), at(L, j, l));
    for (int l = 0; l < n; l++) std::swap(at(C, i, l), at(C, j, l));
    for (int l = 0; l < n; l++) std::swap(at(C, l, i), at(C, l, j));
}

// Column i of the Cholesky factor, its pivot sqrt(rem[i]) returned, and the
// variances that remain to the later variables.
double factor_column(int n, int i, std::vector<double> &L, const std::vector<double> &C, std::vector<double> &rem) {
    const double sigma = std::sqrt(rem[i]);
    L[static_cast<std::size_t>(i) * n + i] = sigma;
    const double *Li = &L[static_cast<std::size_t>(i) * n];
    for (int j = i + 1; j < n; j++) {
        double *Lj = &L[static_cast<std::size_t>(j) * n];
        Lj[i] = (C[static_cast<std::size_t>(j) * n + i] - dot(Lj, Li, i)) / sigma;
        rem[j] -= Lj[i] * Lj[i];
    }
    return sigma;
}

// Lower Cholesky factor of the correlation matrix R with the variables
// reordered so that each next variable is the one with the smallest
// expected interval probability given those before it, their values set to
// the means of their truncated conditional distributions (Gibson, Glasbey
// and Elston 1994; Genz and Bretz 2009). On return L (n by
// n, row-major) holds the factor in the new order, a and b the limits in
// that order.
void reorder_and_factor(int n, const double *R, std::vector<double> &a, std::vector<double> &b,
                        std::vector<double> &L) {
    // Full symmetric working copy, permuted along with the variables.
    std::vector<double> C = full_correlation(n, R);
    L.assign(static_cast<std::size_t>(n) * n, 0.0);
    std::vector<double> rem(n, 1.0), mean_sum(n, 0.0), y(n, 0.0);
    auto at = [n](std::vector<double> &M, int i, int j) -> double & { return M[static_cast<std::size_t>(i) * n + j]; };
    for (int i = 0; i < n; i++) {
        int jmin = i;
        double pmin = HUGE_VAL;
        for (int j = i; j < n; j++) {
            if (!(rem[j] > PIVOT_TOL)) continue;
            const double sigma = std::sqrt(rem[j]);
            const double p = Phi((b[j] - mean_sum[j]) / sigma) - Phi((a[j] - mean_sum[j]) / sigma);
            if (p < pmin) {
                pmin = p;
                jmin = j;
            }
        }
        if (jmin != i) {
            std::swap(a[i], a[jmin]);
            std::swap(b[i], b[jmin]);
            std::swap(mean_sum[i], mean_sum[jmin]);
            swap_variables(n, i, jmin, L, C, rem);
        }
        if (!(rem[i] > PIVOT_TOL)) {
            // Nil remaining variance: the variable is fixed by those before.
            at(L, i, i) = 0.0;
            y[i] = 0.0;
            continue;
        }
        const double sigma = factor_column(n, i, L, C, rem);
        const double alpha = (a[i] - mean_sum[i]) / sigma, beta = (b[i] - mean_sum[i]) / sigma;
        const double p = Phi(beta) - Phi(alpha);
        if (p > 1e-10)
            y[i] = (density(alpha) - density(beta)) / p;
        else
            y[i] = std::isinf(alpha) ? beta : std::isinf(beta) ? alpha : 0.5 * (alpha + beta);
        for (int j = i + 1; j < n; j++) mean_sum[j] += at(L, j, i) * y[i];
    }
}

// Pivoted Cholesky factor (largest remaining variance first) of a
// correlation matrix, rows in pivot order; returns the rank r. Rows are
// scaled to unit length so that every variable keeps variance 1.
int pivoted_factor(int n, const double *R, std::vector<double> &L) {
    std::vector<double> C = full_correlation(n, R);
    L.assign(static_cast<std::size_t>(n) * n, 0.0);
    std::vector<double> rem(n, 1.0);
    int r = 0;
    for (int i = 0; i < n; i++) {
        int jmax = i;
        for (int j = i + 1; j < n; j++)
            if (rem[j] > rem[jmax]) jmax = j;
        if (!(rem[jmax] > PIVOT_TOL)) break;
        if (jmax != i) swap_variables(n, i, jmax, L, C, rem);
        factor_column(n, i, L, C, rem);
        r++;
    }
    for (int i = 0; i < n; i++) {
        double *Li = &L[static_cast<std::size_t>(i) * n];
        double ss = 0.0;
        for (int l = 0; l < r; l++) ss += Li[l] * Li[l];
        const double norm = std::sqrt(ss);
        if (norm > 0.0)
            for (int l = 0; l < r; l++) Li[l] /= norm;
    }
    return r;
}

// Cholesky factor in the variables' own order of a correlation matrix
// whose nonzeros lie in a narrow envelope (banded, or nearly so): row i of
// the factor vanishes left of first[i], the first nonzero of R's row i, as
// the factorisation makes no fill-in outside the envelope (George and Liu
// 1981), so a row costs its width, not i. Used when R is positive definite
// (every remaining variance above PIVOT_TOL) and its envelope holds at most
// a quarter of the lower triangle (PIVOTED layout, from ENVELOPE_LEAST
// variables) or half of it (NEAREST_FIRST layout, any size); false
// otherwise, and the pivoted factor serves.
bool envelope_factor(int n, const double *R, TailLayout layout, std::vector<double> &L, std::vector<int> &first) {
    const bool pivoted = layout == TailLayout::PIVOTED;
    if (pivoted && n < ENVELOPE_LEAST) return false;
    first.assign(n, 0);
    double size = 0.0;
    for (int i = 0; i < n; i++) {
        int f = 0;
        while (f < i && R[static_cast<std::size_t>(i) * n + f] == 0.0) f++;
        first[i] = f;
        size += i - f + 1;
    }
    if ((pivoted ? 4.0 : 2.0) * size > 0.5 * n * (n + 1.0)) return false;
    L.assign(static_cast<std::size_t>(n) * n, 0.0);
    for (int i = 0; i < n; i++) {
        double *Li = &L[static_cast<std::size_t>(i) * n];
        for (int k = first[i]; k < i; k++) {
            const double *Lk = &L[static_cast<std::size_t>(k) * n];
            const int m = std::max(first[i], first[k]);
            Li[k] = (R[static_cast<std::size_t>(i) * n + k] - dot(Li + m, Lk + m, k - m)) / Lk[k];
        }
        const double rem = 1.0 - dot(Li + first[i], Li + first[i], i - first[i]);
        if (!(rem > PIVOT_TOL)) return false;
        Li[i] = std::sqrt(rem);
    }
    return true;
}

// The rows of a correlation matrix's lower factor L (n by n, row-major):
// within their envelope (row j from first[j] to j) where envelope is set,
// else dense up to the rank.
struct FactorRows {
    const std::vector<double> &L;
    const std::vector<int> &first;
    int n;
    bool envelope;

    const double *row(int j) const { return &L[static_cast<std::size_t>(j) * n]; }
    // Row j times x, x given over the row's whole length len.
    double dot(int j, const double *x, int len) const {
        if (!envelope) return ::dot(row(j), x, len);
        return ::dot(row(j) + first[j], x + first[j], j + 1 - first[j]);
    }
};

// The directions v_i (rows of V, n by r) along which the tail engine takes
// the exceedance count in closed form, and B_ij = l_j'v_i, the rate at
// which Z_j moves along v_i (B n by n): v_i is the sum of the other
// variables' factor rows with weights sign(R_ij), or R_ij |R_ij| when
// weighted, made orthogonal to row i and of unit length, or 0 where
// nothing is left (rank one, or one variable); r is the factor's rank.
// Variables are taken in blocks so that each factor row read serves the
// whole block: a large gene's factor does not fit the caches, and one by
// one every variable read it whole twice. Each sum runs in the same order
// as one by one, so the result is the same bit for bit.
void count_directions(const FactorRows &rows, int r, bool weighted, std::vector<double> &V, std::vector<double> &B) {
    constexpr int BLOCK = 8;
    const int n = rows.n;
    const std::vector<int> &first = rows.first;
    const bool envelope = rows.envelope;
    const std::size_t nn = static_cast<std::size_t>(n);
    V.assign(nn * r, 0.0);
    B.assign(nn * nn, 0.0);
    for (int i0 = 0; i0 < n; i0 += BLOCK) {
        const int i1 = std::min(n, i0 + BLOCK);
        double weights[BLOCK] = {};
        for (int j = 0; j < n; j++) {
            const double *Lj = rows.row(j);
            for (int i = i0; i < i1; i++) {
                if (j == i) continue;
                const double *Li = rows.row(i);
                double overlap;
                if (envelope) {
                    const int m = std::max(first[i], first[j]);
                    overlap = dot(Li + m, Lj + m, std::min(i, j) + 1 - m);
                } else {
                    overlap = dot(Li, Lj, r);
                }
                const double weight = weighted ? overlap * std::fabs(overlap) : overlap < 0.0 ? -1.0 : 1.0;
                if (weight == 0.0) continue;
                weights[i - i0] += std::fabs(weight);
                double *vi = &V[static_cast<std::size_t>(i) * r];
                for (int l = envelope ? first[j] : 0; l < (envelope ? j + 1 : r); l++) vi[l] += weight * Lj[l];
            }
        }
        for (int i = i0; i < i1; i++) {
            const double *Li = rows.row(i);
            double *vi = &V[static_cast<std::size_t>(i) * r];
            const double along = rows.dot(i, vi, r);
            for (int l = 0; l < r; l++) vi[l] -= along * Li[l];
            const double norm = std::sqrt(dot(vi, vi, r));
            // Rank one, or one variable: nothing is left to integrate along
            // (relative to the weights where they are not all 1).
            if (!(norm > (weighted ? 1e-8 * weights[i - i0] : 1e-8))) {
                for (int l = 0; l < r; l++) vi[l] = 0.0;
                continue;
            }
            for (int l = 0; l < r; l++) vi[l] /= norm;
        }
        for (int j = 0; j < n; j++)
            for (int i = i0; i < i1; i++)
                if (j != i) B[static_cast<std::size_t>(i) * n + j] = rows.dot(j, &V[static_cast<std::size_t>(i) * r], r);
    }
}

}  // namespace

std::uint32_t lattice_generator(int j) {
    constexpr int table = static_cast<int>(sizeof lattice_vector / sizeof lattice_vector[0]);
    if (j < table) return lattice_vector[j];
    // Beyond the table: odd components from a fixed generator (random rank-1
    // rules are good on average; these coordinates carry little weight).
    return static_cast<std::uint32_t>(splitmix64(0x4c41545449434521ULL + static_cast<std::uint64_t>(j)) & 0xFFFFFULL) | 1U;
}

double log_normal_upper(double x) {
    if (std::isnan(x)) return x;
    if (x == HUGE_VAL) return -HUGE_VAL;
    if (x < 0.0) return std::log1p(-0.5 * std::erfc(-x * M_SQRT1_2));
    if (x < 30.0) return std::log(0.5 * std::erfc(x * M_SQRT1_2));
    // Asymptotic series of the Mills ratio, 1 - Phi(x) = phi(x)/x (1 - 1/x^2
    // + 3/x^4 - ...): at x >= 30 its terms fall fast and six of them leave
    // a relative error below 1e-14.
    const double x2 = x * x;
    double term = 1.0, series = 1.0;
    for (int k = 1; k <= 6; k++) {
        term *= -(2.0 * k - 1.0) / x2;
        series += term;
    }
    return -0.5 * x2 - LOG_SQRT_2PI - std::log(x) + std::log(series);
}

double normal_upper_quantile_log(double logq) {
    if (logq >= 0.0) return -HUGE_VAL;
    if (logq == -HUGE_VAL) return HUGE_VAL;
    // Start beyond the root where possible: log(1 - Phi(x)) is concave and
    // decreasing, so Newton's steps from the right approach the root
    // monotonically (after at most one step past it from the left).
    double x;
    if (logq > std::log(0.5))
        x = -phinv_(std::exp(logq));
    else
        x = std::sqrt(-2.0 * logq);
    for (int it = 0; it < 100; it++) {
        const double f = log_normal_upper(x) - logq;
        // d/dx log(1 - Phi(x)) = -phi(x) / (1 - Phi(x)).
        const double slope = -std::exp(-0.5 * x * x - LOG_SQRT_2PI - log_normal_upper(x));
        const double step = f / slope;
        x -= step;
        if (std::fabs(step) <= 1e-15 * std::max(1.0, std::fabs(x))) break;
    }
    return x;
}

LatticeResult lattice_box_probability(int n, const double *R, const double *a_in, const double *b_in,
                                      double abseps, long long maxpts, std::uint64_t seed) {
    if (n == 1) {
        LatticeResult r;
        r.value = Phi(b_in[0]) - Phi(a_in[0]);
        return r;
    }
    std::vector<double> a(a_in, a_in + n), b(b_in, b_in + n), L;
    reorder_and_factor(n, R, a, b, L);
    // Rows divided by their pivots; limits likewise.
    std::vector<char> fixed(n, 0);
    for (int i = 0; i < n; i++) {
        double *Li = &L[static_cast<std::size_t>(i) * n];
        const double piv = Li[i];
        if (piv > 0.0) {
            for (int l = 0; l < i; l++) Li[l] /= piv;
            a[i] /= piv;
            b[i] /= piv;
        } else {
            fixed[i] = 1;
        }
    }
    const double d1 = Phi(a[0]), e1 = Phi(b[0]);
    std::vector<double> y(n);
    auto integrand = [&](const double *w) {
        double d = d1, e = e1, prod = e1 - d1;
        for (int i = 1; i < n && prod > 0.0; i++) {
            y[i - 1] = phinv_(d + w[i - 1] * (e - d));
            const double *Li = &L[static_cast<std::size_t>(i) * n];
            const double s = dot(Li, y.data(), i);
            if (!fixed[i]) {
                // Phi(-9) = 1.1e-19 is lost against 1 in double precision:
                // far limits cost no distribution function.
                const double lo = a[i] - s, hi = b[i] - s;
                d = lo < -9.0 ? 0.0 : phi_(lo);
                e = hi > 9.0 ? 1.0 : phi_(hi);
                prod *= e - d;
            } else {
                d = 0.0;
                e = 1.0;
                if (!(a[i] <= s && s <= b[i])) prod = 0.0;
            }
        }
        return prod;
    };
    auto accepted = [abseps](double, double error) { return error <= abseps; };
    LatticeResult r = lattice_integrate(n - 1, integrand, accepted, maxpts, seed, LATTICE_LOG2_MIN);
    r.value = std::min(1.0, std::max(0.0, r.value));
    return r;
}

namespace {

// The tail engine for thresholds t[0..n-1]; common says that they are all
// one value, which keeps the draws and sums of a single threshold.
LatticeResult max_tail(int n, const double *R, const double *t, bool common, double releps, double abseps,
                       long long maxpts, std::uint64_t seed, TailLayout layout) {
    const std::size_t nn = static_cast<std::size_t>(n);
    // log P(|Z_i| > t_i) of each variable, and the log of their sum S, the
    // scale of the estimate: with one threshold, log of n P(|Z_1| > t).
    std::vector<double> log_tail(nn);
    for (std::size_t i = 0; i < nn; i++) log_tail[i] = common ? log_normal_upper(t[0]) : log_normal_upper(t[i]);
    double log_scale;
    // Each variable is drawn as the one beyond its threshold with
    // probability P(|Z_i| > t_i) / S (Adler, Blanchet and Liu 2012), chosen
    // by the cumulative shares cut[i] (cut[n] = 1); one over the number of
    // exceedances times S is then the estimate, whatever the thresholds.
    std::vector<double> cut;
    if (common) {
        log_scale = std::log(static_cast<double>(n)) + std::log(2.0) + log_tail[0];
    } else {
        const double top = *std::max_element(log_tail.begin(), log_tail.end());
        double sum = 0.0;
        for (double lt : log_tail) sum += std::exp(lt - top);
        log_scale = std::log(2.0) + top + std::log(sum);
        cut.assign(nn + 1, 0.0);
        for (std::size_t i = 0; i < nn; i++) cut[i + 1] = cut[i] + std::exp(log_tail[i] - top) / sum;
        cut[nn] = 1.0;
    }
    LatticeResult result;
    if (n == 1) {
        result.value = std::exp(log_scale);
        return result;
    }
    // The factor: within the envelope of a sparse R (rows from first[j] to
    // j), else pivoted (dense rows up to the rank r).
    std::vector<double> L;
    std::vector<int> first;
    const bool envelope = envelope_factor(n, R, layout, L, first);
    // The normals nearest to the drawn variable first: only in the
    // variables' own order does nearness mean anything.
    const bool nearest_first = layout == TailLayout::NEAREST_FIRST && envelope;
    // Breaks beyond this are left out: in the PIVOTED layout only where Phi
    // is exactly 0 or 1, so that the sum keeps its every bit.
    const double far = layout == TailLayout::PIVOTED ? PHI_SATURATES : BREAK_NEGLIGIBLE;
    const int r = envelope ? n : pivoted_factor(n, R, L);
    const FactorRows rows{L, first, n, envelope};
    // The count of exceedances is a step function of the draw: strongly
    // correlated variables exceed together or not at all, and one over the
    // count then varies widely. Along one direction v_i per exceeding
    // variable i, the direction of the others' common variation given Z_i
    // (the sign-aligned sum of their factor rows, made orthogonal to row i),
    // the expectation of one over the count is taken in closed form: every
    // Z_j is linear in the normal coordinate s along v_i, so the count is
    // piecewise constant in s with at most 2(n - 1) breaks (conditional
    // Monte Carlo). The integrand becomes continuous, and its variance
    // under strong correlation falls by orders of magnitude.
    //
    // In the NEAREST_FIRST layout each row is weighted by R_ij |R_ij|, the
    // share of Z_j's variance that Z_i explains, with its sign: the
    // direction is that of the variables that exceed with i, and the
    // uncorrelated ones, which the unit weights of the PIVOTED layout
    // include, no longer dilute it (on banded genes of 100 variables, up to
    // 1.7 times less error at the same points).
    std::vector<double> V, B;
    count_directions(rows, r, layout == TailLayout::NEAREST_FIRST, V, B);
    std::vector<double> Y(r), X(r);
    // Per moving variable, the ends of its interval of s within t.
    std::vector<double> los(nn), his(nn);
    // Coordinates: w[0] picks the exceeding variable i, w[1] its sign and its
    // value beyond t, w[2..r+1] the independent normals Y; the component of
    // Y along v_i is removed (integrated in closed form below); then
    // X = Y + (Z_i - l_i'Y) l_i has l_i'X = Z_i, and Z = L X + s L v_i.
    auto integrand = [&](const double *w) {
        int i;
        if (common) {
            i = static_cast<int>(w[0] * n);
        } else {
            i = static_cast<int>(std::upper_bound(cut.begin(), cut.end(), w[0]) - cut.begin()) - 1;
            if (i < 0) i = 0;
        }
        if (i >= n) i = n - 1;
        const double sign = w[1] < 0.5 ? -1.0 : 1.0;
        double v = w[1] < 0.5 ? 2.0 * w[1] : 2.0 * w[1] - 1.0;
        if (!(v > 0x1.0p-60)) v = 0x1.0p-60;
        const double zi = sign * normal_upper_quantile_log(std::log(v) + log_tail[i]);
        const double *Li = rows.row(i);
        const double *vi = &V[static_cast<std::size_t>(i) * r];
        const double *Bi = &B[static_cast<std::size_t>(i) * n];
        if (nearest_first) {
            // Normal i, then i - 1, i + 1, i - 2, i + 2, ...
            const double *u = w + 2;
            Y[i] = phinv_(*u++);
            for (int d = 1; d < n; d++) {
                if (i - d >= 0) Y[i - d] = phinv_(*u++);
                if (i + d < n) Y[i + d] = phinv_(*u++);
            }
        } else {
            for (int l = 0; l < r; l++) Y[l] = phinv_(w[2 + l]);
        }
        const double along = dot(vi, Y.data(), r);
        for (int l = 0; l < r; l++) Y[l] -= along * vi[l];
        const double c = zi - rows.dot(i, Y.data(), r);
        for (int l = 0; l < r; l++) X[l] = Y[l] + c * Li[l];
        // Variables that exceed whatever s is, and the interval of s where
        // each of the others stays within t. Only the ends within +-far are
        // breaks: below -PHI_SATURATES Phi is exactly 0, above it exactly
        // 1, and there such a break adds nothing but terms of 0 (the
        // variable exceeds, or not, from the far left on), so the sum is the
        // same without it; beyond BREAK_NEGLIGIBLE it adds less than 1e-19.
        int always = 1, lows = 0, highs = 0;
        for (int j = 0; j < n; j++) {
            if (j == i) continue;
            const double a = rows.dot(j, X.data(), std::min(j + 1, r));
            const double b = Bi[j];
            const double tj = common ? t[0] : t[j];
            if (std::fabs(b) < 1e-12) {
                if (std::fabs(a) > tj) always++;
                continue;
            }
            double lo = (-tj - a) / b, hi = (tj - a) / b;
            if (lo > hi) std::swap(lo, hi);
            if (lo >= -far) los[lows++] = lo;
            if (hi <= far) his[highs++] = hi;
        }
        if (lows + highs == 0) return 1.0 / always;
        // The breaks in increasing order, a lower end before an upper one at
        // the same s (the two ends sorted apart and merged: cheaper than one
        // sort of pairs, the same sequence).
        std::sort(los.begin(), los.begin() + lows);
        std::sort(his.begin(), his.begin() + highs);
        // Left of every break the variables with a lower break exceed.
        int count = always + lows;
        double sum = 0.0, prev = 0.0;
        for (int l = 0, h = 0; l < lows || h < highs;) {
            const bool lower = h >= highs || (l < lows && los[l] <= his[h]);
            const double cdf = Phi(lower ? los[l++] : his[h++]);
            sum += (cdf - prev) / count;
            prev = cdf;
            count += lower ? -1 : 1;
        }
        sum += (1.0 - prev) / count;
        return sum;
    };
    auto accepted = [&](double mean, double error) {
        if (!(mean > 0.0)) return false;
        const double rel = error / mean;
        const double p = std::exp(log_scale + std::log(mean));
        return rel <= releps || rel * p <= abseps;
    };
    // Exceedances of several variables are rare events at few points: at
    // least 256 points per shift.
    result = lattice_integrate(r + 2, integrand, accepted, maxpts, seed, 8);
    const double mean = result.value;
    const double rel = result.error / mean;
    result.value = std::min(1.0, std::exp(log_scale + std::log(mean)));
    result.error = rel * result.value;
    return result;
}

}  // namespace

LatticeResult lattice_max_tail(int n, const double *R, double t, double releps, double abseps, long long maxpts,
                               std::uint64_t seed, TailLayout layout) {
    return max_tail(n, R, &t, true, releps, abseps, maxpts, seed, layout);
}

LatticeResult lattice_max_tail_limits(int n, const double *R, const double *t, double releps, double abseps,
                                      long long maxpts, std::uint64_t seed, TailLayout layout) {
    bool common = true;
    for (int i = 1; i < n; i++) common = common && t[i] == t[0];
    return max_tail(n, R, t, common, releps, abseps, maxpts, seed, layout);
}
