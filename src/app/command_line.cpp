/*
 * Turns the words of a command line into settings through a program's option table, and parses the
 * numbers that options take. The scanner looks a word up in the table first, then offers it as an
 * operand, and otherwise throws the program's own refusal with a suggestion. The number parsers
 * only return false, so the wording of a refusal stays with their caller.
 */
#include "app/command_line.h"

#include <charconv>
#include <cmath>

#include "io/suggestion.h"

bool parse_whole_number(std::string_view text, int lo, int hi, int &value) {
    if (text.empty()) return false;
    long long sum = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        // Past hi already: the sum stops before it can overflow.
        sum = sum * 10 + (c - '0');
        if (sum > hi) return false;
    }
    // Only the full sum can be held against lo: with lo = 10, "12" passes through 1.
    if (sum < lo) return false;
    value = static_cast<int>(sum);
    return true;
}

bool parse_decimal_number(std::string_view text, double &value) {
    // from_chars reads the same in every locale, and refuses '+', white
    // space and hexadecimal in its general format.
    double read = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), read);
    // from_chars also succeeds on a leading part, so "1.5x" is refused only because parsed.ptr
    // stops at the x.
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || !std::isfinite(read)) return false;
    value = read;
    return true;
}

std::string whole_number_refusal(const std::string &option, int lo, int hi, const std::string &value) {
    return option + " takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", not '" +
           value + "'.";
}

std::string suggest_option(const std::string &word, const CommandLine &line) {
    std::vector<std::string> known;
    for (const CommandOption &option : line.options) known.push_back(option.name);
    known.insert(known.end(), line.also_suggested.begin(), line.also_suggested.end());
    return did_you_mean(word, known);
}

void scan_command_line(const std::vector<std::string> &args, const CommandLine &line) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string &word = args[i];
        const CommandOption *option = nullptr;
        // The loop runs on after a match: of two entries with one name, the later is used.
        for (const CommandOption &o : line.options)
            if (o.name == word) option = &o;
        if (!option) {
            // is_operand may be empty, and calling an empty std::function throws; where it is set,
            // operand must be too.
            if (line.is_operand && line.is_operand(word)) {
                line.operand(word);
                continue;
            }
            throw line.unknown(word, suggest_option(word, line));
        }
        if (!option->takes_value) {
            option->read(std::string());
            continue;
        }
        if (i + 1 >= args.size()) throw line.no_value(word);
        // Advancing i here keeps the value from being scanned as an option.
        option->read(args[++i]);
    }
}
