// The keys of chromosome names: the spellings of one chromosome that
// studies and group files use share a key, other names keep theirs.
#include "io/chromosome.h"

#include <gtest/gtest.h>

#include <string_view>

TEST(Chromosome, SpellingsOfOneChromosomeShareAKey) {
    const struct {
        std::string_view name, key;
    } cases[] = {
        // Autosomes: a leading chr in any case dropped, the rest as written.
        {"1", "1"}, {"chr1", "1"}, {"CHR1", "1"}, {"Chr22", "22"}, {"cHr7", "7"},
        {"01", "01"}, {"chr01", "01"}, {"chr_1", "_1"}, {"chrchr1", "chr1"},
        // The sex chromosomes, their pseudo-autosomal region and the
        // mitochondria: letters in any case and PLINK's numbers.
        {"X", "X"}, {"x", "X"}, {"chrX", "X"}, {"chrx", "X"}, {"23", "X"}, {"chr23", "X"},
        {"Y", "Y"}, {"y", "Y"}, {"chrY", "Y"}, {"24", "Y"}, {"CHR24", "Y"},
        {"XY", "XY"}, {"xy", "XY"}, {"Xy", "XY"}, {"chrXY", "XY"}, {"25", "XY"},
        {"M", "MT"}, {"m", "MT"}, {"MT", "MT"}, {"mt", "MT"}, {"chrM", "MT"}, {"chrMT", "MT"}, {"26", "MT"},
        {"chr26", "MT"},
        // Names that are none of them are compared as written.
        {"chr", "chr"}, {"CHR", "CHR"}, {"", ""}, {"0", "0"}, {"27", "27"}, {"230", "230"}, {"XX", "XX"},
        {"YX", "YX"}, {"MTX", "MTX"}, {"chrUn_gl000220", "Un_gl000220"}, {"chrUn_GL000220", "Un_GL000220"},
        {"1_KI270706v1_random", "1_KI270706v1_random"}, {"X ", "X "}, {" 1", " 1"}, {"23.0", "23.0"},
    };
    for (const auto &c : cases) EXPECT_EQ(chromosome_key(c.name), c.key) << "'" << c.name << "'";
}

TEST(Chromosome, SameChromosomeByKey) {
    const struct {
        std::string_view a, b;
        bool same;
    } cases[] = {
        {"1", "chr1", true},  {"chrX", "23", true}, {"X", "x", true},    {"MT", "chrM", true},
        {"26", "M", true},    {"XY", "25", true},   {"Y", "chr24", true}, {"chrUn_a", "Un_a", true},
        {"1", "2", false},    {"X", "Y", false},    {"X", "XY", false},   {"1", "01", false},
        {"chrUn_a", "Un_A", false}, {"23", "X23", false}, {"10", "chr1", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(same_chromosome(c.a, c.b), c.same) << c.a << " " << c.b;
        EXPECT_EQ(same_chromosome(c.b, c.a), c.same) << c.b << " " << c.a;
    }
}
