#include "pipeline/qq_plot.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "io/results_table.h"
#include "io/svg_writer.h"
#include "stats/qq.h"

QqSeries read_qq_series(const std::string &path, double label_below) {
    ResultsPvalues table = read_results_pvalues(path, label_below);
    QqSeries series;
    series.name = path;
    series.missing = table.missing;
    series.pvalues = std::move(table.pvalues);
    std::sort(series.pvalues.begin(), series.pvalues.end());
    series.named = std::move(table.named);
    std::stable_sort(series.named.begin(), series.named.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    series.lambda = genomic_control_lambda(series.pvalues);
    return series;
}

bool rough_lambda(const QqSeries &series) {
    return !series.pvalues.empty() && series.pvalues.size() < QQ_STABLE_LAMBDA_GENES;
}

std::pair<double, double> axis_limit(double v) {
    if (!(v > 0.0)) v = 1.0;
    const double power = std::pow(10.0, std::floor(std::log10(v / 8.0)));
    for (double base : {1.0, 2.0, 5.0, 10.0}) {
        const double step = base * power;
        const double steps = std::ceil(v / step - 1e-9);
        if (steps <= 8.0) return {steps * step, step};
    }
    return {v, v};
}

namespace {

// Okabe and Ito's colours that read on white, in order of the files.
const char *const colours[] = {"#0072B2", "#D55E00", "#009E73", "#CC79A7", "#E69F00", "#56B4E9", "#000000"};

double minus_log10(double p) { return -std::log10(p); }

// "12,345,678".
std::string grouped(long long n) {
    std::string digits = std::to_string(n), text;
    for (std::size_t i = 0; i < digits.size(); i++) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

std::string tick_text(double v, double step) {
    const int decimals = step >= 1.0 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    return format_text("%.*f", decimals, v);
}

struct Box {
    double x0, y0, x1, y1;
    bool overlaps(const Box &o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};

// Width of a text of n characters at a font size: a little above what
// sans-serif faces average on digits and capitals, so that boxes rather
// overestimate.
double text_width(std::size_t n, double size) { return 0.65 * size * static_cast<double>(n); }

// A file's name in the legend: as given, its start cut to "..." beyond 32
// characters so that the legend stays within the plot.
std::string legend_name(const std::string &name) {
    return name.size() <= 32 ? name : "..." + name.substr(name.size() - 29);
}

class Frame {
public:
    Frame(double x_limit, double y_limit) : x_limit_(x_limit), y_limit_(y_limit) {}
    double px(double x) const { return QQ_PLOT_LEFT + x / x_limit_ * QQ_PLOT_SIZE; }
    double py(double y) const { return QQ_PLOT_TOP + QQ_PLOT_SIZE - std::min(y, y_limit_) / y_limit_ * QQ_PLOT_SIZE; }

private:
    double x_limit_, y_limit_;
};

// The band of the i-th smallest of n p-values at about 260 ranks: every
// rank up to 64, then ranks spaced evenly in log scale, so that the curve
// is smooth at every x at a cost that does not grow with n.
std::vector<std::pair<double, double>> band_polygon(long long n, const Frame &frame) {
    std::vector<long long> ranks;
    const double ratio = n > 64 ? std::pow(static_cast<double>(n) / 64.0, 1.0 / 200.0) : 2.0;
    for (long long i = 1; i <= n;) {
        ranks.push_back(i);
        if (i == n) break;
        const long long next = i < 64 ? i + 1 : static_cast<long long>(std::llround(static_cast<double>(i) * ratio));
        i = std::min(n, std::max(i + 1, next));
    }
    std::vector<std::pair<double, double>> top, bottom;
    for (auto it = ranks.rbegin(); it != ranks.rend(); ++it) {
        const PvalueBand band = order_statistic_band(*it, n);
        const double x = frame.px(minus_log10(expected_pvalue(*it, n)));
        top.emplace_back(x, frame.py(minus_log10(band.lower)));
        bottom.emplace_back(x, frame.py(minus_log10(band.upper)));
    }
    top.insert(top.end(), bottom.rbegin(), bottom.rend());
    return top;
}

// The axes: how far they reach and their steps, the size of the largest
// file, where the significance line lies and whether it is drawn.
struct Axes {
    double x_limit, x_step, y_limit, y_step;
    long long largest;
    double line;
    bool line_drawn;
};

Axes plan_axes(const std::vector<QqSeries> &series, const QqStyle &style) {
    long long largest = 0;
    double top_observed = 0.0;
    bool below_line = false;
    for (const QqSeries &s : series) {
        largest = std::max<long long>(largest, static_cast<long long>(s.pvalues.size()));
        below_line = below_line || !s.named.empty();
        for (double p : s.pvalues)
            if (p > 0.0) {
                top_observed = std::max(top_observed, minus_log10(p));
                break;
            }
    }
    const double x_top = largest > 0 ? minus_log10(expected_pvalue(1, largest)) : 1.0;
    const double line = minus_log10(style.label_below);
    // The y axis is fitted to the points and the diagonal, not stretched to
    // a significance line that no gene reaches (a few genes' p-values would
    // be squeezed into the bottom of the plot). The line counts only when a
    // gene lies below it, which matters for a p-value of 0 alone: it is
    // drawn on the top edge. A margin of 3% keeps the points at the
    // largest values, and their labels, inside the frame.
    const double y_top = below_line ? std::max({x_top, top_observed, line}) : std::max(x_top, top_observed);
    const auto [x_limit, x_step] = axis_limit(1.03 * x_top);
    const auto [y_limit, y_step] = axis_limit(1.03 * y_top);
    return {x_limit, x_step, y_limit, y_step, largest, line, line <= y_limit};
}

const char *colour_of(std::size_t file) { return colours[file % (sizeof colours / sizeof colours[0])]; }

// The band of the largest file, the diagonal and the significance line.
void draw_guides(SvgPicture &svg, const Axes &axes, const Frame &frame) {
    if (axes.largest > 0) svg.polygon(band_polygon(axes.largest, frame), "#d9d9d9");
    const double diagonal = std::min(axes.x_limit, axes.y_limit);
    svg.line(frame.px(0), frame.py(0), frame.px(diagonal), frame.py(diagonal), "#808080", 1);
    if (axes.line_drawn)
        svg.line(QQ_PLOT_LEFT, frame.py(axes.line), QQ_PLOT_LEFT + QQ_PLOT_SIZE, frame.py(axes.line), "#c00000", 1,
                 "6 4");
}

// The points, thinned to one per pixel of the plot area and file.
void draw_points(SvgPicture &svg, const std::vector<QqSeries> &series, const Frame &frame, QqPicture &picture) {
    const double left = QQ_PLOT_LEFT, top = QQ_PLOT_TOP;
    for (std::size_t f = 0; f < series.size(); f++) {
        const QqSeries &s = series[f];
        const long long n = static_cast<long long>(s.pvalues.size());
        picture.points += n;
        std::vector<bool> taken(static_cast<std::size_t>(QQ_PLOT_SIZE) * QQ_PLOT_SIZE, false);
        svg.begin_circles(colour_of(f), 2.5);
        for (long long i = 1; i <= n; i++) {
            const double p = s.pvalues[static_cast<std::size_t>(i - 1)];
            const double x = frame.px(minus_log10(expected_pvalue(i, n)));
            const double y = p > 0.0 ? frame.py(minus_log10(p)) : top;
            const int cx = std::clamp(static_cast<int>(x - left), 0, QQ_PLOT_SIZE - 1);
            const int cy = std::clamp(static_cast<int>(y - top), 0, QQ_PLOT_SIZE - 1);
            const std::size_t cell = static_cast<std::size_t>(cy) * QQ_PLOT_SIZE + static_cast<std::size_t>(cx);
            if (taken[cell]) continue;
            taken[cell] = true;
            svg.circle(x, y);
            picture.drawn++;
        }
        svg.end_circles();
    }
}

constexpr double label_font = 10;

// Where the point of p-value p of a file is drawn.
std::pair<double, double> point_of(const QqSeries &s, double p, const Frame &frame) {
    const long long n = static_cast<long long>(s.pvalues.size());
    const long long rank = std::lower_bound(s.pvalues.begin(), s.pvalues.end(), p) - s.pvalues.begin() + 1;
    return {frame.px(minus_log10(expected_pvalue(rank, n))), p > 0.0 ? frame.py(minus_log10(p)) : QQ_PLOT_TOP};
}

// The first place beside the point (x, y) for a label of that width that
// stays within the plot and covers nothing placed: to the right, else to
// the left, else a line higher or lower on either side. False when there
// is none.
bool free_place(double x, double y, double width, const std::vector<Box> &placed, Box &found) {
    const double left = QQ_PLOT_LEFT, top = QQ_PLOT_TOP, size = QQ_PLOT_SIZE;
    const double places[][2] = {{1, 0}, {-1, 0}, {1, -1}, {-1, -1}, {1, 1}, {-1, 1}};
    for (const auto &place : places) {
        const double x0 = place[0] > 0 ? x + 5 : x - 5 - width;
        const double y0 = y + place[1] * (label_font + 1);
        const Box box{x0, y0 - label_font + 2, x0 + width, y0 + 4};
        if (box.x0 < left || box.x1 > left + size || box.y0 < top || box.y1 > top + size) continue;
        if (std::any_of(placed.begin(), placed.end(), [&](const Box &b) { return b.overlaps(box); })) continue;
        found = box;
        return true;
    }
    return false;
}

// Labels beside their points, the smallest p-values first, at most
// max_labels per file; left out where every place would cover a label
// placed before or a point below the line, or leave the plot.
std::vector<std::pair<Box, std::string>> place_labels(const std::vector<QqSeries> &series, const QqStyle &style,
                                                      const Frame &frame, QqPicture &picture) {
    std::vector<Box> placed;
    std::vector<std::pair<Box, std::string>> labels;
    // (The points below the line that matter are the labelled ones and
    // their neighbours: the smallest 2000 of each file.)
    for (const QqSeries &s : series)
        for (std::size_t k = 0; k < s.named.size() && k < 2000; k++) {
            const auto [x, y] = point_of(s, s.named[k].first, frame);
            placed.push_back({x - 3, y - 3, x + 3, y + 3});
        }
    for (const QqSeries &s : series) {
        for (std::size_t k = 0; k < s.named.size(); k++) {
            if (static_cast<int>(k) >= style.max_labels) {
                picture.not_labelled += static_cast<long long>(s.named.size() - k);
                break;
            }
            const auto &[p, gene] = s.named[k];
            const auto [x, y] = point_of(s, p, frame);
            Box box{};
            const bool done = free_place(x, y, text_width(gene.size(), label_font), placed, box);
            if (done) {
                placed.push_back(box);
                labels.push_back({box, gene});
            }
            (done ? picture.labelled : picture.not_labelled)++;
        }
    }
    return labels;
}

// Frame, ticks and axis titles.
void draw_axes(SvgPicture &svg, const Axes &axes, const Frame &frame) {
    const double left = QQ_PLOT_LEFT, top = QQ_PLOT_TOP, size = QQ_PLOT_SIZE;
    svg.rect(left, top, size, size, "none", "#000000");
    for (double v = 0; v <= axes.x_limit + 1e-9 * axes.x_limit; v += axes.x_step) {
        svg.line(frame.px(v), top + size, frame.px(v), top + size + 5, "#000000", 1);
        svg.text(frame.px(v), top + size + 19, tick_text(v, axes.x_step), 12, "middle");
    }
    for (double v = 0; v <= axes.y_limit + 1e-9 * axes.y_limit; v += axes.y_step) {
        svg.line(left - 5, frame.py(v), left, frame.py(v), "#000000", 1);
        svg.text(left - 8, frame.py(v) + 4, tick_text(v, axes.y_step), 12, "end");
    }
    svg.text(left + size / 2, top + size + 42, "Expected -log10(p)", 14, "middle");
    svg.text(22, top + size / 2, "Observed -log10(p)", 14, "middle", "#000000", -90);
}

// The legend: a file per line with its lambda, then the band and, when it
// is drawn, the significance line.
void draw_legend(SvgPicture &svg, const std::vector<QqSeries> &series, const Axes &axes, const QqStyle &style) {
    std::vector<std::string> entries;
    for (const QqSeries &s : series) {
        const long long n = static_cast<long long>(s.pvalues.size());
        entries.push_back(legend_name(s.name) + "  \u03bb = " +
                          (std::isnan(s.lambda) ? std::string("NA") : format_text("%.3f", s.lambda)) + "  (" +
                          grouped(n) + (n == 1 ? " gene" : " genes") + (rough_lambda(s) ? ": \u03bb is rough)" : ")"));
    }
    entries.push_back("95% band (" + grouped(axes.largest) + " genes)");
    if (axes.line_drawn) entries.push_back(format_text("p = %g", style.label_below));
    std::size_t longest = 0;
    for (const std::string &e : entries) longest = std::max(longest, e.size());
    const double row = 16, legend_x = QQ_PLOT_LEFT + 8, legend_y = QQ_PLOT_TOP + 8;
    svg.rect(legend_x, legend_y, 30 + text_width(longest, 11), row * static_cast<double>(entries.size()) + 6,
             "#ffffff", "#bfbfbf");
    for (std::size_t e = 0; e < entries.size(); e++) {
        const double y = legend_y + 3 + row * (static_cast<double>(e) + 0.5);
        if (e < series.size()) {
            svg.begin_circles(colour_of(e), 4);
            svg.circle(legend_x + 12, y);
            svg.end_circles();
        } else if (e == series.size()) {
            svg.rect(legend_x + 6, y - 5, 12, 10, "#d9d9d9", "none");
        } else {
            svg.line(legend_x + 4, y, legend_x + 20, y, "#c00000", 1, "6 4");
        }
        svg.text(legend_x + 26, y + 4, entries[e], 11);
    }
}

}  // namespace

QqPicture draw_qq(const std::vector<QqSeries> &series, const QqStyle &style) {
    QqPicture picture;
    const Axes axes = plan_axes(series, style);
    picture.x_limit = axes.x_limit;
    picture.y_limit = axes.y_limit;
    picture.line_drawn = axes.line_drawn;
    const Frame frame(axes.x_limit, axes.y_limit);

    SvgPicture svg(QQ_WIDTH, QQ_HEIGHT);
    svg.text(QQ_WIDTH / 2.0, 24, style.title, 16, "middle");
    svg.begin_clip(QQ_PLOT_LEFT, QQ_PLOT_TOP, QQ_PLOT_SIZE, QQ_PLOT_SIZE);
    draw_guides(svg, axes, frame);
    draw_points(svg, series, frame, picture);
    for (const auto &[box, gene] : place_labels(series, style, frame, picture))
        svg.text(box.x0, box.y1 - 4, gene, label_font);
    svg.end_clip();
    draw_axes(svg, axes, frame);
    draw_legend(svg, series, axes, style);
    picture.svg = svg.text_of_picture();
    return picture;
}
