/*
 * Parses the options of a merge run, has merge_studies write the merged score, MAC and weight
 * files, and reports the result. Control goes from merge_main through run_program to run, which
 * calls parse_merge_options, refuses clashing paths, opens the outputs, merges, and commits them
 * at the end. The order matters: paths are compared before an output is opened, and nothing is
 * committed until the merge and the log text are complete. The order of options.studies gives the
 * studies their numbers in the reports. Faults leave as exceptions, so the steps of run need no
 * error codes.
 */
#include "app/merge_driver.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>

#include "app/build_info.h"
#include "app/command_line.h"
#include "app/options.h"
#include "app/program_entry.h"
#include "base/error.h"
#include "io/reader.h"
#include "io/suggestion.h"

namespace {

// Ends in a newline because it serves both --version and the first line of the log, where the
// "Command:" line follows directly.
constexpr const char *version_line = "ZARN-merge 3.0 (per-study format ZARN-study-1)\n";

// The defaults and accepted forms are written out by hand here, so a change in parse_weight_rule
// or parse_merge_options needs the same change in this text.
constexpr const char *usage_text =
    "ZARN-merge: lines up per-study files into the input of ZARN.\n"
    "\n"
    "Usage: ZARN-merge --study FILE [--study FILE ...] [options]\n"
    "       ZARN-merge --studies LIST [options]\n"
    "\n"
    "  --study FILE        a per-study file (ZARN-study-1 or -2, plain or gzip/BGZF); repeat\n"
    "                      for every study, in the order of the studies\n"
    "  --studies LIST      a file of per-study file paths, one per line\n"
    "  --out PREFIX        writes PREFIX.score.txt, PREFIX.mac.txt, PREFIX.weight.txt\n"
    "                      and PREFIX.log (default zarn)\n"
    "  --weights RULE      beta:A,B for the Beta(A,B) density at the pooled minor\n"
    "                      allele frequency (default beta:1,25), or flat\n"
    "  --no-calibration    writes no PREFIX.null.txt: ZARN then takes every study's\n"
    "                      scores as normal (by default, studies of binary traits\n"
    "                      or of residuals far from normal give the law of their\n"
    "                      scores, which ZARN's -null calibrates the tests to)\n"
    "  --threads N         threads (default: the CPUs this process may use); the\n"
    "                      outputs are the same for any number\n"
    "  --allow-mixed-traits\n"
    "                      merges studies of binary and quantitative traits (a\n"
    "                      study of another trait type than the first is refused\n"
    "                      otherwise)\n"
    "  --help              this text\n"
    "  --version           the version and the build\n"
    "\n"
    "The last line printed is the ZARN command that analyses the merged files.\n";

// Declared noreturn since it always throws, so a caller needs no return value after a refusal.
[[noreturn]] void usage_error(const std::string &reason, const std::string &hint = "") {
    throw usage_refusal("ZARN-merge", reason, hint);
}

// Zero, negative numbers and NaN are refused, the last because comparing NaN with 0 is false.
bool parse_positive(const std::string &text, double &value) {
    return parse_decimal_number(text, value) && value > 0;
}

// Returns the paths in the order of their rows, which becomes the order of the studies.
std::vector<std::string> read_study_list(const std::string &path) {
    RowReader rows(path);
    if (!rows.open()) fatal_cannot_open(path, rows.open_error());
    std::vector<std::string> paths;
    std::string_view row;
    while (rows.next_row(row)) {
        // One path a line, without the white space around it.
        const char *p = row.data(), *end = p + row.size();
        while (p < end && is_space(*p)) ++p;
        while (end > p && is_space(end[-1])) --end;
        // Copies the trimmed range into a string of its own, since row is only a view that the
        // next turn of the loop reassigns.
        paths.emplace_back(p, end);
    }
    // Refused here so that the message can name the list, rather than the general "no study file
    // given" of parse_merge_options.
    if (paths.empty()) throw FatalError("Error: The study list '" + path + "' names no file.\n");
    return paths;
}

// The report of what each study brought, a line each, and the warnings
// of studies that match another study's variants in few of their genes.
struct StudyLines {
    // Kept apart because they go to different places: lines to standard output, warnings to
    // standard error, and both to the log.
    std::string lines, warnings;
};

// Reads summary.studies by the index of paths, so the summary must hold an entry for each path, in
// the same order.
StudyLines study_lines(const std::vector<std::string> &paths, const MergeSummary &summary) {
    StudyLines out;
    const std::size_t k = paths.size();
    for (std::size_t s = 0; s < k; ++s) {
        const StudyMatches &c = summary.studies[s];
        // Paths are joined on rather than passed through format_text, so a percent sign in a file
        // name is never read as a format.
        out.lines += format_text("Study %zu (", s + 1) + paths[s] + "): " + counted(c.variants, "variant") + " read";
        // A lone study has nothing to match against, so the match counts and the warning on low
        // overlap are skipped.
        if (k == 1) {
            out.lines += " in " + counted(c.genes, "gene") + "; no other study to match.\n";
            continue;
        }
        // A study without genes gets 0 instead of a division by zero. With 6 of 10 genes unmatched
        // the share is 60.0 and the test below, 12 > 10, warns; with 5 of 10 it is 10 > 10 and
        // stays silent.
        const double share = c.genes > 0 ? 100.0 * static_cast<double>(c.genes_unmatched) / static_cast<double>(c.genes) : 0;
        out.lines += format_text(", %lld matched to another study, %lld swapped, %lld unmatched; %lld of ", c.matched,
                                 c.swapped, c.unmatched, c.genes_unmatched) +
                     counted(c.genes, "gene") + format_text(" (%.1f%%) without a matched variant.\n", share);
        // Over half of the genes: the studies hardly overlap, as when one
        // names its genes or positions otherwise (another build).
        if (2 * c.genes_unmatched > c.genes)
            out.warnings += format_text("Warning: study %zu (", s + 1) + paths[s] +
                            format_text(") matches no variant of another study in %lld of its ", c.genes_unmatched) +
                            counted(c.genes, "gene") +
                            format_text(" (%.1f%%); check that the studies share their genome build and gene IDs.\n",
                                        share);
    }
    // Merged as asked, but said: their scores are on other scales.
    std::vector<std::pair<std::string, int>> traits;
    // Counts the studies of each trait type, keeping the types in order of first appearance, which
    // a sorted map would not.
    for (const std::string &trait : summary.traits) {
        auto at = std::find_if(traits.begin(), traits.end(), [&](const auto &t) { return t.first == trait; });
        if (at == traits.end()) traits.emplace_back(trait, 1);
        else ++at->second;
    }
    if (traits.size() > 1) {
        out.lines += "Studies of different trait types merged (--allow-mixed-traits):";
        // The comma goes before every entry but the first: binary, quantitative, binary gives ": 2
        // binary, 1 quantitative.".
        for (std::size_t t = 0; t < traits.size(); ++t)
            out.lines += format_text("%s %d ", t ? "," : "", traits[t].second) + traits[t].first;
        out.lines += ".\n";
    }
    return out;
}

int run(const std::vector<std::string> &args) {
    const MergeOptions options = parse_merge_options(args);
    // Help and version end the run before an output is opened; help wins when both are given.
    if (options.help) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("%s%s", version_line, build_facts().c_str());
        return 0;
    }
    const std::string score_path = options.out + ".score.txt", mac_path = options.out + ".mac.txt",
                      weight_path = options.out + ".weight.txt", log_path = options.out + ".log",
                      null_path = options.out + ".null.txt";
    // Compares each pair of studies once, by the path as written and then by same_file. This has
    // to finish before the OutputFile objects below are made, so that no output is opened over an
    // input. The null path is checked even under --no-calibration.
    for (std::size_t s = 0; s < options.studies.size(); ++s) {
        for (std::size_t t = 0; t < s; ++t)
            if (options.studies[s] == options.studies[t] || same_file(options.studies[s], options.studies[t]))
                throw FatalError("Error: The study file '" + options.studies[s] + "' is given twice.\n");
        refuse_input_as_output({score_path, mac_path, weight_path, log_path, null_path},
                               {{options.studies[s], "study file"}});
    }

    OutputFile score(score_path), mac(mac_path), weight(weight_path), log(log_path);
    // Made only when a study gives the law of its scores; otherwise its
    // temporary file goes with it.
    std::unique_ptr<OutputFile> null;
    // Under --no-calibration the pointer stays empty, and merge_studies is handed a null pointer
    // in its place.
    if (options.calibrate) null = std::make_unique<OutputFile>(null_path);
    // --threads accepts 1 to 1024, so a value that is not positive means the option was not given.
    const int threads = options.threads > 0 ? options.threads : available_cpus();
    std::string log_text = version_line;
    // The program by its name, not the path it was started by.
    log_text += "Command: ZARN-merge";
    // Starts at 1 because args[0] is the program; shell_word is applied to each argument so that
    // the logged command can be run again.
    for (std::size_t i = 1; i < args.size(); ++i) log_text += " " + shell_word(args[i]);
    log_text += "\n" + log_start_lines(threads, std::time(nullptr));
    std::string warnings;
    // The callback prints each warning as it comes and also keeps it, since the log text is put
    // together only after the merge.
    const MergeSummary summary = merge_studies(
        options.studies, options.weights, score, mac, weight,
        [&](const std::string &line) {
            std::fprintf(stderr, "%s\n", line.c_str());
            warnings += line + "\n";
        },
        threads, options.allow_mixed_traits, null.get());
    // Decides together whether the null file is committed, reported and named in the final
    // command, so the command never points to a file that was not kept.
    const bool calibrated = null && summary.with_law > 0;

    const std::size_t k = options.studies.size();
    const StudyLines studies = study_lines(options.studies, summary);
    std::fputs(studies.warnings.c_str(), stderr);
    std::string report = counted(static_cast<long long>(k), "study file") + ", " + counted(summary.genes, "gene") +
                         ", " + counted(summary.variants, "variant") + " merged.\n";
    if (summary.kept_apart > 0)
        report += counted(summary.kept_apart, "variant") + " with alleles matching in neither orientation kept apart (see " +
                  log_path + ").\n";
    if (summary.palindromic > 0)
        report += counted(summary.palindromic, "palindromic variant") + " (A/T or C/G alleles, compared as written) listed in " +
                  log_path + ".\n";
    if (calibrated) {
        // The verb follows the count: "1 of the 3 studies gives" but "2 of the 3 studies give".
        report += format_text("%lld of the %zu studies give%s the law of their scores (binary traits, or residuals far "
                              "from normal): ",
                              summary.with_law, k, summary.with_law == 1 ? "s" : "") +
                  null_path + " lets ZARN calibrate the tests to it.\n";
        if (summary.binary_without_law > 0)
            report += format_text("Warning: %lld binary %s of format ZARN-study-1 give%s no law of %s scores: taken "
                                  "as normal.\n",
                                  summary.binary_without_law, summary.binary_without_law == 1 ? "study" : "studies",
                                  summary.binary_without_law == 1 ? "s" : "",
                                  summary.binary_without_law == 1 ? "its" : "their");
        report += "Wrote " + score_path + ", " + mac_path + ", " + weight_path + ", " + null_path + " and " + log_path +
                  ".\n";
    } else {
        report += "Wrote " + score_path + ", " + mac_path + ", " + weight_path + " and " + log_path + ".\n";
    }
    std::string command = format_text("ZARN -nstudy %zu -ifile ", k) + shell_word(score_path) + " -MAC " +
                          shell_word(mac_path) + " -weight " + shell_word(weight_path);
    if (calibrated) command += " -null " + shell_word(null_path);
    command += "\n";
    log_text += warnings + studies.lines + studies.warnings + report;
    // The full list goes to the log alone; the report on standard output gives the count and
    // points there.
    if (summary.palindromic > 0)
        log_text += "Palindromic variants (A/T or C/G alleles), matched with their alleles as written (gene, variant, "
                    "studies):\n" +
                    summary.palindromes;
    log_text += "Analyse with: " + command + log_end_line(std::time(nullptr));
    log.write(log_text);

    // The log is committed after the data files it describes, and the report reaches standard
    // output only once all the commits have returned.
    score.commit();
    mac.commit();
    weight.commit();
    if (calibrated) null->commit();
    log.commit();
    std::fputs((studies.lines + report).c_str(), stdout);
    // Printed last and on a line of its own, as the usage text promises, so nothing may be written
    // to standard output after it.
    std::fputs(command.c_str(), stdout);
    return 0;
}

}  // namespace

// Accepts "flat" or "beta:A,B". For "beta:1,25" the comma is at index 6, so A is the one character
// from index 5, "1", and B is the rest from index 7, "25".
WeightRule parse_weight_rule(const std::string &value) {
    WeightRule rule;
    if (value == "flat") {
        rule.beta = false;
        return rule;
    }
    const std::size_t comma = value.find(',');
    // The tests rely on their order: once the prefix "beta:" holds and a comma exists, the comma
    // lies at index 5 or later, so comma - 5 cannot wrap around.
    if (value.rfind("beta:", 0) != 0 || comma == std::string::npos ||
        !parse_positive(value.substr(5, comma - 5), rule.a) || !parse_positive(value.substr(comma + 1), rule.b)) {
        // The rule's name, the text before its parameters.
        const std::string name = value.substr(0, value.find(':'));
        usage_error("--weights takes beta:A,B with A and B positive numbers, or flat; not '" + value + "'.",
                    did_you_mean(name, {"beta", "flat"}));
    }
    return rule;
}

// The handlers fill options during the scan, so --study and --studies may be mixed: --study a, a
// list of b and c, then --study d gives a, b, c, d.
MergeOptions parse_merge_options(const std::vector<std::string> &args) {
    MergeOptions options;
    if (args.size() <= 1) usage_error("no study file given (--study FILE or --studies LIST).");
    const CommandLine line = program_command_line(
        "ZARN-merge",
        {{"--study", true, [&](const std::string &v) { options.studies.push_back(v); }},
         {"--studies", true,
          [&](const std::string &v) {
              for (std::string &path : read_study_list(v)) options.studies.push_back(std::move(path));
          }},
         {"--out", true,
          [&](const std::string &v) {
              if (v.empty()) usage_error("--out needs a non-empty prefix.");
              options.out = v;
          }},
         {"--weights", true, [&](const std::string &v) { options.weights = parse_weight_rule(v); }},
         {"--threads", true,
          [&](const std::string &v) { options.threads = whole_option_value("ZARN-merge", "--threads", v, 1, 1024); }},
         {"--allow-mixed-traits", false, [&](const std::string &) { options.allow_mixed_traits = true; }},
         {"--no-calibration", false, [&](const std::string &) { options.calibrate = false; }}},
        options.help, options.version);
    scan_command_line(args, line);
    // Catches options given without a study, which the count of arguments above lets through;
    // --help and --version need none.
    if (!options.help && !options.version && options.studies.empty())
        usage_error("no study file given (--study FILE or --studies LIST).");
    return options;
}

int merge_main(int argc, char **argv) { return run_program(argc, argv, run); }
