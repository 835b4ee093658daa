// A synthetic study in PLINK 1 binary files, with a quantitative phenotype,
// covariates and a group file, for timing ZARN-study against plink2 --glm
// and ZARN-merge against reading its inputs.
//
//   gen_plink DIR [--samples N] [--genes G] [--median M] [--spread W]
//             [--max X] [--seed S] [--study-seed T] [--drop F] [--swap F]
//
// writes DIR/study.{bed,bim,fam}, DIR/pheno.txt (FID IID y), DIR/covar.txt
// (FID IID age sex PC1..PC4) and DIR/groups.txt (one gene a line, its
// variants by .bim ID).
//
// The variants, their genes and their allele frequencies come from --seed
// alone, so that studies made with the same --seed and different
// --study-seed share their variants, as the studies of one meta-analysis
// do; the samples, genotypes and phenotypes come from --study-seed. Of the
// variants, a fraction --drop is left out of the study (of its .bim, .bed
// and group file) and a fraction --swap has A1 and A2 exchanged (the .bim
// names the common allele A1, and the .bed counts it).
//
// Gene sizes are log-normal with median M and log-scale deviation W (at
// most X variants); a gene's variants are adjacent in the .bim, genes in
// chromosome and position order over 22 chromosomes. The minor allele
// frequency is, for 90% of the variants, log-uniform from one copy in the
// study to 1%; for 7% log-uniform from 1% to 5%; for 3% uniform from 5% to
// 50%. The counted allele (A1) is the minor one. Each genotype of half the
// variants is missing with probability 0.0005. About 0.5% of the samples
// lack the phenotype.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/tool_support.h"

namespace {

struct Options {
    std::string dir;
    long samples = 10000;
    long genes = 20000;
    double median = 13.5, spread = 0.9;
    long max_size = 2000;
    unsigned seed = 17, study_seed = 1;
    double drop = 0, swap = 0;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: gen_plink DIR [--samples N] [--genes G] [--median M] [--spread W] [--max X] [--seed S] "
                 "[--study-seed T] [--drop F] [--swap F]\n");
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
        if (k == "--samples") o.samples = std::atol(v);
        else if (k == "--genes") o.genes = std::atol(v);
        else if (k == "--median") o.median = std::atof(v);
        else if (k == "--spread") o.spread = std::atof(v);
        else if (k == "--max") o.max_size = std::atol(v);
        else if (k == "--seed") o.seed = static_cast<unsigned>(std::atol(v));
        else if (k == "--study-seed") o.study_seed = static_cast<unsigned>(std::atol(v));
        else if (k == "--drop") o.drop = std::atof(v);
        else if (k == "--swap") o.swap = std::atof(v);
        else usage();
    }
    if (o.samples < 4 || o.genes < 1) usage();
    return o;
}

// One variant of the shared set.
struct Variant {
    int chrom;
    long pos;
    char a1, a2;   // A1 the minor allele
    double maf;
    bool missing;  // has missing calls
    bool dropped, swapped;
};

}  // namespace

int main(int argc, char **argv) {
    const Options o = parse(argc, argv);
    const std::size_t n = static_cast<std::size_t>(o.samples);

    // The shared variant set: genes, positions, alleles, frequencies, and
    // which variants this study drops or swaps (also from the shared seed
    // stream, after the variant itself, so that they do not move the rest).
    std::mt19937_64 shared(o.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::lognormal_distribution<double> sizes(std::log(o.median), o.spread);
    std::mt19937_64 choice(o.seed ^ (0x9e3779b97f4a7c15ULL * o.study_seed));
    std::vector<std::vector<Variant>> genes(static_cast<std::size_t>(o.genes));
    const char bases[4] = {'A', 'C', 'G', 'T'};
    const double rarest = 1.0 / (2.0 * static_cast<double>(n));
    long pos = 10000;
    int chrom = 1;
    for (std::size_t g = 0; g < genes.size(); ++g) {
        const int next_chrom = 1 + static_cast<int>(22 * g / genes.size());
        if (next_chrom != chrom) chrom = next_chrom, pos = 10000;
        long size = std::lround(sizes(shared));
        size = std::max(1L, std::min(size, o.max_size));
        pos += 5000 + static_cast<long>(50000 * unit(shared));
        for (long v = 0; v < size; ++v) {
            Variant x{};
            x.chrom = chrom;
            pos += 1 + static_cast<long>(60 * unit(shared));
            x.pos = pos;
            const int a = static_cast<int>(4 * unit(shared)) & 3;
            x.a2 = bases[a];
            x.a1 = bases[(a + 1 + (static_cast<int>(3 * unit(shared)) % 3)) & 3];
            const double band = unit(shared), u = unit(shared);
            if (band < 0.90) x.maf = rarest * std::pow(0.01 / rarest, u);
            else if (band < 0.97) x.maf = 0.01 * std::pow(5.0, u);
            else x.maf = 0.05 + 0.45 * u;
            x.missing = unit(shared) < 0.5;
            x.dropped = unit(choice) < o.drop;
            x.swapped = unit(choice) < o.swap;
            genes[g].push_back(x);
        }
    }

    // The study: samples, covariates, phenotype.
    std::mt19937_64 rng(o.study_seed * 1000003ULL + 7);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::FILE *fam = bench::create(o.dir + "/study.fam");
    std::FILE *pheno = bench::create(o.dir + "/pheno.txt");
    std::FILE *covar = bench::create(o.dir + "/covar.txt");
    std::fprintf(pheno, "FID IID y\n");
    std::fprintf(covar, "FID IID age sex PC1 PC2 PC3 PC4\n");
    for (std::size_t i = 0; i < n; ++i) {
        const double age = std::round(40 + 12 * normal(rng)), sex = unit(rng) < 0.5 ? 1 : 0;
        double pc[4];
        for (double &v : pc) v = 0.01 * normal(rng);
        const double y = 0.02 * age + 0.3 * sex + 20 * pc[0] - 10 * pc[1] + normal(rng);
        std::fprintf(fam, "S%zu S%zu 0 0 0 -9\n", i + 1, i + 1);
        if (unit(rng) < 0.005)
            std::fprintf(pheno, "S%zu S%zu NA\n", i + 1, i + 1);
        else
            std::fprintf(pheno, "S%zu S%zu %.6f\n", i + 1, i + 1, y);
        std::fprintf(covar, "S%zu S%zu %.0f %.0f %.6f %.6f %.6f %.6f\n", i + 1, i + 1, age, sex, pc[0], pc[1], pc[2],
                     pc[3]);
    }
    std::fclose(fam);
    std::fclose(pheno);
    std::fclose(covar);

    // Genotypes: per variant, the A1 alleles drawn as a binomial count over
    // the 2n haplotypes and placed on distinct haplotypes at random.
    std::FILE *bed = bench::create(o.dir + "/study.bed");
    std::FILE *bim = bench::create(o.dir + "/study.bim");
    std::FILE *groups = bench::create(o.dir + "/groups.txt");
    const unsigned char magic[3] = {0x6c, 0x1b, 0x01};
    std::fwrite(magic, 1, 3, bed);
    const std::size_t bytes = (n + 3) / 4;
    std::vector<unsigned char> block(bytes);
    std::vector<std::uint8_t> count(n);
    std::uniform_int_distribution<std::size_t> haplotype(0, 2 * n - 1);
    long written = 0, kept_genes = 0, rare = 0;
    char id[64];
    for (std::size_t g = 0; g < genes.size(); ++g) {
        std::string line = "GENE" + std::to_string(g + 1);
        bool any = false;
        for (const Variant &x : genes[g]) {
            std::binomial_distribution<long> copies(static_cast<long>(2 * n), x.maf);
            const long alleles = copies(rng);
            std::fill(count.begin(), count.end(), 0);
            std::vector<bool> taken(2 * n, false);
            for (long a = 0; a < alleles; ++a) {
                std::size_t h;
                do h = haplotype(rng);
                while (taken[h]);
                taken[h] = true;
                ++count[h / 2];
            }
            // Missing calls: the gap to the next one is geometric.
            std::vector<std::size_t> missing;
            if (x.missing) {
                std::geometric_distribution<std::size_t> gap(0.0005);
                for (std::size_t i = gap(rng); i < n; i += 1 + gap(rng)) missing.push_back(i);
            }
            if (x.dropped) continue;
            // Two bits a sample: 00 two copies of A1, 01 missing, 10 one
            // copy, 11 none; the padding bits of the last byte stay 0.
            const auto code = [&](int c) { return static_cast<unsigned>(c == 2 ? 0 : c == 1 ? 2 : 3); };
            const auto set = [&](std::size_t i, unsigned value) {
                const unsigned shift = 2 * (i % 4);
                block[i / 4] = static_cast<unsigned char>((block[i / 4] & ~(3u << shift)) | (value << shift));
            };
            std::fill(block.begin(), block.end(), x.swapped ? 0x00 : 0xff);
            if (n % 4) block[bytes - 1] = static_cast<unsigned char>(block[bytes - 1] & ((1u << (2 * (n % 4))) - 1));
            for (std::size_t i = 0; i < n; ++i)
                if (count[i]) set(i, code(x.swapped ? 2 - count[i] : count[i]));
            for (std::size_t i : missing) set(i, 1);
            std::fwrite(block.data(), 1, bytes, bed);
            std::snprintf(id, sizeof id, "v%d_%ld", x.chrom, x.pos);
            std::fprintf(bim, "%d\t%s\t0\t%ld\t%c\t%c\n", x.chrom, id, x.pos, x.swapped ? x.a2 : x.a1,
                         x.swapped ? x.a1 : x.a2);
            line += ' ';
            line += id;
            any = true;
            ++written;
            rare += x.maf < 0.01;
        }
        if (any) {
            std::fprintf(groups, "%s\n", line.c_str());
            ++kept_genes;
        }
    }
    std::fclose(bed);
    std::fclose(bim);
    std::fclose(groups);
    std::fprintf(stderr, "%zu samples, %ld genes, %ld variants (%.1f%% with minor allele frequency below 1%%) in %s\n",
                 n, kept_genes, written, 100.0 * static_cast<double>(rare) / static_cast<double>(written),
                 o.dir.c_str());
    return 0;
}
