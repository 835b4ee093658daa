// The Illinois variant of regula falsi on functions with known roots, under
// the two rule sets the SKAT-O threshold inversion uses.
#include <gtest/gtest.h>

#include <cmath>

#include "numeric/roots.h"

namespace {

// The rules of the bracketing fallback: stop on a small value or a bracket
// within a few roundings of the point; bisect while the value at b is
// infinite.
auto value_rules(double tolerance) {
    return illinois_rules(
        100, [](double, double) { return true; }, [](double, double fb) { return std::isfinite(fb); }, true, false,
        [tolerance](double a, double b, double c, double fc) {
            return std::fabs(fc) <= tolerance || std::fabs(b - a) <= 1e-14 * std::fabs(c);
        });
}

// The rules of the saddle-point guide: narrow the bracket [a, b], a < b, to
// 1e-12 of b; a NaN value fails.
auto width_rules() {
    return illinois_rules(
        200, [](double a, double b) { return b - a > 1e-12 * b; },
        [](double fa, double fb) { return std::isfinite(fa) && std::isfinite(fb) && fa != fb; }, false, true,
        [](double, double, double, double fc) { return fc == 0.0; });
}

TEST(IllinoisRegulaFalsi, KnownRootsToTheValueTolerance) {
    struct Case {
        double (*f)(double);
        double a, b, root;
    };
    const Case cases[] = {
        {[](double x) { return x * x - 2.0; }, 0.0, 3.0, std::sqrt(2.0)},
        {[](double x) { return std::cos(x) - x; }, 0.0, 1.5, 0.73908513321516064166},
        {[](double x) { return std::exp(x) - 10.0; }, 5.0, -1.0, std::log(10.0)},  // b < a
        {[](double x) { return 2.0 - x * x * x; }, 0.0, 4.0, std::cbrt(2.0)},      // decreasing
    };
    for (const Case &c : cases) {
        int evaluations = 0;
        auto f = [&](double x) {
            evaluations++;
            return c.f(x);
        };
        RootBracket x{c.a, c.f(c.a), c.b, c.f(c.b)};
        ASSERT_EQ(illinois_regula_falsi(f, x, value_rules(1e-13)), RootSearch::converged) << c.root;
        EXPECT_EQ(x.a, x.b);
        EXPECT_NEAR(x.a, c.root, 1e-12) << c.root;
        // Plain regula falsi keeps one end on a convex function and needs
        // many steps; the halving closes the bracket from both sides.
        EXPECT_LE(evaluations, 15) << c.root;
    }
}

TEST(IllinoisRegulaFalsi, BracketNarrowedToItsRelativeWidth) {
    // log P-like decreasing function: f(x) = -log(x / 3), root 3.
    auto f = [](double x) { return -std::log(x / 3.0); };
    RootBracket x{0.5, f(0.5), 40.0, f(40.0)};
    const RootSearch outcome = illinois_regula_falsi(f, x, width_rules());
    EXPECT_NE(outcome, RootSearch::failed);
    const double root = 0.5 * (x.a + x.b);
    EXPECT_NEAR(root, 3.0, 1e-11);
    EXPECT_LE(x.b - x.a, 1e-12 * x.b + 1e-15);
}

TEST(IllinoisRegulaFalsi, InfiniteValuesBisectedUntilFinite) {
    // Beyond 3 the function underflows to -infinity (a tail below the range
    // of doubles); the root is 2.
    int infinite_steps = 0;
    auto f = [&](double x) {
        if (x > 3.0) {
            infinite_steps++;
            return -HUGE_VAL;
        }
        return 2.0 - x;
    };
    RootBracket x{0.0, f(0.0), 100.0, f(100.0)};
    ASSERT_EQ(illinois_regula_falsi(f, x, value_rules(1e-12)), RootSearch::converged);
    EXPECT_NEAR(x.a, 2.0, 1e-12);
    EXPECT_GE(infinite_steps, 5);  // 100, 50, 25, 12.5, 6.25, 3.125 bisected
}

TEST(IllinoisRegulaFalsi, NanFailsAndJumpsCloseTheBracket) {
    auto nan_inside = [](double x) { return x > 1.0 && x < 2.5 ? std::nan("") : 2.0 - x; };
    RootBracket x{0.0, 2.0, 4.0, -2.0};
    EXPECT_EQ(illinois_regula_falsi(nan_inside, x, width_rules()), RootSearch::failed);
    // A sign change without a root (a jump at 1): the bracket closes onto
    // it, and the search ends by the width of the bracket.
    auto jump = [](double x) { return x < 1.0 ? 1.0 : -1.0; };
    RootBracket y{0.0, 1.0, 2.0, -1.0};
    EXPECT_EQ(illinois_regula_falsi(jump, y, value_rules(1e-12)), RootSearch::converged);
    EXPECT_NEAR(y.a, 1.0, 1e-13);
    RootBracket z{0.0, 1.0, 2.0, -1.0};
    EXPECT_EQ(illinois_regula_falsi(jump, z, width_rules()), RootSearch::exhausted);
    EXPECT_NEAR(0.5 * (z.a + z.b), 1.0, 1e-11);
}

}  // namespace
