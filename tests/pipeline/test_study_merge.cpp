// The merge of studies: allele orientation, missing variants, the union's
// order, the pooled minor allele count and the weights, checked against
// values worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/study_merge.h"
#include "test_files.h"

namespace {

StudyVariant variant(long long pos, const char *ref, const char *alt, long long ac, long long n, double u,
                     std::vector<double> cov) {
    return StudyVariant{"7", pos, ref, alt, ac, n, u, std::move(cov)};
}

struct Merged {
    MergedGene gene;
    MergedText score;
    std::string mac, weight;
    std::vector<std::string> reports;
};

Merged merge(const std::vector<const StudyGene *> &studies, WeightRule rule = WeightRule{}) {
    Merged m;
    const std::vector<std::string> names = {"s1", "s2", "s3"};
    m.gene = align_gene("G", studies, names, [&](const std::string &line) { m.reports.push_back(line); });
    append_merged_rows(m.gene, studies, rule, m.score, m.mac, m.weight);
    return m;
}

}  // namespace

TEST(StudyMerge, SwappedAllelesFlipScoreAndCovariancesButNotVariance) {
    const StudyGene a{"G", {variant(100, "A", "G", 3, 10, 1.5, {2}), variant(200, "C", "T", 4, 10, -0.5, {0.25, 3})}, 1};
    // Study 2 has the second variant as T/C: its score and covariance with
    // the first variant change sign; its count becomes 2 * 10 - 16 = 4.
    const StudyGene b{"G", {variant(100, "A", "G", 1, 10, 0.5, {1}), variant(200, "T", "C", 16, 10, 0.75, {0.125, 2})}, 1};
    const Merged m = merge({&a, &b});
    EXPECT_TRUE(m.reports.empty());
    EXPECT_EQ(m.score.view(),
              "G\t1.5\t2\t0.25\t0.5\t1\t-0.125\n"
              "G\t-0.5\t0.25\t3\t-0.75\t-0.125\t2\n");
    // Pooled counts: A = 3 + 1 and 4 + 4 over C = 40 alleles.
    EXPECT_EQ(m.mac, "G\t4\nG\t8\n");
}

TEST(StudyMerge, MissingVariantsAndStudiesGiveNA) {
    const StudyGene a{"G", {variant(300, "G", "A", 1, 5, 1, {1})}, 1};
    const StudyGene c{"G", {variant(100, "A", "C", 2, 5, 2, {4}), variant(300, "G", "A", 0, 5, 0, {0.5, 0})}, 1};
    const Merged m = merge({&a, nullptr, &c});
    // Union by position: 100 then 300; study 2 lacks the gene.
    EXPECT_EQ(m.score.view(),
              "G\tNA\tNA\tNA\tNA\tNA\tNA\t2\t4\t0.5\n"
              "G\t1\tNA\t1\tNA\tNA\tNA\t0\t0.5\t0\n");
    EXPECT_EQ(m.mac, "G\t2\nG\t1\n");
}

TEST(StudyMerge, UnionOrderAndAllelesMatchingInNeitherOrientation) {
    // Study 1 lists 300 before 100; study 2 has 100 with other alleles
    // (A/T, kept apart and reported) and 100 A/C in study 1's orientation.
    const StudyGene a{"G", {variant(300, "G", "A", 1, 5, 1, {1}), variant(100, "A", "C", 1, 5, 2, {0, 1})}, 1};
    const StudyGene b{"G", {variant(100, "T", "A", 1, 5, 3, {1}), variant(100, "C", "A", 9, 5, 4, {0, 1})}, 1};
    const Merged m = merge({&a, &b});
    ASSERT_EQ(m.gene.variants.size(), 3u);
    EXPECT_EQ(m.gene.variants[0].ref + m.gene.variants[0].alt, "AC");
    EXPECT_EQ(m.gene.variants[1].ref + m.gene.variants[1].alt, "TA");
    EXPECT_EQ(m.gene.variants[2].pos, 300);
    ASSERT_EQ(m.reports.size(), 1u);
    EXPECT_EQ(m.reports[0],
              "Warning: file 's2', gene 'G': the alleles of variant 7:100:T:A match those of 7:100:A:C in neither "
              "orientation; it is kept as a variant of its own.");
    // Study 2's A/C is written C/A: score -4, a flipped zero written 0.
    EXPECT_EQ(m.score.view(),
              "G\t2\t1\tNA\t0\t-4\t1\t0\tNA\n"
              "G\tNA\tNA\tNA\tNA\t3\t0\t1\tNA\n"
              "G\t1\t0\tNA\t1\tNA\tNA\tNA\tNA\n");
    // 100 A/C: 1 + (10 - 9) = 2 alternative alleles of 20.
    EXPECT_EQ(m.mac, "G\t2\nG\t1\nG\t1\n");
}

// Chromosomes match by the key of their names; every merged variant of a
// chromosome takes the spelling of the first study of the gene on it, in
// the order, the reports and the lists.
TEST(StudyMerge, ChromosomeNamesMatchByKeyAndTakeTheFirstStudysSpelling) {
    const auto on = [](const char *chrom, long long pos, const char *ref, const char *alt, std::vector<double> cov) {
        StudyVariant v = variant(pos, ref, alt, 1, 10, 1, std::move(cov));
        v.chrom = chrom;
        return v;
    };
    const StudyGene a{"G", {on("chrX", 100, "A", "G", {1}), on("chr1", 100, "A", "G", {0, 1})}, 1};
    const StudyGene b{"G",
                      {on("23", 100, "G", "A", {1}), on("23", 200, "C", "T", {0, 1}), on("X", 100, "A", "C", {0, 0, 1}),
                       on("1", 100, "A", "G", {0, 0, 0, 1})},
                      1};
    const StudyGene c{"G", {on("X", 300, "A", "T", {1}), on("chrx", 200, "C", "T", {0, 1})}, 1};
    const Merged m = merge({&a, &b, &c});
    std::vector<std::string> names;
    for (const MergedVariant &v : m.gene.variants)
        names.push_back(v.chrom + ":" + std::to_string(v.pos) + ":" + v.ref + ":" + v.alt);
    // By position, alleles, then the chromosome as spelled.
    EXPECT_EQ(names, (std::vector<std::string>{"chrX:100:A:C", "chr1:100:A:G", "chrX:100:A:G", "chrX:200:C:T",
                                               "chrX:300:A:T"}));
    // Study 2's 23:100:G:A is study 1's chrX:100:A:G swapped; its
    // X:100:A:C fits neither orientation.
    EXPECT_EQ(m.gene.index[1], (std::vector<int>{2, 3, 0, 1, -1}));
    EXPECT_EQ(m.gene.sign[1], (std::vector<int>{1, 1, -1, 1, 1}));
    EXPECT_EQ(m.gene.index[2], (std::vector<int>{-1, -1, -1, 1, 0}));
    EXPECT_EQ(m.reports, (std::vector<std::string>{
                             "Warning: file 's2', gene 'G': the alleles of variant chrX:100:A:C match those of "
                             "chrX:100:A:G in neither orientation; it is kept as a variant of its own."}));
}

// What each study brought: read, matched to another study, swapped among
// those, unmatched (alleles that fit in neither orientation at a place
// another study has), and the genes without a matched variant.
TEST(StudyMerge, MatchCountsPerStudy) {
    // Study 1: 100 matched by 2 and 3, 110 by 2 (swapped there), 120 A/G
    // against study 2's A/C, 130 its own.
    const StudyGene a1{"G", {variant(100, "A", "G", 1, 10, 1, {1}), variant(110, "C", "T", 1, 10, 1, {0, 1}),
                             variant(120, "A", "G", 1, 10, 1, {0, 0, 1}), variant(130, "A", "G", 1, 10, 1, {0, 0, 0, 1})},
                       1};
    const StudyGene a2{"G", {variant(100, "A", "G", 1, 10, 1, {1}), variant(110, "T", "C", 1, 10, 1, {0, 1}),
                             variant(120, "A", "C", 1, 10, 1, {0, 0, 1})},
                       1};
    const StudyGene a3{"G", {variant(100, "G", "A", 1, 10, 1, {1}), variant(140, "A", "G", 1, 10, 1, {0, 1})}, 1};
    // Gene H: study 1 alone; study 3 with a variant of its own.
    const StudyGene h1{"H", {variant(500, "A", "G", 1, 10, 1, {1})}, 1};
    const StudyGene h3{"H", {variant(501, "A", "G", 1, 10, 1, {1})}, 1};
    // Gene K: a multi-allelic site split in study 1, study 2 with one of its
    // alleles: the other is study 1's own, not unmatched.
    const StudyGene k1{"K", {variant(700, "A", "G", 1, 10, 1, {1}), variant(700, "A", "C", 1, 10, 1, {0, 1})}, 1};
    const StudyGene k2{"K", {variant(700, "A", "C", 1, 10, 1, {1})}, 1};
    std::vector<StudyMatches> counts(3);
    const std::vector<std::string> names = {"s1", "s2", "s3"};
    const auto none = [](const std::string &) {};
    add_matches(align_gene("G", {&a1, &a2, &a3}, names, none), counts);
    add_matches(align_gene("H", {&h1, nullptr, &h3}, names, none), counts);
    add_matches(align_gene("K", {&k1, &k2, nullptr}, names, none), counts);
    const struct {
        long long variants, matched, swapped, unmatched, genes, genes_unmatched;
    } expected[] = {{7, 3, 0, 1, 3, 1}, {4, 3, 1, 1, 2, 0}, {3, 1, 1, 0, 2, 1}};
    for (std::size_t s = 0; s < 3; ++s) {
        const StudyMatches &c = counts[s];
        const auto &e = expected[s];
        EXPECT_EQ(c.variants, e.variants) << s;
        EXPECT_EQ(c.matched, e.matched) << s;
        EXPECT_EQ(c.swapped, e.swapped) << s;
        EXPECT_EQ(c.unmatched, e.unmatched) << s;
        EXPECT_EQ(c.genes, e.genes) << s;
        EXPECT_EQ(c.genes_unmatched, e.genes_unmatched) << s;
    }
}

TEST(StudyMerge, PalindromicAlleles) {
    const struct {
        const char *ref, *alt;
        bool palindromic;
    } cases[] = {
        {"A", "T", true},  {"T", "A", true},  {"C", "G", true},   {"G", "C", true},   {"a", "t", true},
        {"g", "C", true},  {"A", "G", false}, {"A", "C", false},  {"T", "C", false},  {"G", "T", false},
        {"A", "A", false}, {"AT", "TA", false}, {"A", "TA", false}, {"CG", "G", false}, {"N", "N", false},
        {"", "T", false},  {"*", "A", false},
    };
    for (const auto &c : cases) EXPECT_EQ(palindromic(c.ref, c.alt), c.palindromic) << c.ref << "/" << c.alt;
}

TEST(StudyMerge, MinorAlleleCountTakesTheRarerAllele) {
    const StudyGene a{"G", {variant(1, "A", "C", 15, 10, 1, {1})}, 1};
    const StudyGene b{"G", {variant(1, "A", "C", 18, 10, 1, {1})}, 1};
    EXPECT_EQ(merge({&a, &b}).mac, "G\t7\n");  // 40 - 33
}

// The weight file holds the square of the Beta density, since the weighted
// quadratic test sums w_i U_i^2; closed forms of the density by hand.
TEST(StudyMerge, WeightsAreSquaredBetaDensities) {
    struct Case {
        long long mac, alleles;
        WeightRule rule;
        double density;
    };
    const double pi = std::acos(-1.0);
    const std::vector<Case> cases = {
        {1, 100, {true, 1, 25}, 25 * std::pow(0.99, 24)},
        {5, 360, {true, 1, 25}, 25 * std::pow(1 - 5.0 / 360, 24)},
        {0, 0, {true, 1, 25}, 25},                       // no called allele: frequency 0
        {10, 100, {true, 2, 3}, 12 * 0.1 * 0.9 * 0.9},    // 1 / B(2,3) = 12
        {50, 100, {true, 0.5, 0.5}, 2 / pi},              // 1 / (pi sqrt(1/4))
        {3, 100, {false, 1, 25}, 1},
    };
    for (const Case &c : cases) {
        const double w = variant_weight(c.mac, c.alleles, c.rule);
        EXPECT_NEAR(w, c.density * c.density, 1e-13 * c.density * c.density) << c.mac << "/" << c.alleles;
    }
    EXPECT_NEAR(beta_density(0.2, 3, 4), 60 * 0.04 * 0.512, 1e-14);  // 1 / B(3,4) = 60
}

TEST(StudyMerge, GenesInTheFirstStudysOrderThenTheLaterOnes) {
    const auto dir = fresh_dir("merge-order");
    const std::string header =
        "##fileformat=ZARN-study-1\n##samples=5\n##trait=binary\n##covariates=\n##null_model=\n"
        "#GENE\tCHR\tPOS\tREF\tALT\tALT_COUNT\tN_CALLED\tSCORE\tCOV\n";
    auto row = [](const char *gene) { return std::string(gene) + "\t1\t10\tA\tC\t1\t5\t1\t1\n"; };
    write_file(dir / "s1", header + row("A") + row("B") + "##end\n");
    write_file(dir / "s2", header + row("C") + row("B") + row("A") + "##end\n");
    write_file(dir / "s3", header + row("B") + row("D") + "##end\n");
    MergeSummary summary;
    {
        OutputFile score((dir / "o.score").string()), mac((dir / "o.mac").string()), weight((dir / "o.w").string());
        summary = merge_studies({(dir / "s1").string(), (dir / "s2").string(), (dir / "s3").string()},
                                WeightRule{false, 1, 25}, score, mac, weight, [](const std::string &) {});
        score.commit();
        mac.commit();
        weight.commit();
    }
    EXPECT_EQ(summary.genes, 4);
    EXPECT_EQ(read_file(dir / "o.score"),
              "A\t1\t1\t1\t1\tNA\tNA\n"
              "B\t1\t1\t1\t1\t1\t1\n"
              "C\tNA\tNA\t1\t1\tNA\tNA\n"
              "D\tNA\tNA\tNA\tNA\t1\t1\n");
    EXPECT_EQ(read_file(dir / "o.mac"), "A\t2\nB\t3\nC\t1\nD\t1\n");
    EXPECT_EQ(read_file(dir / "o.w"), "A\t1\nB\t1\nC\t1\nD\t1\n");
    std::filesystem::remove_all(dir);
}

// Three studies of many genes (more batches than the ring's slots), with genes some lack,
// a study in another gene order, swapped alleles and alleles that match in
// neither orientation: the outputs and the reports are the same for any
// number of threads.
TEST(StudyMerge, SameBytesForAnyNumberOfThreads) {
    const auto dir = fresh_dir("merge-threads");
    std::mt19937 random(8);
    // Batches of 256 genes: more batches than the ring has slots, so that
    // slots are used again.
    const int gene_count = 3000;
    std::vector<std::string> paths;
    for (int s = 0; s < 3; ++s) {
        paths.push_back((dir / ("s" + std::to_string(s) + ".study.gz")).string());
        StudyHeader header;
        header.samples = 100;
        header.trait = "quantitative";
        // Study 1 gives the law of its scores: the null file's rows
        // follow the score file's through every batch.
        if (s == 1) {
            header.version = 2;
            header.skewness = 1.5;
            header.excess_kurtosis = 3;
            header.residual_law = {-0.5, 2.0};
            header.residual_mass = {0.8, 0.2};
        }
        StudyFileWriter writer(paths.back(), header);
        std::vector<int> genes(gene_count);
        for (int g = 0; g < gene_count; ++g) genes[g] = s == 2 ? gene_count - 1 - g : g;
        for (int g : genes) {
            if ((g + s) % 11 == 0) continue;  // a gene this study lacks
            StudyGene gene;
            gene.id = "G" + std::to_string(g);
            for (int i = 0, k = 1 + g % 9; i < k; ++i) {
                if ((g + i + s) % 13 == 0) continue;  // a variant it lacks
                const bool swap = s == 1 && i % 4 == 1;
                const char *other = s == 2 && g % 50 == 3 && i == 0 ? "G" : g % 7 == 5 && i == 2 ? "T" : "C";
                StudyVariant v{"3", 1000 * g + i, swap ? other : "A", swap ? "A" : other, 3, 100, 0, {}};
                v.score = static_cast<double>(random() % 1000) / 7 - 70;
                if (s == 1) {
                    v.p = 0.5, v.var_adj = 2, v.shift = 0.01 * static_cast<double>(g % 5);
                    v.carriers = g % 3 == 0 ? "." : "1:" + std::to_string(g % 4) + ".5,2:-0.25";
                }
                for (std::size_t c = 0; c <= gene.variants.size(); ++c)
                    v.cov.push_back(static_cast<double>(random() % 1000) / 3);
                gene.variants.push_back(v);
            }
            if (!gene.variants.empty()) writer.write_gene(gene);
        }
        writer.finish();
    }
    std::string expected[6];
    for (int threads : {1, 2, 4}) {
        std::vector<std::string> reports;
        MergeSummary summary;
        const std::string out = (dir / ("o" + std::to_string(threads))).string();
        {
            OutputFile score(out + ".score"), mac(out + ".mac"), weight(out + ".w"), null(out + ".null");
            summary = merge_studies(paths, WeightRule{}, score, mac, weight,
                                    [&](const std::string &line) { reports.push_back(line); }, threads, false,
                                    &null);
            score.commit();
            mac.commit();
            weight.commit();
            null.commit();
        }
        std::string joined, counts;
        for (const std::string &line : reports) joined += line + "\n";
        for (const StudyMatches &c : summary.studies)
            for (long long n : {c.variants, c.matched, c.swapped, c.unmatched, c.genes, c.genes_unmatched})
                counts += std::to_string(n) + " ";
        counts += std::to_string(summary.palindromic) + "\n" + summary.palindromes;
        const std::string got[6] = {read_file(out + ".score"), read_file(out + ".mac"), read_file(out + ".w"), joined,
                                    counts, read_file(out + ".null")};
        // The null file's rows, after its header, name the score file's
        // genes row for row; study 1's fields are its own.
        const auto ids = [](const std::string &text) {
            std::string column;
            std::istringstream rows(text);
            for (std::string row; std::getline(rows, row);)
                if (row[0] != '#') column += row.substr(0, row.find('\t')) + "\n";
            return column;
        };
        EXPECT_EQ(ids(got[5]), ids(got[0])) << threads << " threads";
        EXPECT_NE(got[5].find("\tN\t0.02|1:1.5,2:-0.25\tN\n"), std::string::npos);
        EXPECT_EQ(summary.with_law, 1);
        EXPECT_EQ(summary.genes, gene_count);
        EXPECT_GT(summary.kept_apart, 0);
        EXPECT_GT(summary.palindromic, 0);
        EXPECT_GT(summary.studies[1].swapped, 0);
        EXPECT_GT(summary.studies[2].unmatched, 0);
        if (threads == 1) {
            std::copy(std::begin(got), std::end(got), std::begin(expected));
            continue;
        }
        for (int f = 0; f < 6; ++f) EXPECT_TRUE(got[f] == expected[f]) << "output " << f << ", " << threads << " threads";
    }
    std::filesystem::remove_all(dir);
}
