/*
 * Draws the gene p-values of one or more results files into a single picture and prints a table of
 * their counts and lambda. parse_qq_options turns the words into QqOptions; run then reads each
 * file into a series, draws them together, commits the picture and only afterwards prints. qq_main
 * passes run to run_program, which reports whatever any of these steps throws.
 */
#include "app/qq_driver.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/build_info.h"
#include "app/command_line.h"
#include "app/program_entry.h"
#include "base/error.h"
#include "io/output_file.h"
#include "stats/qq.h"

namespace {

constexpr const char *version_line = "ZARN-qq 3.0\n";

constexpr const char *usage_text =
    "ZARN-qq: QQ plot and genomic-control lambda of gene p-values.\n"
    "\n"
    "Usage: ZARN-qq [options] RESULTS [RESULTS ...]\n"
    "\n"
    "RESULTS are results files of ZARN (any method, with or without -info\n"
    "columns; plain, gzip or bgzip), one colour each.\n"
    "\n"
    "  --out FILE          the SVG picture (default qq.svg)\n"
    "  --label-below P     the significance line; genes below it are labelled\n"
    "                      (default 2.5e-6)\n"
    "  --max-labels N      labels per file at most, smallest p first (default 20,\n"
    "                      at most 1000)\n"
    "  --title TEXT        the title (default: QQ plot of gene p-values)\n"
    "  --help              this text\n"
    "  --version           the version and the build\n"
    "\n"
    "Standard output: per file the genes with a p-value, those without (NA),\n"
    "lambda and the counts of p-values below 1e-2, 1e-4 and 2.5e-6, and a note\n"
    "where lambda rests on fewer than 1,000 genes.\n";

// Throws by itself, so an option callback can refuse a value in one statement.
[[noreturn]] void usage_error(const std::string &reason) { throw usage_refusal("ZARN-qq", reason); }

int run(const std::vector<std::string> &args) {
    const QqOptions options = parse_qq_options(args);
    // Help wins when both words are given, and either one ends the run before a file is touched.
    if (options.help) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("%s%s", version_line, build_facts().c_str());
        return 0;
    }
    // Every input is compared with the output before the first one is read.
    for (const std::string &file : options.files) refuse_input_as_output({options.out}, {{file, "results file"}});

    std::vector<QqSeries> series;
    // All series are read before the output is opened, so an error in the last file ends the run
    // with no picture begun.
    for (const std::string &file : options.files) series.push_back(read_qq_series(file, options.style.label_below));
    OutputFile out(options.out);
    const QqPicture picture = draw_qq(series, options.style);
    out.write(picture.svg);
    // The table comes after the commit, so a failure in drawing or writing leaves no summary on
    // standard output.
    out.commit();

    std::printf("File\tGenes\tNA\tLambda\tBelow_1e-2\tBelow_1e-4\tBelow_2.5e-6\n");
    for (const QqSeries &s : series) {
        // A NaN lambda is shown as NA, because printf's own text for it varies between nan and
        // -nan.
        const std::string lambda = std::isnan(s.lambda) ? "NA" : format_text("%.4f", s.lambda);
        // The three thresholds repeat those named in the header line above, so the two must change
        // together.
        std::printf("%s\t%zu\t%lld\t%s\t%lld\t%lld\t%lld\n", s.name.c_str(), s.pvalues.size(), s.missing,
                    lambda.c_str(), count_below(s.pvalues, 1e-2), count_below(s.pvalues, 1e-4),
                    count_below(s.pvalues, 2.5e-6));
    }
    // A second pass keeps the notes below the whole table, where they do not break its
    // tab-separated rows.
    for (const QqSeries &s : series)
        if (rough_lambda(s))
            std::printf("Note: the lambda of %s rests on %zu %s; with fewer than 1,000 it is a rough estimate.\n",
                        s.name.c_str(), s.pvalues.size(), s.pvalues.size() == 1 ? "gene" : "genes");
    std::printf("Wrote %s: %lld of %lld points drawn (one per pixel and file), %lld %s labelled", options.out.c_str(),
                picture.drawn, picture.points, picture.labelled, picture.labelled == 1 ? "gene" : "genes");
    if (picture.not_labelled > 0)
        std::printf(", %lld below the line not labelled (--max-labels, or no room)", picture.not_labelled);
    std::printf(".\n");
    return 0;
}

}  // namespace

QqOptions parse_qq_options(const std::vector<std::string> &args) {
    QqOptions options;
    CommandLine line = program_command_line(
        "ZARN-qq",
        {{"--out", true,
          [&](const std::string &v) {
              if (v.empty()) usage_error("--out needs a file name.");
              options.out = v;
          }},
         {"--label-below", true,
          [&](const std::string &v) {
              double p = 0.0;
              // Stated as the negation of the valid range so that NaN, for which every comparison
              // is false, is refused too. 1 passes and 0 does not.
              if (!parse_decimal_number(v, p) || !(p > 0.0 && p <= 1.0))
                  usage_error("--label-below takes a p-value above 0 and at most 1, not '" + v + "'.");
              options.style.label_below = p;
          }},
         {"--max-labels", true,
          [&](const std::string &v) {
              options.style.max_labels = whole_option_value("ZARN-qq", "--max-labels", v, 0, 1000);
          }},
         {"--title", true, [&](const std::string &v) { options.style.title = v; }}},
        options.help, options.version);
    // Words that do not begin with "--" (and are not -h) are results files.
    line.is_operand = [](const std::string &word) { return word.rfind("--", 0) != 0; };
    line.operand = [&](const std::string &word) { options.files.push_back(word); };
    scan_command_line(args, line);
    // Checked after the scan because --help and --version may stand anywhere and need no file.
    if (!options.help && !options.version && options.files.empty()) usage_error("no results file given.");
    return options;
}

int qq_main(int argc, char **argv) { return run_program(argc, argv, run); }
