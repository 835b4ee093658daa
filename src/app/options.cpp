/*
 * Turns ZARN's argument words into a filled RunSettings, prints what was settled and holds the
 * usage text. scan_options builds a table of callbacks that write into its own locals and hands it
 * to scan_command_line. Only after that scan does it run the steps that weigh several options
 * together: the thread cap, the default method, the results file names, the MAC requirement and
 * the weight warning. Method names and codes come from one table read in both directions.
 * print_option_summary expects the Options that scan_options returned, after those steps have
 * changed them.
 */
#include "app/options.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "app/command_line.h"
#include "base/error.h"
#include "io/reader.h"
#include "io/suggestion.h"

// Process 0 means the caller itself, so a mask narrowed by taskset or a batch system counts rather
// than the machine's total. A failed call and an empty mask both give 1, so callers can use the
// result as a thread count or as a cap without testing it for zero.
int available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

namespace {

// Method names as the command line gives them, with their codes.
constexpr std::pair<const char *, int> method_names[] = {
    {"quadratic", METHOD_QUADRATIC}, {"maximum", METHOD_MAXIMUM}, {"wquadratic", METHOD_WQUADRATIC},
    {"burden", METHOD_BURDEN},       {"skato", METHOD_SKATO},     {"acat", METHOD_ACAT}};

// The code of a method's name, -1 for none; and the name of a code.
int method_code(const std::string &name) {
    // The match is exact and case-sensitive: "burden" is found, while "Burden", " burden" and an
    // empty name are not.
    for (const auto &entry : method_names)
        if (name == entry.first) return entry.second;
    // scan_methods recognises an unknown name by a negative code, so the codes in method_names
    // have to stay non-negative.
    return -1;
}

// The reverse lookup, used for the names of the results files. A code without a row in
// method_names gives an empty text, and results_files would then build a name such as meta..out,
// so a new method needs its row in the table.
const char *method_text(int code) {
    for (const auto &entry : method_names)
        if (code == entry.second) return entry.first;
    return "";
}

// A usage error: its console text, then on standard error the facts that
// help (those that are not empty) and the pointer to the usage text.
FatalError usage_error(std::string report, std::vector<std::string> facts = {}) {
    // Each fact ends with its own newline, so the pointer to the usage text always starts a line.
    // Empty facts are dropped here, which lets callers pass a conditional text straight in without
    // testing it first.
    std::string fact;
    for (const std::string &line : facts)
        if (!line.empty()) fact += line + "\n";
    return FatalError(std::move(report), fact + "Run ZARN --help for the options.");
}

// Whether a method of the run weighs its variants (the weight file).
bool uses_weights(const RunSettings &settings) {
    // Works by exclusion: a code other than quadratic and maximum counts as weighted, and so would
    // a method added later. One weighted method in the list is enough. The list must already hold
    // the default method when none was named, since an empty list gives false.
    for (int method : settings.methods)
        if (method != METHOD_QUADRATIC && method != METHOD_MAXIMUM) return true;
    return false;
}

}  // namespace

// With several methods, out/meta.out has its file name at 4 and its dot at 8, so burden gives
// out/meta.burden.out. In run.d/meta the last dot, at 3, lies before the file name at 6, so it
// belongs to the directory and the method is appended: run.d/meta.burden.
std::vector<std::string> results_files(const std::string &out, const std::vector<int> &methods) {
    if (methods.size() == 1) return {out};
    const std::size_t slash = out.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = out.rfind('.');
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string::npos || dot <= base) dot = out.size();
    // The names keep the order of the methods, so the file at an index belongs to the method at
    // the same index.
    std::vector<std::string> files;
    for (int method : methods) files.push_back(out.substr(0, dot) + "." + method_text(method) + out.substr(dot));
    return files;
}

namespace {

// K/N with 1 <= K <= N, both whole numbers of at most nine digits.
bool parse_chunk(const std::string &text, int &k, int &n) {
    // 3/8 gives k = 3 and n = 8, while 9/8 fails only at the last comparison, when both numbers
    // have been stored. The outputs therefore mean nothing after a false result, and the caller
    // must stop, as scan_options does by throwing.
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) return false;
    // The length is tested before the number is read: nine digits at most reach 999999999, which
    // fits an int. Leading zeros count towards the nine, so 0000000001 is refused.
    const auto number = [](const std::string &t, int &out) {
        return t.size() <= 9 && parse_whole_number(t, 1, 999999999, out);
    };
    return number(text.substr(0, slash), k) && number(text.substr(slash + 1), n) && k <= n;
}

// -method: one method, or several separated by commas, each once.
void scan_methods(Options &options, const std::string &value) {
    // Starting from an empty list makes a later -method replace an earlier one instead of adding
    // to it.
    options.settings.methods.clear();
    std::size_t from = 0;
    std::string repeated, unknown;
    for (;;) {
        const std::size_t comma = value.find(',', from);
        // Without a further comma the length is npos, which takes the rest of the value. A
        // trailing comma, as in "burden,", leaves one more name that is empty; it finds no code
        // and is refused like any unknown name.
        const std::string name = value.substr(from, comma == std::string::npos ? comma : comma - from);
        const int code = method_code(name);
        // A name stops the scan when it has no code or when its code is already in the list. The
        // assignment below records it in the string for that case, which later selects the facts
        // of the error.
        if (code < 0 || std::find(options.settings.methods.begin(), options.settings.methods.end(), code) !=
                            options.settings.methods.end()) {
            (code >= 0 ? repeated : unknown) = name;
            // The emptied list is the sign of failure tested after the loop. It cannot be mistaken
            // for success, because a value that passes has pushed at least one code.
            options.settings.methods.clear();
            break;
        }
        options.settings.methods.push_back(code);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    if (options.settings.methods.empty()) {
        std::vector<std::string> names;
        for (const auto &entry : method_names) names.emplace_back(entry.first);
        const std::string report = format_text(
            "fail\nError: Unknown parameters '%s' for -method option. Three possible parameters are quadratic, "
            "maximum, and wquadratic.\n",
            value.c_str());
        if (!repeated.empty()) throw usage_error(report, {format_text("The method '%s' is named twice.", repeated.c_str())});
        // The report already quotes the whole value, so for -method foo the unknown name is not
        // repeated. For burden,foo the extra fact singles out foo, and the suggestion is sought
        // for that name alone.
        throw usage_error(report, {unknown.empty() || unknown == value
                                       ? std::string()
                                       : format_text("The method '%s' is unknown.", unknown.c_str()),
                                   did_you_mean(unknown, names),
                                   "The six methods are quadratic, maximum, wquadratic, burden, skato and acat; "
                                   "several may be named separated by commas, as in quadratic,burden,skato."});
    }
    // settings.method mirrors the first method of the list, and method_name keeps the value as
    // typed, so that the summary shows the whole comma list.
    options.settings.method = options.settings.methods.front();
    options.method_name = value;
    options.m_method = true;
}

}  // namespace

// Each callback overwrites what an earlier occurrence stored, which is how the last one wins. The
// callbacks hold references to options, settings and nstudy_text, so the table must not be used
// after this function returns.
Options scan_options(int argc, char **argv) {
    Options options;
    // Set before the scan, so that -threads replaces it when given.
    options.settings.n_threads = available_cpus();
    RunSettings &settings = options.settings;
    std::string nstudy_text;
    CommandLine line;
    // Every option takes a value. Suggestions follow this order.
    line.options = {
        // -nstudy and -MAC_LB: the value's leading integer, never refused.
        {"-nstudy", true,
         [&](const std::string &value) {
             settings.N_STUDY = leading_int(value);
             // The typed word is kept beside the integer so that the warning after the scan can
             // tell whether the two differ.
             nstudy_text = value;
         }},
        {"-MAC_LB", true,
         [&](const std::string &value) {
             settings.MAC_LB = leading_int(value);
             // Records that the option was given, whatever its value: -MAC_LB 0 is reported as a
             // bound of 0, not as the absence of one.
             options.m_mac = true;
         }},
        {"-MAC", true,
         [&](const std::string &value) {
             settings.macFile = value;
             settings.m_macfile = true;
         }},
        {"-method", true, [&](const std::string &value) { scan_methods(options, value); }},
        {"-weight", true,
         [&](const std::string &value) {
             settings.wtFile = value;
             settings.m_weight = true;
         }},
        {"-ifile", true, [&](const std::string &value) { settings.inFile = value; }},
        {"-ofile", true, [&](const std::string &value) { settings.outFile = value; }},
        {"-chunk", true,
         [&](const std::string &value) {
             if (!parse_chunk(value, settings.chunk_k, settings.chunk_n)) {
                 throw usage_error(format_text("\nError: Unknown parameters '%s' for -chunk option. The parameter is K/N, "
                                               "part K of N parts, with 1 <= K <= N.\n",
                                               value.c_str()));
             }
             options.chunk_name = value;
             options.m_chunk = true;
         }},
        {"-threads", true,
         [&](const std::string &value) {
             // Four digits at most, leading zeros counted, as the usage text
             // says: 1 to 9999.
             if (value.size() > 4 || !parse_whole_number(value, 1, 9999, settings.n_threads)) {
                 throw usage_error(format_text("\nError: Unknown parameters '%s' for -threads option. The parameter is "
                                               "the number of threads, from 1 to 9999.\n",
                                               value.c_str()));
             }
         }},
        {"-mvn", true,
         [&](const std::string &value) {
             if (value == "subregion") {
                 settings.mvn_engine = MVN_SUBREGION;
             } else if (value == "lattice") {
                 settings.mvn_engine = MVN_LATTICE;
             } else {
                 throw usage_error(format_text("\nError: Unknown parameters '%s' for -mvn option. Two possible "
                                               "parameters are subregion and lattice.\n",
                                               value.c_str()),
                                   {did_you_mean(value, {"subregion", "lattice"})});
             }
             // The engine has its default in the settings; this flag makes the summary mention the
             // engine only when the user named one.
             options.mvn_name = value;
             options.m_mvn = true;
         }},
        {"-info", true,
         [&](const std::string &value) {
             if (value != "yes" && value != "no") {
                 throw usage_error(format_text("\nError: Unknown parameters '%s' for -info option. Two possible "
                                               "parameters are yes and no.\n",
                                               value.c_str()),
                                   {did_you_mean(value, {"yes", "no"})});
             }
             // Other words have been refused above, so whatever is not "yes" here is "no".
             settings.info = value == "yes";
         }},
        {"-null", true,
         [&](const std::string &value) {
             settings.nullFile = value;
             settings.m_null = true;
         }},
    };
    // The words that stand alone, before any scan (ZARN_main).
    line.also_suggested = {"--help", "--version"};
    // A word that is valid only alone can reach this point when it stands among other words. The
    // user then learns that, since a suggestion of some similar option would mislead.
    line.unknown = [](const std::string &word, const std::string &suggestion) {
        const bool alone = word == "--help" || word == "-h" || word == "-help" || word == "--version";
        return usage_error(format_text("\nError: Unknown command line option '%s'.\n", word.c_str()),
                           {alone ? format_text("'%s' stands alone on the command line.", word.c_str()) : suggestion});
    };
    line.no_value = [](const std::string &word) {
        return usage_error(format_text("\nError: Command line option '%s' needs a value.\n", word.c_str()));
    };
    // The steps below compare options with one another, so they have to wait for the complete
    // scan: -MAC may well stand after the -MAC_LB that needs it.
    scan_command_line(std::vector<std::string>(argv, argv + argc), line);
    // More workers than CPUs only wait on one another (and each costs a
    // stack): the surplus is not started.
    const int cpus = available_cpus();
    if (settings.n_threads > cpus) {
        note("-threads %d is more than the %d CPUs this process may use; %d worker threads are used.",
             settings.n_threads, cpus, cpus);
        settings.n_threads = cpus;
    }
    // Without -method the list is empty, and the default held in settings.method becomes its one
    // entry. results_files and uses_weights look at the list alone, so this line has to come
    // before both.
    if (settings.methods.empty()) settings.methods.push_back(settings.method);
    settings.outFiles = results_files(settings.outFile, settings.methods);
    // A bound of 0 or less asks nothing of the counts, so it passes without a -MAC file.
    if (settings.MAC_LB > 0 && !settings.m_macfile) {
        throw usage_error(format_text("\nError: MAC information not provided.\n"),
                          {format_text("-MAC_LB %d needs -MAC FILE, the minor allele count of every score-file row.",
                                       settings.MAC_LB)});
    }
    // Below one study the rows are read for their gene IDs alone.
    if (settings.N_STUDY < 1) {
        // For -nstudy -2 the integer prints exactly as typed and is shown bare. For -nstudy -2x
        // the two differ, so the warning quotes the word and adds "(read as -2)".
        const bool as_written = std::to_string(settings.N_STUDY) == nstudy_text;
        note("Warning: -nstudy %s%s%s is below 1: no study is read and every gene will be NA.",
             as_written ? "" : "'", nstudy_text.c_str(),
             as_written ? "" : format_text("' (read as %d)", settings.N_STUDY).c_str());
    }
    // One weighted method keeps the file: quadratic,burden passes silently, while
    // quadratic,maximum brings the warning.
    if (settings.m_weight && !uses_weights(settings)) {
        std::printf("Warning: Weight file is not required for the method you specified.\n");
        // With the flag cleared, the summary no longer names the weight file.
        settings.m_weight = false;
    }
    return options;
}

// Reads the settings as scan_options left them, so the results files appear with their final
// names. The m_ flags of Options decide whether a line speaks of a given value or of the default.
void print_option_summary(const Options &options) {
    const RunSettings &settings = options.settings;
    std::printf("OPTIONS:\n");
    if (options.m_mac)
        std::printf("        -- The MAC lower bound is %d.\n", settings.MAC_LB);
    else
        std::printf("        -- No MAC lower bound is applied.\n");
    if (settings.m_macfile) std::printf("        -- MAC information is extracted from file '%s'.\n", settings.macFile.c_str());
    // The default name below is a literal, not looked up from settings.method, so a change of the
    // default method has to be made here and in the usage text as well.
    if (options.m_method)
        std::printf("        -- The method to combine score statistics is '%s'.\n", options.method_name.c_str());
    else
        std::printf("        -- The method to combine score statistics is 'quadratic'.\n");
    if (options.m_mvn) std::printf("        -- The engine of the maximum test is '%s'.\n", options.mvn_name.c_str());
    // The flat-weight line appears for any weighted method without a file, burden, skato and acat
    // included, although its text names only the quadratic test.
    if (uses_weights(settings)) {
        if (settings.m_weight)
            std::printf("        -- weight information is extracted from file '%s'.\n", settings.wtFile.c_str());
        else
            std::printf("        -- Flat weight is used in weighted quadratic test.\n");
    }
    if (settings.m_null)
        std::printf("        -- The null law of the scores is extracted from file '%s'.\n", settings.nullFile.c_str());
    if (options.m_chunk) std::printf("        -- Only the genes of part %d of %d are analysed.\n", settings.chunk_k, settings.chunk_n);
    if (settings.info)
        std::printf("        -- Results lines also give the variants used, their cumulative MAC and the studies "
                    "with scores.\n");
    for (const std::string &file : settings.outFiles)
        std::printf("        -- Meta results are written to file '%s'.\n", file.c_str());
    std::printf("\n");
}

// The text is itself the format string of printf, without arguments, so a percent sign added to it
// must be written twice. The defaults it quotes are plain text and have to be kept in step with
// the settings by hand.
void print_usage() {
    std::printf(
        "Usage: ZARN [option value]...\n"
        "Gene-level meta-analysis of score statistics and their covariances.\n"
        "\n"
        "Options (each followed by its value; the last occurrence wins):\n"
        "  -nstudy N       number of studies in each score-file row (default 1)\n"
        "  -MAC_LB N       keep variants whose minor allele count is at least N (default 0; above 0 needs -MAC)\n"
        "  -MAC file       minor allele counts, one row per score-file row (default none: every count is 0)\n"
        "  -method name    quadratic, maximum, wquadratic, burden, skato or acat (default quadratic); several\n"
        "                  separated by commas are run in one pass, each to its own results file\n"
        "  -weight file    variant weights for wquadratic, burden, skato and acat, one row per score-file row\n"
        "                  (default none: flat weights)\n"
        "                  w enters wquadratic as w U^2, burden as sqrt(w) U: SKAT's dbeta(MAF; a, b) goes in squared\n"
        "  -null file      the studies' null law of their scores, one row per score-file row, as ZARN-merge writes\n"
        "                  it: every method calibrated to it, with the column Calibrated (default none)\n"
        "  -ifile file     the score file (default score.txt)\n"
        "  -ofile file     the results file, replaced when the analysis starts (default meta.out)\n"
        "  -chunk K/N      analyse only part K of N parts of the genes, for runs split over a cluster (default 1/1)\n"
        "  -mvn engine     maximum test: subregion (subregion cubature up to 20 variables) or lattice (default\n"
        "                  subregion)\n"
        "  -threads N      worker threads (default: the CPUs the process may use); the output is the same for any N\n"
        "  -info yes|no    yes adds to every results line the variants used, their cumulative MAC (NA without\n"
        "                  -MAC) and the studies with a score (default no)\n"
        "\n"
        "Alone on the command line: --help, -h or -help prints this text, --version the version.\n"
        "Without any option the defaults stand and score.txt is analysed.\n"
        "\n"
        "Example:\n"
        "  ZARN -nstudy 3 -MAC_LB 5 -MAC mac.txt -method wquadratic -weight weight.txt -ifile score.txt -ofile meta.out\n");
}
