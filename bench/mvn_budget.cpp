// Integrand evaluations and seconds the maximum test's subregion cubature
// spends per gene and stage, to choose its budget.
//
//   mvn_budget genome COUNT CAP_FACTOR [SEED]
//   mvn_budget hard COUNT CAP_FACTOR [SEED]
//   mvn_budget engines COUNT [SEED]
//   mvn_budget write DIR COUNT [SEED]
//
// genome: null genes of 1 to 20 variants (sizes log-normal around 11,
// correlation as bench/correlation_models.h's genome_correlation, written
// to 6 digits), statistic max |Z| with Z ~ N(0, R). hard: 12 to 20
// variants, blocks or one factor correlated 0.5 to 0.95, statistic set so
// that p is about a target log-uniform from 0.5 to 1e-12. Each stage runs
// the cubature's attempt schedule (5000 N^3 evaluations, twice and four
// times that) with at most CAP_FACTOR times subregion_stage_budget(N)
// evaluations in all. One line per gene and stage: kind, variants, stage,
// evaluations, seconds, 1 when the measuring cap stopped it; then a summary.
// engines: the genome set's genes through the whole maximum-test p-value
// (mvn_pvalue, as the program runs it) with the default engine and with
// the lattice engine, one after the other per gene: per engine the total,
// median, 99th percentile and largest seconds per gene, the flagged genes,
// and the genes whose p-values differ by more than the asked accuracy.
// write: DIR/score.txt of COUNT such null genes for a whole run with
// -nstudy 5: study s holds c_s of the covariance S R S (S the variants'
// score standard deviations, c_s positive shares summing to 1) and a score
// drawn from N(0, c_s S R S), every value to 6 digits.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <gsl/gsl_cdf.h>

#include "bench/correlation_models.h"
#include "bench/tool_support.h"
#include "numeric/mvn_lattice.h"
#include "numeric/sadmvn.h"
#include "stats/ZARN_utility.h"

namespace {

struct Stage {
    int n;
    int stage;
    long long evaluations;
    double seconds;
    bool capped;
    bool over_budget;
};

// One stage of the cubature: the attempt schedule at accuracy abseps.
Stage run_stage(int n, int stage, double t, const std::vector<double> &R, double abseps, double cap_factor,
                double &p) {
    std::vector<double> lower(n + 1, -t), upper(n + 1, t), mu(n + 1, 0.0);
    std::vector<int> infin(n + 1, 2);
    std::vector<double *> rows(n + 1);
    std::vector<double> storage(static_cast<size_t>(n + 1) * (n + 1));
    for (int i = 0; i <= n; i++) rows[i] = &storage[static_cast<size_t>(i) * (n + 1)];
    for (int i = 1; i <= n; i++)
        for (int j = 1; j <= n; j++) rows[i][j] = R[static_cast<size_t>(i - 1) * n + (j - 1)];
    const long long budget = subregion_stage_budget(n);
    EvaluationBudget measured{static_cast<long long>(cap_factor * budget)};
    const long long base = 5000LL * n * n * n;
    const auto start = std::chrono::steady_clock::now();
    double error = 0.0;
    int info = 1;
    for (long long factor : {1LL, 2LL, 4LL}) {
        p = 1.0 - mymvn(static_cast<int>(factor * base), abseps, n, lower.data(), upper.data(), infin.data(),
                        mu.data(), rows.data(), error, info, measured);
        if (info == 0 || measured.exhausted) break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (info != 0) p = -1.0;
    return {n, stage, measured.used, seconds, measured.exhausted, measured.used > budget || measured.exhausted};
}

double quantile(std::vector<long long> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[static_cast<size_t>(q * (v.size() - 1))]);
}

// One genome-wide gene: n, R and the observed max |Z| for Z ~ N(0, R).
void genome_gene(std::mt19937_64 &rng, int &n, std::vector<double> &R, double &t) {
    std::normal_distribution<double> normal(0.0, 1.0);
    std::lognormal_distribution<double> sizes(std::log(11.0), 0.6);
    n = std::clamp(static_cast<int>(std::lround(sizes(rng))), 1, 20);
    R = bench::genome_correlation(n, rng);
    for (double &r : R) r = bench::six_digits(r);
    const std::vector<double> C = bench::cholesky(R, n);
    std::vector<double> e(n);
    for (double &x : e) x = normal(rng);
    t = 0.0;
    for (int i = 0; i < n; i++) {
        double z = 0.0;
        for (int k = 0; k <= i; k++) z += C[static_cast<size_t>(i) * n + k] * e[k];
        t = std::max(t, std::fabs(z));
    }
    t = bench::six_digits(t);
}

double quantile_seconds(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[static_cast<size_t>(q * (v.size() - 1))];
}

// The staged accuracy of a p-value: 0.01 absolute, p/100 below 0.1, 1% of
// p below 1e-4.
double asked_accuracy(double p) { return p < 1e-4 ? 0.01 * p : p < 0.1 ? p / 100.0 : 0.01; }

int engines(long count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<double> seconds[2];
    double p[2];
    long flagged[2] = {0, 0}, differ = 0;
    for (long g = 0; g < count; g++) {
        int n;
        std::vector<double> R;
        double t;
        genome_gene(rng, n, R, t);
        std::vector<double *> rows(n + 1);
        std::vector<double> storage(static_cast<size_t>(n + 1) * (n + 1));
        for (int i = 0; i <= n; i++) rows[i] = &storage[static_cast<size_t>(i) * (n + 1)];
        for (int i = 1; i <= n; i++)
            for (int j = 1; j <= n; j++) rows[i][j] = R[static_cast<size_t>(i - 1) * n + (j - 1)];
        for (int engine : {MVN_SUBREGION, MVN_LATTICE}) {
            int inform = 0;
            const double start = bench::thread_seconds();
            p[engine] = mvn_pvalue(n, t, rows.data(), &inform, engine, static_cast<std::uint64_t>(g));
            seconds[engine].push_back(bench::thread_seconds() - start);
            flagged[engine] += inform != 0;
        }
        if (std::fabs(p[0] - p[1]) > 2.0 * asked_accuracy(std::min(p[0], p[1]))) {
            differ++;
            // Which one is off: the tail engine at 0.1% of p.
            const LatticeResult ref = lattice_max_tail(n, R.data(), t, 1e-3, 0.0, 1LL << 30, 99);
            std::fprintf(stderr, "gene %ld: %d variables, t %.6g: default %.6g, lattice %.6g, reference %.6g +- %.2g\n",
                         g + 1, n, t, p[0], p[1], ref.value, ref.error);
        }
    }
    std::printf("| engine | genes | total CPU s | median ms | 99%% ms | largest s | flagged |\n|---|---|---|---|---|---|---|\n");
    for (int engine : {MVN_SUBREGION, MVN_LATTICE}) {
        double total = 0.0;
        for (double s : seconds[engine]) total += s;
        std::printf("| %s | %ld | %.2f | %.3f | %.2f | %.3f | %ld |\n", engine == MVN_SUBREGION ? "default" : "lattice",
                    count, total, 1e3 * quantile_seconds(seconds[engine], 0.5),
                    1e3 * quantile_seconds(seconds[engine], 0.99), quantile_seconds(seconds[engine], 1.0),
                    flagged[engine]);
    }
    std::printf("genes whose two p-values differ by more than twice the asked accuracy: %ld\n", differ);
    return 0;
}

int write_genes(const char *dir, long count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    const std::string path = std::string(dir) + "/score.txt";
    FILE *out = std::fopen(path.c_str(), "w");
    if (!out) {
        std::perror(path.c_str());
        return 1;
    }
    constexpr int STUDIES = 5;
    for (long g = 0; g < count; g++) {
        int n;
        std::vector<double> R;
        double t;
        genome_gene(rng, n, R, t);
        std::vector<double> sd(n), share(STUDIES);
        for (double &x : sd) x = std::sqrt(20.0 + 400.0 * unit(rng));
        double total = 0.0;
        for (double &c : share) total += (c = 0.5 + unit(rng));
        for (double &c : share) c /= total;
        const std::vector<double> C = bench::cholesky(R, n);
        std::vector<std::vector<double>> U(STUDIES, std::vector<double>(n));
        for (int s = 0; s < STUDIES; s++) {
            std::vector<double> e(n);
            for (double &x : e) x = normal(rng);
            for (int i = 0; i < n; i++) {
                double z = 0.0;
                for (int k = 0; k <= i; k++) z += C[static_cast<size_t>(i) * n + k] * e[k];
                U[s][i] = std::sqrt(share[s]) * sd[i] * z;
            }
        }
        for (int i = 0; i < n; i++) {
            std::fprintf(out, "GENE%05ld", g + 1);
            for (int s = 0; s < STUDIES; s++) {
                std::fprintf(out, " %.6g", U[s][i]);
                for (int j = 0; j < n; j++)
                    std::fprintf(out, " %.6g", share[s] * sd[i] * sd[j] * R[static_cast<size_t>(i) * n + j]);
            }
            std::fputc('\n', out);
        }
    }
    return std::fclose(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 4 && std::strcmp(argv[1], "write") == 0)
        return write_genes(argv[2], std::atol(argv[3]), argc > 4 ? std::atol(argv[4]) : 18);
    if (argc >= 3 && std::strcmp(argv[1], "engines") == 0)
        return engines(std::atol(argv[2]), argc > 3 ? std::atol(argv[3]) : 18);
    if (argc < 4) {
        std::fprintf(stderr, "usage: mvn_budget genome|hard COUNT CAP_FACTOR [SEED] | engines COUNT [SEED] | write DIR COUNT [SEED]\n");
        return 2;
    }
    const bool hard = std::strcmp(argv[1], "hard") == 0;
    const long count = std::atol(argv[2]);
    const double cap_factor = std::atof(argv[3]);
    std::mt19937_64 rng(argc > 4 ? std::atol(argv[4]) : 18);
    std::uniform_real_distribution<double> unit(0.0, 1.0);

    std::vector<Stage> stages;
    long genes_over = 0;
    double worst_gene = 0.0;
    for (long g = 0; g < count; g++) {
        int n;
        std::vector<double> R;
        double t;
        if (!hard) {
            genome_gene(rng, n, R, t);
        } else {
            n = 12 + static_cast<int>(9 * unit(rng));
            R = unit(rng) < 0.5 ? bench::block_correlation(n, rng) : bench::factor_correlation(n, rng);
            for (double &r : R) r = bench::six_digits(r);
            const double target = std::pow(10.0, std::log10(0.5) + (std::log10(1e-12) - std::log10(0.5)) * unit(rng));
            t = gsl_cdf_ugaussian_Qinv(target / (2.0 * n));
        }
        double p = 1.0;
        double gene_seconds = 0.0;
        bool over = false;
        Stage s1 = run_stage(n, 1, t, R, 0.01, cap_factor, p);
        stages.push_back(s1);
        gene_seconds += s1.seconds;
        over = s1.over_budget;
        if (!s1.over_budget && p >= 1e-14 && p < 0.1) {
            Stage s2 = run_stage(n, 2, t, R, p / 100.0, cap_factor, p);
            stages.push_back(s2);
            gene_seconds += s2.seconds;
            over = s2.over_budget;
        }
        genes_over += over;
        worst_gene = std::max(worst_gene, gene_seconds);
    }
    for (const Stage &s : stages)
        std::printf("%s %d %d %lld %.4f %d\n", hard ? "hard" : "genome", s.n, s.stage, s.evaluations, s.seconds,
                    s.capped ? 1 : 0);
    for (int stage : {1, 2}) {
        std::vector<long long> ev;
        double seconds = 0.0, worst = 0.0;
        long over = 0;
        for (const Stage &s : stages)
            if (s.stage == stage) {
                ev.push_back(s.evaluations);
                seconds += s.seconds;
                worst = std::max(worst, s.seconds);
                over += s.over_budget;
            }
        std::fprintf(stderr,
                     "# stage %d: %zu runs, evaluations median %.0f, 90%% %.0f, 99%% %.0f, 99.9%% %.0f, max %.0f; "
                     "over budget %ld; %.1f s in all, worst %.2f s\n",
                     stage, ev.size(), quantile(ev, 0.5), quantile(ev, 0.9), quantile(ev, 0.99), quantile(ev, 0.999),
                     quantile(ev, 1.0), over, seconds, worst);
    }
    std::fprintf(stderr, "# genes %ld, over budget at some stage %ld, worst gene %.2f s in the cubature\n", count,
                 genes_over, worst_gene);
    return 0;
}
