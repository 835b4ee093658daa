#include "app/ZARN.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/build_info.h"
#include "app/console.h"
#include "app/input_check.h"
#include "app/options.h"
#include "base/error.h"
#include "base/termination.h"
#include "io/reader.h"
#include "pipeline/gene_analysis.h"
#include "pipeline/gene_phase.h"

namespace {

// The gene phase, over the inputs as checked: those that could not be read
// twice are read from their copies.
void run_genes(Run &run) {
    const RunSettings &settings = run.options.settings;
    GenePlan &plan = run.plan;
    std::printf("\n*---------------- START ZARN ----------------*\n");
    std::printf("              %s\n", now_text().c_str());

    auto open_input = [](RowReader &in, FileDescriptor &copy) {
        return copy.valid() ? in.open_fd(copy.release()) : in.open();
    };
    RowReader score(settings.inFile);
    if (!open_input(score, plan.score_copy)) fatal_cannot_open(settings.inFile, score.open_error());
    std::vector<std::unique_ptr<RowReader>> readers;
    AlignedRows<RowReader> aligned{};
    for (std::size_t a = 0; a < ALIGNED_KINDS; a++) {
        if (!aligned_used(settings, a)) continue;
        readers.push_back(std::make_unique<RowReader>(aligned_path(settings, a)));
        RowReader &in = *readers.back();
        if (!open_input(in, plan.aligned[a].copy)) fatal_cannot_open(in.path(), in.open_error());
        // The gene phase starts at the first aligned row.
        for (long long r = 0; r < plan.aligned[a].header_rows; r++) gene_phase_row(in);
        aligned[a] = &in;
    }
    refuse_input_as_output(run);

    run_gene_phase(settings, plan, score, aligned, run.feed.get());
}

// The phases of a run, in order and never back: banner and start time;
// options; the checking pass and the data summary; the gene phase; the
// closing ruler with the end time.
int run_phases(Run &run, int argc, char **argv) {
    if (argc == 2) {
        const std::string_view word = argv[1];
        if (word == "--help" || word == "-h" || word == "-help") {
            print_usage();
            return 0;
        }
        if (word == "--version") {
            std::printf("ZARN 3.0 (19/March/2013)\n%s", build_facts().c_str());
            return 0;
        }
    }
    print_banner();
    std::printf("\nZARN started: %s\n", now_text().c_str());
    std::printf("\n*----------------- Loading options...-----------------*\n");
    run.options = scan_options(argc, argv);
    print_option_summary(run.options);

    std::printf("\n*----------------- Loading data...-----------------*\n");
    check_score_file(run);
    check_aligned_files(run);
    std::printf("\nDATA SUMMARY:\n");
    std::printf("#GENE = %d\n", run.plan.N_GENE);
    std::printf("\n");

    run_genes(run);

    std::printf("\n*----------------- END ZARN -----------------*\n");
    std::printf("              %s", now_text().c_str());
    return 0;
}

}  // namespace

int ZARN_main(int argc, char **argv) {
    // The console report is line buffered, so that a log written to a file
    // shows how far a run came when it is killed.
    std::setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
    hold_termination_during_writes();
    int status = 1;
    {
        // A fatal error ends the run inside stop_on_exceptions, before the
        // run's threads and files are released.
        Run run;
        stop_on_exceptions([&]() { status = run_phases(run, argc, argv); });
    }
    // A console report that could not be written (a full disk, a closed
    // stream) is a failed run.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "ZARN: Cannot write the console report: %s\n", std::strerror(errno));
        return 1;
    }
    return status;
}
