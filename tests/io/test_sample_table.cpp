#include "io/sample_table.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/error.h"
#include "error_report.h"
#include "gzip_writer.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// Values with NaN written as -1 for comparison.
std::vector<double> shown(std::vector<double> values) {
    for (double &v : values)
        if (std::isnan(v)) v = -1;
    return values;
}

}  // namespace

TEST(SampleTable, ChoosesColumnsAndReadsMissingValues) {
    const fs::path dir = fresh_dir("sample-table");
    write_file(dir / "c.txt", "FID IID age sex pc1\nf1 i1 30 1 0.5\n\nf2 i2 NA 2 -9\r\nf3\ti3 41.5 1 1e-3\n");
    const SampleTable all = read_sample_table((dir / "c.txt").string(), {});
    EXPECT_EQ(all.columns, (std::vector<std::string>{"age", "sex", "pc1"}));
    ASSERT_EQ(all.rows.size(), 3u);
    EXPECT_EQ(shown(all.rows.at({"f2", "i2"})), (std::vector<double>{-1, 2, -1}));
    const SampleTable some = read_sample_table((dir / "c.txt").string(), {"pc1", "age"});
    EXPECT_EQ(some.columns, (std::vector<std::string>{"pc1", "age"}));
    EXPECT_EQ(some.rows.at({"f3", "i3"}), (std::vector<double>{1e-3, 41.5}));
    fs::remove_all(dir);
}

// With tabs in the header, fields are split at single tabs: an empty field
// is a missing value.
TEST(SampleTable, EmptyTabSeparatedFieldIsMissing) {
    const fs::path dir = fresh_dir("sample-table-tabs");
    write_file(dir / "p.txt", "FID\tIID\ty\tz\nf1\ti1\t\t3\n");
    const SampleTable t = read_sample_table((dir / "p.txt").string(), {});
    EXPECT_EQ(shown(t.rows.at({"f1", "i1"})), (std::vector<double>{-1, 3}));
    fs::remove_all(dir);
}

struct TableFault {
    const char *name;
    std::string text, message;
    std::vector<std::string> wanted;
};

void PrintTo(const TableFault &c, std::ostream *os) { *os << c.name; }

class SampleTableRefusal : public testing::TestWithParam<TableFault> {};

TEST_P(SampleTableRefusal, NamesFileAndRow) {
    const TableFault &c = GetParam();
    const fs::path dir = fresh_dir(std::string("sample-table-") + c.name);
    write_file(dir / "t.txt", c.text);
    const std::string error = error_of([&] { read_sample_table((dir / "t.txt").string(), c.wanted); });
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SampleTableRefusal,
    testing::Values(TableFault{"header", "IID FID y\n", "t.txt, row 1: the header must begin with FID and IID", {}},
                    TableFault{"column", "FID IID y\nf i 1\n", "t.txt, row 1: no column is named 'x'", {"x"}},
                    TableFault{"width", "FID IID y\nf i 1 2\n", "t.txt, row 2: 4 fields where the header names 3", {}},
                    TableFault{"number", "FID IID y\nf i 1\ng i 1.5x\n", "t.txt, row 3: the value '1.5x' of column y",
                               {}},
                    TableFault{"twice", "FID IID y\nf i 1\n\nf i 2\n",
                               "t.txt, row 4: the sample f i is listed twice (first at row 2).", {}},
                    TableFault{"empty", "\n", "t.txt is empty", {}},
                    TableFault{"header_only", "FID IID y\n\n", "t.txt lists no sample: it holds its header line only.", {}},
                    TableFault{"column_twice", "FID IID age sex age\nf i 1 2 3\n",
                               "t.txt, row 1: the header names two columns 'age' (columns 3 and 5).", {"sex"}},
                    TableFault{"id_column_again", "FID IID FID\nf i 1\n",
                               "t.txt, row 1: the header names two columns 'FID' (columns 1 and 3).", {}},
                    TableFault{"wanted_twice", "FID IID age sex\nf i 1 2\n", "The column 'sex' of ", {"sex", "age", "sex"}},
                    TableFault{"nul", std::string("FID IID y\nf i\0 1\n", 17), "Row 2 of file '", {}},
                    TableFault{"nul_after_value", std::string("FID IID y\nf i 1\0\n", 17), "holds a NUL byte", {}},
                    TableFault{"long_value", "FID IID y\nf i 1" + std::string(1000, '5') + "x\n",
                               "t.txt, row 2: the value '1" + std::string(59, '5') + "...' (1002 bytes) of column y "
                               "is not a number.", {}}),
    [](const testing::TestParamInfo<TableFault> &info) { return std::string(info.param.name); });

struct TraitCase {
    const char *name;
    std::vector<double> values;  // -1 for missing
    TraitRule rule;
    bool binary;
    std::vector<double> coded;  // -1 for missing
};

class TraitCoding : public testing::TestWithParam<TraitCase> {};

TEST_P(TraitCoding, DetectsAndCodes) {
    const TraitCase &c = GetParam();
    std::vector<double> values = c.values;
    for (double &v : values)
        if (v == -1) v = std::nan("");
    const Trait trait = code_trait("y", values, c.rule);
    EXPECT_EQ(trait.binary, c.binary);
    EXPECT_EQ(shown(trait.values), c.coded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TraitCoding,
    testing::Values(TraitCase{"zero_one", {0, 1, -1, 1}, TraitRule::detect, true, {0, 1, -1, 1}},
                    TraitCase{"plink", {1, 2, 0, 2}, TraitRule::detect, true, {0, 1, -1, 1}},
                    TraitCase{"quantitative", {1, 2, 3}, TraitRule::detect, false, {1, 2, 3}},
                    TraitCase{"forced_quantitative", {0, 1, 1}, TraitRule::quantitative, false, {0, 1, 1}},
                    TraitCase{"forced_binary", {1, 2, 2}, TraitRule::binary, true, {0, 1, 1}}),
    [](const testing::TestParamInfo<TraitCase> &info) { return std::string(info.param.name); });

TEST(TraitCoding, BinaryRuleRefusesOtherValues) {
    EXPECT_EQ(error_of([] { code_trait("y", {0, 1, 3}, TraitRule::binary); }),
              "Error: The phenotype y is declared binary but holds values other than 0/1 or PLINK's 1/2 coding.\n");
    // The name is a header's column: quoted as a bounded excerpt.
    EXPECT_EQ(error_of([] { code_trait(std::string(5000, 'y'), {3}, TraitRule::binary); }),
              "Error: The phenotype " + std::string(60, 'y') +
                  "... (5000 bytes) is declared binary but holds values other than 0/1 or PLINK's 1/2 coding.\n");
}

// Tables are read by the one row reader: a byte-order mark, CRLF line ends
// (a tab-separated field keeps no carriage return), blank lines and
// compression change nothing.
TEST(SampleTable, ReadAsTheRowReaderGivesTheRows) {
    const fs::path dir = fresh_dir("sample-table-spellings");
    const std::string tabs = "FID\tIID\ty\tz\nf1\ti1\t\t3\n\nf2\ti2\t1.5\t\n";
    std::string crlf = "\xEF\xBB\xBF";
    for (char c : tabs) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    write_file(dir / "crlf.txt", crlf);
    write_file(dir / "tabs.gz", gzip_writer::gzip(tabs));
    for (const char *name : {"crlf.txt", "tabs.gz"}) {
        const SampleTable t = read_sample_table((dir / name).string(), {});
        EXPECT_EQ(t.columns, (std::vector<std::string>{"y", "z"})) << name;
        ASSERT_EQ(t.rows.size(), 2u) << name;
        EXPECT_EQ(shown(t.rows.at({"f1", "i1"})), (std::vector<double>{-1, 3})) << name;
        EXPECT_EQ(shown(t.rows.at({"f2", "i2"})), (std::vector<double>{1.5, -1})) << name;
    }
    fs::create_directory(dir / "folder");
    EXPECT_EQ(error_of([&] { read_sample_table((dir / "folder").string(), {}); }),
              "fail\nError: Cannot open input file '" + (dir / "folder").string() + "'.\n");
    fs::remove_all(dir);
}
