// The layout of the QQ plot: axis limits, thinning of the points, labels.
#include <gtest/gtest.h>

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
