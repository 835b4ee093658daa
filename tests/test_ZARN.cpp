// The driver: text conversions, and end-to-end runs of the binary on the
// fixture folders under tests/data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ZARN.h"

namespace fs = std::filesystem;

namespace {

// An unreadable file gives an empty string and no error, so a test that must tell a missing file
// from an empty one has to check for existence itself.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Replaces every 24-character calendar text by <TIME>.
std::string mask_times(const std::string &text) {
    // The line feed after the year is outside the match and survives the masking. A day below 10
    // is matched through its leading space. Being static, the pattern is compiled once.
    static const std::regex clock("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}");
    return std::regex_replace(text, clock, "<TIME>");
}

// status is the exit code, or -1 when the shell did not exit normally.
struct RunResult {
    int status;
    std::string out, err;
};

// Runs the binary with `args` (already shell-quoted) in directory `dir`.
RunResult run_zarn(const fs::path &dir, const std::string &args, const std::string &env = "") {
    // The cd makes relative names in args, and files the binary writes by relative name, land in
    // dir. env is placed before the binary as shell assignments, so it holds for this command
    // only. Standard input is /dev/null, so a read from it meets end of file instead of waiting.
    // dir is single-quoted and must not contain a single quote itself.
    const std::string command = "cd '" + dir.string() + "' && " + env + " '" + ZARN_BIN + "' " + args +
                                " >.stdout 2>.stderr </dev/null";
    int raw = std::system(command.c_str());
    // std::system returns a wait status, not an exit code, so it has to be decoded first.
    RunResult r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir / ".stdout"), read_file(dir / ".stderr")};
    // The captures are removed so that dir is left with the inputs and what the binary wrote.
    fs::remove(dir / ".stdout");
    fs::remove(dir / ".stderr");
    return r;
}

// The process id separates test programs running together, but within one program two live folders
// need different names: a second call with the same name empties the first folder.
fs::path fresh_dir(const std::string &name) {
    fs::path dir = fs::temp_directory_path() / ("zarn-test-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

}  // namespace

// ---------------------------------------------------------------------------
// Text conversions

TEST(TokenToDouble, MatchesStrtodBitForBit) {
    // The list mixes signed zeros, incomplete exponents, hexadecimal, infinities, NaNs and
    // trailing text with rounding limits. For example, 9007199254740993 is 2^53 + 1, halfway
    // between two doubles, and 2.4703282292062327e-324 is just under half the smallest subnormal,
    // so it rounds to 0.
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
        // Bytes are compared because == would accept -0 for 0 and reject a NaN against an equal
        // NaN.
        EXPECT_EQ(std::memcmp(&ours, &theirs, sizeof ours), 0) << s << ": " << ours << " vs " << theirs;
    }
    // The fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937_64 rng(12345);
    // The longest text is "%.3f" of a value near 1.8e308: a sign, 309 digits, the point, 3
    // decimals and the terminator, 315 bytes.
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
        // ASSERT stops at the first mismatch instead of reporting up to 40000 of them.
        ASSERT_EQ(std::memcmp(&ours, &theirs, sizeof ours), 0) << text;
    }
}

// Leading blanks are skipped and reading stops at the first character that cannot continue the
// integer, so "1e3" gives 1. Text without digits gives 0, and values beyond int are clamped to its
// limits.
TEST(LeadingInt, TakesTheLeadingDecimalInteger) {
    const struct {
        const char *text;
        int value;
    } cases[] = {{"5", 5},     {"-3", -3},         {"+7", 7},          {"  42", 42},         {"12.9", 12},
                 {"1e3", 1},   {"abc", 0},         {"", 0},            {"-", 0},             {"007", 7},
                 {"5x", 5},    {"99999999999", 2147483647},            {"-99999999999", -2147483647 - 1}};
    for (const auto &c : cases) EXPECT_EQ(leading_int(c.text), c.value) << '"' << c.text << '"';
}

// Only the first two characters decide, and case matters: "-A5" is missing because of its second
// character, while "nan" and a lone "A" are not.
TEST(MissingToken, FirstNOrSecondA) {
    for (const char *t : {"NA", "NaN", "N/A", "N", "NULL", "xA", "-A5"}) EXPECT_TRUE(is_missing_token(t)) << t;
    for (const char *t : {"nan", "na", "0", "-1.5", "A", "1a", "inf"}) EXPECT_FALSE(is_missing_token(t)) << t;
}

TEST(TimeText, HasTheFixedCalendarLayout) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The expected texts hold in UTC, which the TZ setting above establishes. The day is padded
    // with a space, and the text ends in a line feed.
    EXPECT_EQ(time_text(0), "Thu Jan  1 00:00:00 1970\n");
    EXPECT_EQ(time_text(1797350707), "Tue Dec 15 16:05:07 2026\n");
    EXPECT_EQ(time_text(1772672523), "Thu Mar  5 01:02:03 2026\n");
    EXPECT_EQ(mask_times("at Wed Dec 15 16:05:07 2026\n"), "at <TIME>\n");
}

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
        std::vector<std::pair<std::string, long long>> rows;
        // Each row is copied into a string, so the comparison does not depend on how long the
        // reader keeps its text.
        for (std::string_view row; in.next_row(row);) rows.emplace_back(std::string(row), in.line_number());
        const std::vector<std::pair<std::string, long long>> expected = {
            {"A 1\r", 3}, {long_row, 5}, {"B 2", 7}, {"C 3", 9}};
        EXPECT_EQ(rows, expected) << (map ? "mapped" : "blocks");

        // An empty file is not an error: it opens, and the first next_row reports the end.
        RowReader empty((dir / "empty.txt").string(), map);
        ASSERT_TRUE(empty.open());
        std::string_view row;
        EXPECT_FALSE(empty.next_row(row));
    }
    EXPECT_FALSE(RowReader((dir / "missing.txt").string()).open());
    // POSIX lets a directory be opened for reading, so this case needs its own check.
    EXPECT_FALSE(RowReader(dir.string()).open());
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// End-to-end runs on fixture folders
//
// A folder holds the input files, `args` (the command-line arguments),
// `expected.stdout` (time texts written as <TIME>), optionally
// `expected.status` (default 0), `expected.stderr`, and `expected.NAME` for
// every file NAME whose content after the run is checked. Files listed in
// `absent` must not exist after the run.

class Fixture : public testing::TestWithParam<std::string> {};

TEST_P(Fixture, RunMatchesExpectations) {
    const fs::path source = fs::path(ZARN_DATA) / GetParam();
    // The run works on a copy, so its outputs do not end up in the fixture folder.
    const fs::path dir = fresh_dir(GetParam());
    for (const auto &entry : fs::directory_iterator(source)) {
        const std::string name = entry.path().filename().string();
        // The files that steer the test are held back, so an expected output cannot pass for one
        // the binary wrote.
        if (name.rfind("expected.", 0) == 0 || name == "args" || name == "absent") continue;
        fs::copy(entry.path(), dir / name, fs::copy_options::recursive);
    }
    // A line feed left at the end of args would end the shell command there and cut off the
    // redirections that run_zarn appends.
    std::string args = read_file(source / "args");
    while (!args.empty() && (args.back() == '\n' || args.back() == '\r')) args.pop_back();

    const RunResult r = run_zarn(dir, args);

    int status = 0;
    if (fs::exists(source / "expected.status")) status = std::stoi(read_file(source / "expected.status"));
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(mask_times(r.out), read_file(source / "expected.stdout"));
    // Without an expected.stderr the run must print nothing there. Unlike standard output, this
    // text is compared without masking times.
    EXPECT_EQ(r.err, fs::exists(source / "expected.stderr") ? read_file(source / "expected.stderr") : "");
    for (const auto &entry : fs::directory_iterator(source)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("expected.", 0) != 0) continue;
        // What follows the prefix is the output's name: expected.meta.out is compared with
        // meta.out.
        const std::string target = name.substr(std::strlen("expected."));
        if (target == "stdout" || target == "stderr" || target == "status") continue;
        // Existence comes first because read_file would give a missing output the same empty text
        // as an empty one.
        ASSERT_TRUE(fs::exists(dir / target)) << target;
        EXPECT_EQ(read_file(dir / target), read_file(entry.path())) << target;
    }
    if (fs::exists(source / "absent")) {
        std::istringstream names(read_file(source / "absent"));
        for (std::string name; names >> name;) EXPECT_FALSE(fs::exists(dir / name)) << name;
    }
    fs::remove_all(dir);
}

std::vector<std::string> fixture_names() {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(ZARN_DATA))
        if (entry.is_directory() && fs::exists(entry.path() / "args")) names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order; sorting keeps the order of the tests stable.
    std::sort(names.begin(), names.end());
    return names;
}

// GoogleTest accepts only letters, digits and underscores in these names, so other characters
// become underscores. Folder names must stay distinct after that: "a-b" and "a_b" would collide.
// GetParam() still returns the real folder name.
INSTANTIATE_TEST_SUITE_P(Data, Fixture, testing::ValuesIn(fixture_names()),
                         [](const testing::TestParamInfo<std::string> &info) {
                             std::string name = info.param;
                             for (char &c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// A fatal stop in a later gene keeps the lines of the genes before it: here
// a gene of 200000 variants (read with no study columns) cannot have its
// covariance matrix allocated.
TEST(FatalStop, KeepsTheLinesOfFinishedGenes) {
    const fs::path dir = fresh_dir("fatal-later-gene");
    std::string score = "A\nB\n";
    // Consecutive rows with the same name form one gene, whose covariance matrix would need 200000
    // x 200000 = 4 x 10^10 entries.
    for (int i = 0; i < 200000; i++) score += "HUGE\n";
    score += "C\n";
    write_file(dir / "score.txt", score);
    // AddressSanitizer by default aborts on an oversized request. With this option it returns
    // null, so the driver reaches its own error exit.
    const RunResult r = run_zarn(dir, "-nstudy 0", "ASAN_OPTIONS=allocator_may_return_null=1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Numerical Recipes run-time error...\nallocation failure 2 in matrix()\n...now exiting to system...\n");
    EXPECT_EQ(read_file(dir / "meta.out"), "Gene_ID\tStatistic\tP-value\nA\tNA\tNA\nB\tNA\tNA\n");
    // The report counts A, B, HUGE and C, although only A and B have result lines.
    EXPECT_NE(r.out.find("#GENE = 4\n"), std::string::npos);
    fs::remove_all(dir);
}

// The lattice engines draw their random shifts from each gene's position in
// the file: two runs give byte-identical results and reports.
TEST(MaximumTest, RepeatedRunsAreByteIdentical) {
    const fs::path source = fs::path(ZARN_DATA) / "maximum_twenty_one_and_hundred";
    std::string results[2], reports[2];
    for (int run = 0; run < 2; run++) {
        // Separate folders keep the second run from seeing the first one's output.
        const fs::path dir = fresh_dir("repeat-" + std::to_string(run));
        fs::copy(source / "score.txt", dir / "score.txt");
        const RunResult r = run_zarn(dir, "-method maximum -mvn lattice");
        EXPECT_EQ(r.status, 0);
        results[run] = read_file(dir / "meta.out");
        // The report contains clock times, which may differ between runs, so they are masked
        // before comparing.
        reports[run] = mask_times(r.out);
        fs::remove_all(dir);
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(reports[0], reports[1]);
    // Two empty results would also be equal, so a gene known to be in the input must appear.
    EXPECT_NE(results[0].find("G100S\t"), std::string::npos);
}
