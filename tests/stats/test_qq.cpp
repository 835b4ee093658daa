// The QQ plot's statistics against R's qbeta and qchisq
// (tests/reference/qq_reference.R and its output qq_reference.txt).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "stats/qq.h"

namespace {

// Keeps the lines that start with kind and one space, in file order, and strips that prefix. The
// space stops a kind from matching a longer first word. A file that does not open gives an empty
// vector.
std::vector<std::string> reference_lines(const std::string &kind) {
    std::ifstream in(std::string(ZARN_REFERENCE) + "/qq_reference.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(kind + " ", 0) == 0) lines.push_back(line.substr(kind.size() + 1));
    return lines;
}

}  // namespace

TEST(OrderStatisticBand, BetaQuantilesAsRGivesThem) {
    const std::vector<std::string> lines = reference_lines("band");
    // Without this count an empty result would skip the loop and check nothing.
    ASSERT_EQ(lines.size(), 27u);
    for (const std::string &line : lines) {
        std::istringstream fields(line);
        long long n, i;
        double lower, upper;
        fields >> n >> i >> lower >> upper;
        // The file gives n before i, while the call takes i first.
        const PvalueBand band = order_statistic_band(i, n);
        // Far below the width of a pixel, and of the order of R's own error.
        EXPECT_NEAR(band.lower, lower, 1e-9 * lower) << n << " " << i;
        EXPECT_NEAR(band.upper, upper, 1e-9 * upper) << n << " " << i;
    }
}

TEST(BetaCdf, ClosedFormsOfSmallParameters) {
    // I_x(1, b) = 1 - (1 - x)^b, I_x(a, 1) = x^a, I_x(2, 2) = 3x^2 - 2x^3.
    for (double x : {1e-9, 0.01, 0.3, 0.5, 0.97}) {
        // At x = 1e-9 the rounding of 1 - x, raised to the power 1e6, could cost about 5e-11, far
        // above the 1e-13 allowed; log1p and expm1 avoid it.
        EXPECT_NEAR(beta_cdf(x, 1, 1e6), -std::expm1(1e6 * std::log1p(-x)), 1e-13) << x;
        EXPECT_NEAR(beta_cdf(x, 7, 1), std::pow(x, 7), 1e-15) << x;
        EXPECT_NEAR(beta_cdf(x, 2, 2), 3 * x * x - 2 * x * x * x, 1e-15) << x;
    }
    EXPECT_EQ(beta_cdf(0.0, 3, 4), 0.0);
    EXPECT_EQ(beta_cdf(1.0, 3, 4), 1.0);
}

TEST(Chisq1Quantile, AsQchisqOfTheUpperTail) {
    for (const std::string &line : reference_lines("chisq")) {
        std::istringstream fields(line);
        double p, q;
        fields >> p >> q;
        EXPECT_NEAR(chisq1_quantile(p), q, 1e-12 * q) << p;
    }
    // The ends are compared exactly, since a relative tolerance means nothing at 0 or infinity.
    EXPECT_EQ(chisq1_quantile(1.0), 0.0);
    EXPECT_EQ(chisq1_quantile(0.0), std::numeric_limits<double>::infinity());
    EXPECT_NEAR(chisq1_quantile(0.5), CHISQ1_MEDIAN, 1e-15);
}

TEST(GenomicControlLambda, MedianQuantileOverItsNullValue) {
    std::map<std::string, std::vector<double>> sets;
    // The middle value, k = 501, is 500.5 / 1001 = 0.5, the null median.
    for (int k = 1; k <= 1001; k++) sets["uniform_1001"].push_back((k - 0.5) / 1001);
    // An even count has two middle values, here 0.4995^2 and 0.5005^2.
    for (int k = 1; k <= 1000; k++) sets["squared_1000"].push_back(std::pow((k - 0.5) / 1000, 2));
    for (int k = 10; k >= 1; k--) sets["decades_10"].push_back(std::pow(10.0, -k));
    // The only set not in ascending order.
    sets["two_values"] = {0.3, 0.01};
    const std::vector<std::string> lines = reference_lines("lambda");
    ASSERT_EQ(lines.size(), sets.size());
    for (const std::string &line : lines) {
        std::istringstream fields(line);
        std::string name;
        double lambda;
        fields >> name >> lambda;
        // A name in the file without a set here makes at() throw, which fails the test.
        EXPECT_NEAR(genomic_control_lambda(sets.at(name)), lambda, 1e-12 * lambda) << name;
    }
    EXPECT_TRUE(std::isnan(genomic_control_lambda({})));
    // One p-value of 0 in three: the median is that of the other two.
    EXPECT_NEAR(genomic_control_lambda({0.0, 0.5, 0.7}), 1.0, 1e-14);
}

TEST(ExpectedPvalue, MeanOfTheOrderStatistic) {
    // The mean is i / (n + 1), here 1 / 10.
    EXPECT_DOUBLE_EQ(expected_pvalue(1, 9), 0.1);
    EXPECT_DOUBLE_EQ(expected_pvalue(9, 9), 0.9);
    const std::vector<double> sorted = {0.0, 1e-6, 2.5e-6, 1e-4, 0.5};
    // The count is strict: 2.5e-6 itself is left out, leaving 0 and 1e-6.
    EXPECT_EQ(count_below(sorted, 2.5e-6), 2);
    EXPECT_EQ(count_below(sorted, 1e-2), 4);
    EXPECT_EQ(count_below(sorted, 0.0), 0);
}
