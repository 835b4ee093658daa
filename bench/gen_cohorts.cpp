// Synthetic cohorts of one consortium for null simulations and power: several
// PLINK studies of different sizes sharing one variant set of rare-variant
// genes with haplotype structure, two covariates with an effect on risk, and
// many phenotype replicates (binary at several prevalences, quantitative with
// normal and skewed residuals) as columns of one phenotype file.
//
//   gen_cohorts DIR [--samples N1,N2,...] [--genes G] [--median M]
//               [--spread W] [--max X] [--seed S] [--study-seed T]
//               [--replicates R] [--causal C] [--odds-ratio OR]
//               [--power-replicates P] [--pooled]
//
// writes, for study k = 1, 2, ...: DIR/studyk/study.{bed,bim,fam},
// DIR/studyk/pheno.txt (FID IID and the phenotype columns) and
// DIR/studyk/covar.txt (FID IID x_cont x_bin); DIR/groups.txt (one gene a
// line, its variants by .bim ID), DIR/singles.txt (every variant as a gene
// of its own, named SV_ and the variant ID), DIR/causal.txt (the causal
// genes, when --causal is above 0), and with --pooled DIR/pooled/ holding
// all the samples as one study, whose covar.txt adds the indicators
// study2, study3, ... of the study a sample comes from.
//
// Variant set (from --seed alone, shared by the studies). Gene sizes are
// log-normal with median M (default 13.5) and log-scale deviation W (0.9),
// at most X (2000) variants, genes in chromosome and position order over 22
// chromosomes, as gen_plink writes them. With 2N the haplotypes of all the
// studies together, a variant's population frequency m is, with
// probability 0.50, that of an expected count of 0.5 to 5 copies in the
// consortium (m = c / 2N, c log-uniform): singletons and doubletons;
// with probability 0.38 log-uniform from 5 / 2N to 1%; 0.09 log-uniform
// from 1% to 5%; 0.03 uniform from 5% to 50%. The counted allele (A1) is
// the minor one.
//
// Haplotypes. Each gene has 2 to 6 ancestral haplotype backgrounds
// (uniform), of frequency log-uniform from 0.5% to 5% each; the other
// haplotypes carry the gene's common background. A variant with m at most
// half the largest background's frequency arises on one background of
// frequency at least 2 m (uniform among them); with probability 0.5 it
// arises on the haplotypes of an earlier variant of the same background
// with at least twice its frequency (the variants taken in decreasing m):
// its carriers are then nested in that variant's, as the rare variants on
// one haplotype are. A haplotype of the background (or of the parent
// variant) carries it with probability m / f (f the background's or the
// parent's frequency), so its population frequency is m. The other
// (commoner) variants are placed on every haplotype independently with
// probability m. In a study, each of its 2n haplotypes takes background b
// with probability f_b (a haplotype taken by an earlier background stays
// there), and the carriers are drawn as above; a sample's genotype is the
// count of its two haplotypes (Hardy-Weinberg), no call missing.
//
// Samples (from --study-seed and the study's number; the defaults are
// --seed 26 --study-seed 1). x_cont ~ N(0, 1),
// x_bin ~ Bernoulli(0.5). Phenotype columns, for r = 1 .. R (default 6):
//   y_bin10_rR, y_bin1_rR, y_bin02_rR: binary, P(case) = expit(b0 + log(2)
//     x_cont + log(2) x_bin) (odds ratio 2 per standard deviation and per
//     unit), b0 solved per study by bisection so that the mean risk over the
//     study's samples is the prevalence (10%, 1%, 0.2%); a replicate in
//     which a study has no case or no control in one class of x_bin is drawn
//     again (the logistic fit would separate), which conditions on the
//     covariates and the phenotype only, so the genotypes stay null;
//   y_qnorm_rR, y_qchisq_rR, y_qlnorm_rR: log(2) x_cont + log(2) x_bin + e,
//     e standard normal, chi-square(1) centred and scaled to variance 1
//     ((Z^2 - 1) / sqrt 2), and log-normal centred and scaled
//     ((e^Z - e^0.5) / sqrt((e - 1) e));
//   y_power_rP (with --causal C, P = --power-replicates, default 20):
//     binary at prevalence 1%, the log odds above plus log(OR) (default
//     OR 3) for each causal gene of which the sample carries a rare variant
//     (m below 1%); the causal genes are C genes evenly spaced among the
//     genes whose variants below 1% have frequencies adding up to 0.5% to
//     2.5% (fewer when fewer genes qualify; DIR/causal.txt lists them).
// Every replicate of every study has its own random stream, so a column
// does not depend on the others or on R.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bench/tool_support.h"

namespace {

struct Options {
    std::string dir;
    std::vector<long> samples{3000, 6000, 12000};
    long genes = 20000;
    double median = 13.5, spread = 0.9;
    long max_size = 2000;
    unsigned seed = 26, study_seed = 1;
    int replicates = 6, power_replicates = 20;
    long causal = 0;
    double odds_ratio = 3;
    bool pooled = false;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: gen_cohorts DIR [--samples N1,N2,...] [--genes G] [--median M] [--spread W] [--max X] "
                 "[--seed S] [--study-seed T] [--replicates R] [--causal C] [--odds-ratio OR] "
                 "[--power-replicates P] [--pooled]\n");
    std::exit(2);
}

Options parse(int argc, char **argv) {
    if (argc < 2) usage();
    Options o;
    o.dir = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string k = argv[i];
        if (k == "--pooled") {
            o.pooled = true;
            continue;
        }
        if (i + 1 >= argc) usage();
        const char *v = argv[++i];
        if (k == "--samples") {
            o.samples.clear();
            for (const char *p = v; *p;) {
                char *end;
                o.samples.push_back(std::strtol(p, &end, 10));
                if (end == p) usage();
                p = *end == ',' ? end + 1 : end;
            }
        } else if (k == "--genes") o.genes = std::atol(v);
        else if (k == "--median") o.median = std::atof(v);
        else if (k == "--spread") o.spread = std::atof(v);
        else if (k == "--max") o.max_size = std::atol(v);
        else if (k == "--seed") o.seed = static_cast<unsigned>(std::atol(v));
        else if (k == "--study-seed") o.study_seed = static_cast<unsigned>(std::atol(v));
        else if (k == "--replicates") o.replicates = std::atoi(v);
        else if (k == "--power-replicates") o.power_replicates = std::atoi(v);
        else if (k == "--causal") o.causal = std::atol(v);
        else if (k == "--odds-ratio") o.odds_ratio = std::atof(v);
        else usage();
    }
    if (o.samples.empty() || o.genes < 1 || o.replicates < 1 || o.causal < 0 || o.causal > o.genes) usage();
    for (long n : o.samples)
        if (n < 20) usage();
    return o;
}

struct Variant {
    int chrom;
    long pos;
    char a1, a2;     // A1 the minor allele
    double freq;     // population frequency of A1
    int background;  // -1: placed on every haplotype independently
    int parent;      // index in the gene of the variant it is nested in, or -1
    double carry;    // probability that a haplotype of its background or parent carries it
    std::string id;
    // Uniform draws that choose the background, whether to nest, and the
    // parent; drawn with the variant, so that one choice does not move the rest.
    double pick_background, pick_nest, pick_parent;
};

struct Gene {
    std::vector<double> backgrounds;  // frequencies
    std::vector<Variant> variants;    // in position order
    std::vector<int> by_frequency;    // variant indices, decreasing frequency
    bool causal = false;
};

std::vector<Gene> make_genes(const Options &o, double haplotypes) {
    std::mt19937_64 rng(o.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::lognormal_distribution<double> sizes(std::log(o.median), o.spread);
    const char bases[4] = {'A', 'C', 'G', 'T'};
    std::vector<Gene> genes(static_cast<std::size_t>(o.genes));
    long pos = 10000;
    int chrom = 1;
    const auto log_uniform = [&](double lo, double hi) { return lo * std::pow(hi / lo, unit(rng)); };
    for (std::size_t g = 0; g < genes.size(); ++g) {
        Gene &gene = genes[g];
        const int next_chrom = 1 + static_cast<int>(22 * g / genes.size());
        if (next_chrom != chrom) chrom = next_chrom, pos = 10000;
        long size = std::lround(sizes(rng));
        size = std::max(1L, std::min(size, o.max_size));
        pos += 5000 + static_cast<long>(50000 * unit(rng));
        const int nb = 2 + static_cast<int>(5 * unit(rng));
        for (int b = 0; b < nb; ++b) gene.backgrounds.push_back(log_uniform(0.005, 0.05));
        const double widest = *std::max_element(gene.backgrounds.begin(), gene.backgrounds.end());
        for (long v = 0; v < size; ++v) {
            Variant x{};
            x.chrom = chrom;
            pos += 1 + static_cast<long>(60 * unit(rng));
            x.pos = pos;
            const int a = static_cast<int>(4 * unit(rng)) & 3;
            x.a2 = bases[a];
            x.a1 = bases[(a + 1 + (static_cast<int>(3 * unit(rng)) % 3)) & 3];
            const double band = unit(rng);
            if (band < 0.50) x.freq = log_uniform(0.5, 5.0) / haplotypes;
            else if (band < 0.88) x.freq = log_uniform(5.0 / haplotypes, 0.01);
            else if (band < 0.97) x.freq = log_uniform(0.01, 0.05);
            else x.freq = 0.05 + 0.45 * unit(rng);
            x.background = -1;
            x.parent = -1;
            x.carry = x.freq;
            x.pick_background = unit(rng);
            x.pick_nest = unit(rng);
            x.pick_parent = unit(rng);
            x.id = "v" + std::to_string(chrom) + "_" + std::to_string(pos);
            gene.variants.push_back(x);
        }
        // Placement, in decreasing frequency.
        std::vector<int> &order = gene.by_frequency;
        for (int v = 0; v < static_cast<int>(gene.variants.size()); ++v) order.push_back(v);
        std::stable_sort(order.begin(), order.end(),
                         [&](int a, int b) { return gene.variants[a].freq > gene.variants[b].freq; });
        for (std::size_t k = 0; k < order.size(); ++k) {
            Variant &x = gene.variants[order[k]];
            if (x.freq > 0.5 * widest) continue;
            std::vector<int> fits;
            for (int b = 0; b < nb; ++b)
                if (gene.backgrounds[b] >= 2 * x.freq) fits.push_back(b);
            const long pick = static_cast<long>(x.pick_background * 1e9);
            x.background = fits[static_cast<std::size_t>(pick % static_cast<long>(fits.size()))];
            x.carry = x.freq / gene.backgrounds[x.background];
            if (x.pick_nest >= 0.5) continue;
            std::vector<int> parents;
            for (std::size_t e = 0; e < k; ++e) {
                const Variant &p = gene.variants[order[e]];
                if (p.background == x.background && p.freq >= 2 * x.freq) parents.push_back(order[e]);
            }
            if (parents.empty()) continue;
            x.parent = parents[std::min(parents.size() - 1, static_cast<std::size_t>(x.pick_parent * parents.size()))];
            x.carry = x.freq / gene.variants[x.parent].freq;
        }
    }
    // Causal genes: evenly spaced among those whose rare variants add up to
    // a frequency from 0.5% to 2.5% (about 1% to 5% of the samples carry
    // one), where a meta-analysis of this size has power to compare.
    std::vector<std::size_t> eligible;
    for (std::size_t g = 0; g < genes.size(); ++g) {
        double rare = 0;
        for (const Variant &x : genes[g].variants)
            if (x.freq < 0.01) rare += x.freq;
        if (rare >= 0.005 && rare <= 0.025) eligible.push_back(g);
    }
    const std::size_t chosen = std::min(eligible.size(), static_cast<std::size_t>(o.causal));
    for (std::size_t c = 0; c < chosen; ++c)
        genes[eligible[(2 * c + 1) * eligible.size() / (2 * chosen)]].causal = true;
    return genes;
}

// Each element of [0, length) with probability q, by geometric gaps.
template <class F>
void bernoulli_subset(std::mt19937_64 &rng, std::size_t length, double q, F take) {
    if (q <= 0 || length == 0) return;
    if (q >= 1) {
        for (std::size_t i = 0; i < length; ++i) take(i);
        return;
    }
    std::geometric_distribution<long long> gap(q);
    for (std::size_t i = static_cast<std::size_t>(gap(rng)); i < length;
         i += 1 + static_cast<std::size_t>(gap(rng)))
        take(i);
}

struct Study {
    std::size_t n;
    std::mt19937_64 rng;
    std::vector<std::int32_t> stamp;           // per haplotype: the gene whose background it took
    std::vector<std::uint8_t> count;           // per sample, the current variant's genotype
    std::vector<std::uint16_t> causal_genes;   // per sample, causal genes carried
    std::vector<std::uint32_t> causal_stamp;   // per sample, the last causal gene counted
    std::vector<double> x_cont, x_bin;
    std::FILE *bed = nullptr, *bim = nullptr;
};

void write_block(std::FILE *bed, const std::uint8_t *count, std::size_t n, std::vector<unsigned char> &block) {
    // Two bits a sample: 00 two copies of A1, 10 one, 11 none; the padding
    // bits of the last byte stay 0.
    const std::size_t bytes = (n + 3) / 4;
    block.assign(bytes, 0xff);
    if (n % 4) block[bytes - 1] = static_cast<unsigned char>(block[bytes - 1] & ((1u << (2 * (n % 4))) - 1));
    for (std::size_t i = 0; i < n; ++i)
        if (count[i]) {
            const unsigned code = count[i] >= 2 ? 0u : 2u, shift = 2 * (i % 4);
            block[i / 4] = static_cast<unsigned char>((block[i / 4] & ~(3u << shift)) | (code << shift));
        }
    std::fwrite(block.data(), 1, bytes, bed);
}

double expit(double x) { return 1 / (1 + std::exp(-x)); }

// The intercept that makes the mean of expit(b0 + eta_i) the prevalence.
double solve_intercept(const std::vector<double> &eta, double prevalence) {
    double lo = -40, hi = 40;
    for (int it = 0; it < 200; ++it) {
        const double mid = 0.5 * (lo + hi);
        double mean = 0;
        for (double e : eta) mean += expit(mid + e);
        mean /= static_cast<double>(eta.size());
        (mean < prevalence ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

void make_dir(const std::string &path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const Options o = parse(argc, argv);
    const std::size_t studies = o.samples.size();
    long total = 0;
    for (long n : o.samples) total += n;
    const std::vector<Gene> genes = make_genes(o, 2.0 * static_cast<double>(total));

    make_dir(o.dir);
    {
        std::FILE *groups = bench::create(o.dir + "/groups.txt");
        std::FILE *singles = bench::create(o.dir + "/singles.txt");
        std::FILE *causal = o.causal > 0 ? bench::create(o.dir + "/causal.txt") : nullptr;
        for (std::size_t g = 0; g < genes.size(); ++g) {
            std::string line = "GENE" + std::to_string(g + 1), rare;
            for (const Variant &x : genes[g].variants) {
                line += ' ' + x.id;
                std::fprintf(singles, "SV_%s %s\n", x.id.c_str(), x.id.c_str());
                if (x.freq < 0.01) rare += ' ' + x.id;
            }
            std::fprintf(groups, "%s\n", line.c_str());
            if (causal && genes[g].causal) std::fprintf(causal, "GENE%zu%s\n", g + 1, rare.c_str());
        }
        std::fclose(groups);
        std::fclose(singles);
        if (causal) std::fclose(causal);
    }

    // The samples and their covariates.
    std::vector<Study> cohort(studies);
    for (std::size_t s = 0; s < studies; ++s) {
        Study &st = cohort[s];
        st.n = static_cast<std::size_t>(o.samples[s]);
        std::seed_seq seq{o.study_seed, static_cast<unsigned>(s + 1), 0u};
        st.rng.seed(seq);
        st.stamp.assign(2 * st.n, -1);
        st.count.assign(st.n, 0);
        st.causal_genes.assign(st.n, 0);
        st.causal_stamp.assign(st.n, 0);
        std::normal_distribution<double> normal(0.0, 1.0);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const std::string dir = o.dir + "/study" + std::to_string(s + 1);
        make_dir(dir);
        std::FILE *fam = bench::create(dir + "/study.fam");
        std::FILE *covar = bench::create(dir + "/covar.txt");
        std::fprintf(covar, "FID IID x_cont x_bin\n");
        for (std::size_t i = 0; i < st.n; ++i) {
            st.x_cont.push_back(normal(st.rng));
            st.x_bin.push_back(unit(st.rng) < 0.5 ? 1 : 0);
            std::fprintf(fam, "S%zu_%zu S%zu_%zu 0 0 0 -9\n", s + 1, i + 1, s + 1, i + 1);
            std::fprintf(covar, "S%zu_%zu S%zu_%zu %.6f %.0f\n", s + 1, i + 1, s + 1, i + 1, st.x_cont[i], st.x_bin[i]);
        }
        std::fclose(fam);
        std::fclose(covar);
        st.bed = bench::create(dir + "/study.bed");
        st.bim = bench::create(dir + "/study.bim");
        const unsigned char magic[3] = {0x6c, 0x1b, 0x01};
        std::fwrite(magic, 1, 3, st.bed);
    }
    std::FILE *pooled_bed = nullptr, *pooled_bim = nullptr;
    std::vector<std::uint8_t> pooled_count;
    if (o.pooled) {
        const std::string dir = o.dir + "/pooled";
        make_dir(dir);
        std::FILE *fam = bench::create(dir + "/study.fam");
        std::FILE *covar = bench::create(dir + "/covar.txt");
        std::fprintf(covar, "FID IID x_cont x_bin");
        for (std::size_t s = 1; s < studies; ++s) std::fprintf(covar, " study%zu", s + 1);
        std::fprintf(covar, "\n");
        for (std::size_t s = 0; s < studies; ++s)
            for (std::size_t i = 0; i < cohort[s].n; ++i) {
                std::fprintf(fam, "S%zu_%zu S%zu_%zu 0 0 0 -9\n", s + 1, i + 1, s + 1, i + 1);
                std::fprintf(covar, "S%zu_%zu S%zu_%zu %.6f %.0f", s + 1, i + 1, s + 1, i + 1, cohort[s].x_cont[i],
                             cohort[s].x_bin[i]);
                for (std::size_t t = 1; t < studies; ++t) std::fprintf(covar, " %d", t == s ? 1 : 0);
                std::fprintf(covar, "\n");
            }
        std::fclose(fam);
        std::fclose(covar);
        pooled_bed = bench::create(dir + "/study.bed");
        pooled_bim = bench::create(dir + "/study.bim");
        const unsigned char magic[3] = {0x6c, 0x1b, 0x01};
        std::fwrite(magic, 1, 3, pooled_bed);
        pooled_count.resize(static_cast<std::size_t>(total));
    }

    // Genotypes, gene by gene; each study draws from its own stream.
    std::vector<unsigned char> block;
    std::vector<std::vector<std::uint32_t>> backgrounds, carriers;
    std::vector<std::vector<std::vector<std::uint32_t>>> gene_carriers(studies);
    // Pooled minor allele count classes: 0, 1, 2, 3-5, 6-10, 11-50, >50.
    long classes[7] = {0, 0, 0, 0, 0, 0, 0}, variants = 0;
    for (std::size_t g = 0; g < genes.size(); ++g) {
        const Gene &gene = genes[g];
        const std::size_t k = gene.variants.size();
        for (std::size_t s = 0; s < studies; ++s) {
            Study &st = cohort[s];
            const std::size_t h2 = 2 * st.n;
            const auto gid = static_cast<std::int32_t>(g);
            backgrounds.assign(gene.backgrounds.size(), {});
            for (std::size_t b = 0; b < gene.backgrounds.size(); ++b)
                bernoulli_subset(st.rng, h2, gene.backgrounds[b], [&](std::size_t h) {
                    if (st.stamp[h] == gid) return;
                    st.stamp[h] = gid;
                    backgrounds[b].push_back(static_cast<std::uint32_t>(h));
                });
            std::vector<std::vector<std::uint32_t>> &hold = gene_carriers[s];
            hold.assign(k, {});
            for (int v : gene.by_frequency) {
                const Variant &x = gene.variants[static_cast<std::size_t>(v)];
                std::vector<std::uint32_t> &out = hold[static_cast<std::size_t>(v)];
                if (x.background < 0) {
                    bernoulli_subset(st.rng, h2, x.freq, [&](std::size_t h) { out.push_back(static_cast<std::uint32_t>(h)); });
                } else {
                    const std::vector<std::uint32_t> &from =
                        x.parent >= 0 ? hold[static_cast<std::size_t>(x.parent)] : backgrounds[static_cast<std::size_t>(x.background)];
                    bernoulli_subset(st.rng, from.size(), x.carry, [&](std::size_t i) { out.push_back(from[i]); });
                }
            }
        }
        for (std::size_t v = 0; v < k; ++v) {
            const Variant &x = gene.variants[v];
            long pooled_alleles = 0;
            std::size_t offset = 0;
            for (std::size_t s = 0; s < studies; ++s) {
                Study &st = cohort[s];
                const std::vector<std::uint32_t> &haps = gene_carriers[s][v];
                for (std::uint32_t h : haps) ++st.count[h / 2];
                write_block(st.bed, st.count.data(), st.n, block);
                std::fprintf(st.bim, "%d\t%s\t0\t%ld\t%c\t%c\n", x.chrom, x.id.c_str(), x.pos, x.a1, x.a2);
                if (pooled_bed)
                    for (std::uint32_t h : haps) pooled_count[offset + h / 2] = st.count[h / 2];
                if (gene.causal && x.freq < 0.01)
                    for (std::uint32_t h : haps)
                        if (st.causal_stamp[h / 2] != static_cast<std::uint32_t>(g + 1)) {
                            st.causal_stamp[h / 2] = static_cast<std::uint32_t>(g + 1);
                            ++st.causal_genes[h / 2];
                        }
                for (std::uint32_t h : haps) st.count[h / 2] = 0;
                pooled_alleles += static_cast<long>(haps.size());
                offset += st.n;
            }
            if (pooled_bed) {
                write_block(pooled_bed, pooled_count.data(), pooled_count.size(), block);
                std::fprintf(pooled_bim, "%d\t%s\t0\t%ld\t%c\t%c\n", x.chrom, x.id.c_str(), x.pos, x.a1, x.a2);
                std::fill(pooled_count.begin(), pooled_count.end(), 0);
            }
            const long mac = std::min(pooled_alleles, 2 * total - pooled_alleles);
            ++classes[mac <= 2 ? mac : mac <= 5 ? 3 : mac <= 10 ? 4 : mac <= 50 ? 5 : 6];
            ++variants;
        }
    }
    for (Study &st : cohort) {
        std::fclose(st.bed);
        std::fclose(st.bim);
    }
    if (pooled_bed) {
        std::fclose(pooled_bed);
        std::fclose(pooled_bim);
    }

    // Phenotypes: one stream per study, setting and replicate.
    struct Setting {
        const char *name;
        char kind;  // b binary, n normal, c chi-square, l log-normal
        double prevalence;
    };
    std::vector<Setting> settings = {{"bin10", 'b', 0.10}, {"bin1", 'b', 0.01}, {"bin02", 'b', 0.002},
                                     {"qnorm", 'n', 0},    {"qchisq", 'c', 0},  {"qlnorm", 'l', 0}};
    if (o.causal > 0) settings.push_back({"power", 'b', 0.01});
    const double beta = std::log(2.0), beta_gene = std::log(o.odds_ratio);
    long redraws = 0;
    std::vector<std::FILE *> pheno_files;
    for (std::size_t s = 0; s < studies; ++s)
        pheno_files.push_back(bench::create(o.dir + "/study" + std::to_string(s + 1) + "/pheno.txt"));
    std::vector<std::vector<std::string>> columns(studies);  // per study, per sample: the row's text
    std::vector<std::string> header;
    for (std::size_t s = 0; s < studies; ++s) columns[s].assign(cohort[s].n, std::string());
    for (std::size_t c = 0; c < settings.size(); ++c) {
        const Setting &set = settings[c];
        const int reps = set.prevalence > 0 && std::string(set.name) == "power" ? o.power_replicates : o.replicates;
        for (int r = 1; r <= reps; ++r) {
            header.push_back(std::string("y_") + set.name + "_r" + std::to_string(r));
            for (std::size_t s = 0; s < studies; ++s) {
                Study &st = cohort[s];
                std::seed_seq seq{o.study_seed, static_cast<unsigned>(s + 1), static_cast<unsigned>(c + 1),
                                  static_cast<unsigned>(r)};
                std::mt19937_64 rng(seq);
                std::normal_distribution<double> normal(0.0, 1.0);
                std::uniform_real_distribution<double> unit(0.0, 1.0);
                char text[32];
                if (set.kind == 'b') {
                    std::vector<double> eta(st.n);
                    for (std::size_t i = 0; i < st.n; ++i) {
                        eta[i] = beta * st.x_cont[i] + beta * st.x_bin[i];
                        if (std::string(set.name) == "power") eta[i] += beta_gene * st.causal_genes[i];
                    }
                    const double b0 = solve_intercept(eta, set.prevalence);
                    std::vector<int> y(st.n);
                    for (;;) {
                        long cases[2] = {0, 0}, controls[2] = {0, 0};
                        for (std::size_t i = 0; i < st.n; ++i) {
                            y[i] = unit(rng) < expit(b0 + eta[i]);
                            ++(y[i] ? cases : controls)[st.x_bin[i] > 0];
                        }
                        if (cases[0] && cases[1] && controls[0] && controls[1]) break;
                        ++redraws;
                    }
                    for (std::size_t i = 0; i < st.n; ++i) columns[s][i] += y[i] ? " 1" : " 0";
                } else {
                    for (std::size_t i = 0; i < st.n; ++i) {
                        const double z = normal(rng);
                        const double e = set.kind == 'n'   ? z
                                         : set.kind == 'c' ? (z * z - 1) / std::sqrt(2.0)
                                                           : (std::exp(z) - std::exp(0.5)) / std::sqrt((std::exp(1.0) - 1) * std::exp(1.0));
                        std::snprintf(text, sizeof text, " %.6g", beta * st.x_cont[i] + beta * st.x_bin[i] + e);
                        columns[s][i] += text;
                    }
                }
            }
        }
    }
    std::string head = "FID IID";
    for (const std::string &h : header) head += ' ' + h;
    std::FILE *pooled_pheno = o.pooled ? bench::create(o.dir + "/pooled/pheno.txt") : nullptr;
    if (pooled_pheno) std::fprintf(pooled_pheno, "%s\n", head.c_str());
    for (std::size_t s = 0; s < studies; ++s) {
        std::fprintf(pheno_files[s], "%s\n", head.c_str());
        for (std::size_t i = 0; i < cohort[s].n; ++i) {
            std::fprintf(pheno_files[s], "S%zu_%zu S%zu_%zu%s\n", s + 1, i + 1, s + 1, i + 1, columns[s][i].c_str());
            if (pooled_pheno)
                std::fprintf(pooled_pheno, "S%zu_%zu S%zu_%zu%s\n", s + 1, i + 1, s + 1, i + 1, columns[s][i].c_str());
        }
        std::fclose(pheno_files[s]);
    }
    if (pooled_pheno) std::fclose(pooled_pheno);

    std::fprintf(stderr, "%zu studies (%ld samples), %ld genes, %ld variants in %s\n", studies, total, o.genes,
                 variants, o.dir.c_str());
    const char *names[7] = {"0", "1", "2", "3-5", "6-10", "11-50", ">50"};
    std::fprintf(stderr, "pooled minor allele count:");
    for (int c = 0; c < 7; ++c)
        std::fprintf(stderr, " %s %.1f%%%s", names[c], 100.0 * static_cast<double>(classes[c]) / static_cast<double>(variants),
                     c < 6 ? "," : "\n");
    std::fprintf(stderr, "phenotype replicates drawn again for a class of x_bin without cases or controls: %ld\n",
                 redraws);
    return 0;
}
