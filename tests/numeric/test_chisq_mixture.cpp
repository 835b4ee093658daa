// Ruben's series for the lower tail of a positive chi-square mixture,
// against direct numerical integration at 50 digits
// (tests/reference/chisq_mixture_reference.py, mpmath).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "numeric/chisq_mixture.h"

TEST(ChisqMixture, LowerTailMatchesNumericalIntegration) {
    const struct {
        std::vector<double> lambda;
        double q, expected;
    } cases[] = {
        {{1.0}, 1e-16, 7.9788456080286534e-9},
        {{1.0}, 1e-4, 0.0079787126292632074},
        {{0.5, 1.0}, 1e-3, 0.0007068416861032124},
        {{0.25, 1.0}, 2e-2, 0.019752438419009548},
        {{1e-05, 1.0}, 1e-5, 0.0014058358113157076},
        {{0.3, 0.6, 1.0}, 5e-3, 0.00022097099608515515},
        {{0.01, 0.5, 1.0}, 1e-3, 0.00011772939665390068},
    };
    for (const auto &c : cases) {
        double value = -1.0;
        ASSERT_TRUE(chisq_mixture_lower_tail(c.lambda.data(), static_cast<int>(c.lambda.size()), c.q, value)) << c.q;
        // The series stops at a remainder of 1e-14; the rest is rounding.
        EXPECT_NEAR(value, c.expected, 1e-14 + 1e-12 * c.expected) << c.q;
        // The product bound holds.
        EXPECT_LE(value, chisq_mixture_lower_bound(c.lambda.data(), static_cast<int>(c.lambda.size()), c.q)) << c.q;
    }
}

TEST(ChisqMixture, DeclinesWhereTheSeriesWouldBeLong) {
    // q far above the smallest eigenvalue: thousands of terms.
    const double lambda[] = {1e-6, 1.0};
    double value = -1.0;
    EXPECT_FALSE(chisq_mixture_lower_tail(lambda, 2, 10.0, value));
    EXPECT_EQ(value, -1.0);
    EXPECT_FALSE(chisq_mixture_lower_tail(lambda, 2, std::nan(""), value));
}
