// Seconds per gene of the maximum-test p-value (mvn_pvalue, default
// engine: more than 20 variables take the lattice and tail engines) on
// large genes: block-diagonal (blocks of 5 to 50 variables, each Markov,
// rho^|i-j|, or one-factor), banded (a moving average of 2 to 20 terms
// with random weights: R_ij vanishes beyond the band) and one-factor
// (R_ij = l_i l_j, l_i^2 from 0.2 to 0.9), with the statistic set so that
// the Bonferroni bound 2 n (1 - Phi(t)) is a target log-uniform from 0.5 to
// 1e-10 (the p-value lies at or below it). One line per gene, then the
// median, 99th percentile, largest and total CPU seconds, over all genes
// and, for mixed genes, per kind.
//
//   mvn_large block|banded|factor|mixed NMIN NMAX COUNT [SEED [ONLY]]
//
// With ONLY, only gene number ONLY (from 1) of the sequence is timed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gsl/gsl_cdf.h>

#include "bench/tool_support.h"
#include "stats/ZARN_utility.h"

namespace {

using Matrix = std::vector<double>;

Matrix block_diagonal(int n, std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Matrix R(static_cast<size_t>(n) * n, 0.0);
    for (int start = 0; start < n;) {
        const int size = std::min(n - start, 5 + static_cast<int>(46 * unit(rng)));
        const bool markov = unit(rng) < 0.5;
        const double rho = 0.3 + 0.65 * unit(rng);
        std::vector<double> l(size);
        for (double &x : l) x = std::sqrt(0.2 + 0.7 * unit(rng));
        for (int i = 0; i < size; i++)
            for (int j = 0; j < size; j++) {
                const double r = i == j ? 1.0 : markov ? std::pow(rho, std::abs(i - j)) : l[i] * l[j];
                R[static_cast<size_t>(start + i) * n + start + j] = r;
            }
        start += size;
    }
    return R;
}

Matrix banded(int n, std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int q = 1 + static_cast<int>(19 * unit(rng));
    std::vector<double> theta(q + 1);
    for (double &x : theta) x = 0.2 + unit(rng);
    // Z_i = sum_k theta_k e_{i+k}: cov(Z_i, Z_j) = sum_k theta_k theta_{k+|i-j|}.
    double var = 0.0;
    for (double x : theta) var += x * x;
    Matrix R(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < n; i++)
        for (int j = std::max(0, i - q); j <= std::min(n - 1, i + q); j++) {
            const int d = std::abs(i - j);
            double c = 0.0;
            for (int k = 0; k + d <= q; k++) c += theta[k] * theta[k + d];
            R[static_cast<size_t>(i) * n + j] = i == j ? 1.0 : c / var;
        }
    return R;
}

Matrix one_factor(int n, std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> l(n);
    for (double &x : l) x = std::sqrt(0.2 + 0.7 * unit(rng));
    Matrix R(static_cast<size_t>(n) * n);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) R[static_cast<size_t>(i) * n + j] = i == j ? 1.0 : l[i] * l[j];
    return R;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: mvn_large block|banded|factor|mixed NMIN NMAX COUNT [SEED]\n");
        return 2;
    }
    const std::string kind = argv[1];
    const int nmin = std::atoi(argv[2]), nmax = std::atoi(argv[3]);
    const long count = std::atol(argv[4]);
    std::mt19937_64 rng(argc > 5 ? std::atol(argv[5]) : 18);
    const long only = argc > 6 ? std::atol(argv[6]) : 0;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> seconds;
    std::map<std::string, std::vector<double>> by_kind;
    long flagged = 0;
    for (long g = 0; g < count; g++) {
        const int n = nmin + static_cast<int>((nmax - nmin + 1) * unit(rng));
        std::string k = kind;
        if (k == "mixed") k = unit(rng) < 1.0 / 3 ? "block" : unit(rng) < 0.5 ? "banded" : "factor";
        const Matrix R = k == "block" ? block_diagonal(n, rng) : k == "banded" ? banded(n, rng) : one_factor(n, rng);
        const double target = std::pow(10.0, std::log10(0.5) + (-10.0 - std::log10(0.5)) * unit(rng));
        const double t = gsl_cdf_ugaussian_Qinv(target / (2.0 * n));
        if (only > 0 && g + 1 != only) continue;
        std::vector<double *> rows(n + 1);
        std::vector<double> storage(static_cast<size_t>(n + 1) * (n + 1));
        for (int i = 0; i <= n; i++) rows[i] = &storage[static_cast<size_t>(i) * (n + 1)];
        for (int i = 1; i <= n; i++)
            for (int j = 1; j <= n; j++) rows[i][j] = R[static_cast<size_t>(i - 1) * n + (j - 1)];
        int inform = 0;
        const double start = bench::thread_seconds();
        const double p = mvn_pvalue(n, t, rows.data(), &inform, MVN_SUBREGION, static_cast<std::uint64_t>(g));
        const double s = bench::thread_seconds() - start;
        seconds.push_back(s);
        by_kind[k].push_back(s);
        flagged += inform != 0;
        std::printf("%s %d bound %.3g p %.4e inform %d %.3f s\n", k.c_str(), n, target, p, inform, s);
        std::fflush(stdout);
    }
    auto summary = [&](const std::string &name, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        double total = 0.0;
        for (double x : v) total += x;
        std::printf("# %zu genes of %d to %d variables (%s): CPU s per gene median %.3f, 99%% %.3f, largest %.3f; "
                    "total %.1f",
                    v.size(), nmin, nmax, name.c_str(), v[v.size() / 2], v[static_cast<size_t>(0.99 * (v.size() - 1))],
                    v.back(), total);
    };
    if (seconds.empty()) return 0;
    summary(kind, seconds);
    std::printf("; flagged %ld\n", flagged);
    if (kind == "mixed")
        for (const auto &k : by_kind) {
            summary(k.first, k.second);
            std::printf("\n");
        }
    return 0;
}
