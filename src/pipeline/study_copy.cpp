#include "pipeline/study_copy.h"

#include <exception>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "io/study_file.h"
#include "pipeline/ordered_batches.h"

namespace {

// A run of genes' rows and what the parsing made of them.
struct Run {
    StudyRows rows;
    std::string bytes;                  // the genes as the copy keeps them
    std::vector<std::size_t> ends;      // where each gene's bytes end
    std::vector<std::string_view> ids;  // the genes met, views of rows.text
    std::vector<long long> first_rows;
    std::vector<std::size_t> sizes;     // variants of each gene
    // The run's first fault. Its gene is the last of ids when its first row
    // is sound (the gene is met), and not among them when not.
    std::exception_ptr fault;

    // Empties the run for its next use; the reading empties the rows.
    void clear() {
        bytes.clear();
        ends.clear();
        ids.clear();
        first_rows.clear();
        sizes.clear();
        fault = nullptr;
    }

    // Parses the genes in order, up to the first fault (any thread).
    void parse(const std::string &path, long long samples, const StudyLayout &layout) {
        ParsedGene gene;
        for (std::size_t g = 0; g < rows.genes(); ++g) {
            try {
                parse_gene(rows, g, path, samples, layout, gene);
            } catch (const FatalError &) {
                fault = std::current_exception();
            }
            if (fault && gene.variants.empty()) return;
            ids.push_back(gene.id);
            first_rows.push_back(gene.first_row);
            if (fault) return;
            StudySpill::encode(gene, layout.version == 2, bytes);
            ends.push_back(bytes.size());
            sizes.push_back(gene.variants.size());
        }
    }

    // The genes into the copy in order, each checked against the genes met
    // before it once its first row is read, as a reading row by row checks
    // them; then the faults, in the order of their rows.
    void keep(GeneRegister &seen, StudySpill &spill) const {
        for (std::size_t g = 0; g < ids.size(); ++g) {
            seen.add(ids[g], first_rows[g]);
            if (g == ends.size()) break;
            const std::size_t from = g ? ends[g - 1] : 0;
            spill.append_encoded(ids[g], sizes[g], std::string_view(bytes).substr(from, ends[g] - from));
        }
        if (fault) std::rethrow_exception(fault);
        if (rows.fault) std::rethrow_exception(rows.fault);
    }
};

}  // namespace

std::unique_ptr<StudySpill> copy_study(const std::string &path, int threads, std::size_t run_bytes,
                                       const std::function<void(const StudyHeader &)> &take_header) {
    StudyFileReader reader(path, threads);
    if (take_header) take_header(reader.header());
    GeneRegister seen(path);
    const StudyLayout layout = layout_of(reader.header());
    auto spill = std::make_unique<StudySpill>(layout.version == 2);
    spill->header = reader.header();
    const long long samples = reader.header().samples;
    run_ordered_batches<Run>(
        threads, [&](Run &run) { return reader.next_rows(run.rows, run_bytes); },
        [&](Run &run) { run.parse(path, samples, layout); }, [&](Run &run) { run.keep(seen, *spill); });
    spill->finish();
    return spill;
}
