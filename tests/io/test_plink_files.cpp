#include "io/plink_files.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "error_report.h"
#include "plink_writer.h"
#include "test_files.h"

namespace fs = std::filesystem;

// Five samples (not a multiple of four, so the last byte is padded) and
// every genotype code, with the bytes spelled out by hand rather than by the
// test's writer: sample 0 in the low bits.
TEST(PlinkFiles, DecodesEveryGenotypeCodeLowBitsFirst) {
    const fs::path dir = fresh_dir("plink-codes");
    // Variant 0: 2, missing, 1, 0 | 2  -> 00 01 10 11 = 0b11100100, then 00.
    // Variant 1: 0, 0, 0, 0 | missing -> 0xff, then 01.
    write_file(dir / "a.bed", std::string{'\x6c', '\x1b', '\x01', '\xe4', '\x00', '\xff', '\x01'});
    BedFile bed((dir / "a.bed").string(), 2, 5);
    std::vector<signed char> g;
    bed.read_counts(0, g);
    EXPECT_EQ(g, (std::vector<signed char>{2, -1, 1, 0, 2}));
    bed.read_counts(1, g);
    EXPECT_EQ(g, (std::vector<signed char>{0, 0, 0, 0, -1}));
    fs::remove_all(dir);
}

TEST(PlinkFiles, WrittenGenotypesReadBack) {
    const fs::path dir = fresh_dir("plink-roundtrip");
    const std::vector<std::vector<int>> genotypes = {{0, 1, 2, -1, 0, 0, 1}, {2, 2, -1, -1, 1, 0, 0}};
    write_plink_set(dir / "s", {"1\trs1\t0\t100\tA\tG", "2 rs2 0.5 200 T C"}, genotypes, 7);
    const std::vector<FamSample> fam = read_fam((dir / "s.fam").string());
    ASSERT_EQ(fam.size(), 7u);
    EXPECT_EQ(fam[6].fid, "F6");
    EXPECT_EQ(fam[6].iid, "I6");
    const std::vector<BimVariant> bim = read_bim((dir / "s.bim").string());
    ASSERT_EQ(bim.size(), 2u);
    EXPECT_EQ(bim[1].chrom, "2");
    EXPECT_EQ(bim[1].id, "rs2");
    EXPECT_EQ(bim[1].pos, 200);
    EXPECT_EQ(bim[1].a1, "T");
    EXPECT_EQ(bim[1].a2, "C");
    BedFile bed((dir / "s.bed").string(), bim.size(), fam.size());
    std::vector<signed char> g;
    for (std::size_t v = 0; v < genotypes.size(); ++v) {
        bed.read_counts(v, g);
        EXPECT_EQ(std::vector<int>(g.begin(), g.end()), genotypes[v]) << "variant " << v;
    }
    fs::remove_all(dir);
}

struct BadFileCase {
    const char *name;
    std::string bed;        // bytes of a.bed (2 variants, 5 samples)
    const char *bim, *fam;  // text of a.bim and a.fam
    const char *message;    // part of the error
};

class PlinkRefusal : public testing::TestWithParam<BadFileCase> {};

TEST_P(PlinkRefusal, NamesFileAndPlace) {
    const BadFileCase &c = GetParam();
    const fs::path dir = fresh_dir(std::string("plink-bad-") + c.name);
    write_file(dir / "a.bed", c.bed);
    write_file(dir / "a.bim", c.bim);
    write_file(dir / "a.fam", c.fam);
    const std::string error = error_of([&] {
        const auto fam = read_fam((dir / "a.fam").string());
        const auto bim = read_bim((dir / "a.bim").string());
        BedFile bed((dir / "a.bed").string(), bim.size(), fam.size());
    });
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    fs::remove_all(dir);
}

const char *good_bim = "1 a 0 1 A C\n1 b 0 2 A C\n";
const char *good_fam = "f1 i1 0 0 0 -9\nf2 i2 0 0 0 -9\nf3 i3 0 0 0 -9\nf4 i4 0 0 0 -9\nf5 i5 0 0 0 -9\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, PlinkRefusal,
    testing::Values(
        BadFileCase{"magic", std::string{'\x6c', '\x1c', '\x01', 0, 0, 0, 0}, good_bim, good_fam,
                    "a.bed, bytes 1-2: not a PLINK 1 .bed file"},
        BadFileCase{"sample_major", std::string{'\x6c', '\x1b', '\x00', 0, 0, 0, 0}, good_bim, good_fam,
                    "a.bed, byte 3: mode 00, not the variant-major mode 01"},
        BadFileCase{"short", std::string{'\x6c', '\x1b', '\x01', 0, 0, 0}, good_bim, good_fam,
                    "a.bed holds 6 bytes where 2 variants of the .bim and 5 samples of the .fam need 7"},
        BadFileCase{"long", std::string{'\x6c', '\x1b', '\x01', 0, 0, 0, 0, 0}, good_bim, good_fam,
                    "holds 8 bytes where"},
        BadFileCase{"empty", std::string(), good_bim, good_fam, "not a PLINK 1 .bed file"},
        BadFileCase{"bim_fields", std::string{'\x6c', '\x1b', '\x01', 0, 0, 0, 0}, "1 a 0 1 A C\n1 b 0 2 A\n", good_fam,
                    "a.bim, row 2: 5 fields where 6 are expected"},
        BadFileCase{"bim_position", std::string{'\x6c', '\x1b', '\x01', 0, 0, 0, 0}, "1 a 0 1x A C\n1 b 0 2 A C\n",
                    good_fam, "a.bim, row 1: the position '1x' is not a whole number"},
        BadFileCase{"fam_fields", std::string{'\x6c', '\x1b', '\x01', 0, 0, 0, 0}, good_bim,
                    "f1 i1 0 0 0 -9\nf2 i2 0 0 0\n", "a.fam, row 2: 5 fields where 6 are expected"},
        BadFileCase{"fam_empty", std::string{'\x6c', '\x1b', '\x01'}, good_bim, "\n", "a.fam lists no sample"}),
    [](const testing::TestParamInfo<BadFileCase> &info) { return std::string(info.param.name); });
