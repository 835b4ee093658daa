// Synthetic genome-scale input for ZARN: a score file with several studies,
// and the matching MAC and weight files.
//
//   gen_input DIR [--mb SIZE | --genes COUNT] [--studies S] [--median M]
//             [--spread W] [--max X] [--size N] [--signal Z] [--seed SEED]
//
// Gene sizes follow a log-normal law with median M and log-scale standard
// deviation W (at most X variants), or
// are all N with --size. Each study's covariance is an AR(1) correlation
// matrix (positive definite) scaled by per-variant variances; scores are
// drawn from a normal law with that covariance, shifted by Z standard
// deviations on the first variant when --signal is given.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/tool_support.h"

namespace {

struct Options {
    std::string dir;
    double megabytes = 0;
    long genes = 0;
    int studies = 3;
    double median = 15;
    double spread = 0.9;
    int max_size = 200;
    int fixed_size = 0;
    double signal = 0;
    unsigned seed = 2013;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: gen_input DIR [--mb SIZE | --genes COUNT] [--studies S] [--median M] [--spread W] [--max X] "
                 "[--size N] [--signal Z] [--seed SEED]\n");
    std::exit(2);
}

Options parse(int argc, char **argv) {
    if (argc < 2) usage();
    Options o;
    o.dir = argv[1];
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 >= argc) usage();
        const std::string k = argv[i];
        const char *v = argv[i + 1];
        if (k == "--mb") o.megabytes = std::atof(v);
        else if (k == "--genes") o.genes = std::atol(v);
        else if (k == "--studies") o.studies = std::atoi(v);
        else if (k == "--median") o.median = std::atof(v);
        else if (k == "--spread") o.spread = std::atof(v);
        else if (k == "--max") o.max_size = std::atoi(v);
        else if (k == "--size") o.fixed_size = std::atoi(v);
        else if (k == "--signal") o.signal = std::atof(v);
        else if (k == "--seed") o.seed = static_cast<unsigned>(std::atol(v));
        else usage();
    }
    if (o.megabytes <= 0 && o.genes <= 0) o.megabytes = 1024;
    return o;
}

}  // namespace

int main(int argc, char **argv) {
    const Options o = parse(argc, argv);
    std::mt19937_64 rng(o.seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::lognormal_distribution<double> sizes(std::log(o.median), o.spread);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);

    std::FILE *score = bench::create(o.dir + "/score.txt");
    std::FILE *mac = bench::create(o.dir + "/mac.txt");
    std::FILE *weight = bench::create(o.dir + "/weight.txt");

    const double limit = o.megabytes * 1e6;
    long written = 0, gene = 0;
    std::vector<double> var, chol, z, u;
    char name[32];
    while ((o.genes > 0 && gene < o.genes) || (o.genes <= 0 && written < limit)) {
        int n = o.fixed_size > 0 ? o.fixed_size : static_cast<int>(std::lround(sizes(rng)));
        if (n < 1) n = 1;
        if (n > o.max_size) n = o.max_size;
        std::snprintf(name, sizeof name, "GENE%06ld", ++gene);
        const double rho = 0.1 + 0.5 * uniform(rng);

        // Per study: variances, the AR(1) covariance and one score vector.
        std::vector<std::vector<double>> cov(o.studies, std::vector<double>(static_cast<size_t>(n) * n));
        std::vector<std::vector<double>> scores(o.studies, std::vector<double>(n));
        for (int s = 0; s < o.studies; s++) {
            var.assign(n, 0);
            for (int i = 0; i < n; i++) var[i] = 0.5 + 20 * uniform(rng);
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++)
                    cov[s][i * n + j] = std::sqrt(var[i] * var[j]) * std::pow(rho, std::abs(i - j));
            // AR(1) scores: x_i = rho x_{i-1} + sqrt(1 - rho^2) e_i has that correlation.
            double x = normal(rng);
            for (int i = 0; i < n; i++) {
                if (i > 0) x = rho * x + std::sqrt(1 - rho * rho) * normal(rng);
                scores[s][i] = std::sqrt(var[i]) * (x + (i == 0 ? o.signal / std::sqrt(o.studies) : 0.0));
            }
        }
        for (int i = 0; i < n; i++) {
            written += std::fprintf(score, "%s", name);
            for (int s = 0; s < o.studies; s++) {
                written += std::fprintf(score, " %.6g", scores[s][i]);
                for (int j = 0; j < n; j++) written += std::fprintf(score, " %.6g", cov[s][i * n + j]);
            }
            written += std::fprintf(score, "\n");
            std::fprintf(mac, "%s %d\n", name, 1 + static_cast<int>(200 * uniform(rng)));
            std::fprintf(weight, "%s %.6g\n", name, 0.05 + uniform(rng));
        }
    }
    std::fclose(score);
    std::fclose(mac);
    std::fclose(weight);
    std::fprintf(stderr, "%ld genes, %.1f MB of score file in %s\n", gene, written / 1e6, o.dir.c_str());
    return 0;
}
