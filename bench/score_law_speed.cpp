// CPU time of the score-law routines (stats/score_law.h) on laws of
// realistic sizes, fixed seed:
//
// - a gene of 10 decorrelated components of unit variance, 50 to 300
//   carriers each (binary trait, prevalence about 1%: mu log-uniform in
//   [0.002, 0.05]; coefficients normal, scaled so that the carriers carry 70%
//   of the variance and the normal term the rest): the two-sided
//   saddle-point tail of each component, the tail of the sum of squares at
//   q for p near 1e-2, 1e-6 and 1e-12 (accuracy 1e-3), and the copula
//   maximum of the ten components (correlation 0.3 between neighbours);
// - a single variant of 1 to 5,000 carriers, binary (coefficient 1 or 2,
//   mu as above) and quantitative (a residual law of 1,000 equal-mass points
//   of a skewed law): the two-sided saddle-point tail at p near 1e-8, and
//   the tail on halving grids (binary; accuracy 1e-3).
//
// Prints the median CPU milliseconds of each (over repetitions that take at
// least 0.2 s), and the values, so that a change of speed can be told from a
// change of result.
//
// Usage: score_law_speed
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "bench/tool_support.h"
#include "stats/score_law.h"

namespace {

// Median CPU milliseconds of f over repetitions taking at least 0.2 s (at
// least 3, at most 200).
template <class F>
double median_ms(F f) {
    std::vector<double> times;
    double total = 0.0;
    while ((total < 0.2 || times.size() < 3) && times.size() < 200) {
        const double start = bench::thread_seconds();
        f();
        const double t = bench::thread_seconds() - start;
        times.push_back(t);
        total += t;
    }
    std::sort(times.begin(), times.end());
    return 1e3 * times[times.size() / 2];
}

ScoreLaw binary_law(int carriers, std::mt19937_64 &rng, bool unit_coefficients) {
    std::uniform_real_distribution<double> logmu(std::log(0.002), std::log(0.05));
    std::normal_distribution<double> normal;
    std::vector<double> b(carriers), mu(carriers);
    double var = 0.0;
    for (int i = 0; i < carriers; i++) {
        mu[i] = std::exp(logmu(rng));
        b[i] = unit_coefficients ? (rng() % 10 == 0 ? 2.0 : 1.0) : normal(rng);
        var += b[i] * b[i] * mu[i] * (1.0 - mu[i]);
    }
    ScoreLaw law;
    const double scale = unit_coefficients ? 1.0 : std::sqrt(0.7 / var);
    for (int i = 0; i < carriers; i++) law.add_binary(scale * b[i], mu[i]);
    law.add_normal(unit_coefficients ? 0.1 * var : 0.3);
    return law;
}

}  // namespace

int main() {
    std::mt19937_64 rng(2026);
    std::printf("Gene of 10 components (50 to 300 carriers each, unit variance)\n");
    std::vector<ScoreLaw> gene;
    for (int c = 0; c < 10; c++) gene.push_back(binary_law(50 + 250 * c / 9, rng, false));
    for (int c = 0; c < 10; c += 3) {
        double lp = 0.0;
        const double ms = median_ms([&] { lp = log_two_sided_tail(gene[c], 4.0); });
        std::printf("  two-sided saddle-point tail at 4 (%d carriers): %8.3f ms   p = %.5g\n",
                    static_cast<int>(gene[c].binary_terms().b.size()), ms, std::exp(lp));
    }
    for (double q : {23.2, 45.0, 76.0}) {
        GridTail t;
        const double ms = median_ms([&] { t = sum_of_squares_tail(gene, q, 1e-3); });
        std::printf("  sum of squares >= %5.1f: %9.1f ms   p = %.5g (error %.2g, %d grids, ok %d)\n", q, ms, t.p, t.error,
                    t.levels, t.ok);
    }
    std::vector<double> R(100, 0.0);
    for (int i = 0; i < 10; i++)
        for (int j = 0; j < 10; j++) R[i * 10 + j] = i == j ? 1.0 : (std::abs(i - j) == 1 ? 0.3 : 0.0);
    for (double m : {2.5, 4.5}) {
        CopulaMaximum cm;
        const double ms = median_ms([&] { cm = copula_maximum_tail(gene, m, R); });
        std::printf("  copula maximum >= %.1f: %9.3f ms   p = %.5g (inform %d)\n", m, ms, cm.p, cm.inform);
    }

    std::printf("Single variant, binary trait\n");
    for (int n : {1, 10, 100, 1000, 5000}) {
        const ScoreLaw law = binary_law(n, rng, true);
        const double x = 5.6 * std::sqrt(law.variance());
        double lp = 0.0;
        const double ms = median_ms([&] { lp = log_two_sided_tail(law, x); });
        GridTail g;
        const double gms = median_ms([&] { g = grid_upper_tail(law, x, 1e-3); });
        std::printf("  %5d carriers: saddle point %8.3f ms (p = %.5g); grids %9.2f ms (p upper = %.5g, ok %d)\n", n, ms,
                    std::exp(lp), gms, g.p, g.ok);
    }
    std::printf("Single variant, quantitative trait (residual law of 1,000 points)\n");
    std::vector<double> points(1000);
    for (int k = 0; k < 1000; k++) {
        // A skewed law: exp(0.7 z) at the normal quantiles z of (k + 1/2) /
        // 1000 (by bisection), standardised.
        const double u = (k + 0.5) / 1000.0;
        double lo = -10, hi = 10;
        for (int it = 0; it < 100; it++) {
            const double mid = 0.5 * (lo + hi);
            if (0.5 * std::erfc(-mid / std::sqrt(2.0)) < u)
                lo = mid;
            else
                hi = mid;
        }
        points[k] = std::exp(0.7 * 0.5 * (lo + hi));
    }
    double mean = 0.0, ss = 0.0;
    for (double p : points) mean += p;
    mean /= 1000.0;
    for (double p : points) ss += (p - mean) * (p - mean);
    const double sd = std::sqrt(ss / 1000.0);
    for (double &p : points) p = (p - mean) / sd;
    const auto residual = std::make_shared<const ResidualLaw>(points);
    std::normal_distribution<double> jitter(0.0, 0.05);
    for (int n : {1, 10, 100, 1000, 5000}) {
        ScoreLaw law;
        for (int i = 0; i < n; i++) law.add_residual(1.0 + jitter(rng), residual);
        law.add_normal(0.1 * n);
        const double x = 5.6 * std::sqrt(law.variance());
        double lp = 0.0;
        const double ms = median_ms([&] { lp = log_two_sided_tail(law, x); });
        std::printf("  %5d carriers: saddle point %9.3f ms (p = %.5g)\n", n, ms, std::exp(lp));
    }
    return 0;
}
