/*
 * Checks the path of a phenotype or covariate table from its text to the samples of a .fam file.
 * Tables written to a fresh directory are read into named columns and rows keyed on FID and IID,
 * then a column may be coded as a trait or the rows lined up with the .fam order. Missing values
 * are NaN in the results, so the helpers turn them, and unmatched samples, into -1 before
 * comparing. Refusals are checked through the text of the error, mostly word for word, since the
 * file, row and column it names are part of what is promised.
 */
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
    // NaN is unequal even to itself, so comparing vectors that hold it would fail on correct
    // results. The argument is a copy, which leaves the table's own row untouched; the price is
    // that a real -1 would look missing too.
    for (double &v : values)
        if (std::isnan(v)) v = -1;
    return values;
}

}  // namespace

TEST(SampleTable, ChoosesColumnsAndReadsMissingValues) {
    const fs::path dir = fresh_dir("sample-table");
    // This header has no tab, so rows are split at any white space: the last row mixes tabs and
    // spaces and still gives five fields. The blank line and the carriage return after -9 must
    // leave no trace.
    write_file(dir / "c.txt", "FID IID age sex pc1\nf1 i1 30 1 0.5\n\nf2 i2 NA 2 -9\r\nf3\ti3 41.5 1 1e-3\n");
    const SampleTable all = read_sample_table((dir / "c.txt").string(), {});
    EXPECT_EQ(all.columns, (std::vector<std::string>{"age", "sex", "pc1"}));
    ASSERT_EQ(all.rows.size(), 3u);
    // Both spellings of a missing value occur in this row: NA for age and -9 for pc1, around an
    // ordinary 2.
    EXPECT_EQ(shown(all.rows.at({"f2", "i2"})), (std::vector<double>{-1, 2, -1}));
    // The order asked for decides the order of the columns and of the values in each row, not the
    // order in the file: pc1 comes before age, so f3 gives 0.001 and then 41.5.
    const SampleTable some = read_sample_table((dir / "c.txt").string(), {"pc1", "age"});
    EXPECT_EQ(some.columns, (std::vector<std::string>{"pc1", "age"}));
    EXPECT_EQ(some.rows.at({"f3", "i3"}), (std::vector<double>{1e-3, 41.5}));
    fs::remove_all(dir);
}

// With tabs in the header, fields are split at single tabs: an empty field
// is a missing value.
TEST(SampleTable, EmptyTabSeparatedFieldIsMissing) {
    const fs::path dir = fresh_dir("sample-table-tabs");
    // Two tabs in a row after i1 enclose the empty y. Split at runs of white space, the 3 would
    // slide into y and the row would come out one field short.
    write_file(dir / "p.txt", "FID\tIID\ty\tz\nf1\ti1\t\t3\n");
    const SampleTable t = read_sample_table((dir / "p.txt").string(), {});
    EXPECT_EQ(shown(t.rows.at({"f1", "i1"})), (std::vector<double>{-1, 3}));
    fs::remove_all(dir);
}

// One bad table and a fragment of the message it must cause. The name becomes part of the test's
// name and of its directory, so it must be unique and hold only letters, digits and underscores.
// An empty list of wanted columns asks for all of them.
struct TableFault {
    const char *name;
    std::string text, message;
    std::vector<std::string> wanted;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TableFault; without it a failing case would be printed as raw bytes.
void PrintTo(const TableFault &c, std::ostream *os) { *os << c.name; }

class SampleTableRefusal : public testing::TestWithParam<TableFault> {};

TEST_P(SampleTableRefusal, NamesFileAndRow) {
    const TableFault &c = GetParam();
    const fs::path dir = fresh_dir(std::string("sample-table-") + c.name);
    write_file(dir / "t.txt", c.text);
    // The reading runs inside a lambda so that its error comes back as text to be searched.
    const std::string error = error_of([&] { read_sample_table((dir / "t.txt").string(), c.wanted); });
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    fs::remove_all(dir);
}

// Rows are counted with blank lines included: in the case "twice" the repeated sample is at row 4,
// after an empty row 3. The NUL cases give the length 17 explicitly, because a string built from a
// plain literal would end at the NUL. In "long_value" the field is 1, a thousand 5s and x, 1002
// bytes, of which the first 60 are quoted: the 1 and 59 of the 5s.
INSTANTIATE_TEST_SUITE_P(
    Cases, SampleTableRefusal,
    testing::Values(TableFault{"header", "FID y\nf 1\n",
                               "t.txt, row 1: the header must begin with FID and IID (or #FID and IID, IID, #IID) and "
                               "name at least one column.", {}},
                    TableFault{"header_ids_only", "#IID\ni\n",
                               "t.txt, row 1: the header must begin with FID and IID (or #FID and IID, IID, #IID) and "
                               "name at least one column.", {}},
                    TableFault{"no_header_line", "f i 1\n",
                               "t.txt, row 1: the header must begin with FID and IID (or #FID and IID, IID, #IID) and "
                               "name at least one column; a table without a header line needs --no-header.", {}},
                    TableFault{"fid_after_iid", "IID FID y\ni f 1\n",
                               "t.txt, row 1: the header names FID in column 2, after IID; FID comes first (FID IID "
                               "NAME...).", {}},
                    TableFault{"marked_id_column_again", "#FID IID FID\nf i 1\n",
                               "t.txt, row 1: the header names two columns 'FID' (columns 1 and 3).", {}},
                    TableFault{"iid_only_twice", "#IID y\ni 1\nj 2\ni 3\n",
                               "t.txt, row 4: the sample i is listed twice (first at row 2).", {}},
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

// Input and expected coding of one trait. As -1 stands for missing on both sides, no case can use
// -1 as a real value.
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
    // The parameter is shared and const, so the -1 marks are turned into NaN in a copy before
    // coding.
    for (double &v : values)
        if (v == -1) v = std::nan("");
    const Trait trait = code_trait("y", values, c.rule);
    EXPECT_EQ(trait.binary, c.binary);
    EXPECT_EQ(shown(trait.values), c.coded);
}

// Under detection a 0 depends on its company: beside only 1 it is a value, but beside 1 and 2 it
// is PLINK's missing code, so 1, 2, 0, 2 becomes 0, 1, missing, 1. A single 3 makes the trait
// quantitative and leaves its values alone. The forced rules skip that choice: 0, 1, 1 can stay
// quantitative.
INSTANTIATE_TEST_SUITE_P(
    Cases, TraitCoding,
    testing::Values(TraitCase{"zero_one", {0, 1, -1, 1}, TraitRule::detect, true, {0, 1, -1, 1}},
                    TraitCase{"plink", {1, 2, 0, 2}, TraitRule::detect, true, {0, 1, -1, 1}},
                    TraitCase{"quantitative", {1, 2, 3}, TraitRule::detect, false, {1, 2, 3}},
                    TraitCase{"forced_quantitative", {0, 1, 1}, TraitRule::quantitative, false, {0, 1, 1}},
                    TraitCase{"forced_binary", {1, 2, 2}, TraitRule::binary, true, {0, 1, 1}}),
    [](const testing::TestParamInfo<TraitCase> &info) { return std::string(info.param.name); });

TEST(TraitCoding, BinaryRuleRefusesOtherValues) {
    // The 3 fits neither coding, and since the binary rule was asked for there is no falling back
    // to a quantitative trait.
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
    // The empty fields sit in two different places: y in the middle of the first row, and z at the
    // very end of the second, where a line end follows directly.
    const std::string tabs = "FID\tIID\ty\tz\nf1\ti1\t\t3\n\nf2\ti2\t1.5\t\n";
    std::string crlf = "\xEF\xBB\xBF";
    // Each line feed becomes CR LF. In the row of f2 the carriage return then stands where the
    // empty z does; if it were kept, that field would no longer be empty and could not be read as
    // missing.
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
    // A directory exists but cannot be read as a table, so it has to be refused at opening.
    fs::create_directory(dir / "folder");
    EXPECT_EQ(error_of([&] { read_sample_table((dir / "folder").string(), {}); }),
              "fail\nError: Cannot open input file '" + (dir / "folder").string() + "'.\n");
    fs::remove_all(dir);
}

// The headers plink2 reads: with FID (FID or #FID) or without (IID or
// #IID, the samples then keyed on IID alone, the FID empty).
TEST(SampleTable, HeadersWithAndWithoutFid) {
    const fs::path dir = fresh_dir("sample-table-headers");
    // Each header is tried on the same two samples, with the separators and the FID column adapted
    // to it below.
    const struct {
        const char *header;
        bool has_fid;
    } cases[] = {{"FID IID y z", true}, {"#FID IID y z", true}, {"IID y z", false}, {"#IID y z", false},
                 {"#IID\ty\tz", false}, {"#FID\tIID\ty\tz", true}};
    for (const auto &c : cases) {
        std::string text = std::string(c.header) + "\n";
        // A tab in the header makes the reader split at single tabs, so the rows must use tabs as
        // well; with spaces, a whole row would be one field.
        const bool tabs = text.find('\t') != std::string::npos;
        for (const char *sample : {"f1 i1 1.5 NA", "f2 i2 -9 3"}) {
            std::string row = sample;
            // Drops the first three characters, "f1 " or "f2 ", so that the row begins with the
            // IID as its header does.
            if (!c.has_fid) row = row.substr(3);
            if (tabs)
                for (char &ch : row)
                    if (ch == ' ') ch = '\t';
            text += row + "\n";
        }
        write_file(dir / "t.txt", text);
        // Asked for in reverse of the file's order, so that a mix-up of columns shows: f1 must
        // give its missing z first and then 1.5.
        const SampleTable t = read_sample_table((dir / "t.txt").string(), {"z", "y"});
        EXPECT_EQ(t.has_fid, c.has_fid) << c.header;
        EXPECT_EQ(t.columns, (std::vector<std::string>{"z", "y"})) << c.header;
        // Without an FID column the key keeps its two parts, the first one empty.
        const std::string f1 = c.has_fid ? "f1" : "", f2 = c.has_fid ? "f2" : "";
        ASSERT_EQ(t.rows.size(), 2u) << c.header;
        EXPECT_EQ(shown(t.rows.at({f1, "i1"})), (std::vector<double>{-1, 1.5})) << c.header;
        EXPECT_EQ(shown(t.rows.at({f2, "i2"})), (std::vector<double>{3, -1})) << c.header;
        // These are held apart from the keyed rows, in file order, for messages that list the
        // first samples of a table.
        EXPECT_EQ(t.first_samples, (std::vector<std::pair<std::string, std::string>>{{f1, "i1"}, {f2, "i2"}}));
    }
    fs::remove_all(dir);
}

// PLINK 1's tables without a header: the columns after FID and IID are
// named by position, and a first row that is a header is refused.
TEST(SampleTable, WithoutHeaderColumnsAreNamedByPosition) {
    const fs::path dir = fresh_dir("sample-table-headerless");
    const std::string path = (dir / "t.txt").string();
    write_file(path, "f1 f1 30 1 0.5\nf2 i2 NA 2 -9\n");
    // Positions count from 1 at the third field, so five fields give COVAR1 to COVAR3. The prefix
    // comes from the caller, which lets covariate and phenotype tables use different names.
    const SampleTable all = read_headerless_sample_table(path, {}, "COVAR");
    EXPECT_TRUE(all.has_fid);
    EXPECT_EQ(all.columns, (std::vector<std::string>{"COVAR1", "COVAR2", "COVAR3"}));
    EXPECT_EQ(shown(all.rows.at({"f1", "f1"})), (std::vector<double>{30, 1, 0.5}));
    // Chosen columns again follow the order asked for. Both values of f2 are missing, PHENO3 as -9
    // and PHENO1 as NA.
    const SampleTable some = read_headerless_sample_table(path, {"PHENO3", "PHENO1"}, "PHENO");
    EXPECT_EQ(some.columns, (std::vector<std::string>{"PHENO3", "PHENO1"}));
    EXPECT_EQ(shown(some.rows.at({"f2", "i2"})), (std::vector<double>{-1, -1}));
    // With no header to set the width, the first row does: it needs at least three fields, and a
    // later row must hold as many. It is also the row named when a wanted column does not exist.
    const struct {
        std::string text, message;
        std::vector<std::string> wanted;
    } faults[] = {
        {"FID IID y\nf i 1\n",
         "Error: " + path + ", row 1: the row begins as a header line does, with 'FID', but the table is read without "
         "one (--no-header).\n", {}},
        {"#IID y\ni 1\n",
         "Error: " + path + ", row 1: the row begins as a header line does, with '#IID', but the table is read "
         "without one (--no-header).\n", {}},
        {"f i\n", "Error: " + path + ", row 1: 2 fields where FID, IID and at least one value are needed.\n", {}},
        {"f i 1 2\ng j 3\n", "Error: " + path + ", row 2: 3 fields where row 1 holds 4.\n", {}},
        {"f i 1 2\n", "Error: " + path + ", row 1: no column is named 'age' (its columns are PHENO1 to PHENO2).\n",
         {"age"}},
        {"f i 1\n", "Error: " + path + ", row 1: no column is named 'PHENO2' (its one column is PHENO1).\n",
         {"PHENO2"}},
        {"f i 1\nf i 2\n", "Error: " + path + ", row 2: the sample f i is listed twice (first at row 1).\n", {}},
    };
    for (const auto &f : faults) {
        write_file(path, f.text);
        // The whole message is compared here, so a change of wording in the reader has to be made
        // in these cases too.
        EXPECT_EQ(error_of([&] { read_headerless_sample_table(path, f.wanted, "PHENO"); }), f.message) << f.text;
    }
    fs::remove_all(dir);
}

namespace {

std::vector<FamSample> fam_of(const std::vector<std::pair<std::string, std::string>> &ids) {
    std::vector<FamSample> fam;
    // The row number is worked out before the sample is added, so the first one gets row 1, as in
    // a .fam file.
    for (const auto &id : ids) fam.push_back({id.first, id.second, static_cast<long long>(fam.size()) + 1});
    return fam;
}

// The first value matched to each .fam sample, -1 where none is.
std::vector<double> matched(const std::vector<const std::vector<double> *> &rows) {
    std::vector<double> values;
    // A null pointer marks a .fam sample that the table lacks. Otherwise the first column is read,
    // so the table must have at least one.
    for (const std::vector<double> *row : rows) values.push_back(row ? (*row)[0] : -1);
    return values;
}

}  // namespace

// A table with FIDs is matched on FID and IID; one without, on IID alone,
// whatever the .fam's FIDs (0 as plink2 writes them, or others).
TEST(SampleTable, MatchedToTheFamOnFidAndIidOrOnIidAlone) {
    const fs::path dir = fresh_dir("sample-table-match");
    const std::string path = (dir / "t.txt").string();
    // The FID 0 of the first sample is an ordinary key when the table has FIDs, and plays no part
    // when it has none.
    const std::vector<FamSample> fam = fam_of({{"0", "a"}, {"F2", "b"}, {"F3", "c"}});
    write_file(path, "FID IID y\n0 a 1\nF2 b 2\nX c 3\nF4 d 4\n");
    // Sample c has the FID X in the table but F3 here, so it stays unmatched, and d, which is not
    // in the .fam, is passed over. The values are copied out within the expression that creates
    // the table, while that temporary still exists.
    EXPECT_EQ(matched(match_to_fam(read_sample_table(path, {}), "s.fam", fam)), (std::vector<double>{1, 2, -1}));
    write_file(path, "#IID y\nc 3\na 1\nd 4\n");
    // The result follows the .fam and not the table: the rows come as c, a, d but give 1 for a,
    // none for b and 3 for c.
    EXPECT_EQ(matched(match_to_fam(read_sample_table(path, {}), "s.fam", fam)), (std::vector<double>{1, -1, 3}));
    fs::remove_all(dir);
}

TEST(SampleTable, MatchingRefusalsNameBothSides) {
    const fs::path dir = fresh_dir("sample-table-match-refusals");
    const std::string path = (dir / "t.txt").string();
    // Samples are listed up to three a side: the first table holds four and its message stops at E
    // F. The last case is refused although the table names I1 once, because two .fam rows could
    // claim its value.
    const struct {
        const char *what, *table;
        std::vector<std::pair<std::string, std::string>> fam;
        std::string message;
    } cases[] = {
        {"no FID match", "FID IID y\nA B 1\nC D 2\nE F 3\nG H 4\n", {{"F1", "I1"}, {"F2", "I2"}},
         "Error: None of the samples of " + path + " is in s.fam (samples are matched by FID and IID).\n"
         "First samples of " + path + ": A B, C D, E F.\nFirst samples of s.fam: F1 I1, F2 I2.\n"},
        // plink2's FID 0 beside plink 1.9's FID = IID.
        {"other FIDs", "FID IID y\nI1 I1 1\nI2 I2 2\n", {{"0", "I1"}, {"0", "I2"}, {"0", "I3"}, {"0", "I4"}},
         "Error: None of the samples of " + path + " is in s.fam (samples are matched by FID and IID).\n"
         "First samples of " + path + ": I1 I1, I2 I2.\nFirst samples of s.fam: 0 I1, 0 I2, 0 I3.\n"
         "Their IIDs are in s.fam with other FIDs, as I1 I1 is 0 I1 (row 1); a table without an FID column (a header "
         "IID NAME... or #IID NAME...) is matched on IID alone.\n"},
        {"no IID match", "IID y\nA 1\n", {{"F1", "I1"}, {"F2", "I2"}},
         "Error: None of the samples of " + path + " is in s.fam (samples are matched by IID, as " + path +
             " has no FID column).\nFirst samples of " + path + ": A.\nFirst samples of s.fam: I1, I2.\n"},
        {"IID twice in the .fam", "#IID y\nI1 1\n", {{"F1", "I1"}, {"F2", "I2"}, {"F3", "I1"}},
         "Error: s.fam, row 3: the IID I1 is that of row 1 as well; " + path +
             " has no FID column, so its samples are matched on IID alone, and an IID must then name one sample.\n"},
    };
    for (const auto &c : cases) {
        write_file(path, c.table);
        // Read outside the checked call, so that only an error of the matching itself can supply
        // the expected message.
        const SampleTable table = read_sample_table(path, {});
        EXPECT_EQ(error_of([&] { match_to_fam(table, "s.fam", fam_of(c.fam)); }), c.message) << c.what;
    }
    // An IID twice in the .fam is no fault when the table has FIDs.
    write_file(path, "FID IID y\nF3 I1 5\n");
    // The FID tells the two apart: F3 I1 takes the 5, and F1 I1 stays without a value.
    EXPECT_EQ(matched(match_to_fam(read_sample_table(path, {}), "s.fam", fam_of({{"F1", "I1"}, {"F3", "I1"}}))),
              (std::vector<double>{-1, 5}));
    fs::remove_all(dir);
}
