// The one option scanner and number parser of the four programs: the
// spellings a whole number and a decimal may take, the scan of a table,
// and the same refusal of a number that is not whole in every program that
// takes double-dash options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/merge_driver.h"
#include "app/options.h"
#include "app/qq_driver.h"
#include "app/study_driver.h"
#include "base/error.h"

// Checks command-line reading from the bottom up: first the two number parsers called directly,
// then the scanner on a small made-up table, then whole command lines given to the parsers of the
// four programs. Refusals surface as a thrown FatalError; the helpers scan and refusal catch it
// and turn it into text, where an empty string means the command line was taken. Both helpers put
// a program name in front of the words, since the scan starts after it. The tests are tables of
// cases compared with exact texts and values, and they share no mutable state.
TEST(WholeNumber, DigitsAloneWithinTheRange) {
    struct Case {
        const char *text;
        bool whole;
        int value;
    } cases[] = {
        {"4", true, 4},        {"0004", true, 4},   {"1", true, 1},       {"1024", true, 1024},
        {"0", false, 0},       {"1025", false, 0},  {"4.0", false, 0},    {"4e0", false, 0},
        {"0x4", false, 0},     {"+4", false, 0},    {" 4", false, 0},     {"4 ", false, 0},
        {"-4", false, 0},      {"", false, 0},      {"4\n", false, 0},    {"\xd9\xa4", false, 0},
        {"4,", false, 0},      {"1e3", false, 0},   {"inf", false, 0},
        // Far beyond the range of int and of long long.
        {"99999999999999999999999", false, 0},
    };
    for (const Case &c : cases) {
        // The start value -7 lies outside 1 to 1024, so a parser that stored a result before
        // refusing would be caught: after "1025" the variable must still be -7.
        int value = -7;
        EXPECT_EQ(parse_whole_number(c.text, 1, 1024, value), c.whole) << '"' << c.text << '"';
        // The text is printed between quotes so that a failing case such as "4 " or " 4" shows its
        // blank.
        EXPECT_EQ(value, c.whole ? c.value : -7) << '"' << c.text << '"';
    }
    // Both bounds are inclusive and belong to the caller: "0" is refused above with a lower bound
    // of 1 and taken here with a lower bound of 0.
    int value = -7;
    EXPECT_TRUE(parse_whole_number("0", 0, 1000, value));
    EXPECT_EQ(value, 0);
    // The upper bound here is the largest 32-bit int, so the range check cannot rely on computing
    // one more than the bound in an int.
    EXPECT_TRUE(parse_whole_number("2147483647", 1, 2147483647, value));
    EXPECT_EQ(value, 2147483647);
    // One above the largest int must be refused, not wrapped to a negative number or clamped to
    // the bound.
    EXPECT_FALSE(parse_whole_number("2147483648", 1, 2147483647, value));
}

// A minus sign may lead but a plus sign may not, though a plus is taken inside the exponent, as in
// "1e+3". Digits are needed on at least one side of the point, so ".5" and "5." pass and "."
// fails. Results that leave the range of double are refused at both ends: 1e400 would become
// infinite and 1e-400 would become zero, while 1e-310 is still representable.
TEST(DecimalNumber, WholeTokenAndFinite) {
    struct Case {
        const char *text;
        bool decimal;
        // For refused texts this field is a filler that is not compared; the check below expects
        // -7 instead.
        double value;
    } cases[] = {
        {"2.5e-6", true, 2.5e-6}, {"1", true, 1},        {".5", true, 0.5},   {"5.", true, 5},
        {"-0.25", true, -0.25},   {"1E-3", true, 1e-3},  {"1e+3", true, 1e3}, {"007", true, 7},
        {"1e-310", true, 1e-310},  // subnormal, still a value
        {"+1", false, 0},         {" 1", false, 0},      {"1 ", false, 0},    {"0x1p-3", false, 0},
        {"inf", false, 0},        {"-inf", false, 0},    {"nan", false, 0},   {"infinity", false, 0},
        {"1e400", false, 0},      {"1e-400", false, 0},  {"1e", false, 0},    {"e5", false, 0},
        {".", false, 0},          {"-", false, 0},       {"", false, 0},      {"1.2.3", false, 0},
        {"1,5", false, 0},        {"1e3.5", false, 0},   {"--1", false, 0},
    };
    for (const Case &c : cases) {
        double value = -7;
        EXPECT_EQ(parse_decimal_number(c.text, value), c.decimal) << '"' << c.text << '"';
        // The comparison is exact, without a tolerance, so the parser must round to the same
        // double as the literal in the table.
        EXPECT_EQ(value, c.decimal ? c.value : -7) << '"' << c.text << '"';
    }
}

namespace {

// A table of three options and operands that do not begin with '-', and
// what the scan made of a command line.
struct Scanned {
    std::vector<std::string> seen;  // "name=value" in the order read
    std::string refusal;            // the report of the refusal, if any
};

// The words come by value because the program name is inserted into them. The record is filled by
// the callbacks while the scan runs, so what was read before a refusal survives in it.
Scanned scan(std::vector<std::string> words) {
    Scanned s;
    CommandLine line;
    // Makes one callback per name. Each holds a reference to the local record, so the callbacks
    // must not be used after this function returns.
    const auto record = [&s](const char *name) {
        return [&s, name](const std::string &value) { s.seen.push_back(std::string(name) + "=" + value); };
    };
    // The middle field tells whether the option takes a value. Without one the callback gets an
    // empty string, which is why the expected lists show "--flag=". The capital in --Title lets
    // the cases miss by letter case in both directions.
    line.options = {{"--out", true, record("--out")}, {"--flag", false, record("--flag")}, {"--Title", true, record("--Title")}};
    // This word is not in the table and is known only as a suggestion: "--hlep" is refused with
    // --help offered.
    line.also_suggested = {"--help"};
    line.is_operand = [](const std::string &word) { return word.empty() || word[0] != '-'; };
    line.operand = record("operand");
    // The callback returns the error and leaves the throwing to the scan. The suggestion arrives
    // as a finished sentence, or empty when no known word is near.
    line.unknown = [](const std::string &word, const std::string &suggestion) {
        return FatalError("unknown " + word + (suggestion.empty() ? "" : " / " + suggestion));
    };
    line.no_value = [](const std::string &option) { return FatalError("no value " + option); };
    // The scan passes over the first word. Without this line the first real word of each case
    // would be lost.
    words.insert(words.begin(), "program");
    try {
        scan_command_line(words, line);
    } catch (const FatalError &error) {
        s.refusal = error.report;
    }
    return s;
}

}  // namespace

// Suggestions depend on nearness: "--ou" and "--flags" are one letter away from a known word and
// get one, while "--output" is three letters longer than --out and gets none.
TEST(ScanCommandLine, ReadsTheTableInOrder) {
    struct Case {
        std::vector<std::string> words;
        // What was handled before the scan ended, also when it ended in a refusal: "a --flag
        // --out" records the operand and the flag, then fails for the missing value.
        std::vector<std::string> seen;
        const char *refusal;
    } cases[] = {
        {{}, {}, ""},
        {{"a", "--out", "o", "--flag", "b", "--out", "p"}, {"operand=a", "--out=o", "--flag=", "operand=b", "--out=p"}, ""},
        // A value is taken whatever it looks like.
        {{"--out", "--flag", "--Title", "-x"}, {"--out=--flag", "--Title=-x"}, ""},
        {{"--out", ""}, {"--out="}, ""},
        // Words are matched whole and exactly.
        {{"--ou", "o"}, {}, "unknown --ou / Did you mean '--out'?"},
        {{"--FLAG"}, {}, "unknown --FLAG / Did you mean '--flag'? Upper and lower case differ."},
        {{"--title", "t"}, {}, "unknown --title / Did you mean '--Title'? Upper and lower case differ."},
        {{"--hlep"}, {}, "unknown --hlep / Did you mean '--help'?"},
        {{"--flags"}, {}, "unknown --flags / Did you mean '--flag'?"},
        {{"--output", "o"}, {}, "unknown --output"},
        {{"a", "--flag", "--out"}, {"operand=a", "--flag="}, "no value --out"},
        // The scan stops at the first refusal.
        {{"--bogus", "--out"}, {}, "unknown --bogus"},
    };
    for (const Case &c : cases) {
        const Scanned s = scan(c.words);
        std::string words;
        for (const std::string &w : c.words) words += w + " ";
        EXPECT_EQ(s.seen, c.seen) << words;
        EXPECT_EQ(s.refusal, c.refusal) << words;
    }
}

namespace {

// The report of the refusal of a command line by one of the programs,
// empty when it is taken.
std::string refusal(const std::string &program, std::vector<std::string> words) {
    // The parsers expect the program's own name as the first word, as in argv.
    words.insert(words.begin(), program);
    try {
        // The parsed options are dropped, as only acceptance or the refusal matters here. A name
        // other than these three goes to scan_options.
        if (program == "ZARN-study") parse_study_options(words);
        else if (program == "ZARN-merge") parse_merge_options(words);
        else if (program == "ZARN-qq") parse_qq_options(words);
        else {
            std::vector<char *> argv;
            // The pointers refer to the strings in words, so words must not grow or be reassigned
            // until the scan is done.
            for (std::string &w : words) argv.push_back(w.data());
            // By C convention argv ends in a null pointer, which the count does not include; hence
            // the size of words is passed below, not that of argv.
            argv.push_back(nullptr);
            scan_options(static_cast<int>(words.size()), argv.data());
        }
    } catch (const FatalError &error) {
        // The message is split over two members of the error, and the expected texts cover both
        // joined in this order.
        return error.report + error.fact;
    }
    return "";
}

}  // namespace

// Every spelling that is not digits alone is refused by each program with
// one text, whatever the program, and the digits are taken.
TEST(NumericOptions, OneRefusalInEveryProgram) {
    struct Program {
        const char *name, *option;
        // These words must be enough for the program to accept, because the last check of each
        // round expects no refusal at all.
        std::vector<std::string> before;  // the rest of a command line the scan would take
        int lo, hi;
    } programs[] = {
        {"ZARN-study", "--threads", {"--bfile", "s", "--pheno", "p", "--groups", "g"}, 1, 1024},
        {"ZARN-merge", "--threads", {"--study", "a"}, 1, 1024},
        {"ZARN-qq", "--max-labels", {"r.out"}, 0, 1000},
    };
    for (const Program &p : programs) {
        // "-4" follows an option that takes a value, so it is read as that value and refused as a
        // number, not reported as an unknown option.
        for (const char *value : {"4.0", "4e0", "0x4", "+4", " 4", "4 ", "-4", "four", "99999999999"}) {
            std::vector<std::string> words = p.before;
            words.insert(words.end(), {p.option, value});
            // For ZARN-qq and "4.0" this builds "Error: --max-labels takes a whole number from 0
            // to 1000, not '4.0'.", then the pointer to --help.
            EXPECT_EQ(refusal(p.name, words), std::string("Error: ") + p.option + " takes a whole number from " +
                                                  std::to_string(p.lo) + " to " + std::to_string(p.hi) + ", not '" +
                                                  value + "'.\nRun " + p.name + " --help for the options.\n")
                << p.name << " '" << value << "'";
        }
        std::vector<std::string> words = p.before;
        // Leading zeros are allowed here: "0004" is 4, which lies in all three ranges.
        words.insert(words.end(), {p.option, "0004"});
        EXPECT_EQ(refusal(p.name, words), "") << p.name;
    }
    // The shared function gives the bare sentence; the "Error: " in front and the line about
    // --help come from around it.
    EXPECT_EQ(whole_number_refusal("--threads", 1, 1024, "4.0"), "--threads takes a whole number from 1 to 1024, not '4.0'.");
    // ZARN keeps the texts of its own options.
    for (const char *value : {"4.0", "4e0", "0x4", "+4", " 4", "0", "10000", "00004"})
        EXPECT_EQ(refusal("ZARN", {"-threads", value}),
                  std::string("\nError: Unknown parameters '") + value +
                      "' for -threads option. The parameter is the number of threads, from 1 to 9999.\n"
                      "Run ZARN --help for the options.")
            << value;
    // The last value is refused although 1/2 is a proper part, so leading zeros are not freely
    // accepted here as they are in "0004" above. The message quotes the whole K/N word, not just
    // the half at fault.
    for (const char *value : {"1.0/2", "1/2e0", "+1/2", "0x1/2", "1/ 2", "0000000001/2"})
        EXPECT_EQ(refusal("ZARN", {"-chunk", value}),
                  std::string("\nError: Unknown parameters '") + value +
                      "' for -chunk option. The parameter is K/N, part K of N parts, with 1 <= K <= N.\n"
                      "Run ZARN --help for the options.")
            << value;
}

// Decimal values through the same parser: what it refuses, each option
// refuses with its own text.
TEST(NumericOptions, DecimalValues) {
    // The last two are well-formed decimals that fail on range: 0 is excluded and 1.5 is above 1.
    // They get the same text as the misspelled ones.
    for (const char *value : {"+1e-2", " 1e-2", "0x1p-7", "inf", "nan", "1e-2x", "0", "1.5"})
        EXPECT_EQ(refusal("ZARN-qq", {"r.out", "--label-below", value}),
                  std::string("Error: --label-below takes a p-value above 0 and at most 1, not '") + value +
                      "'.\nRun ZARN-qq --help for the options.\n")
            << value;
    EXPECT_EQ(refusal("ZARN-qq", {"r.out", "--label-below", "1e-2"}), "");
    // Each half of the pair must pass the decimal parser and also be positive, so "0" and "-1" are
    // refused with the same text as "inf" or "+1".
    for (const char *value : {"beta:+1,25", "beta: 1,25", "beta:0x1,25", "beta:1,inf", "beta:1,0", "beta:-1,25"})
        EXPECT_EQ(refusal("ZARN-merge", {"--study", "a", "--weights", value}),
                  std::string("Error: --weights takes beta:A,B with A and B positive numbers, or flat; not '") +
                      value + "'.\nRun ZARN-merge --help for the options.\n")
            << value;
    // An exponent is fine in a weight: 2e1 is read as 20.
    EXPECT_EQ(parse_weight_rule("beta:1.5,2e1").b, 20.0);
}

// Unknown option words and rule names, with the near ones suggested; the
// message stays as it is, the suggestion comes between it and the pointer to
// --help.
TEST(Suggestions, UnknownOptionsInEveryProgram) {
    struct Case {
        const char *program;
        std::vector<std::string> words;
        // The whole text is compared, so the place of the suggestion counts. For "bta:1,25" it is
        // made from the part before the colon, and for a list of methods the unknown one is named
        // on a line of its own before the suggestion.
        std::string refusal;
    } cases[] = {
        {"ZARN-study",
         {"--bfile", "s", "--pheno-nme", "y"},
         "Error: unknown option '--pheno-nme'.\nDid you mean '--pheno-name'?\nRun ZARN-study --help for the options.\n"},
        {"ZARN-study",
         {"--Binary"},
         "Error: unknown option '--Binary'.\nDid you mean '--binary'? Upper and lower case differ.\n"
         "Run ZARN-study --help for the options.\n"},
        {"ZARN-study",
         {"--thread", "4"},
         "Error: unknown option '--thread'.\nDid you mean '--threads'?\nRun ZARN-study --help for the options.\n"},
        {"ZARN-study", {"--keep", "k"}, "Error: unknown option '--keep'.\nRun ZARN-study --help for the options.\n"},
        {"ZARN-merge",
         {"--study", "a", "--studeis", "l"},
         "Error: unknown option '--studeis'.\nDid you mean '--studies'?\nRun ZARN-merge --help for the options.\n"},
        {"ZARN-merge",
         {"--study", "a", "--verison"},
         "Error: unknown option '--verison'.\nDid you mean '--version'?\nRun ZARN-merge --help for the options.\n"},
        {"ZARN-merge",
         {"--study", "a", "--weights", "Flat"},
         "Error: --weights takes beta:A,B with A and B positive numbers, or flat; not 'Flat'.\n"
         "Did you mean 'flat'? Upper and lower case differ.\nRun ZARN-merge --help for the options.\n"},
        {"ZARN-merge",
         {"--study", "a", "--weights", "bta:1,25"},
         "Error: --weights takes beta:A,B with A and B positive numbers, or flat; not 'bta:1,25'.\n"
         "Did you mean 'beta'?\nRun ZARN-merge --help for the options.\n"},
        {"ZARN-qq",
         {"r.out", "--OUT", "q.svg"},
         "Error: unknown option '--OUT'.\nDid you mean '--out'? Upper and lower case differ.\n"
         "Run ZARN-qq --help for the options.\n"},
        {"ZARN",
         {"-Ifile", "s.txt"},
         "\nError: Unknown command line option '-Ifile'.\nDid you mean '-ifile'? Upper and lower case differ.\n"
         "Run ZARN --help for the options."},
        {"ZARN",
         {"-nstudy", "2", "--versio"},
         "\nError: Unknown command line option '--versio'.\nDid you mean '--version'?\nRun ZARN --help for the options."},
        {"ZARN",
         {"-method", "skat0"},
         "fail\nError: Unknown parameters 'skat0' for -method option. Three possible parameters are quadratic, "
         "maximum, and wquadratic.\nDid you mean 'skato'?\nThe six methods are quadratic, maximum, wquadratic, "
         "burden, skato and acat; several may be named separated by commas, as in quadratic,burden,skato.\n"
         "Run ZARN --help for the options."},
        {"ZARN",
         {"-method", "quadratic,Burden"},
         "fail\nError: Unknown parameters 'quadratic,Burden' for -method option. Three possible parameters are "
         "quadratic, maximum, and wquadratic.\nThe method 'Burden' is unknown.\nDid you mean 'burden'? Upper and "
         "lower case differ.\nThe six methods are quadratic, maximum, wquadratic, burden, skato and acat; several "
         "may be named separated by commas, as in quadratic,burden,skato.\nRun ZARN --help for the options."},
    };
    for (const Case &c : cases) {
        std::string words;
        for (const std::string &w : c.words) words += w + " ";
        // The words are passed as a copy, so inserting the program name leaves the table
        // unchanged.
        EXPECT_EQ(refusal(c.program, c.words), c.refusal) << c.program << " " << words;
    }
}
