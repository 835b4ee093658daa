// The reading layer on its own: rows of plain and compressed files, read in
// place or in blocks; the token scanners against a plain splitter; exact
// conversion of number tokens; the faults it stops on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "io/reader.h"
#include "gzip_writer.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// The tokens of a text split at the six white-space characters of the C
// locale, one byte at a time.
std::vector<std::string> split(const std::string &text) {
    std::vector<std::string> tokens;
    std::string token;
    for (char c : text) {
        if (std::strchr(" \t\n\v\f\r", c) && c != '\0') {
            if (!token.empty()) tokens.push_back(token);
            token.clear();
        } else {
            token += c;
        }
    }
    if (!token.empty()) tokens.push_back(token);
    return tokens;
}

// Every row of a file with its line number, read to the end.
std::vector<std::pair<std::string, long long>> all_rows(RowReader &in) {
    std::vector<std::pair<std::string, long long>> rows;
    for (std::string_view row; in.next_row(row);) rows.emplace_back(std::string(row), in.line_number());
    return rows;
}

// The report of the fault met while reading every row, empty without one.
std::string fault_of(RowReader &in) {
    try {
        for (std::string_view row; in.next_row(row);) {
        }
    } catch (const FatalError &error) {
        return error.report;
    }
    return "";
}

}  // namespace

// ---------------------------------------------------------------------------
// Number tokens

TEST(TokenToDouble, MatchesStrtodBitForBit) {
    const char *spellings[] = {"0", "-0", "1", "+1", "-2.5", ".5", "5.", "-.5e-3", "1e", "1e+", "1.5E+300", "1e-320",
                               "4.9406564584124654e-324", "2.4703282292062327e-324", "1e400", "-1e400", "1e-400",
                               "0x1p-3", "0X1.8P1", "inf", "-Infinity", "nan", "-nan", "nan(123)", "abc", "-", ".",
                               "12abc", "1.2.3", "0.1", "0.000000000000000000000001234", "123456789012345", "1234567890123456",
                               "-0.0", "1e22", "1e23", "9007199254740993e-22", "1.5e-22", "1.e5", "1E+05", "5e-0",
                               "0e999999999999", "1e-99999999999", "000000000000000000000123.5", "0.30000000000000004", "123456789012345678901234567890",
                               "9007199254740993", "2.2250738585072011e-308", "1.7976931348623157e308",
                               "1.7976931348623159e308", "00012", "-0x", "1e5x", "e5", "+.5", "--1", "+-1"};
    for (const char *s : spellings) {
        const double ours = token_to_double(s);
        const double theirs = std::strtod(s, nullptr);
        EXPECT_EQ(std::memcmp(&ours, &theirs, sizeof ours), 0) << s << ": " << ours << " vs " << theirs;
    }
    std::mt19937_64 rng(12345);
    char text[512];
    int exponent;
    for (int i = 0; i < 40000; i++) {
        double x;
        std::uint64_t bits = rng();
        std::memcpy(&x, &bits, sizeof x);
        if (!std::isfinite(x)) continue;
        // Scale most values into the range of ordinary statistics.
        if (i % 3) x = std::ldexp(std::frexp(x, &exponent), exponent % 90);
        const char *formats[] = {"%.17g", "%.6e", "%.3f", "%.20g", "%.6g", "%.15g", "%.16g", "%.15e"};
        std::snprintf(text, sizeof text, formats[i % 8], x);
        const double ours = token_to_double(text);
        const double theirs = std::strtod(text, nullptr);
        ASSERT_EQ(std::memcmp(&ours, &theirs, sizeof ours), 0) << text;
    }
}

TEST(LeadingInt, TakesTheLeadingDecimalInteger) {
    const struct {
        const char *text;
        int value;
    } cases[] = {{"5", 5},     {"-3", -3},         {"+7", 7},          {"  42", 42},         {"12.9", 12},
                 {"1e3", 1},   {"abc", 0},         {"", 0},            {"-", 0},             {"007", 7},
                 {"5x", 5},    {"99999999999", 2147483647},            {"-99999999999", -2147483647 - 1}};
    for (const auto &c : cases) EXPECT_EQ(leading_int(c.text), c.value) << '"' << c.text << '"';
}

// The digits a covariance token was written with decide how much rounding
// the quadratic test allows for; the window and the byte-wise count agree.
TEST(SignificantDigits, CountsTheMantissaFromItsFirstNonZeroDigit) {
    const struct {
        const char *token;
        int digits;
    } cases[] = {{"0", 0},          {"-0.000", 0},          {"1", 1},           {"0.5", 1},
                 {"0.00120", 3},    {"-1.25e-05", 3},       {"6.000000000000006", 16},
                 {"123456", 6},     {"1.23457E+10", 6},     {"100", 3},         {"-.5", 1},
                 {"12345678901234567890", 20},              {"1e5", 1},         {"inf", 0}};
    for (const auto &c : cases) {
        const std::string token = c.token;
        // Followed by room for a full window, then at the very end of the row.
        const std::string padded = token + std::string(20, ' ');
        EXPECT_EQ(significant_digits(padded.data(), padded.data() + token.size(), padded.data() + padded.size()),
                  c.digits)
            << token;
        EXPECT_EQ(significant_digits(token.data(), token.data() + token.size(), token.data() + token.size()), c.digits)
            << token;
    }
}

TEST(MissingToken, FirstNOrSecondA) {
    for (const char *t : {"NA", "NaN", "N/A", "N", "NULL", "xA", "-A5"}) EXPECT_TRUE(is_missing_token(t)) << t;
    for (const char *t : {"nan", "na", "0", "-1.5", "A", "1a", "inf"}) EXPECT_FALSE(is_missing_token(t)) << t;
}

// ---------------------------------------------------------------------------
// Token scanning

// The scanners read 16 or 64 bytes at a time where they can: on rows of
// every length up to a few windows, with runs of every white-space
// character and tokens of up to 40 bytes, they find the tokens a plain
// splitter finds, and next_value gives each token's value and missing flag.
TEST(TokenScanning, AgreesWithAPlainSplitter) {
    std::mt19937 rng(2024);
    const char spaces[] = " \t\v\f\r";
    const std::vector<std::string> words = {"0",      "-1.5",  "NA",         "2.5e-3", "1e400", "nan",  "G12",
                                            "0.3333", "-0",    "12345678.9", "NULL",   ".5",    "-.25", "7x",
                                            "1e-320", "N/A",   "-A",         "inf",    "00042", "1.",   "+3"};
    for (int trial = 0; trial < 4000; trial++) {
        std::string row;
        const std::size_t length = static_cast<std::size_t>(rng() % 200);
        while (row.size() < length) {
            if (rng() % 3 == 0) {
                row.append(1 + rng() % 3, spaces[rng() % 5]);
            } else if (rng() % 4 == 0) {
                row.append(1 + rng() % 40, static_cast<char>('a' + rng() % 26));
            } else {
                row += words[rng() % words.size()];
            }
            if (rng() % 2) row += spaces[rng() % 5];
        }
        const std::vector<std::string> expected = split(row);
        const char *begin = row.data(), *end = row.data() + row.size();

        EXPECT_EQ(count_tokens(begin, end), static_cast<long long>(expected.size())) << '"' << row << '"';

        std::vector<std::string> found;
        const char *p = begin;
        for (std::string_view t = next_token(p, end); !t.empty(); t = next_token(p, end)) found.emplace_back(t);
        EXPECT_EQ(found, expected) << '"' << row << '"';

        p = begin;
        std::size_t skipped = 0;
        while (skip_token(p, end)) skipped++;
        EXPECT_EQ(skipped, expected.size());

        // Skipping k tokens lands at the end of the k-th.
        for (std::size_t k = 0; k <= expected.size() + 1; k++) {
            p = begin;
            const bool enough = skip_tokens(p, end, static_cast<long long>(k));
            ASSERT_EQ(enough, k <= expected.size()) << k << " of \"" << row << '"';
            if (!enough) continue;
            if (k > 0) {
                ASSERT_EQ(std::string(p - expected[k - 1].size(), p), expected[k - 1]) << k << " of \"" << row << '"';
            }
            if (k < expected.size()) {
                EXPECT_EQ(std::string(next_token(p, end)), expected[k]) << k << " of \"" << row << '"';
            }
        }

        p = begin;
        double value;
        bool present;
        const char *start;
        for (const std::string &token : expected) {
            ASSERT_TRUE(next_value(p, end, value, present, start));
            EXPECT_EQ(std::string(start, p), token);
            EXPECT_EQ(present, !is_missing_token(token)) << token;
            if (present) {
                const double theirs = std::strtod(token.c_str(), nullptr);
                EXPECT_EQ(std::memcmp(&value, &theirs, sizeof value), 0) << token;
            }
        }
        EXPECT_FALSE(next_value(p, end, value, present, start));
    }
}

// ---------------------------------------------------------------------------
// Rows

// Both ways of reading give the same rows: blank lines passed over, line
// ends removed (a carriage return stays as white space), a last row without
// a line feed kept, a row longer than the reading block whole.
TEST(RowReader, MappedAndBlockReadingGiveTheSameRows) {
    const fs::path dir = fresh_dir("row-reader");
    const std::string long_row = "L " + std::string(3 << 20, 'x');
    write_file(dir / "rows.txt", "\n  \t\nA 1\r\n\r\n" + long_row + "\n\nB 2\n \nC 3");
    write_file(dir / "empty.txt", "");
    for (bool map : {true, false}) {
        RowReader in((dir / "rows.txt").string(), map);
        ASSERT_TRUE(in.open());
        const std::vector<std::pair<std::string, long long>> expected = {
            {"A 1\r", 3}, {long_row, 5}, {"B 2", 7}, {"C 3", 9}};
        EXPECT_EQ(all_rows(in), expected) << (map ? "mapped" : "blocks");

        RowReader empty((dir / "empty.txt").string(), map);
        ASSERT_TRUE(empty.open());
        std::string_view row;
        EXPECT_FALSE(empty.next_row(row));
    }
    // A byte-order mark before the first row is not part of it, read either way.
    write_file(dir / "bom.txt", "\xEF\xBB\xBFG1 1\n\xEF\xBB\xBFG2 2\n");
    for (bool map : {true, false}) {
        RowReader in((dir / "bom.txt").string(), map);
        ASSERT_TRUE(in.open());
        std::string_view row;
        ASSERT_TRUE(in.next_row(row));
        EXPECT_EQ(row, "G1 1");
        ASSERT_TRUE(in.next_row(row));
        EXPECT_EQ(row, "\xEF\xBB\xBFG2 2");
    }
    EXPECT_FALSE(RowReader((dir / "missing.txt").string()).open());
    EXPECT_FALSE(RowReader(dir.string()).open());
    fs::remove_all(dir);
}

// Compressed files give the rows of the plain text, with the reader's own
// thread or threads or without, and the copy kept of them is the text.
TEST(RowReader, CompressedFilesGiveThePlainRowsAndCopy) {
    const fs::path dir = fresh_dir("row-reader-compressed");
    std::string text = "\xEF\xBB\xBFG0 1 2\n\n";
    for (int i = 1; text.size() < (std::size_t(3) << 20); i++)
        text += "G" + std::to_string(i / 7) + " " + std::to_string(i * 0.25) + (i % 5 ? "\n" : "\r\n \n");
    write_file(dir / "plain.txt", text);
    write_file(dir / "one.gz", gzip_writer::gzip(text));
    write_file(dir / "blocks.bgz", gzip_writer::bgzf(text));
    RowReader plain((dir / "plain.txt").string());
    ASSERT_TRUE(plain.open());
    const auto expected = all_rows(plain);
    for (const char *name : {"one.gz", "blocks.bgz"})
        for (int threads : {1, 2, 3}) {
            RowReader in((dir / name).string());
            in.set_threads(threads);
            in.keep_copy();
            ASSERT_TRUE(in.open()) << name;
            EXPECT_TRUE(all_rows(in) == expected) << name << " with " << threads << " threads";
            const int fd = in.take_copy();
            ASSERT_GE(fd, 0) << name;
            RowReader copy((dir / name).string(), false);
            ASSERT_TRUE(copy.open_fd(fd));
            EXPECT_TRUE(all_rows(copy) == expected) << name << " copy with " << threads << " threads";
        }
    fs::remove_all(dir);
}

// A NUL byte stops the reading with the row it lies in, however the file is
// read; so does a row beyond the limit of a file that is not mapped.
TEST(RowReader, FaultsNameTheRow) {
    const fs::path dir = fresh_dir("row-reader-faults");
    const std::string path = (dir / "in.txt").string();
    const std::string nul_report =
        "\nError: Row 3 of file '" + path + "' holds a NUL byte; input files must be plain text.\n";
    const struct {
        std::string text;
        std::string report;
    } cases[] = {
        {"A 1\n\nB 2\0\nC 3\n"s, nul_report},
        {"A 1\n\n\0\n"s, nul_report},
        {"\n\nA\0"s, nul_report},
        {"A 1\nB 2\n", ""},
    };
    for (const auto &c : cases) {
        write_file(path, c.text);
        for (bool map : {true, false}) {
            RowReader in(path, map);
            ASSERT_TRUE(in.open());
            EXPECT_EQ(fault_of(in), c.report) << (map ? "mapped" : "blocks");
        }
    }
    // Through a pipe, read in blocks after the first bytes that tell the
    // format.
    write_file(path, "A 1\n\nB 2 3 4 5 6 7 8 9\0\n"s);
    FILE *pipe = ::popen(("cat '" + path + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    RowReader piped("pipe");
    ASSERT_TRUE(piped.open_fd(::dup(::fileno(pipe))));
    EXPECT_EQ(fault_of(piped), "\nError: Row 3 of file 'pipe' holds a NUL byte; input files must be plain text.\n");
    ::pclose(pipe);

    // A limit of 4096 bytes on the rows of a file that is not mapped.
    write_file(path, "A " + std::string(5000, 'x') + "\nB 1\n");
    RowReader in(path, false, 4096);
    ASSERT_TRUE(in.open());
    EXPECT_NE(fault_of(in).find("Row 1 of file '" + path + "' is longer than"), std::string::npos);
    fs::remove_all(dir);
}

// A text quoted in a message is cut to a bounded excerpt: whole up to the
// bound, else its first bytes (never half a UTF-8 character) and its length.
TEST(Excerpt, BoundsTheTextAMessageQuotes) {
    const std::string bound(excerpt_bytes, 'a');
    EXPECT_EQ(excerpt(""), "");
    EXPECT_EQ(excerpt("rs1"), "rs1");
    EXPECT_EQ(excerpt(bound), bound);
    EXPECT_EQ(quoted_excerpt("rs1"), "'rs1'");
    EXPECT_EQ(quoted_excerpt(bound), "'" + bound + "'");
    const std::string long_text(200 << 20, 'x');
    EXPECT_EQ(excerpt(long_text), std::string(60, 'x') + "... (209715200 bytes)");
    EXPECT_EQ(quoted_excerpt(long_text), "'" + std::string(60, 'x') + "...' (209715200 bytes)");
    // A two-byte character across the cut is left out whole.
    const std::string accents = std::string(59, 'e') + "\xC3\xA9" + std::string(40, 'e');
    EXPECT_EQ(excerpt(accents), std::string(59, 'e') + "... (101 bytes)");
    EXPECT_EQ(excerpt(std::string(58, 'e') + "\xC3\xA9" + std::string(40, 'e')),
              std::string(58, 'e') + "\xC3\xA9... (100 bytes)");
}

// A line-moving control byte of a quoted row (a file with old Mac line
// ends is one long row) shows as its escape, so that it cannot overwrite
// the message on a terminal; tabs and other bytes stay as they are.
TEST(Excerpt, ShowsTheBytesThatWouldGarbleAMessageLine) {
    EXPECT_EQ(excerpt("ZARN-study-1\r##samples=20"), "ZARN-study-1\\r##samples=20");
    EXPECT_EQ(quoted_excerpt("a\vb\fc\td"), "'a\\vb\\fc\td'");
    const std::string long_row = std::string(59, 'x') + "\r" + std::string(100, 'y');
    EXPECT_EQ(quoted_excerpt(long_row), "'" + std::string(59, 'x') + "\\r...' (160 bytes)");
}

TEST(FatalRow, NamesTheFileAndRow) {
    try {
        fatal_row("s.bim", 12, "the position 'x' is not a whole number of 0 or more");
        FAIL();
    } catch (const FatalError &error) {
        EXPECT_EQ(error.report, "Error: s.bim, row 12: the position 'x' is not a whole number of 0 or more.\n");
    }
}
