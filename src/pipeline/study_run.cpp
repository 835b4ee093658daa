#include "pipeline/study_run.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/error.h"
#include "io/number_text.h"
#include "io/plink_files.h"
#include "io/reader.h"
#include "io/study_file.h"
#include "pipeline/ordered_batches.h"
#include "stats/gene_scores.h"
#include "stats/null_model.h"

namespace {

// A batch of genes closes at this many variants or genes: large enough that
// handing it out costs nothing beside its work, small enough that the
// threads share the work evenly and the batches awaiting their turn to be
// written hold little.
constexpr std::size_t batch_variants = 2048;
constexpr std::size_t batch_genes = 256;

struct GroupLine {
    std::string gene;
    std::vector<std::string> variants;
    long long row = 0;
};

// The group file, read a gene at a time.
class GroupReader {
public:
    explicit GroupReader(const std::string &path) : path_(path), in_(path, std::ios::binary) {
        if (!in_) fatal_cannot_open(path, errno);
    }
    // The next gene's line; false after the last.
    bool next(GroupLine &group) {
        std::string line;
        while (std::getline(in_, line)) {
            ++row_;
            std::istringstream words(line);
            group.row = row_;
            group.variants.clear();
            if (!(words >> group.gene)) continue;
            std::string word;
            while (words >> word) group.variants.push_back(word);
            if (group.variants.empty())
                throw FatalError(format_text("Error: %s, row %lld: the gene %s lists no variant.\n", path_.c_str(),
                                             row_, group.gene.c_str()));
            return true;
        }
        return false;
    }

private:
    std::string path_;
    std::ifstream in_;
    long long row_ = 0;
};

// Finds a group-file variant in the .bim: by its ID, else as
// CHR:POS:REF:ALT in either orientation (REF is A2, ALT is A1). Returns the
// .bim index or -1; swapped tells that REF and ALT were given the other way.
long long find_variant(const std::string &name, const BimTable &bim, bool &swapped) {
    swapped = false;
    const long long id = bim.find_id(name);
    if (id >= 0) return id;
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = name.find(':', start);
        parts.push_back(name.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() != 4) return -1;
    char *end = nullptr;
    const long long pos = std::strtoll(parts[1].c_str(), &end, 10);
    if (parts[1].empty() || *end != '\0') return -1;
    const std::vector<std::size_t> here = bim.at_position(parts[0], pos);
    for (std::size_t v : here) {
        const BimVariant b = bim.variant(v);
        if (b.a2 == parts[2] && b.a1 == parts[3]) return static_cast<long long>(v);
    }
    for (std::size_t v : here) {
        const BimVariant b = bim.variant(v);
        if (b.a1 == parts[2] && b.a2 == parts[3]) {
            swapped = true;
            return static_cast<long long>(v);
        }
    }
    return -1;
}

}  // namespace

StudyRunSummary run_study(const StudyRunOptions &o) {
    StudyRunSummary summary;
    const std::vector<FamSample> fam = read_fam(o.bfile + ".fam");
    const BimTable bim(o.bfile + ".bim");
    const BedFile bed(o.bfile + ".bed", bim.size(), fam.size());

    const SampleTable pheno =
        read_sample_table(o.pheno, o.pheno_name.empty() ? std::vector<std::string>() : std::vector<std::string>{o.pheno_name});
    SampleTable covar;
    if (!o.covar.empty()) covar = read_sample_table(o.covar, o.covar_names);
    const std::string &pheno_name = pheno.columns[0];

    // The phenotype of every .fam sample, coded once over all of them so
    // that the trait type does not depend on which samples are left out.
    std::vector<double> raw(fam.size(), std::nan(""));
    for (std::size_t i = 0; i < fam.size(); ++i) {
        const auto row = pheno.rows.find({fam[i].fid, fam[i].iid});
        if (row != pheno.rows.end()) raw[i] = row->second[0];
    }
    const Trait trait = code_trait(pheno_name, raw, o.trait);
    summary.binary = trait.binary;

    std::vector<std::size_t> used;
    std::vector<double> y;
    std::vector<std::vector<double>> columns(covar.columns.size());
    std::string left_out;
    for (std::size_t i = 0; i < fam.size(); ++i) {
        bool keep = !std::isnan(trait.values[i]);
        const std::vector<double> *values = nullptr;
        if (keep && !o.covar.empty()) {
            const auto row = covar.rows.find({fam[i].fid, fam[i].iid});
            keep = row != covar.rows.end();
            if (keep) {
                values = &row->second;
                for (double v : *values) keep = keep && !std::isnan(v);
            }
        }
        if (!keep) {
            ++summary.samples_left_out;
            left_out += "  " + fam[i].fid + " " + fam[i].iid + "\n";
            continue;
        }
        used.push_back(i);
        y.push_back(trait.values[i]);
        if (values)
            for (std::size_t c = 0; c < values->size(); ++c) columns[c].push_back((*values)[c]);
    }
    summary.samples_used = static_cast<long long>(used.size());
    const Design design = make_design(used.size(), covar.columns, columns);
    const NullModel model = fit_null_model(design, y, trait.binary);

    std::string fit = trait.binary ? "logistic" : "least_squares";
    fit += " phi=" + number_text(model.phi) + (trait.binary ? " deviance=" : " rss=") + number_text(model.deviance) +
           format_text(" iterations=%d", model.iterations);
    for (std::size_t j = 0; j < design.p; ++j) fit += " beta_" + design.names[j] + "=" + number_text(model.beta[j]);

    GroupReader groups(o.groups);

    StudyHeader header;
    header.samples = summary.samples_used;
    header.trait = trait.binary ? "binary" : "quantitative";
    header.covariates = covar.columns;
    header.null_model = fit;
    StudyFileWriter writer(o.study_path, header);

    // The place of each .fam sample among those used, -1 if left out.
    std::vector<std::int32_t> slot(fam.size(), -1);
    for (std::size_t i = 0; i < used.size(); ++i) slot[used[i]] = static_cast<std::int32_t>(i);

    // Genes are taken from the group file in batches, done by the threads,
    // and written in the group file's order.
    struct Batch {
        std::vector<GroupLine> genes;
        std::string rows, not_found, swapped, empty_genes;
        long long written = 0, variants = 0, missing = 0, swaps = 0, empty = 0;
        // Empties the batch for its next use; its texts keep their memory
        // unless a large gene made them large.
        void clear() {
            recycle_text(rows);
            genes.clear(), not_found.clear(), swapped.clear(), empty_genes.clear();
            written = variants = missing = swaps = empty = 0;
        }
    };
    // Each thread's buffers, kept from gene to gene.
    struct Scratch {
        std::vector<std::uint32_t> place;
        std::vector<signed char> count;
        std::vector<double> work;
    };
    std::mutex scratch_lock;
    std::vector<std::unique_ptr<Scratch>> spare;
    std::string not_found, empty_genes, swapped_log;

    const auto take = [&](Batch &batch) {
        std::size_t variants = 0;
        GroupLine group;
        while (variants < batch_variants && batch.genes.size() < batch_genes && groups.next(group)) {
            variants += group.variants.size();
            batch.genes.push_back(std::move(group));
        }
        return !batch.genes.empty();
    };
    const auto work = [&](Batch &batch) {
        std::unique_ptr<Scratch> scratch;
        {
            std::lock_guard<std::mutex> guard(scratch_lock);
            if (!spare.empty()) {
                scratch = std::move(spare.back());
                spare.pop_back();
            }
        }
        if (!scratch) scratch = std::make_unique<Scratch>();
        std::size_t first = bim.size(), last = 0;
        for (const GroupLine &group : batch.genes) {
            std::vector<SparseVariant> genotypes;
            StudyGene gene;
            gene.id = group.gene;
            for (const std::string &name : group.variants) {
                bool swapped = false;
                const long long v = find_variant(name, bim, swapped);
                if (v < 0) {
                    ++batch.missing;
                    batch.not_found += "  " + group.gene + " " + name + "\n";
                    continue;
                }
                if (swapped) {
                    ++batch.swaps;
                    batch.swapped += "  " + group.gene + " " + name + "\n";
                }
                const std::size_t at = static_cast<std::size_t>(v);
                first = std::min(first, at);
                last = std::max(last, at + 1);
                bed.read_carriers(at, slot, scratch->place, scratch->count);
                genotypes.push_back(sparse_variant(scratch->place, scratch->count, used.size()));
                BimVariant named = bim.variant(at);
                StudyVariant row;
                row.chrom = std::move(named.chrom);
                row.pos = named.pos;
                row.ref = std::move(named.a2);
                row.alt = std::move(named.a1);
                row.alt_count = genotypes.back().alt_count;
                row.n_called = genotypes.back().n_called;
                gene.variants.push_back(std::move(row));
            }
            if (gene.variants.empty()) {
                ++batch.empty;
                batch.empty_genes += "  " + group.gene + "\n";
                continue;
            }
            const GeneScores scores = gene_scores(genotypes, design, model, scratch->work);
            const std::size_t k = gene.variants.size();
            for (std::size_t j = 0; j < k; ++j) {
                gene.variants[j].score = scores.u[j];
                gene.variants[j].cov.assign(scores.v.begin() + static_cast<std::ptrdiff_t>(j * k),
                                            scores.v.begin() + static_cast<std::ptrdiff_t>(j * k + j + 1));
            }
            append_gene_rows(batch.rows, gene);
            ++batch.written;
            batch.variants += static_cast<long long>(k);
        }
        // The genotype pages read are handed back: the run's memory stays
        // that of the genes at work.
        bed.release(first, last);
        std::lock_guard<std::mutex> guard(scratch_lock);
        spare.push_back(std::move(scratch));
    };
    const auto emit = [&](Batch &batch) {
        writer.write_rows(batch.rows);
        summary.genes_written += batch.written;
        summary.variants_written += batch.variants;
        summary.variants_not_found += batch.missing;
        summary.variants_swapped += batch.swaps;
        summary.genes_without_variants += batch.empty;
        not_found += batch.not_found;
        swapped_log += batch.swapped;
        empty_genes += batch.empty_genes;
    };
    run_ordered_batches<Batch>(o.threads, take, work, emit);
    if (summary.genes_written == 0)
        throw FatalError("Error: None of the variants of the group file " + o.groups + " is in " + o.bfile + ".bim.\n");
    writer.finish();

    std::string &log = summary.log;
    log += "Trait: " + pheno_name + ", " + header.trait + "\n";
    log += "Covariates:";
    for (const std::string &c : covar.columns) log += " " + c;
    log += covar.columns.empty() ? " none\n" : "\n";
    log += "Null model: " + fit + "\n";
    log += format_text("Samples used: %lld; left out (missing phenotype or covariate): %lld\n", summary.samples_used,
                       summary.samples_left_out);
    if (!left_out.empty()) log += "Samples left out:\n" + left_out;
    if (!not_found.empty()) log += "Variants of the group file not in the .bim (gene, variant):\n" + not_found;
    if (!swapped_log.empty())
        log += "Variants named with REF and ALT swapped relative to the .bim, written as the .bim has them:\n" + swapped_log;
    if (!empty_genes.empty()) log += "Genes with none of their variants in the .bim, left out:\n" + empty_genes;
    return summary;
}
