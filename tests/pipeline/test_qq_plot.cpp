// The layout of the QQ plot: axis limits, thinning of the points, labels.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pipeline/qq_plot.h"

TEST(AxisLimit, StepsOfOneTwoOrFiveTimesAPowerOfTen) {
    struct Case {
        double v, limit, step;
    } cases[] = {
        {1.0, 1.0, 0.2}, {2.004, 2.5, 0.5}, {5.6, 6, 1}, {6.0, 6, 1}, {8.0, 8, 1},
        {8.5, 10, 2},    {47.3, 50, 10},    {0.3, 0.3, 0.05}, {301.2, 350, 50},
    };
    for (const Case &c : cases) {
        const auto [limit, step] = axis_limit(c.v);
        EXPECT_NEAR(limit, c.limit, 1e-12) << c.v;
        EXPECT_NEAR(step, c.step, 1e-12) << c.v;
    }
}

namespace {

// Evenly spaced p-values i / (n + 1) in ascending order. For n = 5 they run from 1/6 to 5/6, so
// none is 0 or 1 and each has a finite, positive -log10.
QqSeries uniform_series(long long n) {
    QqSeries s;
    s.name = "u";
    for (long long i = 1; i <= n; i++) s.pvalues.push_back(static_cast<double>(i) / static_cast<double>(n + 1));
    return s;
}

}  // namespace

TEST(DrawQq, OnePointPerPixelAndFile) {
    // A million p-values on the diagonal: never more discs than pixels they
    // pass through, and every one of the few top points.
    const QqPicture many = draw_qq({uniform_series(1000000)}, QqStyle());
    EXPECT_EQ(many.points, 1000000);
    EXPECT_LT(many.drawn, 3000);
    EXPECT_GT(many.drawn, 300);
    QqSeries few = uniform_series(5);
    const QqPicture five = draw_qq({few, few}, QqStyle());
    // Thinning works within a series: the second copy's discs fall on the first's and are still
    // drawn, 5 + 5.
    EXPECT_EQ(five.drawn, 10);
    EXPECT_EQ(five.svg.find("<circle"), five.svg.find("<circle cx="));
}

TEST(DrawQq, LabelsTheSmallestFirstUpToTheLimit) {
    QqSeries s = uniform_series(1000);
    const std::vector<std::pair<double, std::string>> hits = {{1e-12, "FIRST"}, {1e-10, "SECOND"}, {1e-9, "THIRD"}};
    for (const auto &h : hits) {
        s.pvalues.insert(s.pvalues.begin(), h.first);
        s.named.push_back(h);
    }
    // Inserting at the front leaves 1e-9 ahead of 1e-12, so the sort restores the ascending order
    // uniform_series gave.
    std::sort(s.pvalues.begin(), s.pvalues.end());
    QqStyle style;
    style.max_labels = 2;
    style.title = "A <title>";
    const QqPicture p = draw_qq({s}, style);
    EXPECT_EQ(p.labelled, 2);
    EXPECT_EQ(p.not_labelled, 1);
    EXPECT_NE(p.svg.find(">FIRST</text>"), std::string::npos);
    EXPECT_NE(p.svg.find(">SECOND</text>"), std::string::npos);
    EXPECT_EQ(p.svg.find(">THIRD</text>"), std::string::npos);
    EXPECT_NE(p.svg.find(">A &lt;title&gt;</text>"), std::string::npos);
    // 12 with its margin of 3%.
    EXPECT_DOUBLE_EQ(p.y_limit, 14.0);
}

// The y axis is fitted to the points and the diagonal; the significance
// line, and its legend entry, are drawn only within it. A p-value of 0 lies
// below any line: the axis then reaches the line, and the gene is drawn on
// the top edge and labelled.
TEST(DrawQq, SignificanceLineOnlyWithinTheAxis) {
    const QqPicture few = draw_qq({uniform_series(14)}, QqStyle());
    // -log10(1 / 15) = 1.176, with its margin 1.211: the axis ends at 1.4.
    EXPECT_DOUBLE_EQ(few.y_limit, 1.4);
    EXPECT_FALSE(few.line_drawn);
    EXPECT_EQ(few.svg.find("#c00000"), std::string::npos);
    EXPECT_EQ(few.svg.find(">p = 2.5e-06</text>"), std::string::npos);

    QqSeries hit = uniform_series(14);
    hit.pvalues.insert(hit.pvalues.begin(), 1e-7);
    hit.named.push_back({1e-7, "HIT"});
    const QqPicture reached = draw_qq({hit}, QqStyle());
    EXPECT_DOUBLE_EQ(reached.y_limit, 8.0);
    EXPECT_TRUE(reached.line_drawn);
    EXPECT_NE(reached.svg.find("#c00000"), std::string::npos);
    EXPECT_NE(reached.svg.find(">p = 2.5e-06</text>"), std::string::npos);
    EXPECT_EQ(reached.labelled, 1);

    QqSeries zero = uniform_series(14);
    zero.pvalues.insert(zero.pvalues.begin(), 0.0);
    zero.named.push_back({0.0, "ZERO"});
    const QqPicture top = draw_qq({zero}, QqStyle());
    // The line at 5.6, with its margin 5.77: the axis ends at 6.
    EXPECT_DOUBLE_EQ(top.y_limit, 6.0);
    EXPECT_TRUE(top.line_drawn);
    EXPECT_NE(top.svg.find(">ZERO</text>"), std::string::npos);
}

// Below 1,000 genes the legend says that lambda is rough; a file without
// p-values has no lambda to qualify.
TEST(DrawQq, RoughLambdaBelowAThousandGenes) {
    for (const long long n : {1LL, 999LL, 1000LL, 5000LL}) {
        const QqSeries s = uniform_series(n);
        EXPECT_EQ(rough_lambda(s), n < 1000) << n;
        const QqPicture p = draw_qq({s}, QqStyle());
        EXPECT_EQ(p.svg.find("\u03bb is rough)") != std::string::npos, n < 1000) << n;
    }
    EXPECT_FALSE(rough_lambda(uniform_series(0)));
    EXPECT_NE(draw_qq({uniform_series(1)}, QqStyle()).svg.find("(1 gene: "), std::string::npos);
}
