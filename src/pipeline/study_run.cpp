#include "pipeline/study_run.h"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "base/error.h"
#include "io/number_text.h"
#include "io/plink_files.h"
#include "io/reader.h"
#include "io/study_file.h"
#include "stats/gene_scores.h"
#include "stats/null_model.h"

namespace {

struct GroupLine {
    std::string gene;
    std::vector<std::string> variants;
    long long row = 0;
};

std::vector<GroupLine> read_groups(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fatal_cannot_open(path, errno);
    std::vector<GroupLine> groups;
    std::string line;
    long long row = 0;
    while (std::getline(in, line)) {
        ++row;
        std::istringstream words(line);
        GroupLine group;
        group.row = row;
        if (!(words >> group.gene)) continue;
        std::string word;
        while (words >> word) group.variants.push_back(word);
        if (group.variants.empty())
            throw FatalError(format_text("Error: %s, row %lld: the gene %s lists no variant.\n", path.c_str(), row,
                                         group.gene.c_str()));
        groups.push_back(std::move(group));
    }
    return groups;
}

// Finds a group-file variant in the .bim: by its ID, else as
// CHR:POS:REF:ALT in either orientation (REF is A2, ALT is A1). Returns the
// .bim index or -1; swapped tells that REF and ALT were given the other way.
long long find_variant(const std::string &name, const std::vector<BimVariant> &bim,
                       const std::map<std::string, std::size_t> &by_id,
                       const std::multimap<std::pair<std::string, long long>, std::size_t> &by_position, bool &swapped) {
    swapped = false;
    const auto id = by_id.find(name);
    if (id != by_id.end()) return static_cast<long long>(id->second);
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
    const auto range = by_position.equal_range({parts[0], pos});
    for (auto it = range.first; it != range.second; ++it) {
        const BimVariant &v = bim[it->second];
        if (v.a2 == parts[2] && v.a1 == parts[3]) return static_cast<long long>(it->second);
    }
    for (auto it = range.first; it != range.second; ++it) {
        const BimVariant &v = bim[it->second];
        if (v.a1 == parts[2] && v.a2 == parts[3]) {
            swapped = true;
            return static_cast<long long>(it->second);
        }
    }
    return -1;
}

}  // namespace

StudyRunSummary run_study(const StudyRunOptions &o) {
    StudyRunSummary summary;
    const std::vector<FamSample> fam = read_fam(o.bfile + ".fam");
    const std::vector<BimVariant> bim = read_bim(o.bfile + ".bim");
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

    std::map<std::string, std::size_t> by_id;
    std::multimap<std::pair<std::string, long long>, std::size_t> by_position;
    for (std::size_t v = 0; v < bim.size(); ++v) {
        by_id.emplace(bim[v].id, v);
        by_position.emplace(std::make_pair(bim[v].chrom, bim[v].pos), v);
    }
    const std::vector<GroupLine> groups = read_groups(o.groups);

    StudyHeader header;
    header.samples = summary.samples_used;
    header.trait = trait.binary ? "binary" : "quantitative";
    header.covariates = covar.columns;
    header.null_model = fit;
    StudyFileWriter writer(o.study_path, header);
    std::string not_found, empty_genes, swapped_log;
    std::vector<signed char> counts;
    for (const GroupLine &group : groups) {
        std::vector<SparseVariant> genotypes;
        StudyGene gene;
        gene.id = group.gene;
        for (const std::string &name : group.variants) {
            bool swapped = false;
            const long long v = find_variant(name, bim, by_id, by_position, swapped);
            if (v < 0) {
                ++summary.variants_not_found;
                not_found += "  " + group.gene + " " + name + "\n";
                continue;
            }
            if (swapped) {
                ++summary.variants_swapped;
                swapped_log += "  " + group.gene + " " + name + "\n";
            }
            bed.read_counts(static_cast<std::size_t>(v), counts);
            genotypes.push_back(sparse_variant(counts, used));
            StudyVariant row;
            row.chrom = bim[v].chrom;
            row.pos = bim[v].pos;
            row.ref = bim[v].a2;
            row.alt = bim[v].a1;
            row.alt_count = genotypes.back().alt_count;
            row.n_called = genotypes.back().n_called;
            gene.variants.push_back(std::move(row));
        }
        if (gene.variants.empty()) {
            ++summary.genes_without_variants;
            empty_genes += "  " + group.gene + "\n";
            continue;
        }
        const GeneScores scores = gene_scores(genotypes, design, model);
        const std::size_t k = gene.variants.size();
        for (std::size_t j = 0; j < k; ++j) {
            gene.variants[j].score = scores.u[j];
            gene.variants[j].cov.assign(scores.v.begin() + static_cast<std::ptrdiff_t>(j * k),
                                        scores.v.begin() + static_cast<std::ptrdiff_t>(j * k + j + 1));
        }
        writer.write_gene(gene);
        ++summary.genes_written;
        summary.variants_written += static_cast<long long>(k);
    }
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
