/*
 * Takes one study from its command line to two outputs, the per-study file and a log.
 * parse_study_options gathers and checks the options; run derives the paths and the thread count
 * from them, refuses outputs that are inputs, and leaves the computation to run_study. The summary
 * that comes back becomes a report that goes both into the log and onto standard output. The log
 * is committed only after the computation, so an error on the way passes to run_program before
 * that.
 */
#include "app/study_driver.h"

#include <cstdio>
#include <ctime>
#include <functional>

#include "app/build_info.h"
#include "app/command_line.h"
#include "app/options.h"
#include "app/program_entry.h"
#include "base/error.h"
#include "io/output_file.h"

namespace {

// Serves both --version and the first line of the log, where the next text is appended directly,
// so it has to keep its newline.
constexpr const char *version_line = "ZARN-study 3.0 (per-study format ZARN-study-1)\n";

constexpr const char *usage_text =
    "ZARN-study: one study's score statistics and their covariances per gene,\n"
    "from PLINK 1 binary genotypes.\n"
    "\n"
    "Usage: ZARN-study --bfile PREFIX --pheno FILE --groups FILE [options]\n"
    "\n"
    "  --bfile PREFIX      genotypes in PREFIX.bed (variant-major), .bim, .fam;\n"
    "                      the .bim's A1 allele is counted (the alternative allele)\n"
    "  --pheno FILE        phenotypes: a header FID IID NAME... or #FID IID NAME...,\n"
    "                      then one row a sample; with IID NAME... or #IID NAME...\n"
    "                      the samples are matched on IID alone\n"
    "  --pheno-name NAME   the phenotype column (default the first)\n"
    "  --covar FILE        covariates, laid out as the phenotypes\n"
    "  --covar-name A,B    the covariate columns (default all)\n"
    "  --no-header         tables without a header line (PLINK 1's): FID, IID, then\n"
    "                      the columns PHENO1, PHENO2... or COVAR1, COVAR2...\n"
    "  --groups FILE       per gene its ID, then its variants by .bim ID or as\n"
    "                      CHR:POS:REF:ALT, separated by spaces or commas; a gene\n"
    "                      takes adjacent lines (one, or one a variant)\n"
    "  --set-list FILE     regenie's set list instead of --groups: a line a gene,\n"
    "                      GENE CHR POS VAR1,VAR2,...\n"
    "  --out PREFIX        writes PREFIX.study.gz and PREFIX.log (default zarn)\n"
    "  --binary            a binary trait (logistic null model)\n"
    "  --quantitative      a quantitative trait (least squares), whatever its values\n"
    "  --rint              a quantitative phenotype replaced by its rank-based inverse\n"
    "                      normal transform (Blom's offsets, ties averaged) before\n"
    "                      the fit\n"
    "  --no-compress       writes a plain PREFIX.study.txt instead of the BGZF\n"
    "                      PREFIX.study.gz\n"
    "  --threads N         threads (default: the CPUs this process may use); the\n"
    "                      file is the same for any number\n"
    "  --help              this text\n"
    "  --version           the version and the build\n"
    "\n"
    "NA, -9 and empty fields are missing; a sample missing the phenotype or a\n"
    "covariate is left out. The trait is binary when its values are 0/1, or\n"
    "1/2 with 0 missing.\n";

[[noreturn]] void usage_error(const std::string &reason) { throw usage_refusal("ZARN-study", reason); }

// AGE,SEX gives two names. An empty item is refused wherever it falls, so AGE,,SEX and AGE, both
// fail. Spaces are kept as part of a name, and a name given twice stays in the list twice.
std::vector<std::string> comma_list(const std::string &text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (items.back().empty()) usage_error("--covar-name takes names separated by commas, not '" + text + "'.");
        if (comma == std::string::npos) return items;
        start = comma + 1;
    }
}

int run(const std::vector<std::string> &args) {
    StudyOptions options = parse_study_options(args);
    if (options.help) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("%s%s", version_line, build_facts().c_str());
        return 0;
    }
    // The suffix depends on both --out and --no-compress, which may come in either order, so the
    // path is built only now: --out trait gives trait.study.gz, or trait.study.txt without
    // compression.
    options.run.study_path = options.out + (options.compress ? ".study.gz" : ".study.txt");
    // --threads accepts 1 to 1024, so a value that is not positive can only mean that the option
    // was not given. A number the user gave is passed on as it is, without a cap at the CPUs.
    options.run.threads = options.threads > 0 ? options.threads : available_cpus();
    const std::string log_path = options.out + ".log";
    const StudyRunOptions &in = options.run;
    // The covariate path is empty when --covar is not given; refuse_input_as_output skips empty
    // paths, so it needs no test here. The log is checked along with the study file, since --out
    // could lead either of them onto an input.
    refuse_input_as_output({in.study_path, log_path},
                           {{in.bfile + ".bed", "PLINK file"}, {in.bfile + ".bim", "PLINK file"},
                            {in.bfile + ".fam", "PLINK file"}, {in.pheno, "phenotype file"},
                            {in.covar, "covariate file"}, {in.groups, in.set_list ? "set list" : "group file"}});
    OutputFile log(log_path);
    // Taken before run_study, so that the start and end lines of the log enclose the computation.
    const std::time_t start = std::time(nullptr);
    const StudyRunSummary summary = run_study(options.run);

    std::string log_text = version_line;
    log_text += "Command: ZARN-study";
    // Starts at 1 because args[0] is the path of the program, for which the fixed name stands
    // above. Quoting each word keeps the logged command usable in a shell even when a path holds
    // spaces.
    for (std::size_t i = 1; i < args.size(); ++i) log_text += " " + shell_word(args[i]);
    log_text += "\n" + log_start_lines(options.run.threads, start) + summary.log;
    // Built apart from the log text because it is used twice: appended to the log below and
    // printed at the end.
    std::string report = counted(summary.samples_used, "sample") + " used, " +
                         std::to_string(summary.samples_left_out) + " left out; " +
                         (summary.binary ? "binary trait (logistic model).\n" : "quantitative trait (least squares).\n");
    if (summary.binary)
        report += counted(summary.cases, "case") + ", " + counted(summary.controls, "control") + ".\n";
    else
        report += "Residuals: skewness " + format_text("%.3f", summary.skewness) + ", excess kurtosis " +
                  format_text("%.3f", summary.excess_kurtosis) + ".\n";
    // Limited to quantitative traits, as the --rint it recommends transforms a quantitative
    // phenotype.
    if (!summary.binary && summary.format_version == 2)
        report += "Warning: the residuals are far from normal: the null law of the scores is taken from them (per-study "
                  "format ZARN-study-2); --rint transforms the phenotype instead.\n";
    report += counted(summary.genes_written, "gene") + ", " + counted(summary.variants_written, "variant") + " written.\n";
    // This line and the two after it appear only for a count above zero, and each points to the
    // log.
    if (summary.variants_not_found > 0)
        report += counted(summary.variants_not_found, "variant") + " of the group file not in the .bim (see " + log_path + ").\n";
    if (summary.genes_without_variants > 0)
        report += counted(summary.genes_without_variants, "gene") + " with no variant in the .bim left out (see " + log_path + ").\n";
    if (summary.variants_swapped > 0)
        report += counted(summary.variants_swapped, "variant") +
                  " named with REF and ALT swapped, written as the .bim has them (see " + log_path + ").\n";
    report += "Wrote " + options.run.study_path + " and " + log_path + ".\n";
    // The end time goes into the log alone; the console shows the report without it.
    log_text += report + log_end_line(std::time(nullptr));
    log.write(log_text);
    log.commit();
    // Printed after the commit, so the line that says what was written does not appear when the
    // commit throws.
    std::fputs(report.c_str(), stdout);
    return 0;
}

}  // namespace

StudyOptions parse_study_options(const std::vector<std::string> &args) {
    StudyOptions options;
    // args[0] is the program, so a size of 1 means no words at all. That case gets its own
    // message, which names the three inputs to give.
    if (args.size() <= 1) usage_error("no input given (--bfile, --pheno and --groups).");
    bool binary = false, quantitative = false;
    StudyRunOptions &run = options.run;
    // An option with a value takes a word that is not empty.
    const auto text = [](const char *name, std::function<void(const std::string &)> read) {
        // The inner callback copies name and read, because it is called during the scan, long
        // after this helper has returned.
        return CommandOption{name, true, [name, read](const std::string &value) {
                                 // Refusing empty values lets an empty string mean "not given" in
                                 // the checks that follow the scan.
                                 if (value.empty()) usage_error(std::string(name) + " needs a non-empty value.");
                                 read(value);
                             }};
    };
    // Both options store into run.groups, and set_list tells which layout the file has. A conflict
    // shows when the path is already filled under the other layout, so it is caught in either
    // order. The same option given twice is accepted, and the last one wins.
    const auto groups = [&](bool set_list) {
        // run is held by reference because it outlives the scan; set_list is a parameter that ends
        // with the outer call, so it is copied.
        return [&run, set_list](const std::string &value) {
            if (!run.groups.empty() && run.set_list != set_list)
                usage_error("--groups and --set-list exclude each other.");
            run.groups = value;
            run.set_list = set_list;
        };
    };
    const CommandLine line = program_command_line(
        "ZARN-study",
        {text("--bfile", [&](const std::string &v) { run.bfile = v; }),
         text("--pheno", [&](const std::string &v) { run.pheno = v; }),
         text("--pheno-name", [&](const std::string &v) { run.pheno_name = v; }),
         text("--covar", [&](const std::string &v) { run.covar = v; }),
         text("--covar-name", [&](const std::string &v) { run.covar_names = comma_list(v); }),
         {"--no-header", false, [&](const std::string &) { run.no_header = true; }},
         text("--groups", groups(false)),
         text("--set-list", groups(true)),
         text("--out", [&](const std::string &v) { options.out = v; }),
         {"--binary", false, [&](const std::string &) { binary = true; }},
         {"--quantitative", false, [&](const std::string &) { quantitative = true; }},
         {"--no-compress", false, [&](const std::string &) { options.compress = false; }},
         {"--rint", false, [&](const std::string &) { run.rint = true; }},
         text("--threads",
              [&](const std::string &v) {
                  options.threads = whole_option_value("ZARN-study", "--threads", v, 1, 1024);
              })},
        options.help, options.version);
    // The callbacks write into binary, quantitative and options, so none of them may be tested
    // before this call.
    scan_command_line(args, line);
    // Stands before the return for help, so the contradiction is refused even when --help is given
    // too.
    if (binary && quantitative) usage_error("--binary and --quantitative exclude each other.");
    // With neither flag the trait is left to detection; after the check above, at most one of them
    // is set.
    run.trait = binary ? TraitRule::binary : quantitative ? TraitRule::quantitative : TraitRule::detect;
    // Leaves before the required inputs are tested, so --help and --version work without them.
    if (options.help || options.version) return options;
    // run.groups is filled by --groups or by --set-list, so either one meets the requirement.
    if (run.bfile.empty() || run.pheno.empty() || run.groups.empty())
        usage_error("--bfile, --pheno and --groups are required.");
    // Only this direction is an error: --covar without names is accepted.
    if (!run.covar_names.empty() && run.covar.empty()) usage_error("--covar-name needs --covar.");
    return options;
}

int study_main(int argc, char **argv) { return run_program(argc, argv, run); }
