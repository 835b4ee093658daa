// The null law of a linear combination of score statistics, from what each
// study shares per carrier, and its tails:
//
//   X = sum_i b_i (Y_i - mu_i) + sum_j c_j E_j + N(0, r),
//
// Y_i ~ Bernoulli(mu_i) for the carriers of a binary trait, E_j drawn from
// a study's standardised residual law for the carriers of a quantitative
// trait, and a normal term of variance r >= 0 for everyone else (Dey et al.
// 2017). The terms are independent. Routines:
//
// - ScoreLaw: the law and its cumulant generating function K(t);
// - saddlepoint_upper, log_upper_tail, log_two_sided_tail: saddle-point
//   tails (Daniels 1954; Lugannani and Rice 1980; Barndorff-Nielsen 1986);
// - score_grid, grid_upper_tail: the law on a grid, convolved term by term;
// - sum_of_squares_tail: P(sum_c X_c^2 >= q) for independent X_c;
// - copula_limits, copula_maximum_tail: P(max_j |X_j| >= m) for correlated
//   X_j through a Gaussian copula.
//
// docs/methods.md ("The null law of a score") states the formulas and the
// accuracy each routine promises. Invalid input throws FatalError.
#ifndef ZARN_STATS_SCORE_LAW_H
#define ZARN_STATS_SCORE_LAW_H

#include <cstdint>
#include <memory>
#include <vector>

// A study's standardised residual law: n >= 2 points of mass 1/n each (or
// of masses given), whose moment generating function is M(s) = sum of the
// masses times exp(s e_k). The points must have mean 0 and variance 1 to
// within
// RESIDUAL_STANDARD_TOLERANCE (a table of six significant digits meets
// it); they are then centred and scaled exactly, so that the rounding of a
// shared table does not shift the law.
class ResidualLaw {
public:
    explicit ResidualLaw(std::vector<double> points);
    // Points of their own masses (positive, summing to 1 within
    // RESIDUAL_STANDARD_TOLERANCE; scaled to 1 exactly): a law kept in a
    // few hundred points whose extremes are single residuals, where the
    // tails of a few carriers' sums are decided.
    ResidualLaw(std::vector<double> points, std::vector<double> masses);

    // The points, ascending, and the mass of each.
    const std::vector<double> &points() const { return points_; }
    const std::vector<double> &masses() const { return masses_; }
    // Cumulants kappa_2 .. kappa_8 of the law (kappa_2 = 1); index n - 2.
    const double *cumulants() const { return cumulants_; }
    // The largest |e_k|; the distance from the largest point to the next
    // smaller distinct one, and from the smallest to the next larger; the
    // masses at the largest and at the smallest point.
    double largest_magnitude() const { return largest_magnitude_; }
    double gap_below_top() const { return gap_below_top_; }
    double gap_above_bottom() const { return gap_above_bottom_; }
    double mass_at_top() const { return mass_at_top_; }
    double mass_at_bottom() const { return mass_at_bottom_; }

private:
    void standardise();

    std::vector<double> points_, masses_;
    double cumulants_[7] = {};
    double largest_magnitude_ = 0.0, gap_below_top_ = 0.0, gap_above_bottom_ = 0.0;
    double mass_at_top_ = 0.0, mass_at_bottom_ = 0.0;
};

constexpr double RESIDUAL_STANDARD_TOLERANCE = 1e-5;

// The cumulant generating function at t and what the tails need of it:
// K(t), K'(t), K''(t) and tilt = t K'(t) - K(t), the Kullback-Leibler
// divergence of the exponentially tilted law from the law (>= 0), summed
// term by term so that it keeps its relative accuracy where K'(t) t and
// K(t) nearly cancel.
struct Cumulants {
    double K = 0.0, K1 = 0.0, K2 = 0.0, tilt = 0.0;
};

class ScoreLaw {
public:
    // A binary term b (Y - mu): b finite, 0 < mu < 1. A term with b = 0 is
    // kept out (it is the constant 0). With count n >= 1, n independent
    // such terms: b (N - n mu), N binomial (a study's carriers binned by
    // genotype and fitted probability share one b and one mu).
    void add_binary(double b, double mu, long long count = 1);
    // A residual term c E, E from law: c finite; c = 0 is kept out.
    void add_residual(double c, std::shared_ptr<const ResidualLaw> law);
    // Adds variance >= 0 (finite) to the normal term.
    void add_normal(double variance);

    // The law of a X for finite a.
    ScoreLaw scaled(double a) const;

    // Var X = K''(0), and the third cumulant K'''(0).
    double variance() const;
    double third_cumulant() const;
    double normal_variance() const { return r_; }
    // The ends of the support: infinite when the normal term has variance.
    double lower_end() const;
    double upper_end() const;
    // The law is the constant 0 (no term, no normal variance).
    bool degenerate() const { return binary_b_.empty() && residual_.empty() && !(r_ > 0.0); }

    // K, K', K'' and the tilt at t (finite): log-sum-exp forms, so that no
    // term overflows however far t is from 0, and each term's Taylor series
    // in its cumulants where its argument is below 0.02 in magnitude.
    Cumulants cgf(double t) const;
    double K(double t) const { return cgf(t).K; }
    double K1(double t) const { return cgf(t).K1; }
    double K2(double t) const { return cgf(t).K2; }

    // The terms, for the grid routines.
    // Term i stands for n[i] independent copies.
    struct BinaryTerms {
        const std::vector<double> &b, &mu, &n;
    };
    BinaryTerms binary_terms() const { return {binary_b_, binary_mu_, binary_n_}; }
    struct ResidualGroup {
        std::shared_ptr<const ResidualLaw> law;
        std::vector<double> c;
    };
    const std::vector<ResidualGroup> &residual_groups() const { return residual_; }

    // log P(X = upper end) when the normal term is 0: the product over the
    // terms of the mass at their largest value; and the smallest step below
    // the upper end (the least gap below a term's largest value), below
    // which no value of X lies but the end itself. Likewise at the lower
    // end.
    double log_mass_at_upper_end() const;
    double log_mass_at_lower_end() const;
    double gap_below_upper_end() const;
    double gap_above_lower_end() const;

private:
    std::vector<double> binary_b_, binary_mu_, binary_n_;
    // log mu, log(1 - mu) of each binary term.
    std::vector<double> binary_log_mu_, binary_log_nu_;
    std::vector<ResidualGroup> residual_;
    double r_ = 0.0;

    // The residual terms of a law of many, in bands of nearly equal c
    // (docs/methods.md, the cumulant generating function): built on the
    // first cgf, dropped when a term is added. A law is used by one thread
    // at a time.
    struct Band {
        double center = 0.0, halfwidth = 0.0;
        std::size_t begin = 0, end = 0;  // into the sorted c
        double P[7] = {}, Q[7] = {}, R[7] = {};  // sums of (c - center)^k, times c, times c^2
    };
    struct GroupBands {
        std::vector<double> c;  // sorted
        std::vector<Band> bands;
    };
    mutable std::vector<GroupBands> bands_;
    mutable bool banded_ = false;
    void build_bands() const;
};

// ---- Saddle-point tails ----

// Which formula gave a tail.
enum class TailFormula {
    whole_support,     // x at or below the lower end: P = 1
    beyond_support,    // x above the upper end: P = 0
    upper_end,         // x within the last gap below the upper end: the exact mass there
    near_mean,         // |x| below SADDLE_NEAR_MEAN standard deviations
    lugannani_rice,    // Lugannani and Rice (1980)
    r_star,            // Barndorff-Nielsen's (1986) r*
    degenerate,        // the constant 0
};

struct SaddleTail {
    double log_p = 0.0;  // log P(X >= x); -infinity when P = 0
    TailFormula formula = TailFormula::lugannani_rice;
    double saddle = 0.0;  // the root t of K'(t) = x (0 where none was solved)
};

// Below this many standard deviations from the mean the tail is the
// normal one with its skewness term (the limit of the saddle-point formula
// at the mean), where the formula itself loses its digits.
constexpr double SADDLE_NEAR_MEAN = 1e-5;

// log P(X >= x) by the saddle point (its formula and saddle with it). For
// x below the mean, log(1 - P(X < x)) with P(X < x) = P(-X > -x) by the
// same formula on the law of -X. NaN x gives NaN.
SaddleTail saddlepoint_upper(const ScoreLaw &law, double x);
double log_upper_tail(const ScoreLaw &law, double x);
// log(P(X >= |x|) + P(X <= -|x|)), at most 0.
double log_two_sided_tail(const ScoreLaw &law, double x);

// ---- The law on a grid ----

// Masses at the points origin + k step, k = 0 .. mass.size() - 1, and the
// masses beyond them below and above (a window's outside).
struct ScoreGrid {
    double origin = 0.0, step = 0.0;
    std::vector<double> mass;
    double below = 0.0, above = 0.0;

    // P(X >= x) of the law the grid stands for: the masses above x, half
    // the mass of a point at x (the inverse of the split of a value between
    // its two nearest points: a single value counts exactly half above
    // itself), linear between points. Below the window all the mass, above
    // it the mass above the window (bounds: the window's outside is not
    // resolved).
    double upper_tail(double x) const;
};

// The law of X on the grid of points k step (k integer, step > 0): the
// binary terms convolved one by one, each jump's mass split between the two
// nearest points so that the mean is kept, then the residual terms by
// convolution with the law of c_j E_j split the same way, then the normal
// term as the split of the normal law. Points outside [window_lo,
// window_hi] are summed into below and above (by default the whole
// support, with 39 normal standard deviations and two steps on either
// side). A grid of more than 2^24 points is refused (numeric FatalError).
ScoreGrid score_grid(const ScoreLaw &law, double step);
ScoreGrid score_grid(const ScoreLaw &law, double step, double window_lo, double window_hi);

// A tail computed on grids of halving steps until two successive grids
// agree.
struct GridTail {
    double p = 0.0;       // the value on the finest grid
    double error = 1.0;   // the largest |difference| of the values compared: the error estimate
    int levels = 0;       // grids computed
    bool ok = false;      // the values agreed: error <= rel_acc * p (or GRID_LUMPY_AGREEMENT * p)
};

// P(X >= x) on grids of halving steps (the first from initial_grid_step's
// rule, its splits adding at most 1% of the variance) to the relative
// accuracy rel_acc: two successive values agree to rel_acc, or, where the
// grid does not resolve the normal term (its standard deviation below four
// steps, or no normal term), to GRID_LUMPY_AGREEMENT. Grids stop at
// GRID_LEVEL_POINTS points or GRID_LEVEL_WORK products and additions (ok
// false then, with the last difference as the error estimate).
GridTail grid_upper_tail(const ScoreLaw &law, double x, double rel_acc = 1e-3);

constexpr double GRID_ADDED_VARIANCE = 1e-2;
constexpr double GRID_LUMPY_AGREEMENT = 1e-9;
constexpr long long GRID_LEVEL_POINTS = 1LL << 22;
constexpr double GRID_LEVEL_WORK = 268435456.0;  // 2^28, about a quarter of a second

// P(sum_c X_c^2 >= q) for independent X_c: each X_c on its grid, its square
// on a common grid of y = 0 .. q in steps h, and the tail T of the partial
// sums by the recursion T_new(y) = P(X_c^2 >= y) + sum_{z < y} P(X_c^2 = z)
// T_old(y - z) over grid points (positive terms only). Grids halve until
// successive values agree to rel_acc (to GRID_LUMPY_AGREEMENT where a
// component's normal term is below four of its steps), within
// SQUARES_MAX_GRID points per component, SQUARES_MAX_Q_POINTS points of y
// and SQUARES_MAX_WORK products and additions per pair of grids. q <= 0
// gives 1; components that are the constant 0 drop out.
GridTail sum_of_squares_tail(const std::vector<ScoreLaw> &components, double q, double rel_acc = 1e-3);
// The same with normal_df more components of the standard normal law, whose
// squares' sum is chi-square on normal_df degrees of freedom (its tail
// taken in closed form on the grid of y).
GridTail sum_of_squares_tail(const std::vector<ScoreLaw> &components, double q, double rel_acc, int normal_df);
// The same with components of many events (expected_events at least
// FEW_EVENTS), each entering by its saddle-point two-sided tail instead of
// its grid: their laws are smooth at the scale of the grids, and the grid of
// a law of thousands of carriers would cost the most (docs/methods.md).
GridTail sum_of_squares_tail(const std::vector<ScoreLaw> &components, const std::vector<ScoreLaw> &many_events,
                             double q, double rel_acc, int normal_df);

constexpr long long SQUARES_MAX_GRID = 1LL << 22;
constexpr long long SQUARES_MAX_Q_POINTS = 1LL << 14;
constexpr double SQUARES_MAX_WORK = 2147483648.0;  // 2^31, a few seconds

// ---- The tail a law's shape calls for ----

// Expected events below which the saddle point makes no promise (fewer
// than this many carriers expected in their less likely state, or fewer
// residual terms): the exact law on grids serves there.
constexpr double FEW_EVENTS = 30.0;

// The law's events: its carriers' expected numbers in their less likely
// state, and its residual terms.
double expected_events(const ScoreLaw &law);

struct TwoSidedTail {
    double log_p = 0.0;  // log(P(X >= |x|) + P(X <= -|x|))
    bool exact = false;  // from the grids (else the saddle point)
    bool ok = true;      // the grids met rel_acc (always true for the saddle point)
};

// P(|X| >= |x|) by the saddle point where the law has many events, where
// its promise holds (docs/methods.md); else on grids to rel_acc, the
// saddle point's value kept (ok false) when the grids cannot meet it.
TwoSidedTail two_sided_tail(const ScoreLaw &law, double x, double rel_acc = 1e-3);

// ---- The maximum through a Gaussian copula ----

// t_j = Phi^-1(1 - p_j / 2) from log p_j (log of a two-sided tail): the
// normal threshold with the same two-sided tail. +infinity for p_j = 0, 0
// for p_j >= 1.
std::vector<double> copula_limits(const std::vector<double> &log_tail);

struct CopulaMaximum {
    double p = 0.0;
    int inform = 0;               // the multivariate normal engine's code (0: accuracy met)
    std::vector<double> limits;   // t_j
};

// P(max_j |X_j| >= m) for X_j with the marginal laws laws[j] and the
// correlation matrix R (n x n, row-major, unit diagonal): each marginal's
// two-sided saddle-point tail p_j at m becomes the threshold t_j, and
// P(|Z_j| < t_j for all j) for Z ~ N(0, R) is the maximum test's engine
// (mvn_pvalue_limits, with engine and seed as the maximum test takes them).
CopulaMaximum copula_maximum_tail(const std::vector<ScoreLaw> &laws, double m, const std::vector<double> &R,
                                  int engine = 0, std::uint64_t seed = 0);
// The same from the marginals' log two-sided tails at m given by the caller
// (from the grids, say, where the saddle point is not accurate enough).
CopulaMaximum copula_maximum_tail(const std::vector<double> &log_tail, const std::vector<double> &R, int engine = 0,
                                  std::uint64_t seed = 0);

#endif
