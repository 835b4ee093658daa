#include "stats/ZARN_utility.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <gsl/gsl_cdf.h>
#include <vector>

#include "numeric/chisq_mixture.h"
#include "numeric/mvn_lattice.h"
#include "numeric/qfc.h"
#include "numeric/chisq_upper_tail.h"
#include "numeric/definiteness.h"
#include "numeric/eigen.h"
#include "numeric/sadmvn.h"
#include "numeric/utility.h"

double covariance_rounding(int digits, int n_study) {
    // A value written with D significant digits is within 5 x 10^-D of
    // itself, relatively. Writers trim trailing zeros (C's %g, R, numpy), so
    // a short token such as "0.5" says nothing about the precision; every
    // common writer keeps at least six digits, which is taken as the least.
    const int d = digits < 6 ? 6 : (digits > 30 ? 30 : digits);
    // Each token also carries its binary rounding, and the sum over the
    // studies one rounding per addition.
    return 5.0 * std::pow(10.0, -d) + (n_study < 1 ? 1 : n_study) * DBL_EPSILON;
}

// Davies' p-values from here up keep their printed digits; below, the tail
// method takes over.
constexpr double DAVIES_FLOOR = 1e-6;

namespace {

// Davies' settings in the weighted quadratic test: accuracy 1e-8 and a limit
// of 10^9 integration terms, as the README's method section states; they
// came with the weighted quadratic test (commit 5260b35), which records no
// measurement behind them.
constexpr int DAVIES_TERM_LIMIT = 1000000000;
constexpr double DAVIES_ACCURACY = 1e-8;

// Ruben's series takes the deep lower tail when the bound
// prod_k P(lambda_k chi-square_1 <= Q) is below this: there Davies'
// integration needed 10^7 to 10^8 terms (0.3 to 15 s per gene) for a p-value
// near 1 (commit a1d20ae; README, "The deep lower tail of the weighted
// test").
constexpr double RUBEN_LOWER_BOUND_BELOW = 1e-2;

// The maximum test's staged accuracy (README, Maximum): absolute 0.01 first;
// if p < 0.1, p/100; if then p < 1e-4, 1% of p. The schedule of earlier
// releases, ported with the maximum test (commit 5260b35).
constexpr double STAGE1_ABSOLUTE = 0.01;
constexpr double STAGE2_BELOW = 0.1;
constexpr double STAGE2_DIVISOR = 100.0;  // stage 2 asks p / 100
constexpr double STAGE3_BELOW = 1e-4;
constexpr double STAGE3_RELATIVE = 0.01;

// Subregion cubature takes at most this many variables (sadmvn.h: inform 2
// outside 1..20, the limit of Genz's SADMVN); beyond, the lattice engine.
constexpr int SUBREGION_MAX_VARIABLES = 20;

// Budget of the subregion cubature per stage: 5000 N^3 integrand
// evaluations, then twice and four times that (README, Performance: "the
// full staged budget (5000 n^3, twice and four times that, per stage)"),
// the schedule of earlier releases ported in commit 5260b35. The doubled
// budgets stop at 10^9 evaluations, which keeps them within the int that
// mymvn takes (INT_MAX is about 2.1e9).
constexpr long long SUBREGION_BUDGET_PER_CUBE = 5000;
constexpr long long SUBREGION_BUDGET_CEILING = 1000000000LL;

// Each stage of the subregion cubature may spend at most about 5 ms of one
// core here, counted in integrand evaluations (restarts included) so that
// the output repeats on any machine and load: a stage that would need more
// hands the gene to the lattice path (stage 1) or the tail engine (stage
// 2). An evaluation, with its share of the rule and subdivision work, costs
// about SUBREGION_NS_PER_N N + SUBREGION_NS_FIXED ns (bench/mvn_budget).
// Without a budget a few correlated genes of 12 to 20 variables took
// minutes each, and a genome-wide run most of a day. Measured on
// genome-wide null genes of 1 to 20 variables (bench/mvn_budget engines):
// with half a second per stage the default cost 56 times the lattice
// engine; with 5 ms, about twice, and 41% of the genes change engine
// (cubature cost is spread over many genes, not a few).
constexpr double SUBREGION_STAGE_NS = 5e6;
constexpr double SUBREGION_NS_PER_N = 130.0;
constexpr double SUBREGION_NS_FIXED = 0.0;

// Below this first-stage p-value one minus a box probability resolves
// nothing (its steps are 1.1e-16), and stage 2 could only spend its whole
// budget and fail: a standardized score of 1e5 cost 3.5 s for 1.1102E-16
// with Flag 1 before such genes went straight to the tail engine (commit
// fe0a0cf; README, "Extreme statistics in the maximum test").
constexpr double BOX_RESOLUTION_FLOOR = 1e-14;

// The tail engine's check of a stage-2 cubature value: at 1% of p, again at
// 0.2% of p when the two differ by more than half the asked accuracy
// (README, "Stage-two cubature checked": the cubature passed with p off by
// a factor of three on 5 variables correlated 0.9).
constexpr double CHECK_RELATIVE = 0.01;
constexpr double RECHECK_RELATIVE = 0.002;

// A variant correlated +1 within this with an earlier one is dropped from
// the maximum's distribution (README, Maximum; with the maximum test,
// commit 5260b35, no measurement recorded).
constexpr double DUPLICATE_CORRELATION_TOLERANCE = 1e-10;

// The random streams of one gene's maximum test: the driver's seed s gives
// stream 4 s + k, one per stage that draws shifts (commit 41b4e2f, where
// stage k drew stream 4 s + k), so that each stage draws its own shifts and
// a gene's p-value does not depend on the other genes. Stream 4 s is not
// used.
enum MvnStream : std::uint64_t {
    STREAM_BOX_PROBABILITY = 1,  // stage 1 of the lattice path: the box probability
    STREAM_CUBATURE_CHECK = 2,   // the tail engine's check of a stage-2 cubature value
    STREAM_TAIL_STAGE = 3,       // the tail engine's stage (stage 3, or 2 and 3 at once)
};
constexpr std::uint64_t STREAMS_PER_GENE = 4;
// Each independent group of a split correlation matrix draws its own
// stream of the tail stage's: stream S of the gene gives S * SPLIT_STREAMS
// + g to group g (a gene has fewer groups than this).
constexpr std::uint64_t SPLIT_STREAMS = 1ULL << 32;
std::uint64_t mvn_stream(std::uint64_t seed, MvnStream stream) { return seed * STREAMS_PER_GENE + stream; }

// Eigen-decomposition of the retained covariance matrix cov[1..k][1..k]
// and, through its Moore-Penrose generalized inverse, the statistic: with
// V = sum lambda_i v_i v_i', T = sum over the non-null eigenvalues of
// (v_i'U)^2 / lambda_i (numeric/definiteness.h says which are null); the
// number of the others is the rank.
void generalized_quadratic(int k, const double *UU, double **cov, double data_radius, double *T, int *rank) {
    const std::size_t kk = static_cast<std::size_t>(k) * k;
    std::vector<double> A(kk), eval(k), evec(kk);
    for (int d = 1; d <= k; d++)
        for (int e = 1; e <= k; e++) A[static_cast<std::size_t>(d - 1) * k + (e - 1)] = cov[d][e];
    symmetric_eigensystem(A.data(), k, EigenScaling::near_range_ends, EigenOrder::descending_magnitude, eval.data(),
                          evec.data());

    const double largest = std::fabs(eval[0]);
    const double tol = null_eigenvalue_tolerance(data_radius, largest);
    double stat = 0.0;
    int r = 0;
    for (int i = 0; i < k; i++) {
        double lambda = eval[i];
        if (!(std::fabs(lambda) > tol)) continue;
        double proj = 0.0;
        for (int d = 0; d < k; d++) proj += evec[static_cast<std::size_t>(d) * k + i] * UU[d + 1];
        stat += proj * proj / lambda;
        r++;
    }
    *T = stat;
    *rank = r;
}

}  // namespace

// Liu, Tang and Zhang's approximation: Q is matched in mean, variance and
// skewness by a scaled and shifted chi-square. With central terms the skewness condition s1^2 <= s2 of Liu,
// Tang and Zhang always holds (Cauchy-Schwarz), so the matching chi-square
// is central, with l = c2^3 / c3^2 degrees of freedom.
double liu_upper_tail(const double *lambda, int r, double q) {
    double c1 = 0.0, c2 = 0.0, c3 = 0.0;
    for (int k = 0; k < r; k++) {
        c1 += lambda[k];
        c2 += lambda[k] * lambda[k];
        c3 += lambda[k] * lambda[k] * lambda[k];
    }
    const double s1 = c3 / std::pow(c2, 1.5);
    const double l = 1.0 / (s1 * s1);
    const double t = (q - c1) / std::sqrt(2.0 * c2);
    const double x = t * std::sqrt(2.0 * l) + l;
    if (std::isnan(x)) return x;
    return gsl_cdf_chisq_Q(x, l);
}

bool wquadratic_eigen(int m, double *const *covS, const double *weight, double *lambda0, double *evec) {
    double *KK = dvector(0, static_cast<std::int64_t>(m) * m - 1);
    bool finite = true;
    for (int i = 0; i < m; i++)
        for (int j = 0; j < m; j++) {
            KK[i * m + j] = (std::sqrt(weight[i]) * std::sqrt(weight[j])) * covS[i][j];
            finite = finite && std::isfinite(KK[i * m + j]);
        }
    // The eigen-decomposition returns plausible-looking eigenvalues for a
    // matrix with NaN entries; such a gene keeps a NaN p-value instead.
    if (!finite) {
        free_dvector(KK, 0, static_cast<std::int64_t>(m) * m - 1);
        return false;
    }

    std::vector<double> vectors(evec ? 0 : static_cast<std::size_t>(m) * m);
    symmetric_eigensystem(KK, m, EigenScaling::near_range_ends, EigenOrder::ascending_magnitude, lambda0,
                          evec ? evec : vectors.data());
    free_dvector(KK, 0, static_cast<std::int64_t>(m) * m - 1);
    return true;
}

void wquadratic_pvalue(int m, const double *lambda0, double Q, double *T_pvalue, int *errorInd) {
    // Mean of the non-negative eigenvalues; NaN entries fail the test.
    int p = 0;
    double s = 0.0;
    for (int i = 0; i < m; i++)
        if (lambda0[i] >= 0.0) {
            p++;
            s += lambda0[i];
        }
    if (p == 0) {
        *T_pvalue = NO_RESULT;
        return;
    }

    // Eigenvalues not above a hundred-thousandth of that mean are dropped.
    const double t = (s / p) / KEPT_EIGENVALUE_MEAN_DIVISOR;
    int r = 0;
    for (int i = 0; i < m; i++)
        if (lambda0[i] > t) r++;
    int *h = ivector(0, r - 1);
    double *lambda = dvector(0, r - 1);
    double *delta = dvector(0, r - 1);
    for (int i = 0, k = 0; i < m; i++)
        if (lambda0[i] > t) lambda[k++] = lambda0[i];
    for (int k = 0; k < r; k++) {
        h[k] = 1;
        delta[k] = 0.0;
    }

    double *trace = dvector(0, 6);
    for (int i = 0; i < 7; i++) trace[i] = 0.0;
    int ifault = 0;
    const int lim = DAVIES_TERM_LIMIT;
    const double acc = DAVIES_ACCURACY;
    const double sigma = 0.0;
    double res;
    // The p-value does not change when Q and every eigenvalue are divided by
    // the same factor; a power of two near the largest eigenvalue divides
    // them exactly and keeps Davies' sums of squares clear of overflow and
    // underflow (weights near 1e155 or 1e-150 would otherwise cost minutes).
    // Deep in the lower tail (Q small against the eigenvalues) Davies'
    // integration grows without bound; Ruben's series is exact and fast there.
    // Eigenvalues (or their sum) that overflowed leave no p-value (NaN).
    double lambda_max = 0.0;
    for (int k = 0; k < r; k++) lambda_max = std::fmax(lambda_max, lambda[k]);
    bool lambda_finite = std::isfinite(s);
    for (int i = 0; i < m; i++) lambda_finite = lambda_finite && std::isfinite(lambda0[i]);
    int scale_exponent = 0;
    if (std::isfinite(lambda_max) && lambda_max > 0.0) std::frexp(lambda_max, &scale_exponent);
    for (int k = 0; k < r; k++) lambda[k] = std::ldexp(lambda[k], -scale_exponent);
    Q = std::ldexp(Q, -scale_exponent);
    if (!lambda_finite)
        res = std::nan("");
    else if (!(chisq_mixture_lower_bound(lambda, r, Q) < RUBEN_LOWER_BOUND_BELOW && chisq_mixture_lower_tail(lambda, r, Q, res)))
        qfc(lambda, delta, h, r, sigma, Q, lim, acc, trace, ifault, res);

    *errorInd = ifault;
    const bool completed = ifault == 0 || ifault == 2;
    const double davies = 1.0 - res;
    if (completed && davies >= DAVIES_FLOOR && davies <= 1.0) {
        *T_pvalue = davies;
    } else {
        // Davies' absolute accuracy of 1e-8 leaves too few digits below
        // 1e-6, and a failed or out-of-range result none: the tail method,
        // accurate in relative terms, takes over. Liu's approximation is the
        // last resort, and its gene keeps a non-zero code.
        const WsumTail tail = wsum_chisq_upper(lambda, r, Q);
        if (tail.ok) {
            *T_pvalue = tail.p;
            *errorInd = 0;
        } else {
            *T_pvalue = liu_upper_tail(lambda, r, Q);
            if (*errorInd == 0) *errorInd = 1;
        }
    }

    free_ivector(h, 0, r - 1);
    free_dvector(lambda, 0, r - 1);
    free_dvector(delta, 0, r - 1);
    free_dvector(trace, 0, 6);
}

void SKAT(int m, double *S, double **covS, double *weight, double *T, double *T_pvalue, int *errorInd) {
    double Q = 0.0;
    for (int i = 0; i < m; i++) Q += (S[i] * weight[i]) * S[i];
    *T = Q;

    double *lambda0 = dvector(0, m - 1);
    if (!wquadratic_eigen(m, covS, weight, lambda0, nullptr))
        *T_pvalue = std::nan("");
    else
        wquadratic_pvalue(m, lambda0, Q, T_pvalue, errorInd);
    free_dvector(lambda0, 0, m - 1);
}

namespace {

// The lattice budget: about 20 s of one core here per stage at most
// (commit e1ae8c9), at the measured cost of an evaluation, about
// 0.15 N^2 + 20 N ns (the triangular sums and the normal functions; commit
// 6c8a4e5 measured it with bench/mvn_rate, README "Maximum test": 229 ns at
// 5 variables to 1144 ns at 20). At least 20000 points whatever N: the
// floor of the first budget (commit 41b4e2f, "at least a few thousand
// points"), kept when commit 37f6843 calibrated the rest.
constexpr double LATTICE_STAGE_NS = 2e10;
constexpr double LATTICE_NS_PER_N2 = 0.15;
constexpr double LATTICE_NS_PER_N = 20.0;
constexpr double LATTICE_LEAST_POINTS = 20000.0;

}  // namespace

long long lattice_budget(int N) {
    // The embedded rules end at 2^20 points per shift.
    const double n = N;
    const double points = LATTICE_STAGE_NS / (LATTICE_NS_PER_N2 * n * n + LATTICE_NS_PER_N * n);
    const double most = static_cast<double>(LATTICE_SHIFTS) * (1 << LATTICE_LOG2_MAX);
    return static_cast<long long>(std::max(LATTICE_LEAST_POINTS, std::min(most, points)));
}

long long tail_budget(int N) { return lattice_budget(N); }

long long subregion_stage_budget(int N) {
    const double n = N;
    return static_cast<long long>(SUBREGION_STAGE_NS / (SUBREGION_NS_PER_N * n + SUBREGION_NS_FIXED));
}

namespace {

// One maximum-test p-value P(|Z_i| > limit_i for some i), Z ~ N(0, R), as
// the stages of mvn_pvalue compute it; R is the row-major correlation
// matrix. The maximum test's limits are all its statistic.
struct MaximumPvalue {
    int N;
    std::vector<double> limit;
    std::vector<double> R;
    std::uint64_t seed;

    // Stage 3, and everything below STAGE3_BELOW: P(max |Z_i| > t) directly
    // to 1% of itself, never as one minus a box probability. Each stage
    // draws its own shifts. False when the engine missed its accuracy.
    bool tail_stage(double &pvalue) const {
        const LatticeResult r = lattice_max_tail_limits(N, R.data(), limit.data(), STAGE3_RELATIVE, 0.0,
                                                        tail_budget(N), mvn_stream(seed, STREAM_TAIL_STAGE), layout());
        pvalue = r.value;
        return r.inform == 0;
    }

    // The check of a stage-2 cubature value pvalue_var, asked to within
    // abseps_accurate. The cubature's error estimate is not a bound: on
    // strongly correlated genes it can pass with p off by a factor of three
    // (5 variables correlated 0.9: 1.73e-4 for 5.0e-4). The tail engine
    // checks it at a few milliseconds, and again at 0.2% of p when the two
    // differ by more than half the asked accuracy. The value is replaced
    // only when it misses the asked accuracy by more than the check's own
    // error, so that a right value prints as before.
    void check_stage2(double abseps_accurate, double &pvalue_var) const {
        const double cubature = pvalue_var;
        auto check = [&](double releps) {
            const LatticeResult r = lattice_max_tail_limits(N, R.data(), limit.data(), releps, 0.0, tail_budget(N),
                                                            mvn_stream(seed, STREAM_CUBATURE_CHECK), layout());
            if (r.inform != 0) return false;
            if (std::fabs(cubature - r.value) > abseps_accurate + r.error) pvalue_var = r.value;
            return std::fabs(cubature - r.value) > 0.5 * abseps_accurate;
        };
        if (check(CHECK_RELATIVE) && pvalue_var == cubature) check(RECHECK_RELATIVE);
    }

    // Genes of at most 20 variables keep the tail engine's draws that
    // their printed values come from; larger ones take the draws laid out
    // for large genes.
    TailLayout layout() const {
        return N > SUBREGION_MAX_VARIABLES ? TailLayout::NEAREST_FIRST : TailLayout::PIVOTED;
    }

    double lattice_path(int *inform) const;
    double subregion_path(double **Sigma, int *inform) const;
    bool split_path(double &pvalue, int *inform) const;
};

// The variables of R in groups with no correlation between groups (the
// connected components of its nonzero pattern), each group in increasing
// order, the groups by their first variable.
std::vector<std::vector<int>> independent_groups(int n, const std::vector<double> &R) {
    std::vector<int> group(n, -1);
    std::vector<std::vector<int>> groups;
    for (int start = 0; start < n; start++) {
        if (group[start] >= 0) continue;
        const int g = static_cast<int>(groups.size());
        groups.push_back({start});
        group[start] = g;
        for (std::size_t k = 0; k < groups[g].size(); k++) {
            const int i = groups[g][k];
            for (int j = 0; j < n; j++)
                if (group[j] < 0 && (R[static_cast<std::size_t>(i) * n + j] != 0.0 ||
                                     R[static_cast<std::size_t>(j) * n + i] != 0.0)) {
                    group[j] = g;
                    groups[g].push_back(j);
                }
        }
        std::sort(groups[g].begin(), groups[g].end());
    }
    return groups;
}

// A correlation matrix that splits into independent groups of variables:
// P(max |Z| <= t) is the product of the groups' box probabilities, so
// p = 1 - prod (1 - p_g) = -expm1(sum log1p(-p_g)) with p_g the tail of
// group g, each to STAGE3_RELATIVE by the tail engine (a lone variable in
// closed form). The result is within that relative accuracy too: its
// error is at most sum_g err_g prod_{h != g} (1 - p_h) <= eps P(exactly one
// group exceeds) <= eps p. This meets every stage at once, and each group
// costs what a gene of its size costs, where the whole matrix would cost
// its size squared per point. False when R does not split.
//
// A gene of more than 20 variables first asks each group only for its
// share of stage 1's absolute accuracy as well (the errors add up to at
// most the sum of the groups' errors, as each factor 1 - p_h is at most
// 1): a p-value of STAGE2_BELOW or more needs no more, as on the lattice
// path. Below it every group is taken again to STAGE3_RELATIVE, on the
// same stream, so that the result is the one a single pass gives.
bool MaximumPvalue::split_path(double &pvalue, int *inform) const {
    const std::vector<std::vector<int>> groups = independent_groups(N, R);
    if (groups.size() < 2) return false;
    std::size_t shared = 0;  // groups of more than one variable
    for (const std::vector<int> &v : groups) shared += v.size() > 1;
    std::vector<LatticeResult> tails(groups.size());
    std::vector<char> within(groups.size(), 0);  // the tail met STAGE3_RELATIVE
    // Every group's tail to STAGE3_RELATIVE or abseps, whichever is met
    // first; the tails already within STAGE3_RELATIVE are kept.
    auto combine = [&](double abseps) {
        double log_box = 0.0;
        bool ok = true;
        for (std::size_t g = 0; g < groups.size(); g++) {
            const std::vector<int> &v = groups[g];
            const int m = static_cast<int>(v.size());
            LatticeResult &r = tails[g];
            if (m == 1) {
                r.value = 2.0 * std::exp(log_normal_upper(limit[v[0]]));
            } else if (!within[g]) {
                std::vector<double> Rg(static_cast<std::size_t>(m) * m), tg(static_cast<std::size_t>(m));
                for (int i = 0; i < m; i++) {
                    tg[i] = limit[v[i]];
                    for (int j = 0; j < m; j++)
                        Rg[static_cast<std::size_t>(i) * m + j] = R[static_cast<std::size_t>(v[i]) * N + v[j]];
                }
                r = lattice_max_tail_limits(m, Rg.data(), tg.data(), STAGE3_RELATIVE, abseps, tail_budget(m),
                                            mvn_stream(seed, STREAM_TAIL_STAGE) * SPLIT_STREAMS + g, layout());
                within[g] = r.inform == 0 && r.error <= STAGE3_RELATIVE * r.value;
            }
            ok = ok && r.inform == 0;
            log_box += std::log1p(-std::min(r.value, 1.0));
        }
        pvalue = -std::expm1(log_box);
        return ok;
    };
    const double coarse = layout() == TailLayout::NEAREST_FIRST
                              ? STAGE1_ABSOLUTE / static_cast<double>(std::max<std::size_t>(shared, 1))
                              : 0.0;
    bool ok = combine(coarse);
    if (coarse > 0.0 && pvalue < STAGE2_BELOW) ok = combine(0.0);
    if (!ok) *inform = pvalue >= STAGE2_BELOW ? 1 : pvalue >= STAGE3_BELOW ? 2 : 3;
    return true;
}

// The lattice engine for stage 1, the tail engine for stages 2 and 3.
double MaximumPvalue::lattice_path(int *inform) const {
    // A statistic or correlation that is not a number has no p-value: NaN,
    // flagged as a stage 1 that failed.
    bool numbers = true;
    for (double t : limit) numbers = numbers && !std::isnan(t);
    for (double r : R) numbers = numbers && !std::isnan(r);
    if (!numbers) {
        *inform = 1;
        return std::nan("");
    }
    double split = 0.0;
    if (split_path(split, inform)) return split;
    std::vector<double> a(N), b(limit);
    for (int i = 0; i < N; i++) a[i] = -limit[i];
    // Stage 1: the box probability to 0.01.
    const LatticeResult first = lattice_box_probability(N, R.data(), a.data(), b.data(), STAGE1_ABSOLUTE,
                                                        lattice_budget(N), mvn_stream(seed, STREAM_BOX_PROBABILITY));
    double pvalue_var = 1.0 - first.value;
    if (first.inform != 0) {
        *inform = 1;
        return pvalue_var;
    }
    if (!(pvalue_var < STAGE2_BELOW)) return pvalue_var;
    // Stage 2 asks p/100, that is 1% of p: the tail engine, which also
    // meets stage 3. One minus the box probability would be a rare-event
    // estimate: at a few hundred points every shift can miss the small
    // region where a variable exceeds, and then the estimate and its error
    // are wrong together (p off by 77% with Flag 0 on strongly correlated
    // genes); the tail engine's weight is bounded whatever it misses.
    if (!tail_stage(pvalue_var)) *inform = 2;
    return pvalue_var;
}

// Subregion cubature for stages 1 and 2 (1 to SUBREGION_MAX_VARIABLES
// variables; Sigma[1..N][1..N]), the tail engine for stage 3 and for a
// first stage beyond the box probability's resolution; a stage-2 value is
// checked by the tail engine.
double MaximumPvalue::subregion_path(double **Sigma, int *inform) const {
    double pvalue_var = 1.0;
    const long long base = SUBREGION_BUDGET_PER_CUBE * N * N * N;
    const int maxpts = static_cast<int>(base);
    int info = 0;
    double error = 0.0;

    int *infin = ivector(0, N);
    double *lower = dvector(0, N);
    double *upper = dvector(0, N);
    double *mu = dvector(0, N);
    for (int i = 1; i <= N; i++) {
        upper[i] = limit[i - 1];
        lower[i] = -limit[i - 1];
        infin[i] = 2;
        mu[i] = 0.0;
    }

    // One attempt at an accuracy: the base budget, then twice and four
    // times that while they stay below the ceiling.
    // Every attempt of a stage draws from the stage's budget of
    // evaluations; exhausted tells that the stage was stopped by it.
    auto attempt = [&](double abseps, EvaluationBudget &budget) {
        pvalue_var = 1.0 - mymvn(maxpts, abseps, N, lower, upper, infin, mu, Sigma, error, info, budget);
        if (info == 0) return true;
        for (long long factor : {2LL, 4LL}) {
            const long long maxpts_steps = factor * base;
            if (budget.exhausted || maxpts_steps > SUBREGION_BUDGET_CEILING) return false;
            pvalue_var = 1.0 - mymvn(static_cast<int>(maxpts_steps), abseps, N, lower, upper, infin, mu, Sigma, error,
                                     info, budget);
            if (info == 0) return true;
        }
        return false;
    };

    EvaluationBudget first{subregion_stage_budget(N)};
    EvaluationBudget second{subregion_stage_budget(N)};
    if (!attempt(STAGE1_ABSOLUTE, first)) {
        // A first stage stopped by its budget goes to the lattice path
        // from its start, as a gene of more than 20 variables does.
        if (first.exhausted)
            pvalue_var = lattice_path(inform);
        else
            *inform = 1;
    } else if (pvalue_var < BOX_RESOLUTION_FLOOR) {
        // One minus a box probability resolves nothing below about 1e-16:
        // stage 2 could only spend its whole budget and fail. The tail
        // engine gives such a p-value at once (an extreme statistic would
        // otherwise cost seconds for nothing).
        if (!tail_stage(pvalue_var)) *inform = 3;
    } else if (pvalue_var < STAGE2_BELOW) {
        const double abseps_accurate = pvalue_var / STAGE2_DIVISOR;
        if (!attempt(abseps_accurate, second)) {
            // A second stage stopped by its budget goes to the tail
            // engine, which meets stages 2 and 3 at once.
            if (!second.exhausted)
                *inform = 2;
            else if (!tail_stage(pvalue_var))
                *inform = 2;
        } else if (pvalue_var < STAGE3_BELOW) {
            if (!tail_stage(pvalue_var)) *inform = 3;
        } else {
            check_stage2(abseps_accurate, pvalue_var);
        }
    }

    free_ivector(infin, 0, N);
    free_dvector(lower, 0, N);
    free_dvector(upper, 0, N);
    free_dvector(mu, 0, N);
    return pvalue_var;
}

}  // namespace

double mvn_pvalue(int N_WT, double wstat_max, double **Sigma, int *inform, int engine, std::uint64_t seed) {
    // Row-major copy of the correlation matrix for the lattice engines.
    std::vector<double> R(static_cast<std::size_t>(N_WT) * N_WT);
    for (int i = 0; i < N_WT; i++)
        for (int j = 0; j < N_WT; j++) R[static_cast<std::size_t>(i) * N_WT + j] = Sigma[i + 1][j + 1];
    const MaximumPvalue maximum{N_WT, std::vector<double>(N_WT, wstat_max), std::move(R), seed};
    if (engine == MVN_LATTICE || N_WT > SUBREGION_MAX_VARIABLES) return maximum.lattice_path(inform);
    return maximum.subregion_path(Sigma, inform);
}

double mvn_pvalue_limits(int N_WT, const double *limit, double **Sigma, int *inform, int engine, std::uint64_t seed) {
    std::vector<double> R(static_cast<std::size_t>(N_WT) * N_WT);
    for (int i = 0; i < N_WT; i++)
        for (int j = 0; j < N_WT; j++) R[static_cast<std::size_t>(i) * N_WT + j] = Sigma[i + 1][j + 1];
    const MaximumPvalue maximum{N_WT, std::vector<double>(limit, limit + N_WT), std::move(R), seed};
    if (engine == MVN_LATTICE || N_WT > SUBREGION_MAX_VARIABLES) return maximum.lattice_path(inform);
    return maximum.subregion_path(Sigma, inform);
}

namespace {

// The quadratic test of the k retained variants at positions kept[0..k-1]:
// T = U'V^-1 U with the LU inverse, or through the generalized inverse with
// the rank as degrees of freedom where V is singular as far as the data
// can tell.
void quadratic_test(int k, const int *kept, const double *U, double **V, const CovPrecision *precision, double *T,
                    double *pvalue) {
    // Score vector and covariance matrix of the retained variants,
    // indexed from 1 for the inversion.
    double *UU = dvector(0, k);
    double **Sigma = dmatrix(0, k, 0, k);
    bool finite = true;
    auto fill_sigma = [&]() {
        for (int d = 1; d <= k; d++)
            for (int e = 1; e <= k; e++) {
                Sigma[d][e] = V[kept[d - 1]][kept[e - 1]];
                finite = finite && std::isfinite(Sigma[d][e]);
            }
    };
    for (int d = 1; d <= k; d++) UU[d] = U[kept[d - 1]];
    fill_sigma();

    // How far the rounding of the input values can move an eigenvalue
    // (Weyl's inequality): at most the spectral norm of the rounding
    // error, which the Frobenius norm of its entrywise bounds exceeds.
    // Norms that overflow would make every eigenvalue look null.
    double data_radius = 0.0;
    if (precision && precision->abs_sum)
        data_radius = frobenius_norm(
            k, [&](int d, int e) { return precision->relative * precision->abs_sum[kept[d]][kept[e]]; });
    const double v_norm = frobenius_norm(k, [&](int d, int e) { return Sigma[d + 1][e + 1]; });

    double min_merit;
    invv(Sigma, k, &min_merit);
    // The LU inverse stands unless the matrix is singular as far as the
    // data can tell. Entries that are not finite propagate through it.
    bool use_lu = true;
    // The generalized statistic and the rank, once computed.
    double T_general = 0.0;
    int rank = -1;
    if (finite) {
        // A scaled pivot at rounding level (perfectly linked variants
        // give identical covariance rows) leaves it meaningless.
        use_lu = min_merit > k * DBL_EPSILON;
        if (use_lu) {
            // The smallest eigenvalue magnitude is at least 1 / ||V^-1||_F
            // and the largest at most ||V||_F: a gene far from the cutoff
            // keeps the LU result without an eigen-decomposition; near it
            // the eigenvalues decide.
            const double inv_norm = frobenius_norm(k, [&](int d, int e) { return Sigma[d + 1][e + 1]; });
            const double cutoff = std::max(data_radius, std::sqrt(DBL_EPSILON) * v_norm);
            if (!(1.0 / inv_norm > 2.0 * cutoff)) {
                double **copy = dmatrix(0, k, 0, k);
                for (int d = 1; d <= k; d++)
                    for (int e = 1; e <= k; e++) copy[d][e] = V[kept[d - 1]][kept[e - 1]];
                generalized_quadratic(k, UU, copy, data_radius, &T_general, &rank);
                free_dmatrix(copy, 0, k, 0, k);
                use_lu = rank == k;
            }
        }
    }
    if (use_lu) {
        double Tmeta = 0.0;
        for (int d = 1; d <= k; d++) {
            double s = 0.0;
            for (int e = 1; e <= k; e++) s += UU[e] * Sigma[d][e];
            Tmeta += s * UU[d];
        }
        *T = Tmeta;
        *pvalue = chisq_pvalue(Tmeta, static_cast<double>(k));
    } else {
        // The statistic through the generalized inverse, with the rank
        // as degrees of freedom.
        if (rank < 0) {
            fill_sigma();
            generalized_quadratic(k, UU, Sigma, data_radius, &T_general, &rank);
        }
        *T = T_general;
        *pvalue = chisq_pvalue(T_general, static_cast<double>(rank));
    }
    free_dmatrix(Sigma, 0, k, 0, k);
    free_dvector(UU, 0, k);
}

// The maximum test of the k retained variants at positions kept[0..k-1],
// Tmax their largest absolute standardized score.
void maximum_test(int k, const int *kept, double **V, double Tmax, double *pvalue, int *MVNinform, int mvn_engine,
                  std::uint64_t seed) {
    // Correlation matrix of the retained variants, indexed from 1.
    double **Sigma = dmatrix(0, k, 0, k);
    for (int d = 1; d <= k; d++)
        for (int e = 1; e <= k; e++) {
            const int i = kept[d - 1], j = kept[e - 1];
            Sigma[d][e] = d == e ? 1.0 : V[i][j] / std::sqrt(V[i][i] * V[j][j]);
        }
    // A variant correlated +1 (within 1e-10) with an earlier one adds
    // nothing to the maximum's distribution.
    int *col_index = ivector(0, k - 1);
    for (int d = 0; d < k; d++) col_index[d] = 1;
    for (int d = 1; d <= k - 1; d++)
        for (int e = d + 1; e <= k; e++)
            if (std::fabs(Sigma[d][e] - 1.0) < DUPLICATE_CORRELATION_TOLERANCE) col_index[e - 1] = 0;
    int n_thresh2 = 0;
    for (int d = 0; d < k; d++) n_thresh2 += col_index[d];
    if (n_thresh2 == k) {
        *pvalue = mvn_pvalue(k, Tmax, Sigma, MVNinform, mvn_engine, seed);
    } else {
        double **Sigma2 = dmatrix(0, n_thresh2, 0, n_thresh2);
        for (int d = 1, dd = 0; d <= k; d++) {
            if (!col_index[d - 1]) continue;
            dd++;
            for (int e = 1, ee = 0; e <= k; e++) {
                if (!col_index[e - 1]) continue;
                ee++;
                Sigma2[dd][ee] = Sigma[d][e];
            }
        }
        *pvalue = mvn_pvalue(n_thresh2, Tmax, Sigma2, MVNinform, mvn_engine, seed);
        free_dmatrix(Sigma2, 0, n_thresh2, 0, n_thresh2);
    }
    free_ivector(col_index, 0, k - 1);
    free_dmatrix(Sigma, 0, k, 0, k);
}

// The weighted quadratic test of the k retained variants at positions
// kept[0..k-1].
void wquadratic_test(int k, const int *kept, const double *U, double **V, const double *weight, double *T,
                     double *pvalue, int *MVNinform) {
    double *UU = dvector(0, k - 1);
    double *weight1 = dvector(0, k - 1);
    double **VV = dmatrix(0, k - 1, 0, k - 1);
    for (int d = 0; d < k; d++) {
        UU[d] = U[kept[d]];
        weight1[d] = weight[kept[d]];
        for (int e = 0; e < k; e++) VV[d][e] = V[kept[d]][kept[e]];
    }
    SKAT(k, UU, VV, weight1, T, pvalue, MVNinform);
    free_dvector(UU, 0, k - 1);
    free_dvector(weight1, 0, k - 1);
    free_dmatrix(VV, 0, k - 1, 0, k - 1);
}

}  // namespace

void ZARN_metaPval_plus1(int method, int n_thresh, double *U, double *V0, double **V, double *weight, double *T,
                         double *pvalue, int *MVNinform, int mvn_engine, std::uint64_t seed,
                         const CovPrecision *precision) {
    if (method != METHOD_QUADRATIC && method != METHOD_MAXIMUM && method != METHOD_WQUADRATIC) return;
    if (method == METHOD_MAXIMUM) *MVNinform = 0;

    // Retained variants: a positive variance (a NaN variance counts as
    // retained). The maximum test forms its statistic in the same pass.
    int *valid_index = ivector(0, n_thresh - 1);
    int n_thresh_valid = n_thresh;
    double Tmax = 0.0;
    bool first = true;
    for (int i = 0; i < n_thresh; i++) {
        if (!variance_retained(V[i][i])) {
            valid_index[i] = 0;
            n_thresh_valid--;
            continue;
        }
        valid_index[i] = 1;
        if (method == METHOD_MAXIMUM) {
            const double value = std::fabs(U[i] / std::sqrt(V0[i]));
            if (first || value > Tmax) Tmax = value;
            first = false;
        }
    }
    if (method == METHOD_MAXIMUM) *T = Tmax;
    if (n_thresh_valid == 0) {
        *pvalue = NO_RESULT;
        free_ivector(valid_index, 0, n_thresh - 1);
        return;
    }

    // Positions of the retained variants, in input order.
    const int k = n_thresh_valid;
    int *kept = ivector(0, k - 1);
    for (int i = 0, d = 0; i < n_thresh; i++)
        if (valid_index[i]) kept[d++] = i;

    if (method == METHOD_QUADRATIC)
        quadratic_test(k, kept, U, V, precision, T, pvalue);
    else if (method == METHOD_MAXIMUM)
        maximum_test(k, kept, V, Tmax, pvalue, MVNinform, mvn_engine, seed);
    else
        wquadratic_test(k, kept, U, V, weight, T, pvalue, MVNinform);
    free_ivector(kept, 0, k - 1);
    free_ivector(valid_index, 0, n_thresh - 1);
}
