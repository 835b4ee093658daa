#include "io/plink_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "base/error.h"
#include "error_report.h"
#include "gzip_writer.h"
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
    const BimTable bim((dir / "s.bim").string());
    ASSERT_EQ(bim.size(), 2u);
    const BimVariant second = bim.variant(1);
    EXPECT_EQ(second.chrom, "2");
    EXPECT_EQ(second.id, "rs2");
    EXPECT_EQ(second.pos, 200);
    EXPECT_EQ(second.a1, "T");
    EXPECT_EQ(second.a2, "C");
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
    std::string bim, fam;   // text of a.bim and a.fam
    std::string message;    // part of the error
};

void PrintTo(const BadFileCase &c, std::ostream *os) { *os << c.name; }

class PlinkRefusal : public testing::TestWithParam<BadFileCase> {};

TEST_P(PlinkRefusal, NamesFileAndPlace) {
    const BadFileCase &c = GetParam();
    const fs::path dir = fresh_dir(std::string("plink-bad-") + c.name);
    write_file(dir / "a.bed", c.bed);
    write_file(dir / "a.bim", c.bim);
    write_file(dir / "a.fam", c.fam);
    const std::string error = error_of([&] {
        const auto fam = read_fam((dir / "a.fam").string());
        const BimTable bim((dir / "a.bim").string());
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
        BadFileCase{"fam_empty", std::string{'\x6c', '\x1b', '\x01'}, good_bim, "\n", "a.fam lists no sample"},
        BadFileCase{"fam_sample_twice", std::string{'\x6c', '\x1b', '\x01', 0, 0, 0, 0}, good_bim,
                    "f1 i1 0 0 0 -9\nf2 i2 0 0 0 -9\n\nf1 i1 0 0 0 -9\n",
                    "a.fam, row 4: the sample f1 i1 is listed twice (first at row 1)."},
        BadFileCase{"fam_nul", std::string{'\x6c', '\x1b', '\x01', 0, 0, 0, 0}, good_bim,
                    std::string("f1 i1 0 0 0 -9\nf2 i\0 0 0 0 -9\n", 30),
                    "Error: Row 2 of file '"},
        BadFileCase{"bim_nul", std::string{'\x6c', '\x1b', '\x01', 0, 0, 0, 0},
                    std::string("1 a 0 1 A C\n1 b 0 2 A C\0\n", 25), good_fam, "a.bim' holds a NUL byte"},
        BadFileCase{"bim_position_bounded", std::string{'\x6c', '\x1b', '\x01', 0, 0, 0, 0},
                    "1 a 0 1" + std::string(100, 'x') + " A C\n", good_fam,
                    "a.bim, row 1: the position '1" + std::string(59, 'x') +
                        "...' (101 bytes) is not a whole number of 0 or more."}),
    [](const testing::TestParamInfo<BadFileCase> &info) { return std::string(info.param.name); });

// Lookups by ID (the first of the variants sharing one, as "." IDs often
// are) and by position (every variant there, in file order), over enough
// variants that the ID table's probe sequences wrap and collide.
TEST(PlinkFiles, BimTableFindsVariantsByIdAndPosition) {
    const fs::path dir = fresh_dir("plink-bim-table");
    std::string bim;
    for (int v = 0; v < 300; ++v)
        bim += std::to_string(1 + v % 3) + " " + (v % 7 == 0 ? std::string(".") : "rs" + std::to_string(v)) +
               " 0 " + std::to_string(1000 + v / 2) + " A G\n";
    bim += "X rs5 0 7 C T\n";  // an ID seen before: the first keeps it
    write_file(dir / "t.bim", bim);
    const BimTable table((dir / "t.bim").string());
    ASSERT_EQ(table.size(), 301u);
    for (int v = 0; v < 300; ++v) {
        if (v % 7 != 0) {
            EXPECT_EQ(table.find_id("rs" + std::to_string(v)), v);
        }
    }
    bool shared = true;
    EXPECT_EQ(table.find_id("rs1", &shared), 1);
    EXPECT_FALSE(shared);
    EXPECT_EQ(table.find_id(".", &shared), 0);
    EXPECT_TRUE(shared);
    EXPECT_EQ(table.find_id("rs5", &shared), 5);
    EXPECT_TRUE(shared);
    EXPECT_EQ(table.find_id("rs300", &shared), -1);
    EXPECT_FALSE(shared);
    EXPECT_EQ(table.all_with_id("rs5"), (std::vector<std::size_t>{5, 300}));
    EXPECT_EQ(table.all_with_id("rs6"), (std::vector<std::size_t>{6}));
    EXPECT_TRUE(table.all_with_id("rs300").empty());
    std::vector<std::size_t> dots;
    for (std::size_t v = 0; v < 300; v += 7) dots.push_back(v);
    EXPECT_EQ(table.all_with_id("."), dots);
    EXPECT_EQ(table.find_id("rs300"), -1);
    EXPECT_EQ(table.find_id(""), -1);
    // Position 1000 + v / 2 on chromosome 1 + v % 3: variants 0 and 1 share
    // position 1000 on chromosomes 1 and 2; variants 6 and 7 (positions
    // 1003) are on chromosomes 1 and 2.
    EXPECT_EQ(table.at_position("1", 1000), (std::vector<std::size_t>{0}));
    EXPECT_EQ(table.at_position("2", 1000), (std::vector<std::size_t>{1}));
    EXPECT_EQ(table.at_position("1", 1003), (std::vector<std::size_t>{6}));
    EXPECT_TRUE(table.at_position("3", 1000).empty());
    EXPECT_EQ(table.at_position("X", 7), (std::vector<std::size_t>{300}));
    EXPECT_TRUE(table.at_position("X", 8).empty());
    EXPECT_TRUE(table.at_position("4", 1000).empty());
    fs::remove_all(dir);
}

// Two variants at one position keep their file order.
TEST(PlinkFiles, BimTableKeepsFileOrderAtOnePosition) {
    const fs::path dir = fresh_dir("plink-bim-same-place");
    write_file(dir / "t.bim", "2 b 0 50 A C\n1 a 0 60 A C\n2 c 0 50 A T\n2 d 0 49 G T\n");
    const BimTable table((dir / "t.bim").string());
    EXPECT_EQ(table.at_position("2", 50), (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(table.variant(2).a2, "T");
    fs::remove_all(dir);
}

// A position is found under every name of its chromosome, whichever the
// .bim writes; the variants keep their names and their file order.
TEST(PlinkFiles, BimTableFindsAPositionByAnyNameOfItsChromosome) {
    const fs::path dir = fresh_dir("plink-bim-chromosome-names");
    write_file(dir / "t.bim",
               "chr2 b 0 50 A C\n1 a 0 50 A C\nX x 0 50 A G\nchrM m 0 50 A G\n23 x2 0 50 C T\n2 c 0 50 A T\n"
               "chr10 d 0 50 G T\n");
    const BimTable table((dir / "t.bim").string());
    const struct {
        const char *chrom;
        std::vector<std::size_t> found;
    } cases[] = {
        {"2", {0, 5}},    {"chr2", {0, 5}}, {"CHR2", {0, 5}},    {"1", {1}},   {"chr1", {1}},
        {"X", {2, 4}},    {"chrX", {2, 4}}, {"23", {2, 4}},      {"x", {2, 4}}, {"MT", {3}},
        {"26", {3}},      {"chrM", {3}},    {"10", {6}},         {"chr10", {6}}, {"Y", {}},
        {"01", {}},       {"XY", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(table.at_position(c.chrom, 50), c.found) << c.chrom;
    EXPECT_TRUE(table.at_position("chr2", 49).empty());
    EXPECT_EQ(table.variant(0).chrom, "chr2");
    EXPECT_EQ(table.variant(4).chrom, "23");
    fs::remove_all(dir);
}

// The carriers of a variant among the samples kept, against the full
// decoding, for sample counts around the 32-sample words (and with a padded
// last byte), every genotype code, and samples left out.
TEST(PlinkFiles, CarriersMatchTheFullDecoding) {
    const fs::path dir = fresh_dir("plink-carriers");
    std::mt19937 random(5);
    for (std::size_t n : {1u, 4u, 31u, 32u, 33u, 63u, 64u, 65u, 130u}) {
        std::vector<std::vector<int>> genotypes;
        for (int v = 0; v < 4; ++v) {
            std::vector<int> g(n);
            for (int &c : g) {
                const unsigned r = random() % 100;
                // Mostly 0; variant 3 mostly 2 (A1 the common allele).
                c = r < 70 ? (v == 3 ? 2 : 0) : r < 80 ? 1 : r < 90 ? (v == 3 ? 0 : 2) : -1;
            }
            genotypes.push_back(g);
        }
        std::vector<std::string> rows;
        for (int v = 0; v < 4; ++v) rows.push_back("1 v" + std::to_string(v) + " 0 " + std::to_string(v + 1) + " A C");
        write_plink_set(dir / "c", rows, genotypes, n);
        BedFile bed((dir / "c.bed").string(), 4, n);
        // Every third sample left out.
        std::vector<std::int32_t> slot(n, -1);
        std::int32_t kept = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (i % 3 != 1) slot[i] = kept++;
        std::vector<signed char> counts, count;
        std::vector<std::uint32_t> place;
        for (std::size_t v = 0; v < 4; ++v) {
            bed.read_counts(v, counts);
            std::vector<std::uint32_t> want_place;
            std::vector<signed char> want_count;
            for (std::size_t i = 0; i < n; ++i)
                if (slot[i] >= 0 && counts[i] != 0) {
                    want_place.push_back(static_cast<std::uint32_t>(slot[i]));
                    want_count.push_back(counts[i]);
                }
            bed.read_carriers(v, slot, place, count);
            EXPECT_EQ(place, want_place) << n << " samples, variant " << v;
            EXPECT_EQ(count, want_count) << n << " samples, variant " << v;
        }
        // Pages handed back are read again from the file.
        bed.release(0, 4);
        bed.read_counts(3, counts);
        EXPECT_EQ(std::vector<int>(counts.begin(), counts.end()), genotypes[3]);
    }
    fs::remove_all(dir);
}

// The .fam and .bim are read by the one row reader: compressed, with a
// byte-order mark, CRLF line ends and blank lines they give the same
// table, and the line of a variant in messages counts the blank lines.
TEST(PlinkFiles, TablesReadAsTheRowReaderGivesThem) {
    const fs::path dir = fresh_dir("plink-spellings");
    write_file(dir / "a.fam", "\xEF\xBB\xBF" "f1 i1 0 0 0 -9\r\n\r\nf2 i2 0 0 0 -9\r\n");
    write_file(dir / "a.bim", "\xEF\xBB\xBF" "1 a 0 1 A C\r\n\n\n2\tb\t0\t2\tA\tC\r\n\n3 c 0 3 G T");
    write_file(dir / "z.fam", gzip_writer::gzip("f1 i1 0 0 0 -9\nf2 i2 0 0 0 -9\n"));
    write_file(dir / "z.bim", gzip_writer::bgzf("1 a 0 1 A C\n2 b 0 2 A C\n3 c 0 3 G T\n", 10));
    for (const char *name : {"a", "z"}) {
        const std::string prefix = (dir / name).string();
        const std::vector<FamSample> fam = read_fam(prefix + ".fam");
        ASSERT_EQ(fam.size(), 2u) << name;
        EXPECT_EQ(fam[0].fid + fam[0].iid + fam[1].fid + fam[1].iid, "f1i1f2i2") << name;
        const BimTable bim(prefix + ".bim");
        ASSERT_EQ(bim.size(), 3u) << name;
        EXPECT_EQ(bim.variant(0).chrom, "1") << name;
        EXPECT_EQ(bim.variant(1).a2, "C") << name;
        EXPECT_EQ(bim.variant(2).a2, "T") << name;
        EXPECT_EQ(bim.find_id("b"), 1) << name;
    }
    const BimTable gaps((dir / "a.bim").string());
    EXPECT_EQ(gaps.line_of(0), 1);
    EXPECT_EQ(gaps.line_of(1), 4);
    EXPECT_EQ(gaps.line_of(2), 6);
    const BimTable packed((dir / "z.bim").string());
    EXPECT_EQ(packed.line_of(2), 3);
    // A folder is not a table.
    fs::create_directory(dir / "f.fam");
    const std::string error = error_of([&] { read_fam((dir / "f.fam").string()); });
    EXPECT_EQ(error, "fail\nError: Cannot open input file '" + (dir / "f.fam").string() + "'.\n");
    fs::remove_all(dir);
}

// The .bed is mapped, so anything but a regular file is refused at once,
// with what it is: a FIFO (here held open by a writer, so that no reading
// could wait for one), a device, a folder.
TEST(PlinkFiles, BedThatIsNotARegularFileIsRefused) {
    const fs::path dir = fresh_dir("plink-bed-kinds");
    const std::string fifo = (dir / "fifo.bed").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    fs::create_symlink("/dev/null", dir / "null.bed");
    fs::create_directory(dir / "folder.bed");
    const struct {
        std::string path, kind;
    } cases[] = {{fifo, "a FIFO"}, {(dir / "null.bed").string(), "a character device"},
                 {(dir / "folder.bed").string(), "a directory"}};
    for (const auto &c : cases)
        EXPECT_EQ(error_of([&] { BedFile bed(c.path, 1, 1); }),
                  "Error: " + c.path + " is " + c.kind +
                      ", not a regular file: the genotypes are memory-mapped, which needs a regular file.\n");
    ::close(writer);
    fs::remove_all(dir);
}
