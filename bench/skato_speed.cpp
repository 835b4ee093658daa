// Time per gene of the SKAT-O p-value (skato_test) on synthetic genes:
// minor allele frequencies log-uniform in [0.001, 0.05], the score
// covariance of 5,000 samples with linkage disequilibrium of an AR(1)
// pattern (0.6^|i-j|) mixed with a random correlation, weights the squared
// Beta(1, 25) density of the frequency. Null genes draw U ~ N(0, V); genes
// at small p scale such a draw until the SKAT-O statistic is near the
// target (found before timing). Prints the median and largest CPU
// milliseconds per gene, the number of flagged genes and the range of p.
//
// Usage: skato_speed [VARIANTS [GENES [TARGET_P]]]   (defaults 50 40 1e-8)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <utility>
#include <vector>

#include "stats/skato.h"

namespace {

struct Gene {
    int m;
    std::vector<double> V, w, U;
    std::vector<double *> rows;
};

Gene make_gene(int m, std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> unif(std::log(0.001), std::log(0.05));
    std::normal_distribution<double> normal;
    Gene g;
    g.m = m;
    std::vector<double> maf(m), sd(m), X(static_cast<std::size_t>(m) * 2 * m), W(static_cast<std::size_t>(m) * m);
    for (int i = 0; i < m; i++) {
        maf[i] = std::exp(unif(rng));
        sd[i] = std::sqrt(2.0 * 5000.0 * maf[i] * (1.0 - maf[i]));
        const double beta = 25.0 * std::pow(1.0 - maf[i], 24.0);
        g.w.push_back(beta * beta);
    }
    for (double &x : X) x = normal(rng);
    for (int i = 0; i < m; i++)
        for (int j = 0; j < m; j++) {
            double s = 0.0;
            for (int k = 0; k < 2 * m; k++) s += X[i * 2 * m + k] * X[j * 2 * m + k];
            W[i * m + j] = s;
        }
    g.V.resize(static_cast<std::size_t>(m) * m);
    for (int i = 0; i < m; i++)
        for (int j = 0; j < m; j++) {
            const double r = 0.7 * std::pow(0.6, std::abs(i - j)) +
                             0.3 * W[i * m + j] / std::sqrt(W[i * m + i] * W[j * m + j]);
            g.V[i * m + j] = r * sd[i] * sd[j];
        }
    // U = C z with C the Cholesky factor of V.
    std::vector<double> C(g.V);
    for (int j = 0; j < m; j++) {
        double d = C[j * m + j];
        for (int k = 0; k < j; k++) d -= C[j * m + k] * C[j * m + k];
        d = std::sqrt(d);
        C[j * m + j] = d;
        for (int i = j + 1; i < m; i++) {
            double s = C[i * m + j];
            for (int k = 0; k < j; k++) s -= C[i * m + k] * C[j * m + k];
            C[i * m + j] = s / d;
        }
    }
    std::vector<double> z(m);
    for (double &x : z) x = normal(rng);
    g.U.assign(m, 0.0);
    for (int i = 0; i < m; i++)
        for (int k = 0; k <= i; k++) g.U[i] += C[i * m + k] * z[k];
    for (int i = 0; i < m; i++) g.rows.push_back(g.V.data() + static_cast<std::size_t>(i) * m);
    return g;
}

// CPU time of the calling thread in milliseconds: on a shared machine the
// wall time of one call also counts the time other processes held the core.
double cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

double run(const Gene &g, GeneTestResult &r) {
    const double t0 = cpu_ms();
    r = skato_test(g.m, g.U.data(), g.rows.data(), g.w.data());
    return cpu_ms() - t0;
}

void report(const char *label, std::vector<Gene> &genes) {
    std::vector<double> ms;
    int flagged = 0;
    double pmin = 1.0, pmax = 0.0;
    for (const Gene &g : genes) {
        GeneTestResult r;
        ms.push_back(run(g, r));
        flagged += r.flag;
        pmin = std::min(pmin, r.pvalue);
        pmax = std::max(pmax, r.pvalue);
    }
    std::vector<double> sorted(ms);
    std::sort(sorted.begin(), sorted.end());
    std::printf("%-10s genes %zu  median %.2f ms  largest %.2f ms  flagged %d  p in [%.2e, %.2e]\n", label,
                genes.size(), sorted[sorted.size() / 2], sorted.back(), flagged, pmin, pmax);
}

}  // namespace

int main(int argc, char **argv) {
    const int m = argc > 1 ? std::atoi(argv[1]) : 50;
    const int count = argc > 2 ? std::atoi(argv[2]) : 40;
    const double target = argc > 3 ? std::atof(argv[3]) : 1e-8;
    std::mt19937_64 rng(20261216);
    std::vector<Gene> null_genes, small_genes;
    for (int i = 0; i < count; i++) null_genes.push_back(make_gene(m, rng));
    for (int i = 0; i < count; i++) {
        Gene g = make_gene(m, rng);
        // Scale the scores until the statistic T is near the target.
        const std::vector<double> U0 = g.U;
        double lo = 0.0, hi = 1.0;
        auto statistic = [&](double s) {
            for (int k = 0; k < m; k++) g.U[k] = s * U0[k];
            return skato_test(m, g.U.data(), g.rows.data(), g.w.data()).statistic;
        };
        while (statistic(hi) > target) hi *= 2.0;
        for (int it = 0; it < 16; it++) {
            const double mid = 0.5 * (lo + hi);
            (statistic(mid) > target ? lo : hi) = mid;
        }
        statistic(hi);
        small_genes.push_back(std::move(g));
    }
    std::printf("skato_test, %d variants per gene\n", m);
    report("null", null_genes);
    report("small p", small_genes);
    return 0;
}
