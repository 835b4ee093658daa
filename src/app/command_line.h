// The command lines of the four programs: each declares its options in a
// table, one scanner reads every command line through its table, and one
// number parser reads every numeric value.
#ifndef ZARN_APP_COMMAND_LINE_H
#define ZARN_APP_COMMAND_LINE_H

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// A whole number: ASCII digits alone, nothing else (no sign, point,
// exponent, base prefix or white space; leading zeros are digits like any
// other), of a value from lo to hi. False for anything else, value then
// untouched. No option of the programs takes a negative whole number, so no
// sign is read.
bool parse_whole_number(std::string_view text, int lo, int hi, int &value);

// A decimal number: the whole text is one, an optional '-', digits with an
// optional decimal point and an optional exponent (e or E, an optional
// sign, digits), and its value, rounded to the nearest double, is finite and
// not lost to underflow. No '+', white space, hexadecimal, inf or nan
// (1e400 and 1e-400 are refused too). False for anything else, value then
// untouched.
bool parse_decimal_number(std::string_view text, double &value);

// The refusal of a value that is not a whole number from lo to hi, one text
// for every such option of ZARN-study, ZARN-merge and ZARN-qq:
// "--threads takes a whole number from 1 to 1024, not '4.0'."
std::string whole_number_refusal(const std::string &option, int lo, int hi, const std::string &value);

// An option of a program's table: its word as typed, whether the next word
// is its value, and what it does to the program's settings with that value
// (the empty text for an option without one). read throws FatalError for a
// value it refuses.
struct CommandOption {
    std::string name;
    bool takes_value = true;
    std::function<void(const std::string &value)> read;
};

// A program's command line: its table, the words that are not options, and
// how it refuses a word it cannot read.
struct CommandLine {
    std::vector<CommandOption> options;
    // Known words beside the table, offered as suggestions too (ZARN's
    // --help and --version, which stand alone, before any scan).
    std::vector<std::string> also_suggested;
    // True for a word that is an operand rather than an option (ZARN-qq's
    // results files); empty when every word is an option or a value.
    std::function<bool(const std::string &word)> is_operand;
    std::function<void(const std::string &word)> operand;
    // The program's refusal of a word that is no option, given the
    // suggestion of its near options (empty when none is close), and of an
    // option whose value is missing (the last word); the scan throws it.
    std::function<FatalError(const std::string &word, const std::string &suggestion)> unknown;
    std::function<FatalError(const std::string &option)> no_value;
};

// Reads args (args[0] is the program) from left to right: an option word
// of the table, matched exactly and in full, reads the next word as its
// value when it takes one, whatever that word looks like; an operand goes to
// line.operand; any other word is refused with line.unknown. Options are
// read in the order given, so the last occurrence of one wins where read
// overwrites.
void scan_command_line(const std::vector<std::string> &args, const CommandLine &line);

// The suggestion for a word that is none of the table's options (nor of
// also_suggested): did_you_mean over them, in the order of the table.
std::string suggest_option(const std::string &word, const CommandLine &line);

#endif
