// The rules of a gene of a per-study file, as the merge's reader and
// ZARN-study's group file both apply them.
#include "io/gene_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// Holds the rules for gene IDs, allele pairs, repeated variants and repeated genes to fixed
// examples, together with the exact wording of their faults. This struct carries the four fields
// by which repeated_variant compares a new variant with the earlier ones of a gene. Its views
// point into string literals, so they stay valid for the whole run.
struct Variant {
    std::string_view chrom;
    long long pos;
    std::string_view ref, alt;
};

}  // namespace

// Only a leading '#' counts, so a#b passes; the empty ID is refused as well.
TEST(GeneRules, GeneIdsThatMarkHeaderLinesAreRefused) {
    for (const char *id : {"G1", "BRCA2", "a#b", "ENSG00000139618.17"}) EXPECT_TRUE(valid_gene_id(id)) << id;
    for (const char *id : {"#G1", "##end", "#", ""}) EXPECT_FALSE(valid_gene_id(id)) << id;
    EXPECT_EQ(gene_id_fault("#GENE"),
              "the gene ID '#GENE' begins with '#', which marks the header lines of a per-study file");
    // A long ID is cut to its first 60 bytes in the message, here the '#' and 59 letters, and its
    // full length of 1001 bytes is given.
    EXPECT_EQ(gene_id_fault("#" + std::string(1000, 'G')),
              "the gene ID '#" + std::string(59, 'G') +
                  "...' (1001 bytes) begins with '#', which marks the header lines of a per-study file");
}

TEST(GeneRules, AllelesMustDiffer) {
    EXPECT_TRUE(valid_alleles("A", "G"));
    EXPECT_TRUE(valid_alleles("A", "AT"));
    EXPECT_FALSE(valid_alleles("A", "A"));
    EXPECT_EQ(allele_fault("A"), "the reference and alternative alleles are the same, 'A'");
}

// Two variants are one by chromosome (by the key of its name), position
// and the pair of alleles in either orientation, the alleles compared as
// written.
TEST(GeneRules, AVariantRepeatedInEitherOrientation) {
    const std::vector<Variant> earlier = {{"1", 100, "A", "G"}, {"1", 200, "C", "T"}, {"2", 100, "A", "G"}};
    // The expected result is an index into the earlier variants, and 3, their number, means that
    // none matches. So chr1:200:A:G gives 3: the variant at that position has the alleles C and T.
    const struct {
        Variant v;
        std::size_t found;
    } cases[] = {
        {{"1", 100, "A", "G"}, 0},   {{"1", 100, "G", "A"}, 0}, {{"1", 200, "T", "C"}, 1},
        {{"2", 100, "G", "A"}, 2},   {{"1", 100, "A", "C"}, 3}, {{"1", 101, "A", "G"}, 3},
        {{"chr1", 100, "A", "G"}, 0}, {{"CHR2", 100, "G", "A"}, 2}, {{"chr1", 200, "A", "G"}, 3},
        {{"1", 100, "a", "g"}, 3},    {{"3", 100, "A", "G"}, 3},    {{"01", 100, "A", "G"}, 3},
    };
    for (const auto &c : cases)
        EXPECT_EQ(repeated_variant(earlier, c.v), c.found)
            << c.v.chrom << ":" << c.v.pos << ":" << c.v.ref << ":" << c.v.alt;
    // With no earlier variants the answer 0 is again their number, not a match at index 0; a
    // caller has to compare the result with the size.
    EXPECT_EQ(repeated_variant(std::vector<Variant>{}, earlier[0]), 0u);
    EXPECT_EQ(repeated_variant_fault("G1", "1", 100, "G", "A"), "gene 'G1' lists the variant 1:100:G:A twice");
}

// A result of 0 means that the gene is new, which works because rows count from 1. The first row
// is kept: G1 at row 15 still gives 7, not 12.
TEST(GeneRules, GenesMetAgainGiveTheirFirstRow) {
    GeneFirstRows rows;
    EXPECT_EQ(rows.add("G1", 7), 0);
    EXPECT_EQ(rows.add("G2", 9), 0);
    EXPECT_EQ(rows.add("G1", 12), 7);
    EXPECT_EQ(rows.add("G1", 15), 7);
    EXPECT_EQ(rows.add("g1", 16), 0);
    EXPECT_EQ(gene_again_fault("G1", 7), "gene 'G1' is listed again (first at row 7)");
}
