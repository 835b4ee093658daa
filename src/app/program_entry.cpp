/*
 * Gives the companion programs a common frame around their own work. run_program calls a driver's
 * function and turns whatever it throws into one message and status 1; the other functions serve
 * the driver inside that call, building its command line, its refusals and its report texts. Those
 * helpers return or throw a FatalError and print nothing themselves, so error output stays in
 * run_program.
 */
#include "app/program_entry.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/console.h"
#include "base/error.h"
#include "base/termination.h"

int run_program(int argc, char **argv, int (*run)(const std::vector<std::string> &)) {
    const std::vector<std::string> args(argv, argv + argc);
    // A signal that stops the run removes its temporary outputs.
    hold_termination_during_writes();
    try {
        return run(args);
    } catch (...) {
        const FatalError error = fatal_error_of(std::current_exception());
        // Buffered output goes out first, so that it precedes the error when both streams share a
        // terminal or file.
        std::fflush(stdout);
        // The reading layer's texts carry ZARN's console layout; here
        // errors stand alone.
        std::fputs(standalone_report(error.report).c_str(), stderr);
        if (!error.fact.empty()) std::fprintf(stderr, "%s\n", error.fact.c_str());
        return 1;
    }
}

FatalError usage_refusal(const std::string &program, const std::string &reason, const std::string &hint) {
    return FatalError("Error: " + reason + "\n" + (hint.empty() ? "" : hint + "\n") + "Run " + program +
                      " --help for the options.\n");
}

CommandLine program_command_line(const std::string &program, std::vector<CommandOption> options, bool &help,
                                 bool &version) {
    CommandLine line;
    line.options = std::move(options);
    // Makes a callback that raises one flag. It refers to the caller's own bool, so help and
    // version must live as long as the returned CommandLine.
    const auto set = [](bool &flag) { return [&flag](const std::string &) { flag = true; }; };
    line.options.push_back({"--help", false, set(help)});
    line.options.push_back({"-h", false, set(help)});
    line.options.push_back({"--version", false, set(version)});
    // The program name is captured by copy, because the callback runs after this function, and its
    // reference parameter, are gone.
    line.unknown = [program](const std::string &word, const std::string &suggestion) {
        return usage_refusal(program, "unknown option '" + word + "'.", suggestion);
    };
    line.no_value = [program](const std::string &option) { return usage_refusal(program, option + " needs a value."); };
    return line;
}

int whole_option_value(const std::string &program, const std::string &option, const std::string &value, int lo,
                       int hi) {
    int number = 0;
    if (!parse_whole_number(value, lo, hi, number))
        throw usage_refusal(program, whole_number_refusal(option, lo, hi, value));
    return number;
}

// Zero takes the plural, and the noun must be one that forms it with a plain s.
std::string counted(long long n, const char *noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

std::string log_start_lines(int threads, std::time_t start) {
    // A name that fills the buffer may come without its terminator.
    std::array<char, 256> host{};
    // The zeroed array and the length one short keep the last byte zero, so the name always ends.
    if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
    return std::string("Hostname: ") + (host[0] != '\0' ? host.data() : "unknown") +
           "\nThreads: " + std::to_string(threads) + "\nStart time: " + time_text(start);
}

std::string log_end_line(std::time_t end) { return "End time: " + time_text(end); }

bool same_file(const std::string &a, const std::string &b) {
    std::error_code error;
    // An output that does not exist yet gives false instead of an exception.
    return std::filesystem::equivalent(a, b, error) && !error;
}

void refuse_input_as_output(const std::vector<std::string> &outputs, const std::vector<ProgramInput> &inputs) {
    // Empty paths stand for inputs not given and are skipped.
    for (const ProgramInput &input : inputs)
        for (const std::string &out : outputs)
            if (!input.path.empty() && (input.path == out || same_file(input.path, out)))
                throw FatalError("Error: The output file '" + out + "' is the " + input.kind + " '" + input.path + "'.\n");
}

std::string shell_word(const std::string &text) {
    bool plain = !text.empty();
    // The cast matters: isalnum is undefined for negative char values, as bytes above 127 can be.
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_./-+=:,@%").find(c) != std::string_view::npos))
            plain = false;
    if (plain) return text;
    std::string quoted = "'";
    // A quote inside closes the string, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}
