/*
 * Checks that genes appended to a StudySpill come back unchanged by their number, and that the
 * spill works while its folder is empty. make_gene derives a gene from its number and variant
 * count alone, so a test need not keep what it appended: it builds the gene afresh and hands both
 * to expect_same. Each test appends, calls finish and only then reads. The reading threads share
 * one finished spill but fill a gene of their own.
 */
#include "io/study_spill.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "test_files.h"

namespace {

// Gene g of k variants, with numbers that test the bits kept: negative
// zero, the smallest subnormal, infinities, and values that no short
// decimal gives.
StudyGene make_gene(int g, std::size_t k) {
    StudyGene gene;
    gene.id = "GENE" + std::to_string(g);
    gene.first_row = 7 + g;
    const double odd[] = {-0.0, std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), 0.1 + 0.2, 1.0 / 3};
    for (std::size_t i = 0; i < k; ++i) {
        StudyVariant v;
        v.chrom = g % 2 ? "chrX" : "1";
        v.pos = 1000 * g + static_cast<long long>(i);
        v.ref = std::string(1 + i % 3, 'A');
        v.alt = "T";
        v.alt_count = static_cast<long long>(i);
        v.n_called = 100 + g;
        v.score = odd[(g + i) % 6];
        // The factor c + 1 is never 0, so an infinity stays one and no NaN arises.
        for (std::size_t c = 0; c <= i; ++c) v.cov.push_back(odd[(g + i + c) % 6] * static_cast<double>(c + 1));
        gene.variants.push_back(v);
    }
    return gene;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A failed ASSERT leaves only this function; the caller goes on to its next gene.
void expect_same(const StudyGene &a, const StudyGene &b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.first_row, b.first_row);
    ASSERT_EQ(a.variants.size(), b.variants.size()) << a.id;
    for (std::size_t i = 0; i < a.variants.size(); ++i) {
        const StudyVariant &x = a.variants[i], &y = b.variants[i];
        EXPECT_TRUE(x.chrom == y.chrom && x.pos == y.pos && x.ref == y.ref && x.alt == y.alt &&
                    x.alt_count == y.alt_count && x.n_called == y.n_called)
            << a.id << " variant " << i;
        EXPECT_TRUE(same_bits(x.score, y.score)) << a.id << " variant " << i;
        ASSERT_EQ(x.cov.size(), y.cov.size());
        for (std::size_t c = 0; c < x.cov.size(); ++c) EXPECT_TRUE(same_bits(x.cov[c], y.cov[c])) << a.id;
    }
}

}  // namespace

// Genes read back in any order, and from several threads at once, are the
// genes appended, bit for bit; enough of them that the buffer is flushed
// several times.
TEST(StudySpill, GenesReadBackInAnyOrder) {
    StudySpill spill;
    const int genes = 400;
    // Sizes run from 1 to 60 variants and start over, so gene 59 has 60. The covariances alone
    // come to 238400 doubles, about 1.9 MB.
    for (int g = 0; g < genes; ++g) spill.append(make_gene(g, 1 + g % 60));
    spill.finish();
    ASSERT_EQ(spill.genes(), static_cast<std::size_t>(genes));
    EXPECT_EQ(spill.id(399), "GENE399");
    EXPECT_EQ(spill.variant_count(59), 60u);
    // Reused for reads of different sizes, so read must replace what the gene held before.
    StudyGene gene;
    for (int g = genes - 1; g >= 0; g -= 7) {
        spill.read(static_cast<std::size_t>(g), gene);
        expect_same(gene, make_gene(g, 1 + g % 60));
    }
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&spill, t] {
            StudyGene mine;
            for (int g = t; g < genes; g += 3) {
                spill.read(static_cast<std::size_t>(g), mine);
                expect_same(mine, make_gene(g, 1 + g % 60));
            }
        });
    for (std::thread &reader : readers) reader.join();
}

// The temporary file is gone from its folder from the start.
TEST(StudySpill, LeavesNoFileBehind) {
    const std::string folder = fresh_dir("spill-folder").string();
    const char *before = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the pointer from getenv; afterwards before only tells
    // whether the variable was set.
    const std::string saved = before ? before : "";
    ::setenv("TMPDIR", folder.c_str(), 1);
    {
        // Constructed after TMPDIR is set, or it would not use the test's folder.
        StudySpill spill;
        spill.append(make_gene(1, 3));
        spill.finish();
        EXPECT_TRUE(std::filesystem::is_empty(folder));
        StudyGene gene;
        spill.read(0, gene);
        expect_same(gene, make_gene(1, 3));
    }
    // Restored for later tests in the same process; a variable that was not set is removed, not
    // left empty.
    if (before) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
    std::filesystem::remove_all(folder);
}
