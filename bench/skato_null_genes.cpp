// Null genes with realistic linkage for calibrating SKAT-O: a score file of
// three studies with its MAC and weight files.
//
//   skato_null_genes DIR [--genes N] [--seed SEED] [--sizes N1,N2,N3] [--singleton]
//
// Each gene has 2 to 12 variants carried by 4 to 8 haplotypes: haplotype 0
// carries no variant allele, the others have frequencies mostly below 1%
// (log-uniform in [2e-4, 1e-2] with probability 0.8, uniform in
// [0.02, 0.15] otherwise). Each variant sits on one haplotype and, with
// probability 0.25, on a second one, so variants on shared haplotypes are in
// linkage (variants on the same haplotypes alone are perfectly linked). In
// each study every sample draws its two haplotypes independently; its
// genotype counts the variant alleles they carry.
//
// The trait is null, y ~ N(0, 1) independently of the genotypes, and the
// scores are those of the linear model with the residual variance known,
// sigma^2 = 1 (not estimated), so that given the genotypes U ~ N(0, V)
// exactly and the calibration holds without any large-sample argument:
//
//   U = G'(y - ybar),   V = G'G - n gbar gbar'.
//
// The weight file holds (Beta(1, 25) density at the pooled minor allele
// frequency)^2, the squared weight of SKAT's default (Wu et al. 2011), and
// the MAC file the pooled minor allele count. Deterministic for a seed.
//
// With --singleton every gene has m = 2 to 5 commoner variants on 1 to m
// commoner haplotypes (carrier frequencies log-uniform in [5e-3, 5e-2]) and
// 1 to 3 rare ones (log-uniform in [2e-4, 2e-3]): each variant sits on one
// commoner haplotype and, with probability 1/2, on one rare haplotype as
// well, so variants sharing a commoner haplotype differ in a few carriers
// (nearly collinear, or copies). Beside them one singleton: a single sample
// of one study, drawn uniformly among all samples, carries one extra
// allele, at a random place among the variants. Its pooled variance is
// 1 - 1/n of its study (0 in the others) and its weight the largest
// possible, the Beta(1, 25) density at the smallest frequency 1 / (2 N)
// squared (623.5 at N = 10,000), beside commoner weights of 40 to 520:
// the SKAT-O kernel then has one direction far from the others, and the
// small eigenvalues of the near-collinear commoner variants are of the
// singleton's size.
// Gene names start SING instead of NULL.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/tool_support.h"

namespace {

struct Options {
    std::string dir;
    long genes = 10000;
    unsigned long seed = 2026;
    std::vector<int> sizes = {2000, 3000, 5000};
    bool singleton = false;
};

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: skato_null_genes DIR [--genes N] [--seed SEED] [--sizes N1,N2,...] [--singleton]\n");
    std::exit(2);
}

Options parse(int argc, char **argv) {
    if (argc < 2) usage();
    Options o;
    o.dir = argv[1];
    for (int i = 2; i < argc; i += 2) {
        if (std::string(argv[i]) == "--singleton") {
            o.singleton = true;
            i--;
            continue;
        }
        if (i + 1 >= argc) usage();
        const std::string k = argv[i];
        const char *v = argv[i + 1];
        if (k == "--genes") {
            o.genes = std::atol(v);
        } else if (k == "--seed") {
            o.seed = std::strtoul(v, nullptr, 10);
        } else if (k == "--sizes") {
            o.sizes.clear();
            for (const char *p = v; *p;) {
                char *end = nullptr;
                const long n = std::strtol(p, &end, 10);
                if (end == p || n < 2) usage();
                o.sizes.push_back(static_cast<int>(n));
                p = *end == ',' ? end + 1 : end;
            }
        } else {
            usage();
        }
    }
    if (o.genes < 1 || o.sizes.empty()) usage();
    return o;
}

}  // namespace

int main(int argc, char **argv) {
    const Options o = parse(argc, argv);
    std::mt19937_64 rng(o.seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);

    std::FILE *score = bench::create(o.dir + "/score.txt");
    std::FILE *mac = bench::create(o.dir + "/mac.txt");
    std::FILE *weight = bench::create(o.dir + "/weight.txt");
    const int studies = static_cast<int>(o.sizes.size());
    long total_samples = 0;
    for (int n : o.sizes) total_samples += n;

    char name[32];
    for (long gene = 1; gene <= o.genes; gene++) {
        std::snprintf(name, sizeof name, o.singleton ? "SING%05ld" : "NULL%05ld", gene);
        // m variants from haplotypes; with --singleton the commoner ones.
        const int m = o.singleton ? 2 + static_cast<int>(rng() % 4) : 2 + static_cast<int>(rng() % 11);
        // With --singleton: haplotypes 1..common commoner, the rest rare.
        int haplotypes = 0, common = 0;
        if (o.singleton) {
            common = 1 + static_cast<int>(rng() % m);
            haplotypes = 2 + common + static_cast<int>(rng() % 3);
        } else {
            haplotypes = 4 + static_cast<int>(rng() % 5);
        }

        // Haplotype frequencies: the carriers' mostly rare, haplotype 0
        // the rest (at least a tenth).
        std::vector<double> freq(haplotypes, 0.0);
        double carried = 0;
        for (int h = 1; h < haplotypes; h++) {
            if (o.singleton)
                freq[h] = h <= common ? std::exp(std::log(5e-3) + uniform(rng) * std::log(5e-2 / 5e-3))
                                      : std::exp(std::log(2e-4) + uniform(rng) * std::log(2e-3 / 2e-4));
            else
                freq[h] = uniform(rng) < 0.8 ? std::exp(std::log(2e-4) + uniform(rng) * std::log(1e-2 / 2e-4))
                                             : 0.02 + 0.13 * uniform(rng);
            carried += freq[h];
        }
        if (carried > 0.9)
            for (int h = 1; h < haplotypes; h++) freq[h] *= 0.9 / carried;
        carried = std::min(carried, 0.9);
        freq[0] = 1.0 - carried;

        // carries[h * m + i]: haplotype h carries variant i's minor allele.
        // With --singleton each variant sits on a commoner haplotype and,
        // with probability 1/2, on a rare one: variants sharing a commoner
        // haplotype differ in a few carriers, nearly collinear.
        std::vector<int> carries(static_cast<std::size_t>(haplotypes) * m, 0);
        for (int i = 0; i < m; i++) {
            if (o.singleton) {
                const unsigned long rare_haplotypes = static_cast<unsigned long>(haplotypes - 1 - common);
                carries[static_cast<std::size_t>(1 + rng() % static_cast<unsigned long>(common)) * m + i] = 1;
                if (uniform(rng) < 0.5) {
                    const int rare = common + 1 + static_cast<int>(rng() % rare_haplotypes);
                    carries[static_cast<std::size_t>(rare) * m + i] = 1;
                }
                continue;
            }
            const int home = 1 + static_cast<int>(rng() % (haplotypes - 1));
            carries[static_cast<std::size_t>(home) * m + i] = 1;
            if (uniform(rng) < 0.25) {
                const int other = 1 + static_cast<int>(rng() % (haplotypes - 1));
                carries[static_cast<std::size_t>(other) * m + i] = 1;
            }
        }

        // The singleton's carrier: sample `carrier` of study `carrier_study`,
        // drawn uniformly among all samples.
        int carrier_study = -1;
        long carrier = -1;
        if (o.singleton) {
            carrier = static_cast<long>(rng() % static_cast<unsigned long>(total_samples));
            carrier_study = 0;
            while (carrier >= o.sizes[carrier_study]) carrier -= o.sizes[carrier_study++];
        }
        int carrier_a = 0, carrier_b = 0;
        double carrier_y = 0, carrier_ybar = 0;
        std::vector<double> carrier_gbar(m, 0.0);

        // Per study, the count and the trait sum of every pair of
        // haplotypes give G'y, G'G and gbar without storing genotypes.
        std::discrete_distribution<int> draw(freq.begin(), freq.end());
        std::vector<std::vector<double>> U(studies, std::vector<double>(m)),
            V(studies, std::vector<double>(static_cast<std::size_t>(m) * m));
        std::vector<long> count(m, 0);
        std::vector<long> pairs(static_cast<std::size_t>(haplotypes) * haplotypes);
        std::vector<double> ysum(pairs.size());
        std::vector<double> g(m), gsum(m), gy(m);
        for (int s = 0; s < studies; s++) {
            const int n = o.sizes[s];
            std::fill(pairs.begin(), pairs.end(), 0L);
            std::fill(ysum.begin(), ysum.end(), 0.0);
            double ytotal = 0;
            for (int k = 0; k < n; k++) {
                const int a = draw(rng), b = draw(rng);
                const double y = normal(rng);
                if (s == carrier_study && k == carrier) {
                    carrier_a = a;
                    carrier_b = b;
                    carrier_y = y;
                }
                const std::size_t pair = static_cast<std::size_t>(std::min(a, b)) * haplotypes + std::max(a, b);
                pairs[pair]++;
                ysum[pair] += y;
                ytotal += y;
            }
            const double ybar = ytotal / n;
            std::fill(gsum.begin(), gsum.end(), 0.0);
            std::fill(gy.begin(), gy.end(), 0.0);
            std::vector<double> &Vs = V[s];
            std::fill(Vs.begin(), Vs.end(), 0.0);
            for (int a = 0; a < haplotypes; a++)
                for (int b = a; b < haplotypes; b++) {
                    const std::size_t pair = static_cast<std::size_t>(a) * haplotypes + b;
                    if (pairs[pair] == 0) continue;
                    const double c = static_cast<double>(pairs[pair]);
                    for (int i = 0; i < m; i++)
                        g[i] = carries[static_cast<std::size_t>(a) * m + i] + carries[static_cast<std::size_t>(b) * m + i];
                    for (int i = 0; i < m; i++) {
                        gsum[i] += c * g[i];
                        gy[i] += g[i] * ysum[pair];
                        for (int j = 0; j < m; j++) Vs[static_cast<std::size_t>(i) * m + j] += c * g[i] * g[j];
                    }
                }
            for (int i = 0; i < m; i++) {
                U[s][i] = gy[i] - gsum[i] * ybar;
                for (int j = 0; j < m; j++) Vs[static_cast<std::size_t>(i) * m + j] -= gsum[i] * gsum[j] / n;
                count[i] += std::lround(gsum[i]);
            }
            if (s == carrier_study) {
                carrier_ybar = ybar;
                for (int i = 0; i < m; i++) carrier_gbar[i] = gsum[i] / n;
            }
        }

        // The singleton at place `at`: U = y - ybar, V = 1 - 1/n and
        // Cov(singleton, i) = g_i - gbar_i in its carrier's study, 0 in the
        // others.
        if (o.singleton) {
            const int at = static_cast<int>(rng() % static_cast<unsigned long>(m + 1));
            const int mm = m + 1;
            auto place = [&](int i) { return i < at ? i : i + 1; };
            for (int st = 0; st < studies; st++) {
                std::vector<double> U2(mm, 0.0), V2(static_cast<std::size_t>(mm) * mm, 0.0);
                for (int i = 0; i < m; i++) {
                    U2[place(i)] = U[st][i];
                    for (int j = 0; j < m; j++) {
                        const double v = V[st][static_cast<std::size_t>(i) * m + j];
                        V2[static_cast<std::size_t>(place(i)) * mm + place(j)] = v;
                    }
                }
                if (st == carrier_study) {
                    const int n = o.sizes[st];
                    U2[at] = carrier_y - carrier_ybar;
                    V2[static_cast<std::size_t>(at) * mm + at] = 1.0 - 1.0 / n;
                    for (int i = 0; i < m; i++) {
                        const double gi = carries[static_cast<std::size_t>(carrier_a) * m + i] +
                                          carries[static_cast<std::size_t>(carrier_b) * m + i] - carrier_gbar[i];
                        V2[static_cast<std::size_t>(at) * mm + place(i)] = gi;
                        V2[static_cast<std::size_t>(place(i)) * mm + at] = gi;
                    }
                }
                U[st] = U2;
                V[st] = V2;
            }
            std::vector<long> count2(mm, 1);
            for (int i = 0; i < m; i++) count2[place(i)] = count[i];
            count = count2;
        }
        const int variants = static_cast<int>(count.size());

        for (int i = 0; i < variants; i++) {
            std::fprintf(score, "%s", name);
            for (int s = 0; s < studies; s++) {
                std::fprintf(score, " %.10g", U[s][i]);
                for (int j = 0; j < variants; j++)
                    std::fprintf(score, " %.10g", V[s][static_cast<std::size_t>(i) * variants + j]);
            }
            std::fprintf(score, "\n");
            const long minor = std::min(count[i], 2 * total_samples - count[i]);
            const double maf = static_cast<double>(minor) / (2.0 * total_samples);
            const double beta = 25.0 * std::pow(1.0 - maf, 24);
            std::fprintf(mac, "%s %ld\n", name, minor);
            std::fprintf(weight, "%s %.10g\n", name, beta * beta);
        }
    }
    std::fclose(score);
    std::fclose(mac);
    std::fclose(weight);
    std::fprintf(stderr, "%ld null genes of %d studies in %s\n", o.genes, studies, o.dir.c_str());
    return 0;
}
