// The null law of a score against values derived independently
// (tests/reference/score_law_reference.py, mpmath at 50 to 60 digits): exact
// enumeration of the laws (the Poisson-binomial recursion, every
// combination of small laws) with the normal part in closed form, the
// saddle-point formulas evaluated from the papers, chi-square and
// noncentral chi-square tails, and the equicorrelated normal integral.
#include <gtest/gtest.h>
#include <gsl/gsl_cdf.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "score_law_reference.h"
#include "stats/ZARN_utility.h"
#include "stats/score_law.h"

namespace {

using namespace score_reference;

// Tolerance tiers.
// Identities that hold to rounding.
constexpr double ROUNDING = 1e-12;
// K, K', K'' against mpmath, relative: the direct forms just above the
// series' range lose about 1e-16 / |s| to cancellation.
constexpr double CGF_RELATIVE = 1e-11;
// The saddle-point formulas against their 60-digit evaluation, as a
// difference of log p (a relative difference of p).
constexpr double FORMULA = 1e-8;
// The accuracy the tests ask of the grids.
constexpr double GRID_ASKED = 1e-3;
constexpr double SQUARES_ASKED = 1e-3;

const Reference &reference() {
    static const Reference r = read_reference(std::string(ZARN_REFERENCE) + "/score_law_reference.txt");
    return r;
}

const ScoreLaw &law(const std::string &name) { return reference().laws.at(name); }

double relative(double value, double ref) { return std::fabs(value / ref - 1.0); }

// |log a - log b|, 0 when both are -infinity.
double log_difference(double a, double b) {
    if (a == b) return 0.0;
    return std::fabs(a - b);
}

const char *formula_name(TailFormula f) {
    switch (f) {
    case TailFormula::whole_support: return "whole";
    case TailFormula::beyond_support: return "beyond";
    case TailFormula::upper_end: return "edge";
    case TailFormula::near_mean: return "near";
    case TailFormula::lugannani_rice: return "lr";
    case TailFormula::r_star: return "rstar";
    case TailFormula::degenerate: return "degenerate";
    }
    return "?";
}

TEST(ScoreLawReference, HasItsRows) {
    const Reference &r = reference();
    EXPECT_GE(r.laws.size(), 70u);
    EXPECT_GE(r.exact.size(), 500u);
    EXPECT_GE(r.spa.size(), 500u);
    EXPECT_GE(r.cgf.size(), 30u);
    EXPECT_GE(r.squares.size(), 45u);
    EXPECT_EQ(r.maxnorm.size(), 8u);
    EXPECT_EQ(r.maxind.size(), 3u);
}

TEST(ScoreLaw, CumulantGeneratingFunctionMatchesMpmath) {
    // Near 0 (the series), on both sides of the series' edge, at moderate t
    // and where every term saturates (|t| up to 3000 standard deviations).
    for (const Cgf &c : reference().cgf) {
        const Cumulants k = law(c.law).cgf(c.t);
        EXPECT_LT(relative(k.K, c.K), CGF_RELATIVE) << c.law << " t = " << c.t;
        EXPECT_LT(relative(k.K1, c.K1), CGF_RELATIVE) << c.law << " t = " << c.t;
        EXPECT_LT(relative(k.K2, c.K2), CGF_RELATIVE) << c.law << " t = " << c.t;
        // The tilt is t K' - K, kept without its cancellation.
        EXPECT_NEAR(k.tilt, c.t * c.K1 - c.K, 1e-10 * (std::fabs(c.t * c.K1) + std::fabs(c.K))) << c.law;
    }
}

TEST(ScoreLaw, NoTermOverflowsFarOut) {
    // K is asymptotically t times an end of the support plus log of the
    // mass there; K' tends to the end, K'' to 0 (bounded law) or r.
    for (const char *name : {"gene", "bounded", "mix_small_r"}) {
        const ScoreLaw &l = law(name);
        for (double t : {1e6, -1e6, 1e12, -1e12}) {
            const Cumulants k = l.cgf(t);
            EXPECT_TRUE(std::isfinite(k.K) && std::isfinite(k.K1) && std::isfinite(k.K2) && std::isfinite(k.tilt))
                << name << " t = " << t;
            EXPECT_GE(k.K2, l.normal_variance()) << name;
            EXPECT_GE(k.tilt, 0.0) << name;
        }
    }
    const ScoreLaw &b = law("bounded");
    const Cumulants far = b.cgf(1e6);
    EXPECT_NEAR(far.K1, b.upper_end(), 1e-9 * b.upper_end());
    EXPECT_NEAR(far.K - 1e6 * b.upper_end(), b.log_mass_at_upper_end(), 1e-6 * 1e6 * b.upper_end());
}

// A residual group of many terms is summed in bands of nearly equal c:
// its K, K', K'' and tilt are the sums of the terms' own (each a law of one
// term, taken term by term) to 1e-12 relative (the terms' own forms are
// good to about 1e-13 there), from t near 0 to far out,
// for a skewed law of 256 points, with c of either sign in tight clusters
// (adjusted genotypes) and spread ones.
TEST(ScoreLaw, BandsOfResidualTermsMatchTheirTerms) {
    std::vector<double> points;
    for (int k = 0; k < 256; k++) points.push_back(std::exp(3.0 * (k + 0.5) / 256.0));
    double mean = 0.0, sq = 0.0;
    for (double p : points) mean += p / 256.0;
    for (double p : points) sq += (p - mean) * (p - mean) / 256.0;
    for (double &p : points) p = (p - mean) / std::sqrt(sq);
    const auto residual = std::make_shared<ResidualLaw>(points);
    std::vector<double> c;
    for (int i = 0; i < 300; i++) c.push_back(0.05 * (1.0 - 0.004 * std::sin(i)));  // a cluster
    for (int i = 0; i < 100; i++) c.push_back(-0.1 * (2.0 - 0.003 * std::cos(i)));  // another, negative
    for (int i = 0; i < 80; i++) c.push_back(0.001 + 0.002 * i);                    // spread
    ScoreLaw banded;
    for (double cj : c) banded.add_residual(cj, residual);
    banded.add_normal(0.5);
    for (const double t : {1e-7, 0.03, -0.4, 1.0, 3.0, -8.0, 20.0, 150.0, -1e4}) {
        Cumulants sum;
        for (double cj : c) {
            ScoreLaw one;
            one.add_residual(cj, residual);
            const Cumulants k = one.cgf(t);
            sum.K += k.K, sum.K1 += k.K1, sum.K2 += k.K2, sum.tilt += k.tilt;
        }
        sum.K += 0.25 * t * t, sum.K1 += 0.5 * t, sum.K2 += 0.5, sum.tilt += 0.25 * t * t;
        const Cumulants k = banded.cgf(t);
        EXPECT_NEAR(k.K, sum.K, 1e-12 * std::fabs(sum.K)) << t;
        EXPECT_NEAR(k.K1, sum.K1, 1e-12 * std::fabs(sum.K1)) << t;
        EXPECT_NEAR(k.K2, sum.K2, 1e-12 * std::fabs(sum.K2)) << t;
        EXPECT_NEAR(k.tilt, sum.tilt, 1e-12 * std::fabs(sum.tilt)) << t;
    }
}

TEST(Saddlepoint, FormulasMatchTheirHighPrecisionEvaluation) {
    // Tails from 0.9 down to 1e-1000 (logs), above and below the mean, at
    // and beyond the ends of bounded laws; the same formula chosen.
    double worst = 0.0;
    for (const Spa &s : reference().spa) {
        const ScoreLaw &l = law(s.law);
        const SaddleTail t = saddlepoint_upper(l, s.x);
        EXPECT_STREQ(formula_name(t.formula), s.formula.c_str()) << s.law << " x = " << s.x;
        const double d = log_difference(t.log_p, s.log_up), d2 = log_difference(log_two_sided_tail(l, s.x), s.log_two);
        EXPECT_LE(d, FORMULA) << s.law << " x = " << s.x << " log p = " << s.log_up;
        EXPECT_LE(d2, FORMULA) << s.law << " x = " << s.x << " (two-sided)";
        worst = std::fmax(worst, std::fmax(d, d2));
        EXPECT_EQ(t.log_p, log_upper_tail(l, s.x));
    }
    std::printf("largest difference of log p from the 60-digit formulas: %.2g\n", worst);
}

// The accuracy promised of the saddle-point tails (docs/methods.md) for laws
// of binary terms with a normal term of at least a tenth of the variance:
// a relative error of at most 1e-3 with 30 expected events or more (the
// expected number of carriers in their less likely state), 3e-2 with 3 or
// more. Fewer events, or no normal term, promise nothing: the table below
// records that the error does reach factors there.
struct SaddleClass {
    double events, normal_share;
};

SaddleClass classify(const ScoreLaw &l) {
    double events = 0.0;
    for (double mu : l.binary_terms().mu) events += std::fmin(mu, 1.0 - mu);
    return {events, l.normal_variance() / l.variance()};
}

TEST(Saddlepoint, AccuracyAgainstExactLaws) {
    double worst_many = 0.0, worst_some = 0.0, worst_other = 0.0;
    int many = 0, some = 0;
    for (const Exact &e : reference().exact) {
        if (e.law.rfind("pb_", 0) != 0) continue;
        const ScoreLaw &l = law(e.law);
        const SaddleClass c = classify(l);
        const double up = std::fabs(std::expm1(log_upper_tail(l, e.x) - e.log_up));
        const double two = std::fabs(std::expm1(log_two_sided_tail(l, e.x) - e.log_two));
        const double err = std::fmax(up, two);
        if (c.normal_share >= 0.1 && c.events >= 30.0) {
            EXPECT_LE(err, 1e-3) << e.law << " x = " << e.x;
            worst_many = std::fmax(worst_many, err);
            many++;
        } else if (c.normal_share >= 0.1 && c.events >= 3.0) {
            EXPECT_LE(err, 3e-2) << e.law << " x = " << e.x;
            worst_some = std::fmax(worst_some, err);
            some++;
        } else {
            worst_other = std::fmax(worst_other, err);
        }
    }
    EXPECT_GE(many, 30);
    EXPECT_GE(some, 30);
    // Few events or no normal term: the saddle point misses by factors.
    EXPECT_GT(worst_other, 1.0);
    std::printf("saddle point against exact laws: worst %.2g (30+ events, %d tails), %.2g (3+ events, %d tails), "
                "%.2g (others)\n",
                worst_many, many, worst_some, some, worst_other);
}

TEST(Saddlepoint, MatchesExactFarTailWhereTheLawIsNearlyNormal) {
    // At 1e-300 and below the saddle point of a law with many events stays
    // within its promise, on the log scale where the tail underflows.
    for (const Exact &e : reference().exact) {
        if (e.law != "pb_0.5_1000_1" && e.law != "pb_0.1_1000_1") continue;
        EXPECT_LE(std::fabs(std::expm1(log_upper_tail(law(e.law), e.x) - e.log_up)), 1e-4) << e.law << " " << e.x;
    }
}

TEST(Saddlepoint, BoundedLawsAtAndBeyondTheirEnds) {
    const ScoreLaw &b = law("bounded");
    const double end = b.upper_end();
    // The end itself: the product of the terms' masses at their largest
    // values, exactly; just below it (within the last gap) the same.
    const SaddleTail at = saddlepoint_upper(b, end);
    EXPECT_EQ(at.formula, TailFormula::upper_end);
    EXPECT_NEAR(at.log_p, b.log_mass_at_upper_end(), ROUNDING * std::fabs(at.log_p));
    EXPECT_EQ(saddlepoint_upper(b, end - 0.5 * b.gap_below_upper_end()).formula, TailFormula::upper_end);
    // Beyond it nothing; at or below the lower end everything.
    EXPECT_EQ(log_upper_tail(b, end * (1.0 + 1e-6)), -HUGE_VAL);
    EXPECT_EQ(log_upper_tail(b, b.lower_end()), 0.0);
    EXPECT_EQ(log_upper_tail(b, b.lower_end() - 1.0), 0.0);
    // A sum that rounds a little above the end is the end.
    EXPECT_EQ(saddlepoint_upper(b, end * (1.0 + 1e-14)).formula, TailFormula::upper_end);
}

TEST(Saddlepoint, SymmetriesAndTheMean) {
    for (const char *name : {"gene", "mix_small_r", "pb_0.01_300_0.1", "resid"}) {
        const ScoreLaw &l = law(name);
        const ScoreLaw neg = l.scaled(-1.0);
        const double sd = std::sqrt(l.variance());
        for (double z : {0.3, 1.0, 2.5, 6.0}) {
            const double x = z * sd;
            // Two-sided tails do not see the sign of X or of x.
            EXPECT_NEAR(log_two_sided_tail(l, x), log_two_sided_tail(neg, x), ROUNDING) << name;
            EXPECT_EQ(log_two_sided_tail(l, x), log_two_sided_tail(l, -x)) << name;
            // Below the mean, one minus the other side's tail.
            EXPECT_NEAR(std::exp(log_upper_tail(l, -x)), 1.0 - std::exp(log_upper_tail(neg, x)), ROUNDING) << name;
            // Scaling X and x together leaves the tail.
            EXPECT_NEAR(log_upper_tail(l.scaled(3.5), 3.5 * x), log_upper_tail(l, x), 1e-10) << name;
        }
        // Near the mean the normal tail with its skewness term, which the
        // saddle-point formula approaches: the two sides meet.
        const double gamma = l.third_cumulant() / (l.variance() * sd);
        const SaddleTail at_mean = saddlepoint_upper(l, 0.0);
        EXPECT_EQ(at_mean.formula, TailFormula::near_mean);
        EXPECT_NEAR(std::exp(at_mean.log_p), 0.5 - gamma / (6.0 * std::sqrt(2.0 * M_PI)), ROUNDING) << name;
        const double inside = std::exp(log_upper_tail(l, 0.99 * SADDLE_NEAR_MEAN * sd));
        const double outside = std::exp(log_upper_tail(l, 1.01 * SADDLE_NEAR_MEAN * sd));
        EXPECT_NEAR(inside, outside, 1e-6) << name;
        // The two-sided tail there is the normal one.
        EXPECT_NEAR(std::exp(log_two_sided_tail(l, 0.5 * SADDLE_NEAR_MEAN * sd)), std::erfc(0.5 * SADDLE_NEAR_MEAN / std::sqrt(2.0)),
                    ROUNDING)
            << name;
    }
}

TEST(Saddlepoint, DegenerateAndNotANumber) {
    const ScoreLaw zero;
    EXPECT_EQ(log_upper_tail(zero, 0.0), 0.0);
    EXPECT_EQ(log_upper_tail(zero, -1.0), 0.0);
    EXPECT_EQ(log_upper_tail(zero, 1e-300), -HUGE_VAL);
    EXPECT_EQ(log_two_sided_tail(zero, 0.0), 0.0);
    EXPECT_EQ(log_two_sided_tail(zero, 1.0), -HUGE_VAL);
    EXPECT_TRUE(std::isnan(log_upper_tail(law("gene"), std::nan(""))));
    EXPECT_TRUE(std::isnan(log_two_sided_tail(law("gene"), std::nan(""))));
    ScoreLaw normal;
    normal.add_normal(4.0);
    // A normal law's saddle-point tail is its tail (w = v), far below the
    // smallest double too.
    for (double x : {0.5, 3.0, 20.0, 200.0}) {
        const double z = x / 2.0;
        const double lp = z < 30.0 ? std::log(0.5 * std::erfc(z / std::sqrt(2.0)))
                                   : -0.5 * z * z - std::log(z * std::sqrt(2.0 * M_PI)) + std::log1p(-1.0 / (z * z) + 3.0 / (z * z * z * z));
        EXPECT_NEAR(log_upper_tail(normal, x), lp, 1e-9 * std::fabs(lp)) << x;
    }
}

// P(|X| >= |x|) of a few carriers and a normal term as the mixture of
// normal laws over the carriers' states, in closed form.
double mixture_two_sided(const std::vector<double> &b, const std::vector<double> &mu, double r, double x) {
    double p = 0.0;
    const double a = std::fabs(x), sd = std::sqrt(r);
    for (unsigned m = 0; m < (1u << b.size()); ++m) {
        double mass = 1.0, s = 0.0;
        for (std::size_t i = 0; i < b.size(); ++i) {
            const bool on = (m >> i) & 1u;
            mass *= on ? mu[i] : 1.0 - mu[i];
            s += b[i] * ((on ? 1.0 : 0.0) - mu[i]);
        }
        p += mass * 0.5 * (std::erfc((a - s) / (sd * M_SQRT2)) + std::erfc((a + s) / (sd * M_SQRT2)));
    }
    return p;
}

TEST(TwoSidedTail, FewEventsFromTheLawItselfManyFromTheSaddlePoint) {
    // Few carriers of a rare binary trait with a small normal part (the
    // others' share): the grids give the law's tail where the saddle point
    // is off by a factor of two or more; many events keep the saddle point.
    struct Case {
        std::vector<double> b, mu;
        double r, x;
    };
    const std::vector<Case> cases = {
        {{1.0}, {0.01}, 1e-4, 0.99},
        {{1.0, 1.0, 1.0}, {0.02, 0.02, 0.02}, 1e-3, 1.0},
        {{1.0, 1.0, 1.0}, {0.02, 0.02, 0.02}, 1e-3, 1.9},
        {{1.0, 0.5, 2.0, 1.5}, {0.05, 0.1, 0.01, 0.03}, 0.01, 2.2},
        {{1.0, -1.0, 0.7, 1.2, 0.9, 1.1}, {0.2, 0.1, 0.3, 0.05, 0.02, 0.15}, 0.05, 2.5},
    };
    for (const Case &c : cases) {
        ScoreLaw l;
        for (std::size_t i = 0; i < c.b.size(); ++i) l.add_binary(c.b[i], c.mu[i]);
        l.add_normal(c.r);
        const double ref = mixture_two_sided(c.b, c.mu, c.r, c.x);
        const TwoSidedTail t = two_sided_tail(l, c.x, GRID_ASKED);
        EXPECT_TRUE(t.exact) << c.x;
        EXPECT_TRUE(t.ok) << c.x;
        EXPECT_LE(relative(std::exp(t.log_p), ref), 2.0 * GRID_ASKED) << c.x << " ref " << ref;
        EXPECT_EQ(two_sided_tail(l, -c.x, GRID_ASKED).log_p, t.log_p);
    }
    // Eighty carriers at one half: forty events, the saddle point's value.
    ScoreLaw many;
    for (int i = 0; i < 80; ++i) many.add_binary(1.0, 0.5);
    const TwoSidedTail t = two_sided_tail(many, 7.3);
    EXPECT_FALSE(t.exact);
    EXPECT_EQ(t.log_p, log_two_sided_tail(many, 7.3));
    // A lattice without a normal part, at one of its values: the grids
    // cannot settle between P(X > x) and P(X >= x); the saddle point's value
    // is kept and marked.
    ScoreLaw lattice;
    for (int i = 0; i < 5; ++i) lattice.add_binary(1.0, 0.3);
    const TwoSidedTail at = two_sided_tail(lattice, 4.0 - 1.5);
    EXPECT_TRUE(at.exact);
    EXPECT_FALSE(at.ok);
    EXPECT_EQ(at.log_p, log_two_sided_tail(lattice, 2.5));
}

TEST(ScoreGrid, KeepsMassAndMeanAndBoundsTheAddedVariance) {
    for (const char *name : {"mix_small_r", "mix_small_0", "gene", "pb_0.01_300_0.1", "res_only_r"}) {
        const ScoreLaw &l = law(name);
        const double sd = std::sqrt(l.variance());
        for (double step : {sd / 7.3, sd / 40.0}) {
            const ScoreGrid g = score_grid(l, step);
            double mass = g.below + g.above, mean = 0.0, second = 0.0;
            for (std::size_t k = 0; k < g.mass.size(); k++) {
                const double x = g.origin + static_cast<double>(k) * step;
                mass += g.mass[k];
                mean += g.mass[k] * x;
                second += g.mass[k] * x * x;
            }
            EXPECT_NEAR(mass, 1.0, ROUNDING) << name;
            EXPECT_NEAR(mean, 0.0, 1e-11 * sd) << name;
            // Each split adds at most a quarter step squared times the
            // probability of its jump, the normal law a sixth.
            EXPECT_GE(second, l.variance() * (1.0 - 1e-12)) << name;
            EXPECT_LE(second, l.variance() + step * step * (0.25 * (static_cast<double>(l.binary_terms().b.size()) + 3.0) + 1.0))
                << name;
        }
    }
}

TEST(ScoreGrid, TailsMatchExactLaws) {
    // Where the grid says it met the accuracy (ok), within its error
    // estimate, which meets the accuracy asked; where it stopped at its
    // bounds first (deep tails of many terms, or of a small normal term),
    // still within the estimate. Without a normal term: the tail between
    // the law's values, where the grid becomes exact; at a value of the law,
    // something between P(X > x) and P(X >= x) (the grid spreads each
    // value's mass over a few points), flagged.
    double worst = 0.0;
    int met = 0, unmet = 0, at_values = 0;
    for (const Exact &e : reference().exact) {
        const ScoreLaw &l = law(e.law);
        const double up = std::exp(e.log_up);
        const bool at_value = !(l.normal_variance() > 0.0) && !(std::fabs(e.log_mid - e.log_up) < 1e-12);
        if (!(up > 1e-300) || (at_value && l.binary_terms().b.size() > 3)) continue;
        const GridTail g = grid_upper_tail(l, e.x, GRID_ASKED);
        if (!at_value) {
            EXPECT_LE(std::fabs(g.p - up), g.error + 1e-14 * up) << e.law << " x = " << e.x << " ok " << g.ok;
            if (g.ok) {
                EXPECT_LE(g.error, GRID_ASKED * g.p) << e.law;
                worst = std::fmax(worst, relative(g.p, up));
                met++;
            } else {
                unmet++;
            }
        } else {
            // (At a value of a longer law the grids run to their bounds, a
            // quarter of a second each: the short laws show the same.)
            const double mid = std::exp(e.log_mid), above = 2.0 * mid - up;
            EXPECT_GE(g.p, above * (1.0 - 1e-9)) << e.law << " x = " << e.x;
            EXPECT_LE(g.p, up * (1.0 + 1e-9)) << e.law << " x = " << e.x;
            EXPECT_FALSE(g.ok) << e.law << " x = " << e.x;
            at_values++;
        }
    }
    EXPECT_GE(met, 420);
    EXPECT_LE(unmet, 10);
    EXPECT_GE(at_values, 10);
    std::printf("grid tails against exact laws: %d met the accuracy (worst relative error %.2g), %d stopped at the "
                "grids' bounds, %d at values of lattice laws\n",
                met, worst, unmet, at_values);
}

// n copies of one binary term given as a count: b (N - n mu) + N(0, r), N
// binomial, whose tail is the closed-form sum over N of the binomial
// masses times the normal tails. The grid (one kernel of the counts) meets
// it, and the saddle point of the count is that of n separate terms, in
// both directions of the likelier value and either sign of b.
TEST(ScoreGrid, CountedCopiesMeetTheBinomialLaw) {
    const int n = 400;
    const double r = 0.3;
    for (const double mu : {0.02, 0.98}) {
        for (const double b : {1.0, -0.7}) {
            ScoreLaw counted, copies;
            counted.add_binary(b, mu, n);
            for (int i = 0; i < n; i++) copies.add_binary(b, mu);
            counted.add_normal(r);
            copies.add_normal(r);
            EXPECT_NEAR(counted.variance(), copies.variance(), 1e-12 * copies.variance());
            EXPECT_NEAR(counted.third_cumulant(), copies.third_cumulant(), 1e-10 * std::fabs(copies.third_cumulant()));
            const auto exact_upper = [&](double x) {
                long double p = 0.0L;
                for (int k = 0; k <= n; k++) {
                    const double lm = std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) +
                                      k * std::log(mu) + (n - k) * std::log1p(-mu);
                    const double mean = b * (k - n * mu);
                    p += std::exp(static_cast<long double>(lm)) * 0.5L * std::erfc((x - mean) / std::sqrt(2.0 * r));
                }
                return static_cast<double>(p);
            };
            const double sd = std::sqrt(copies.variance());
            for (const double z : {1.0, 3.0, 6.0}) {
                const double x = z * sd, exact = exact_upper(x);
                const GridTail g = grid_upper_tail(counted, x, 1e-4);
                // (Beyond 1e-30 the small normal part takes the grids to
                // their bounds first, as it does n separate terms.)
                if (exact > 1e-30) {
                    EXPECT_TRUE(g.ok) << mu << " " << b << " " << z;
                }
                EXPECT_NEAR(g.p, exact, 1e-3 * exact) << mu << " " << b << " " << z;
                EXPECT_NEAR(log_upper_tail(counted, x), log_upper_tail(copies, x), 1e-10) << mu << " " << b << " " << z;
            }
        }
    }
}

TEST(SumOfSquares, MatchesChiSquareAndNoncentralMixtures) {
    double worst = 0.0;
    for (const Squares &s : reference().squares) {
        std::vector<ScoreLaw> comps;
        for (const std::string &n : reference().components.at(s.comps)) comps.push_back(law(n));
        const GridTail g = sum_of_squares_tail(comps, s.q, SQUARES_ASKED);
        ASSERT_TRUE(g.ok) << s.comps << " q = " << s.q;
        EXPECT_LE(g.error, SQUARES_ASKED * g.p) << s.comps;
        EXPECT_LE(std::fabs(g.p - s.p), g.error + 1e-14 * s.p) << s.comps << " q = " << s.q;
        worst = std::fmax(worst, relative(g.p, s.p));
    }
    std::printf("sums of squares: worst relative error %.2g\n", worst);
}

// Components of many events enter by their saddle-point tails. Normal
// components so given (the saddle point is then exact) give chi-square's
// tail, alone and beside normal_df; components of 40 expected events each
// (binomial counts beside a small normal part) give what their exact grids
// give, within the saddle point's error there (below 1% in these tails).
TEST(SumOfSquares, ManyEventsByTheirSaddlePointTails) {
    for (int k = 1; k <= 3; k++)
        for (const double q : {0.5, 4.0, 30.0, 120.0}) {
            std::vector<ScoreLaw> normal(static_cast<std::size_t>(k));
            for (ScoreLaw &l : normal) l.add_normal(2.0);
            const GridTail g = sum_of_squares_tail({}, normal, q, 1e-4, 0);
            const double exact = gsl_cdf_chisq_Q(q / 2.0, k);
            EXPECT_TRUE(g.ok) << k << " " << q;
            EXPECT_NEAR(g.p, exact, 2e-4 * exact) << k << " " << q;
            ScoreLaw one;
            one.add_normal(1.0);
            const GridTail beside = sum_of_squares_tail({}, {one}, q, 1e-4, 2);
            const double three = gsl_cdf_chisq_Q(q, 3);
            EXPECT_TRUE(beside.ok) << q;
            EXPECT_NEAR(beside.p, three, 2e-4 * three) << q;
        }
    std::vector<ScoreLaw> lumpy(2);
    lumpy[0].add_binary(1.0, 0.1, 400);
    lumpy[0].add_normal(0.5);
    lumpy[1].add_binary(-0.8, 0.1, 400);
    lumpy[1].add_normal(0.5);
    ASSERT_GE(expected_events(lumpy[0]), FEW_EVENTS);
    const double v = lumpy[0].variance();
    for (const double q : {10.0, 25.0, 45.0}) {
        const GridTail exact = sum_of_squares_tail(lumpy, q * v, 1e-4);
        const GridTail smooth = sum_of_squares_tail({}, lumpy, q * v, 1e-4, 0);
        ASSERT_TRUE(exact.ok) << q;
        EXPECT_TRUE(smooth.ok) << q;
        EXPECT_NEAR(smooth.p, exact.p, 1e-2 * exact.p) << q;
        const GridTail half = sum_of_squares_tail({lumpy[0]}, {lumpy[1]}, q * v, 1e-4, 0);
        EXPECT_NEAR(half.p, exact.p, 1e-2 * exact.p) << q;
    }
}

// Near q = 0, where the two one-sided saddle points meet their cut at 1,
// components of many events by their saddle-point tails give what their
// grids give, within 1%, and a probability. (A gene of the null simulation
// where they had given 1.0103 is the fixture
// null_binary_rare_cases_sum_near_one.)
TEST(SumOfSquares, ManyEventsNearTheMeanStayAProbability) {
    std::vector<ScoreLaw> skewed(12);
    for (std::size_t c = 0; c < skewed.size(); c++) {
        const double mu = 0.004 * (1.0 + c % 3);
        skewed[c].add_binary(1.0, mu, static_cast<long long>(40.0 / mu));
        skewed[c].add_binary(3.0, mu / 4, static_cast<long long>(8.0 / mu));
    }
    for (const double q : {0.3, 1.0, 3.0}) {
        const GridTail smooth = sum_of_squares_tail({}, skewed, q, 1e-3, 0);
        const GridTail exact = sum_of_squares_tail(skewed, q, 1e-3);
        EXPECT_LE(smooth.p, 1.0) << q;
        EXPECT_NEAR(smooth.p, exact.p, 1e-2 * exact.p) << q;
    }
}

TEST(SumOfSquares, EdgesOfTheArguments) {
    const std::vector<ScoreLaw> two = {law("cA"), law("cB")};
    for (double q : {0.0, -1.0}) {
        const GridTail g = sum_of_squares_tail(two, q);
        EXPECT_EQ(g.p, 1.0);
        EXPECT_TRUE(g.ok);
    }
    EXPECT_TRUE(std::isnan(sum_of_squares_tail(two, std::nan("")).p));
    // Components that are the constant 0 add nothing.
    const std::vector<ScoreLaw> padded = {ScoreLaw(), law("cA"), ScoreLaw()};
    EXPECT_EQ(sum_of_squares_tail(padded, 6.0).p, sum_of_squares_tail({law("cA")}, 6.0).p);
    EXPECT_EQ(sum_of_squares_tail({ScoreLaw()}, 1.0).p, 0.0);
    EXPECT_EQ(sum_of_squares_tail({}, 1.0).p, 0.0);
    // A bounded component cannot pass its largest square.
    const double top = std::fmax(law("cA0").upper_end(), -law("cA0").lower_end());
    EXPECT_EQ(sum_of_squares_tail({law("cA0")}, top * top * 1.01).p, 0.0);
    EXPECT_THROW(sum_of_squares_tail(two, 1.0, 0.0), FatalError);
}

TEST(CopulaMaximum, NormalScoresOfTheirOwnVariances) {
    // For normal scores the copula is exact: thresholds m / s_j.
    std::vector<ScoreLaw> laws;
    for (int i = 0; i < 5; i++) laws.push_back(law("norm" + std::to_string(i)));
    for (const MaxNorm &m : reference().maxnorm) {
        std::vector<double> R(25);
        for (int i = 0; i < 5; i++)
            for (int j = 0; j < 5; j++) R[i * 5 + j] = i == j ? 1.0 : m.rho;
        for (int engine : {MVN_SUBREGION, MVN_LATTICE}) {
            const CopulaMaximum c = copula_maximum_tail(laws, m.m, R, engine, 11);
            EXPECT_EQ(c.inform, 0);
            ASSERT_EQ(c.limits.size(), 5u);
            for (int i = 0; i < 5; i++)
                EXPECT_NEAR(c.limits[i], m.m / std::sqrt(laws[i].variance()), 1e-9 * c.limits[i]) << i;
            if (m.rho == 0.0) {
                // Independent variables: the product of the marginal boxes.
                EXPECT_LT(relative(c.p, m.p), 1e-12) << m.m;
            } else {
                // The maximum test's staged accuracy: 0.01 absolute above
                // 0.1, 1% of p below.
                EXPECT_LE(std::fabs(c.p - m.p), m.p >= 0.1 ? 0.01 : 0.01 * m.p) << "m = " << m.m << " engine " << engine;
            }
        }
    }
}

TEST(CopulaMaximum, IndependentScoresCombineTheirTails) {
    const std::vector<ScoreLaw> laws = {law("cA"), law("cB"), law("resid")};
    const std::vector<double> I = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (const MaxInd &m : reference().maxind)
        EXPECT_LT(relative(copula_maximum_tail(laws, m.m, I).p, m.p), FORMULA) << m.m;
}

TEST(CopulaMaximum, LimitsAndDegenerateVariables) {
    // t = Phi^-1(1 - p / 2) from log p, down to tails far below the
    // smallest double.
    for (double t : {0.05, 1.0, 4.0, 9.0, 30.0}) {
        const double lp = std::log(std::erfc(t / std::sqrt(2.0)));
        EXPECT_NEAR(copula_limits({lp})[0], t, 1e-12 * t) << t;
    }
    const std::vector<double> edges = copula_limits({0.0, 1e-20, -HUGE_VAL, -2e5});
    EXPECT_EQ(edges[0], 0.0);
    EXPECT_EQ(edges[1], 0.0);
    EXPECT_EQ(edges[2], HUGE_VAL);
    EXPECT_NEAR(edges[3], std::sqrt(2.0 * 2e5), 1e-3 * edges[3]);

    // A variable beyond its threshold for sure gives 1; one that cannot
    // exceed drops out; a duplicate (correlation +-1) counts once, by its
    // smaller threshold.
    ScoreLaw n1, n2, bounded;
    n1.add_normal(1.0);
    n2.add_normal(4.0);
    bounded.add_binary(1.0, 0.5);
    const std::vector<double> I2 = {1, 0, 0, 1};
    const double lone = std::erfc(3.0 / std::sqrt(2.0));
    EXPECT_LT(relative(copula_maximum_tail({n1, bounded}, 3.0, I2).p, lone), ROUNDING);
    EXPECT_EQ(copula_maximum_tail({ScoreLaw(), n1}, 0.0, I2).p, 1.0);
    const std::vector<double> minus_one = {1, -1, -1, 1};
    EXPECT_LT(relative(copula_maximum_tail({n1, n2}, 3.0, minus_one).p, std::erfc(1.5 / std::sqrt(2.0))), ROUNDING);
    EXPECT_EQ(copula_maximum_tail({bounded, bounded}, 3.0, I2).p, 0.0);
    EXPECT_THROW(copula_maximum_tail({n1, n2}, 1.0, {1.0}), FatalError);
    // The caller's marginal tails give the same as the laws' own.
    const std::vector<double> R2 = {1, 0.4, 0.4, 1};
    const double lt[2] = {log_two_sided_tail(n1, 2.2), log_two_sided_tail(n2, 2.2)};
    EXPECT_EQ(copula_maximum_tail({lt[0], lt[1]}, R2, MVN_SUBREGION, 3).p, copula_maximum_tail({n1, n2}, 2.2, R2, MVN_SUBREGION, 3).p);
    EXPECT_TRUE(std::isnan(copula_maximum_tail({n1, n2}, std::nan(""), R2).p));
}

TEST(ScoreLaw, RefusesWhatIsNotALaw) {
    ScoreLaw l;
    EXPECT_THROW(l.add_binary(1.0, 0.0), FatalError);
    EXPECT_THROW(l.add_binary(1.0, 1.0), FatalError);
    EXPECT_THROW(l.add_binary(1.0, std::nan("")), FatalError);
    EXPECT_THROW(l.add_binary(HUGE_VAL, 0.5), FatalError);
    EXPECT_THROW(l.add_normal(-1e-300), FatalError);
    EXPECT_THROW(l.add_normal(std::nan("")), FatalError);
    EXPECT_THROW(l.add_residual(1.0, nullptr), FatalError);
    EXPECT_THROW(l.scaled(HUGE_VAL), FatalError);
    // A residual law must be standardised (to within 1e-6) and have two
    // points at least.
    EXPECT_THROW(ResidualLaw({0.0}), FatalError);
    EXPECT_THROW(ResidualLaw({1.0, 1.0}), FatalError);
    EXPECT_THROW(ResidualLaw({-2.0, 2.0}), FatalError);
    EXPECT_THROW(ResidualLaw({-1.0, 1.0, std::nan("")}), FatalError);
    EXPECT_NO_THROW(ResidualLaw({-1.0, 1.0 + 1e-7}));
    EXPECT_THROW(score_grid(law("gene"), 0.0), FatalError);
    EXPECT_THROW(score_grid(law("gene"), 0.1, 1.0, 0.0), FatalError);
    // A step far too fine for any grid is refused before it is used.
    EXPECT_THROW(score_grid(law("gene"), 1e-300), FatalError);
    EXPECT_THROW(score_grid(law("gene"), 1e-7), FatalError);
    // Zero coefficients are no terms; the law stays the constant 0.
    l.add_binary(0.0, 0.3);
    l.add_residual(0.0, std::make_shared<const ResidualLaw>(std::vector<double>{-1.0, 1.0}));
    l.add_normal(0.0);
    EXPECT_TRUE(l.degenerate());
}

TEST(ScoreLaw, ResidualLawIsStandardisedExactly) {
    // Points rounded to six digits keep their law after centring and
    // scaling; the cumulants are those of the points (kappa_2 = 1).
    const ResidualLaw r({-1.2247449, 0.0, 1.2247449});
    double sum = 0.0, ss = 0.0;
    for (double e : r.points()) sum += e;
    for (double e : r.points()) ss += e * e;
    EXPECT_NEAR(sum, 0.0, ROUNDING);
    EXPECT_NEAR(ss / 3.0, 1.0, ROUNDING);
    EXPECT_NEAR(r.cumulants()[0], 1.0, ROUNDING);
    EXPECT_NEAR(r.cumulants()[1], 0.0, ROUNDING);
    // Three equal-mass points at 0, +-sqrt(3/2): kappa_4 = 9/4 * 2/3 - 3.
    EXPECT_NEAR(r.cumulants()[2], 1.5 - 3.0, 1e-9);
    EXPECT_DOUBLE_EQ(r.mass_at_top(), 1.0 / 3.0);
}

}  // namespace
