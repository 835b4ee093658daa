#include "pipeline/study_run.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "io/gene_rules.h"
#include "io/group_file.h"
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

// ---------------------------------------------------------------------------
// Samples

// The samples the null model is fitted to: those of the .fam with the
// phenotype and every covariate, in .fam order.
struct StudySamples {
    std::string pheno_name;
    bool binary = false;
    std::vector<std::string> covariates;
    std::vector<std::size_t> used;             // the .fam index of each sample used
    std::vector<double> y;                     // their phenotype, coded
    std::vector<std::vector<double>> columns;  // their covariates, a column each
    long long left_out = 0;
    std::string left_out_list;                 // "  FID IID" lines
};

// Matches the phenotype and covariate tables to the .fam (match_to_fam). A
// table that shares no sample with the .fam, a phenotype without a value,
// and no sample with both the phenotype and every covariate are refused, so
// that none of them reaches the model as a phenotype without variation.
StudySamples match_samples(const StudyRunOptions &o, const std::string &fam_path, const std::vector<FamSample> &fam) {
    const auto read_table = [&](const std::string &path, const std::vector<std::string> &wanted, const char *prefix) {
        return o.no_header ? read_headerless_sample_table(path, wanted, prefix) : read_sample_table(path, wanted);
    };
    const SampleTable pheno = read_table(
        o.pheno, o.pheno_name.empty() ? std::vector<std::string>() : std::vector<std::string>{o.pheno_name}, "PHENO");
    SampleTable covar;
    if (!o.covar.empty()) covar = read_table(o.covar, o.covar_names, "COVAR");
    StudySamples s;
    s.pheno_name = pheno.columns[0];
    s.covariates = covar.columns;

    // The phenotype of every .fam sample, coded once over all of them so
    // that the trait type does not depend on which samples are left out.
    std::vector<double> raw(fam.size(), std::nan(""));
    const std::vector<const std::vector<double> *> pheno_rows = match_to_fam(pheno, fam_path, fam);
    for (std::size_t i = 0; i < fam.size(); ++i)
        if (pheno_rows[i]) raw[i] = (*pheno_rows[i])[0];
    const Trait trait = code_trait(s.pheno_name, raw, o.trait);
    s.binary = trait.binary;
    if (std::all_of(trait.values.begin(), trait.values.end(), [](double v) { return std::isnan(v); }))
        throw FatalError("Error: No sample of " + fam_path + " has a value of the phenotype " + excerpt(s.pheno_name) +
                         " in " + o.pheno + ".\n");

    s.columns.resize(covar.columns.size());
    std::vector<const std::vector<double> *> covar_rows;
    if (!o.covar.empty()) covar_rows = match_to_fam(covar, fam_path, fam);
    for (std::size_t i = 0; i < fam.size(); ++i) {
        bool keep = !std::isnan(trait.values[i]);
        const std::vector<double> *values = nullptr;
        if (!o.covar.empty()) {
            values = covar_rows[i];
            keep = keep && values;
            if (keep)
                for (double v : *values) keep = keep && !std::isnan(v);
        }
        if (!keep) {
            ++s.left_out;
            s.left_out_list += "  " + fam[i].fid + " " + fam[i].iid + "\n";
            continue;
        }
        s.used.push_back(i);
        s.y.push_back(trait.values[i]);
        if (values)
            for (std::size_t c = 0; c < values->size(); ++c) s.columns[c].push_back((*values)[c]);
    }
    if (s.used.empty())
        throw FatalError("Error: No sample of " + fam_path + " has both a value of the phenotype " +
                         excerpt(s.pheno_name) + " and of every covariate of " + o.covar + ".\n");
    return s;
}

// ---------------------------------------------------------------------------
// Null model

struct StudyModel {
    Design design;
    NullModel model;
    // The fit as the per-study file's header and the log give it.
    std::string fit;
};

StudyModel fit_model(const StudySamples &s) {
    StudyModel m;
    m.design = make_design(s.used.size(), s.covariates, s.columns);
    m.model = fit_null_model(m.design, s.y, s.binary);
    m.fit = s.binary ? "logistic" : "least_squares";
    m.fit += " phi=" + number_text(m.model.phi) + (s.binary ? " deviance=" : " rss=") + number_text(m.model.deviance) +
             format_text(" iterations=%d", m.model.iterations);
    for (std::size_t j = 0; j < m.design.p; ++j)
        m.fit += " beta_" + m.design.names[j] + "=" + number_text(m.model.beta[j]);
    return m;
}

// ---------------------------------------------------------------------------
// Group file

// "row 6", "rows 6 and 301", "rows 6, 9 and 12", "rows 6, 9, 12 and 4
// more": lines of the .bim, at most three named.
std::string bim_rows(const BimTable &bim, const std::vector<std::size_t> &variants) {
    std::string text = variants.size() == 1 ? "row " : "rows ";
    const std::size_t named = std::min<std::size_t>(variants.size(), 3);
    for (std::size_t k = 0; k < named; ++k) {
        if (k > 0) text += k + 1 == variants.size() ? " and " : ", ";
        text += std::to_string(bim.line_of(variants[k]));
    }
    if (variants.size() > named) text += format_text(" and %zu more", variants.size() - named);
    return text;
}

// A group-file variant in the .bim: its index (-1 when it is not there),
// whether it was named with REF and ALT swapped, and, for a name that
// several rows of the .bim answer, why it is ambiguous.
struct FoundVariant {
    long long index = -1;
    bool swapped = false;
    std::string ambiguity;
};

// Finds a group-file variant in the .bim: by its ID, else as
// CHR:POS:REF:ALT in either orientation (REF is A2, ALT is A1). An ID that
// several rows carry (as "." often is), or a position and alleles that
// several rows hold (the same variant twice, or in both orientations),
// cannot tell which genotypes are meant.
FoundVariant find_variant(const std::string &name, const BimTable &bim, const std::string &bim_path) {
    FoundVariant found;
    bool shared = false;
    found.index = bim.find_id(name, &shared);
    if (found.index >= 0) {
        if (shared)
            found.ambiguity = bim_rows(bim, bim.all_with_id(name)) + " of " + bim_path +
                              " carry this ID; name the variant as CHR:POS:REF:ALT";
        return found;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = name.find(':', start);
        parts.push_back(name.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() != 4) return found;
    char *end = nullptr;
    const long long pos = std::strtoll(parts[1].c_str(), &end, 10);
    if (parts[1].empty() || *end != '\0') return found;
    std::vector<std::size_t> matches;
    for (std::size_t v : bim.at_position(parts[0], pos)) {
        const BimVariant b = bim.variant(v);
        const bool forward = b.a2 == parts[2] && b.a1 == parts[3];
        if (!forward && !(b.a1 == parts[2] && b.a2 == parts[3])) continue;
        if (matches.empty()) {
            found.index = static_cast<long long>(v);
            found.swapped = !forward;
        }
        matches.push_back(v);
    }
    if (matches.size() > 1)
        found.ambiguity = bim_rows(bim, matches) + " of " + bim_path +
                          " hold this variant (in either orientation); keep one of them in the .bim";
    return found;
}

// ---------------------------------------------------------------------------
// Genes

// What the genes' rows leave for the log.
struct GeneLists {
    std::string not_found, swapped, empty_genes;
};

// The genes of the group file, computed and written to the per-study file
// in the group file's order; counts in summary.
GeneLists write_genes(GroupReader &groups, const std::string &bim_path, const BimTable &bim, const BedFile &bed,
                      const StudySamples &samples, const StudyModel &fitted, int threads, StudyFileWriter &writer,
                      StudyRunSummary &summary) {
    const std::vector<std::size_t> &used = samples.used;
    const Design &design = fitted.design;
    const NullModel &model = fitted.model;
    // The place of each .fam sample among those used, -1 if left out.
    std::vector<std::int32_t> slot(bed.samples(), -1);
    for (std::size_t i = 0; i < used.size(); ++i) slot[used[i]] = static_cast<std::int32_t>(i);

    // Genes are taken from the group file in batches, done by the threads,
    // and written in the group file's order. A fault is held by its batch
    // and thrown when the batch's turn to be written comes, so that a run
    // on any number of threads stops at the first fault of the group file,
    // as a run on one does.
    struct Batch {
        std::vector<GroupLine> genes;
        std::string rows, not_found, swapped, empty_genes;
        long long written = 0, variants = 0, missing = 0, swaps = 0, empty = 0;
        // The first fault of the batch's genes, else that of the reading
        // after them.
        std::exception_ptr fault;
        // Empties the batch for its next use; its texts keep their memory
        // unless a large gene made them large.
        void clear() {
            recycle_text(rows);
            genes.clear(), not_found.clear(), swapped.clear(), empty_genes.clear();
            written = variants = missing = swaps = empty = 0;
            fault = nullptr;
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
    GeneLists lists;
    bool read_all = false;

    const auto take = [&](Batch &batch) {
        std::size_t variants = 0;
        GroupLine group;
        try {
            while (!read_all && variants < batch_variants && batch.genes.size() < batch_genes) {
                if (!groups.next(group)) {
                    read_all = true;
                    break;
                }
                variants += group.variants.size();
                batch.genes.push_back(std::move(group));
            }
        } catch (...) {
            batch.fault = std::current_exception();
            read_all = true;
        }
        return !batch.genes.empty() || batch.fault;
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
            // The name of each variant found, for a variant named twice.
            std::vector<const std::string *> names;
            try {
                for (std::size_t k = 0; k < group.variants.size(); ++k) {
                    const std::string &name = group.variants[k];
                    const FoundVariant found = find_variant(name, bim, bim_path);
                    const auto refuse = [&](const std::string &reason) {
                        fatal_row(groups.path(), group.row_of(k),
                                  "the variant " + quoted_excerpt(name) + " of gene " + quoted_excerpt(group.gene) +
                                      reason);
                    };
                    if (!found.ambiguity.empty()) refuse(" is ambiguous: " + found.ambiguity);
                    if (found.index < 0) {
                        ++batch.missing;
                        batch.not_found += "  " + group.gene + " " + name + "\n";
                        continue;
                    }
                    const std::size_t at = static_cast<std::size_t>(found.index);
                    BimVariant named = bim.variant(at);
                    if (!valid_alleles(named.a2, named.a1))
                        refuse(format_text(" is row %lld of ", bim.line_of(at)) + bim_path + ", where " +
                               allele_fault(named.a2));
                    StudyVariant row;
                    row.chrom = std::move(named.chrom);
                    row.pos = named.pos;
                    row.ref = std::move(named.a2);
                    row.alt = std::move(named.a1);
                    const std::size_t earlier = repeated_variant(gene.variants, row);
                    if (earlier < gene.variants.size())
                        fatal_row(groups.path(), group.row_of(k),
                                  repeated_variant_fault(group.gene, row.chrom, row.pos, row.ref, row.alt) + " (as " +
                                      quoted_excerpt(*names[earlier]) + " and " + quoted_excerpt(name) + ")");
                    names.push_back(&name);
                    if (found.swapped) {
                        ++batch.swaps;
                        batch.swapped += "  " + group.gene + " " + name + "\n";
                    }
                    first = std::min(first, at);
                    last = std::max(last, at + 1);
                    bed.read_carriers(at, slot, scratch->place, scratch->count);
                    genotypes.push_back(sparse_variant(scratch->place, scratch->count, used.size()));
                    row.alt_count = genotypes.back().alt_count;
                    row.n_called = genotypes.back().n_called;
                    gene.variants.push_back(std::move(row));
                }
            } catch (const FatalError &) {
                batch.fault = std::current_exception();
                break;
            }
            if (gene.variants.empty()) {
                ++batch.empty;
                batch.empty_genes += "  " + group.gene + "\n";
                continue;
            }
            const GeneScores scores = gene_scores(genotypes, design, model, scratch->work);
            const std::size_t k = gene.variants.size();
            for (std::size_t j = 0; j < k; ++j) gene.variants[j].score = scores.u[j];
            append_gene_rows(batch.rows, gene, scores.v.data());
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
        if (batch.fault) std::rethrow_exception(batch.fault);
        writer.write_rows(batch.rows);
        summary.genes_written += batch.written;
        summary.variants_written += batch.variants;
        summary.variants_not_found += batch.missing;
        summary.variants_swapped += batch.swaps;
        summary.genes_without_variants += batch.empty;
        lists.not_found += batch.not_found;
        lists.swapped += batch.swapped;
        lists.empty_genes += batch.empty_genes;
    };
    run_ordered_batches<Batch>(threads, take, work, emit);
    return lists;
}

// ---------------------------------------------------------------------------
// Log

std::string study_log(const StudySamples &samples, const StudyModel &fitted, const StudyRunSummary &summary,
                      const GeneLists &lists) {
    std::string log;
    log += "Trait: " + samples.pheno_name + ", " + (samples.binary ? "binary" : "quantitative") + "\n";
    log += "Covariates:";
    for (const std::string &c : samples.covariates) log += " " + c;
    log += samples.covariates.empty() ? " none\n" : "\n";
    log += "Null model: " + fitted.fit + "\n";
    log += format_text("Samples used: %lld; left out (missing phenotype or covariate): %lld\n", summary.samples_used,
                       summary.samples_left_out);
    if (!samples.left_out_list.empty()) log += "Samples left out:\n" + samples.left_out_list;
    if (!lists.not_found.empty()) log += "Variants of the group file not in the .bim (gene, variant):\n" + lists.not_found;
    if (!lists.swapped.empty())
        log += "Variants named with REF and ALT swapped relative to the .bim, written as the .bim has them:\n" +
               lists.swapped;
    if (!lists.empty_genes.empty()) log += "Genes with none of their variants in the .bim, left out:\n" + lists.empty_genes;
    return log;
}

}  // namespace

StudyRunSummary run_study(const StudyRunOptions &o) {
    StudyRunSummary summary;
    const std::string fam_path = o.bfile + ".fam", bim_path = o.bfile + ".bim";
    const std::vector<FamSample> fam = read_fam(fam_path);
    const BimTable bim(bim_path);
    const BedFile bed(o.bfile + ".bed", bim.size(), fam.size());

    const StudySamples samples = match_samples(o, fam_path, fam);
    summary.binary = samples.binary;
    summary.samples_used = static_cast<long long>(samples.used.size());
    summary.samples_left_out = samples.left_out;
    const StudyModel fitted = fit_model(samples);

    GroupReader groups(o.groups, o.set_list ? GroupFormat::set_list : GroupFormat::groups);

    StudyHeader header;
    header.samples = summary.samples_used;
    header.trait = samples.binary ? "binary" : "quantitative";
    header.covariates = samples.covariates;
    header.null_model = fitted.fit;
    StudyFileWriter writer(o.study_path, header);

    const GeneLists lists = write_genes(groups, bim_path, bim, bed, samples, fitted, o.threads, writer, summary);
    if (summary.genes_written + summary.genes_without_variants == 0)
        throw FatalError("Error: The group file " + o.groups + " lists no gene.\n");
    if (summary.genes_written == 0)
        throw FatalError("Error: None of the variants of the group file " + o.groups + " is in " + bim_path + ".\n");
    writer.finish();
    summary.log = study_log(samples, fitted, summary, lists);
    return summary;
}
