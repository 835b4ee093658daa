// Correlation matrices of synthetic genes shared by the benchmark tools.
#ifndef ZARN_BENCH_CORRELATION_MODELS_H
#define ZARN_BENCH_CORRELATION_MODELS_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace bench {

// A genome-wide gene of n variants: R = D (a K + b G + (1 - a - b) I) D with
// K_ij = exp(-|p_i - p_j| / L) over positions with exponential gaps (linkage
// decaying with distance), G_ij = v_i'v_j of random unit 8-vectors (a
// background of small correlations), D random signs. Row-major n x n.
inline std::vector<double> genome_correlation(int n, std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::exponential_distribution<double> gap(1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    const double a = 0.2 + 0.7 * unit(rng);
    const double b = (1.0 - a) * 0.5 * unit(rng);
    const double L = 0.5 + 4.5 * unit(rng);
    std::vector<double> pos(n), sign(n), v(static_cast<size_t>(n) * 8);
    double p = 0.0;
    for (int i = 0; i < n; i++) {
        pos[i] = p;
        p += gap(rng);
        sign[i] = unit(rng) < 0.5 ? -1.0 : 1.0;
        double norm = 0.0;
        for (int k = 0; k < 8; k++) {
            v[i * 8 + k] = normal(rng);
            norm += v[i * 8 + k] * v[i * 8 + k];
        }
        for (int k = 0; k < 8; k++) v[i * 8 + k] /= std::sqrt(norm);
    }
    std::vector<double> R(static_cast<size_t>(n) * n);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            double g = 0.0;
            for (int k = 0; k < 8; k++) g += v[i * 8 + k] * v[j * 8 + k];
            const double kij = std::exp(-std::fabs(pos[i] - pos[j]) / L);
            const double r = i == j ? 1.0 : a * kij + b * g;
            R[static_cast<size_t>(i) * n + j] = sign[i] * sign[j] * r;
        }
    return R;
}

// Blocks of sizes 3 to 8 equicorrelated at rho (0.5 to 0.95) each.
inline std::vector<double> block_correlation(int n, std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> R(static_cast<size_t>(n) * n, 0.0);
    for (int start = 0; start < n;) {
        const int size = std::min(n - start, 3 + static_cast<int>(6 * unit(rng)));
        const double rho = 0.5 + 0.45 * unit(rng);
        for (int i = start; i < start + size; i++)
            for (int j = start; j < start + size; j++) R[static_cast<size_t>(i) * n + j] = i == j ? 1.0 : rho;
        start += size;
    }
    return R;
}

// One factor: R_ij = l_i l_j off the diagonal, l_i^2 from 0.5 to 0.95.
inline std::vector<double> factor_correlation(int n, std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> l(n);
    for (double &x : l) x = std::sqrt(0.5 + 0.45 * unit(rng));
    std::vector<double> R(static_cast<size_t>(n) * n);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) R[static_cast<size_t>(i) * n + j] = i == j ? 1.0 : l[i] * l[j];
    return R;
}

// Lower Cholesky factor (row-major) of a positive definite R.
inline std::vector<double> cholesky(const std::vector<double> &R, int n) {
    std::vector<double> C(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++) {
            double s = R[static_cast<size_t>(i) * n + j];
            for (int k = 0; k < j; k++) s -= C[static_cast<size_t>(i) * n + k] * C[static_cast<size_t>(j) * n + k];
            C[static_cast<size_t>(i) * n + j] = i == j ? std::sqrt(std::fmax(s, 0.0)) : s / C[static_cast<size_t>(j) * n + j];
        }
    return C;
}

// Rounds to 6 significant digits, as the score files carry.
inline double six_digits(double x) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6g", x);
    return std::atof(buffer);
}

}  // namespace bench

#endif
