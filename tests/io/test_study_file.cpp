// The per-study file: what the writer writes reads back bit for bit, plain
// or compressed, and every damaged or inconsistent file is refused with a
// message naming the file and row.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "gzip_writer.h"
#include "io/decompress.h"
#include "io/number_text.h"
#include "io/study_file.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// Six lines, the last being the column line, so a variant row put right after it is row 7; the row
// numbers expected below count on this. The first line takes 26 bytes with its line end, which is
// what substr(26) cuts off to put another format line in its place.
const std::string header_text =
    "##fileformat=ZARN-study-1\n##samples=10\n##trait=binary\n##covariates=age,pc1\n##null_model=phi=1 "
    "iterations=5\n#GENE\tCHR\tPOS\tREF\tALT\tALT_COUNT\tN_CALLED\tSCORE\tCOV\n";

// Reads to the end of the file, since a missing ##end line or a gene listed again shows only when
// the later rows are read. One StudyGene is filled again and again and copied into the result, so
// next_gene must leave nothing of the gene before. The header is taken before the first gene and
// must be complete by then.
std::vector<StudyGene> read_all(const std::string &path, StudyHeader *header = nullptr) {
    StudyFileReader reader(path);
    if (header) *header = reader.header();
    std::vector<StudyGene> genes;
    StudyGene gene;
    while (reader.next_gene(gene)) genes.push_back(gene);
    return genes;
}

// Compares the bytes and not the values: == would take -0.0 for 0.0.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The error text of reading the file whole; empty when it reads.
std::string refusal(const std::string &path) {
    // Only FatalError becomes text. Another exception leaves this function and fails the test, so
    // it cannot pass for a refusal.
    try {
        read_all(path);
    } catch (const FatalError &error) {
        return error.report;
    }
    return "";
}

}  // namespace

TEST(NumberText, ShortestFormReadsBackExactly) {
    std::mt19937_64 random(17);
    std::vector<double> values = {0.1, 1.0 / 3, -2.5e-310, std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::denorm_min(), -0.0, 1e22, 123456789012345678.0};
    for (int i = 0; i < 2000; ++i) {
        double v;
        // Random bits, not random numbers, spread the cases over the whole range of exponents and
        // both signs.
        const std::uint64_t bits = random();
        std::memcpy(&v, &bits, sizeof v);
        // An exponent field of all ones, about 1 draw in 2048, is an infinity or a NaN and is left
        // out: the bits of a NaN need not survive being written as text.
        if (std::isfinite(v)) values.push_back(v);
    }
    for (double v : values) {
        const std::string text = number_text(v);
        EXPECT_TRUE(same_bits(std::strtod(text.c_str(), nullptr), v)) << text;
    }
    // The loop alone would also pass if 0.1 were written with 17 digits, as 0.10000000000000001.
    // These two lines hold the text to its shortest form, with no trailing .0 on a whole number.
    EXPECT_EQ(number_text(0.1), "0.1");
    EXPECT_EQ(number_text(2), "2");
}

TEST(StudyFile, WrittenGenesReadBackBitForBit) {
    const auto dir = fresh_dir("study-roundtrip");
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> uniform(-1e3, 1e3);
    StudyHeader header;
    header.samples = 1000;
    header.trait = "quantitative";
    header.covariates = {"age", "sex"};
    header.null_model = "phi=0.93 residual\nline";  // a line end inside is kept on one line
    std::vector<StudyGene> genes;
    for (int g = 0; g < 3; ++g) {
        StudyGene gene;
        gene.id = "GENE" + std::to_string(g);
        for (int i = 0; i < 4 + g; ++i) {
            StudyVariant v;
            v.chrom = "chr" + std::to_string(g + 1);
            v.pos = 1000 + 10 * i;
            v.ref = "A";
            v.alt = std::string(1 + i, 'G');
            v.alt_count = i;
            // At most 995, within the 1000 samples of the header, and ALT_COUNT stays far below
            // twice this number; the reader refuses rows that break either bound.
            v.n_called = 990 + i;
            // The scale falls by 1e-20 with each gene, so scores of the third are at most 1e-37 in
            // size and a fixed number of decimals would lose them.
            v.score = uniform(random) * std::pow(10.0, -20 * g);
            // Variant i carries i + 1 covariances, with the variants before it and with itself:
            // the lower triangle of a symmetric matrix, row by row.
            for (int j = 0; j <= i; ++j) v.cov.push_back(uniform(random) / 3);
            gene.variants.push_back(v);
        }
        genes.push_back(gene);
    }
    StudyFileWriter writer((dir / "s.txt").string(), header);
    for (const StudyGene &gene : genes) writer.write_gene(gene);
    EXPECT_FALSE(std::filesystem::exists(dir / "s.txt"));  // only after finish
    writer.finish();

    // A name ending in .gz is written as BGZF.
    StudyFileWriter compressed((dir / "w.gz").string(), header);
    for (const StudyGene &gene : genes) compressed.write_gene(gene);
    compressed.finish();
    const std::string written = read_file(dir / "w.gz");
    // The name alone would not prove the compression, so the bytes of the file are judged. The
    // cast is needed because std::string holds char and the detection takes unsigned char.
    EXPECT_EQ(detect_compression(reinterpret_cast<const unsigned char *>(written.data()), written.size()),
              Compression::bgzf);

    // Plain, gzip and BGZF copies read the same.
    const std::string text = read_file(dir / "s.txt");
    write_file(dir / "s.gz", gzip_writer::gzip(text));
    write_file(dir / "s.bgz", gzip_writer::bgzf(text, 100));
    for (const char *name : {"s.txt", "s.gz", "s.bgz", "w.gz"}) {
        StudyHeader back;
        const std::vector<StudyGene> read = read_all((dir / name).string(), &back);
        EXPECT_EQ(back.samples, 1000);
        EXPECT_EQ(back.trait, "quantitative");
        EXPECT_EQ(back.covariates, (std::vector<std::string>{"age", "sex"}));
        // The line end given in the header has become a blank; kept as it was, it would have made
        // 'line' a row of its own. The '=' inside the value also shows that only the first one on
        // the line parts key from value.
        EXPECT_EQ(back.null_model, "phi=0.93 residual line");
        // ASSERT and not EXPECT, since the loops below index by the sizes of the written genes and
        // would run past the end of a shorter result.
        ASSERT_EQ(read.size(), genes.size()) << name;
        for (std::size_t g = 0; g < genes.size(); ++g) {
            EXPECT_EQ(read[g].id, genes[g].id);
            ASSERT_EQ(read[g].variants.size(), genes[g].variants.size());
            for (std::size_t i = 0; i < genes[g].variants.size(); ++i) {
                const StudyVariant &a = read[g].variants[i], &b = genes[g].variants[i];
                EXPECT_EQ(a.chrom + a.ref + a.alt, b.chrom + b.ref + b.alt);
                EXPECT_EQ(a.pos, b.pos);
                EXPECT_EQ(a.alt_count, b.alt_count);
                EXPECT_EQ(a.n_called, b.n_called);
                EXPECT_TRUE(same_bits(a.score, b.score));
                ASSERT_EQ(a.cov.size(), i + 1);
                for (std::size_t j = 0; j <= i; ++j) EXPECT_TRUE(same_bits(a.cov[j], b.cov[j]));
            }
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(StudyFile, NoCovariatesAndUnknownHeaderLinesAndCrlf) {
    const auto dir = fresh_dir("study-edges");
    // If the carriage returns were kept, the trait and the covariance would end in one, and
    // neither would be accepted. The unknown key ##source must be passed over without an error.
    const std::string text =
        "##fileformat=ZARN-study-1\r\n##samples=3\r\n##source=another program\r\n##trait=quantitative\r\n"
        "##covariates=\r\n##null_model=\r\n#GENE\tCHR\tPOS\tREF\tALT\tALT_COUNT\tN_CALLED\tSCORE\tCOV\r\n"
        "\r\nG\t1\t5\tA\tC\t1\t3\t+0.5\t1e-3\r\n##end\r\n";
    write_file(dir / "s.txt", text);
    StudyHeader header;
    const auto genes = read_all((dir / "s.txt").string(), &header);
    // An empty value means no covariates, not one covariate with an empty name.
    EXPECT_TRUE(header.covariates.empty());
    ASSERT_EQ(genes.size(), 1u);
    EXPECT_EQ(genes[0].variants[0].score, 0.5);
    EXPECT_EQ(genes[0].variants[0].cov[0], 1e-3);
    // Header and blank lines count as rows: the column line is row 7, the blank line row 8 and the
    // gene row 9.
    EXPECT_EQ(genes[0].first_row, 9);
    std::filesystem::remove_all(dir);
}

// Every refusal, with the text it is reported by.
TEST(StudyFile, RefusesDamagedFilesNamingTheRow) {
    const auto dir = fresh_dir("study-refusals");
    // Two good rows of one gene: variant k has 8 columns and then k covariances, so 9 and then 10.
    // After header_text they are rows 7 and 8, and whatever is added next is row 9.
    const std::string g1 = "G1\t1\t100\tA\tG\t3\t10\t1.5\t2\nG1\t1\t200\tC\tT\t5\t10\t-0.5\t0.25\t3\n";
    struct Case {
        const char *what;
        std::string text;
        std::string message;  // after "Error: Row R of file 'F': " unless it starts with "Error"
        // Counted from 1. A file that ends too soon is reported at its last line: row 3 for a
        // header cut before ##covariates, 6 for a column line with nothing after it, 8 for g1
        // without ##end. A missing key is reported at the column line, where the header is known
        // to be over.
        long long row;
    };
    // Some numbers at work: 4 called samples have 2 * 4 = 8 alleles, so ALT_COUNT 9 is too many.
    // Taking 3 bytes off g1 removes a tab, the last covariance and the line end, which leaves 9
    // columns where 10 are due. A variant with its alleles swapped counts as the same variant.
    // Quoted text is cut after 60 bytes: 5000 sevens and an x are shown as 60 sevens, '...' and
    // the size, 5001 bytes.
    const std::vector<Case> cases = {
        {"other version", "##fileformat=ZARN-study-3\n" + header_text.substr(26) + g1 + "##end\n",
         "the file is of format 'ZARN-study-3'; this program reads ZARN-study-1 and ZARN-study-2", 1},
        {"not a study file", "G1\t1\t100\n", "not a per-study file: its first line must be ##fileformat=ZARN-study-1", 1},
        {"bad sample size", "##fileformat=ZARN-study-1\n##samples=ten\n", "the sample size 'ten' is not a count", 2},
        {"bad trait", "##fileformat=ZARN-study-1\n##samples=10\n##trait=ordinal\n",
         "the trait 'ordinal' is neither quantitative nor binary", 3},
        {"key twice", "##fileformat=ZARN-study-1\n##samples=10\n##samples=10\n",
         "the header line ##samples is given twice", 3},
        {"missing key", "##fileformat=ZARN-study-1\n##samples=10\n##trait=binary\n##null_model=x\n" +
                            header_text.substr(header_text.find("#GENE")),
         "the header lacks its ##covariates line", 5},
        {"wrong column line", header_text.substr(0, header_text.find("#GENE")) + "#GENE\tCHR\tPOS\n",
         "the column line must read #GENE\tCHR\tPOS\tREF\tALT\tALT_COUNT\tN_CALLED\tSCORE\tCOV", 6},
        {"ends in the header", header_text.substr(0, header_text.find("##covariates")), "the file ends before its column line", 3},
        {"too few columns", header_text + "G1\t1\t100\tA\tG\t3\t10\t1.5\t2\nG1\t1\t200\tC\tT\t5\t10\t-0.5\t3\n##end\n",
         "9 columns where variant 2 of its gene must have 10 (2 covariances)", 8},
        {"too many columns", header_text + "G1\t1\t100\tA\tG\t3\t10\t1.5\t2\t0\n##end\n",
         "10 columns where variant 1 of its gene must have 9 (1 covariances)", 7},
        {"score not a number", header_text + "G1\t1\t100\tA\tG\t3\t10\tNA\t2\n##end\n", "the score 'NA' is not a number", 7},
        {"covariance not a number", header_text + "G1\t1\t100\tA\tG\t3\t10\t1\t2x\n##end\n",
         "covariance 1, '2x', is not a number", 7},
        {"fractional position", header_text + "G1\t1\t100.5\tA\tG\t3\t10\t1\t2\n##end\n",
         "the position '100.5' is not a non-negative integer", 7},
        {"fractional count", header_text + "G1\t1\t100\tA\tG\t2.5\t10\t1\t2\n##end\n",
         "the ALT_COUNT '2.5' is not a non-negative integer", 7},
        {"more called than samples", header_text + "G1\t1\t100\tA\tG\t2\t11\t1\t2\n##end\n",
         "N_CALLED 11 exceeds the 10 samples of the header", 7},
        {"more alleles than called", header_text + "G1\t1\t100\tA\tG\t9\t4\t1\t2\n##end\n",
         "ALT_COUNT 9 exceeds the 8 alleles of the 4 called samples", 7},
        {"same alleles", header_text + "G1\t1\t100\tA\tA\t1\t4\t1\t2\n##end\n",
         "the reference and alternative alleles are the same, 'A'", 7},
        {"gene not adjacent", header_text + g1 + "G2\t1\t300\tA\tG\t3\t10\t1.5\t2\n" + g1.substr(0, g1.find('\n') + 1) +
                                  "##end\n",
         "gene 'G1' is listed again (first at row 7); a gene's rows must be adjacent", 10},
        {"variant twice", header_text + "G1\t1\t100\tA\tG\t3\t10\t1.5\t2\nG1\t1\t100\tA\tG\t3\t10\t1.5\t0\t2\n##end\n",
         "gene 'G1' lists the variant 1:100:A:G twice", 8},
        {"variant twice swapped", header_text + "G1\t1\t100\tA\tG\t3\t10\t1.5\t2\nG1\t1\t100\tG\tA\t3\t10\t1.5\t0\t2\n##end\n",
         "gene 'G1' lists the variant 1:100:G:A twice", 8},
        {"cut short at a line end", header_text + g1, "the file ends without its closing ##end line: it is cut short", 8},
        {"cut short in a row", header_text + g1.substr(0, g1.size() - 3),
         "9 columns where variant 2 of its gene must have 10 (2 covariances)", 8},
        {"header line among rows", header_text + g1 + "##samples=3\n##end\n",
         "a header line among the variant rows: '##samples=3'", 9},
        {"header mark after blanks", header_text + g1 + " \t#x\t1\t300\tA\tG\t3\t10\t1.5\t2\n##end\n",
         "a header line among the variant rows: ' \t#x\t1\t300\tA\tG\t3\t10\t1.5\t2'", 9},
        // Old Mac line ends make one row; its carriage returns are shown
        // as escapes, not sent to the terminal.
        {"carriage returns alone", "##fileformat=ZARN-study-1\r##samples=10\r##trait=binary\r",
         "the file is of format 'ZARN-study-1\\r##samples=10\\r##trait=binary'; this program reads ZARN-study-1 and ZARN-study-2", 1},
        {"row after the end", header_text + g1 + "##end\nG3\t1\t1\tA\tC\t0\t1\t0\t0\n", "a row after the closing ##end line", 10},
        {"no gene", header_text, "the file ends without its closing ##end line: it is cut short", 6},
        // A text quoted in a message is cut to a bounded excerpt.
        {"long score", header_text + "G1\t1\t100\tA\tG\t3\t10\t" + std::string(5000, '7') + "x\t2\n##end\n",
         "the score '" + std::string(60, '7') + "...' (5001 bytes) is not a number", 7},
        {"long gene listed twice",
         header_text + std::string(300, 'G') + "\t1\t100\tA\tG\t3\t10\t1.5\t2\n" + std::string(300, 'G') +
             "\t1\t100\tG\tA\t3\t10\t1.5\t0\t2\n##end\n",
         "gene '" + std::string(60, 'G') + "...' (300 bytes) lists the variant 1:100:G:A twice", 8},
    };
    for (const Case &c : cases) {
        const std::string path = (dir / "s.txt").string();
        write_file(path, c.text);
        // The whole report is compared, down to the full stop and line end, so a change of wording
        // in the reader must be made here too. A file that reads without error gives an empty
        // string and fails the comparison.
        EXPECT_EQ(refusal(path), format_text("Error: Row %lld of file '%s': %s.\n", c.row, path.c_str(), c.message.c_str()))
            << c.what;
    }
    // Blank lines alone count as an empty file, and the message names no row.
    write_file(dir / "empty.txt", "\n\n");
    EXPECT_EQ(refusal((dir / "empty.txt").string()), "Error: File '" + (dir / "empty.txt").string() + "' is empty.\n");
    // A gzip file cut in its compressed data: the reading layer's report.
    write_file(dir / "cut.gz", gzip_writer::gzip(header_text + g1 + "##end\n").substr(0, 60));
    // Only the file name is looked for, not the wording. A refusal is still needed: had the file
    // been read, the text would be empty and the name not found.
    EXPECT_NE(refusal((dir / "cut.gz").string()).find("cut.gz"), std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST(StudyFile, AFileWithoutGenesIsWhole) {
    const auto dir = fresh_dir("study-nogenes");
    // The ##end line tells a whole file from a cut one: the same header without it is refused
    // above.
    write_file(dir / "s.txt", header_text + "##end\n");
    EXPECT_TRUE(read_all((dir / "s.txt").string()).empty());
    std::filesystem::remove_all(dir);
}

TEST(StudyFile, WriterRefusesAWrongCovarianceCountAndLeavesNoFile) {
    const auto dir = fresh_dir("study-writer");
    {
        StudyFileWriter writer((dir / "s.txt").string(), StudyHeader{});
        // The first variant of a gene must have one covariance, and this one has two.
        StudyGene gene{"G", {StudyVariant{"1", 5, "A", "C", 0, 0, 0, {1, 2}}}, 0};
        EXPECT_THROW(writer.write_gene(gene), FatalError);
    }
    // The writer was destroyed at the end of the block above without finish, so this also shows
    // that no temporary file is left behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::remove_all(dir);
}

namespace {

// Eight lines, so the first variant row is row 9. The 3 cases and 7 controls add up to the 10
// samples, which the reader checks.
const std::string header_text_2 =
    "##fileformat=ZARN-study-2\n##samples=10\n##trait=binary\n##covariates=age\n##null_model=logistic\n"
    "##cases=3\n##controls=7\n#GENE\tCHR\tPOS\tREF\tALT\tALT_COUNT\tN_CALLED\tCASE_ALT_COUNT\tCONTROL_ALT_COUNT\tP\t"
    "VAR_ADJ\tSHIFT\tCARRIERS\tSCORE\tCOV\n";

}  // namespace

// Format 2 writes and reads back its further header lines and columns, for
// a binary and a quantitative trait, plain and compressed, and its genes go
// through ZARN-merge's reading (parse_gene with the file's layout) alike.
TEST(StudyFile, FormatTwoReadsBackItsLawColumns) {
    const auto dir = fresh_dir("study-format-2");
    for (const bool binary : {true, false}) {
        StudyHeader header;
        header.version = 2;
        header.samples = 10;
        header.trait = binary ? "binary" : "quantitative";
        header.covariates = {"age"};
        header.null_model = "fit";
        // Set for both traits, yet the quantitative file must give back 0 cases below.
        header.cases = 3, header.controls = 7;
        header.skewness = 1.25, header.excess_kurtosis = 3.5;
        if (!binary) {
            // A law of mean 0 and variance 1: -sqrt 2, 0, sqrt 2 of masses 1/4, 1/2, 1/4.
            header.residual_mass = {0.25, 0.5, 0.25};
            header.residual_law = {-std::sqrt(2.0), 0.0, std::sqrt(2.0)};
        }
        StudyGene gene;
        gene.id = "G1";
        for (int i = 0; i < 2; ++i) {
            StudyVariant v;
            v.chrom = "1", v.pos = 100 + i, v.ref = "A", v.alt = "G";
            v.alt_count = 3, v.n_called = 10;
            // 2 + 1 gives the ALT_COUNT of 3, as the reader demands. For a quantitative trait the
            // two counts are left unset and must read back as -1.
            if (binary) v.case_alt_count = 2, v.control_alt_count = 1;
            v.p = 0.0123 * (i + 1), v.var_adj = 0.75, v.shift = 0.125;
            // An entry has three parts, ID:GT:MU, for a binary trait and two for a quantitative
            // one. The leading numbers increase within a list, and GT may be a fraction such as
            // 1.8.
            v.carriers = binary ? (i ? "2:0.9:0.25,3:1.8:0.3" : "1:0.95:0.2,2:0.9:0.25") : (i ? "~1:2,2:1" : "1:0.5,4:1");
            v.score = 0.5 + i;
            for (int j = 0; j <= i; ++j) v.cov.push_back(j == i ? 2.0 : 0.25);
            gene.variants.push_back(v);
        }
        for (const char *name : {"s.txt", "s.gz"}) {
            const std::string path = (dir / name).string();
            StudyFileWriter writer(path, header);
            writer.write_gene(gene);
            // The writer is still in scope while the file is read, so finish alone must have
            // completed it.
            writer.finish();
            StudyHeader read;
            const std::vector<StudyGene> genes = read_all(path, &read);
            EXPECT_EQ(read.version, 2);
            EXPECT_EQ(read.cases, binary ? 3 : 0);
            EXPECT_EQ(read.residual_law, header.residual_law);
            EXPECT_EQ(read.residual_mass, header.residual_mass);
            ASSERT_EQ(genes.size(), 1u);
            for (int i = 0; i < 2; ++i) {
                // Here a is the written variant and b the one read back, the other way round from
                // the round-trip test above.
                const StudyVariant &a = gene.variants[i], &b = genes[0].variants[i];
                EXPECT_EQ(b.case_alt_count, binary ? a.case_alt_count : -1) << name;
                EXPECT_EQ(b.control_alt_count, binary ? a.control_alt_count : -1);
                EXPECT_TRUE(same_bits(b.p, a.p) && same_bits(b.var_adj, a.var_adj) && same_bits(b.shift, a.shift));
                EXPECT_EQ(b.carriers, a.carriers);
                EXPECT_TRUE(same_bits(b.score, a.score));
                EXPECT_EQ(b.cov, a.cov);
            }
        }
    }
    fs::remove_all(dir);
}

// A damaged file of format 2 is refused for its first fault, naming the
// row: header lines missing or out of agreement, and columns of the law.
TEST(StudyFile, FormatTwoRefusals) {
    const auto dir = fresh_dir("study-format-2-refusals");
    const std::string row = "G1\t1\t100\tA\tG\t3\t10\t2\t1\t0.5\t2\t0.1\t1:0.9:0.2\t0.5\t2\n";
    const auto with_row = [&](const std::string &r) { return header_text_2 + r + "##end\n"; };
    // Gives the good row with one field replaced. column counts from 0 and is not checked, so it
    // must be from 0 to 14: 7 and 8 are the case and control counts, 9 to 12 P, VAR_ADJ, SHIFT and
    // CARRIERS, 13 the score.
    const auto row_with = [&](int column, const std::string &value) {
        std::vector<std::string> fields;
        std::size_t at = 0;
        // The line end is a separator too: without it the last field would be dropped. After it
        // the search starts at the end of the string, finds nothing and stops the loop.
        for (std::size_t tab; (tab = row.find_first_of("\t\n", at)) != std::string::npos; at = tab + 1)
            fields.push_back(row.substr(at, tab - at));
        fields[column] = value;
        std::string out;
        for (std::size_t f = 0; f < fields.size(); ++f) out += (f ? "\t" : "") + fields[f];
        return out + "\n";
    };
    struct Case {
        std::string text, message;
        long long row;
    };
    // Without the ##cases line the column line moves up from row 8 to row 7, where the lack is
    // reported.
    const std::string lacks_cases = header_text_2.substr(0, header_text_2.find("##cases")) +
                                    header_text_2.substr(header_text_2.find("##controls"));
    // 3 + 8 = 11 does not match the 10 samples, which is reported at the column line, row 8. In
    // the rows, 2 + 2 = 4 differs from ALT_COUNT 3, and the last part of a carrier must stay below
    // 1, as 1 itself is refused.
    const std::vector<Case> cases = {
        {lacks_cases + row + "##end\n", "the header lacks its ##cases line", 7},
        {"##fileformat=ZARN-study-2\n##samples=10\n##trait=binary\n##covariates=\n##null_model=x\n##cases=3\n"
         "##controls=8\n" + header_text_2.substr(header_text_2.find("#GENE")) + row + "##end\n",
         "3 cases and 8 controls where the header has 10 samples", 8},
        {with_row(row_with(7, "x")), "the CASE_ALT_COUNT 'x' is not a non-negative integer", 9},
        {with_row(row_with(8, "2")), "CASE_ALT_COUNT 2 and CONTROL_ALT_COUNT 2 do not add up to ALT_COUNT 3", 9},
        {with_row(row_with(9, "1.5")), "the P '1.5' is not a p-value", 9},
        {with_row(row_with(10, "-1")), "the VAR_ADJ '-1' is not a variance", 9},
        {with_row(row_with(11, "nan")), "the SHIFT 'nan' is not a number", 9},
        {with_row(row_with(12, "1:0.9")), "the CARRIERS hold the carrier '1:0.9' is not ID:GT:MU", 9},
        {with_row(row_with(12, "2:0.9:0.2,1:0.8:0.1")), "the CARRIERS hold carrier numbers that are not increasing whole numbers", 9},
        {with_row(row_with(12, "1:0.9:1")), "the CARRIERS hold a fitted probability that is not a number between 0 and 1", 9},
        {with_row(row_with(13, "NA")), "the score 'NA' is not a number", 9},
    };
    const std::string path = (dir / "s.txt").string();
    for (const Case &c : cases) {
        write_file(path, c.text);
        EXPECT_EQ(refusal(path), format_text("Error: Row %lld of file '%s': %s.\n", c.row, path.c_str(), c.message.c_str()))
            << c.message;
    }
    fs::remove_all(dir);
}
