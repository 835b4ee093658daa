// The QQ plot of gene p-values: results files read and summarised, and the
// picture laid out: observed against expected -log10 p, the pointwise 95%
// band, the significance line, one colour per file with its lambda in the
// legend, and the genes beyond the line labelled.
#ifndef ZARN_PIPELINE_QQ_PLOT_H
#define ZARN_PIPELINE_QQ_PLOT_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// One results file as the plot takes it.
struct QqSeries {
    std::string name;
    // The p-values, ascending.
    std::vector<double> pvalues;
    // The genes with a p-value below the label line, ascending by p (file
    // order among equal p-values).
    std::vector<std::pair<double, std::string>> named;
    // Genes without a p-value (NA).
    long long missing = 0;
    double lambda = 0.0;
};

// Reads a results file (plain or compressed) and sorts its p-values;
// FatalError as io/results_table.h says.
QqSeries read_qq_series(const std::string &path, double label_below);

// Below this many genes lambda is a rough estimate: the median of n
// chi-square_1 quantiles has an asymptotic standard error of
// 1 / (2 f(m) sqrt(n)) = 1.06 / sqrt(n), f the density at the median m, so
// lambda's is about 2.3 / sqrt(n) at lambda = 1 (0.07 at 1,000 genes, 0.6
// at 14).
constexpr std::size_t QQ_STABLE_LAMBDA_GENES = 1000;
// True when a file has p-values but fewer than QQ_STABLE_LAMBDA_GENES: the
// legend and the summary say that its lambda is rough.
bool rough_lambda(const QqSeries &series);

struct QqStyle {
    std::string title = "QQ plot of gene p-values";
    // The significance line; genes below it are labelled.
    double label_below = 2.5e-6;
    // Labels per file at most, the smallest p-values first (the driver
    // allows up to 1000: placing them is quadratic in their number).
    int max_labels = 20;
};

// The picture's geometry, in pixels: the plot area is a square of
// QQ_PLOT_SIZE whose top left corner is (QQ_PLOT_LEFT, QQ_PLOT_TOP); x = 0
// on its left edge and x = x_limit on its right, y = 0 on its bottom edge
// and y = y_limit on its top.
constexpr int QQ_WIDTH = 640, QQ_HEIGHT = 640;
constexpr int QQ_PLOT_LEFT = 70, QQ_PLOT_TOP = 40, QQ_PLOT_SIZE = 540;

// The axis limit for values up to v (v > 0): the smallest multiple of a
// step of 1, 2 or 5 times a power of ten, with at most 8 steps, at or
// above v; the step too.
std::pair<double, double> axis_limit(double v);

struct QqPicture {
    std::string svg;
    double x_limit = 0.0, y_limit = 0.0;
    // Whether the significance line lies within the y axis (and is drawn).
    bool line_drawn = false;
    // Points drawn of all the p-values, labels placed and left out (over
    // max_labels, or where a label would cover another).
    long long points = 0, drawn = 0, labelled = 0, not_labelled = 0;
};

// Lays out the plot. Points are thinned: of a file's points that fall in
// one pixel of the plot area only the first is drawn, which changes
// nothing that can be seen (a point is a disc of radius 2.5) and keeps a
// million genes to a few thousand discs. p = 0 is drawn on the top edge.
// The band is that of the largest file; the axes reach 3% beyond the
// largest expected -log10 p (the x axis) and beyond the largest expected
// and observed -log10 p (the y axis; also beyond the significance line
// when a p-value of 0 lies below it). The significance line, and its entry
// in the legend, are drawn when it lies within the y axis.
QqPicture draw_qq(const std::vector<QqSeries> &series, const QqStyle &style);

#endif
