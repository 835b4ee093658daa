#include "pipeline/study_run.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

#include <gsl/gsl_cdf.h>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "io/carriers.h"
#include "io/gene_rules.h"
#include "io/group_file.h"
#include "io/number_text.h"
#include "io/plink_files.h"
#include "io/reader.h"
#include "io/study_file.h"
#include "pipeline/ordered_batches.h"
#include "stats/gene_scores.h"
#include "stats/null_model.h"
#include "stats/score_law.h"

namespace {

// A batch of genes closes at this many variants or genes: large enough that
// handing it out costs nothing beside its work, small enough that the
// threads share the work evenly and the batches awaiting their turn to be
// written hold little.
constexpr std::size_t batch_variants = 2048;
// This limit closes batches of small genes: 256 genes of 2 variants each hold only 512 variants,
// far from the variant limit.
constexpr std::size_t batch_genes = 256;

// ---------------------------------------------------------------------------
// Samples

// The rank-based inverse normal transform: Phi^-1((r - 3/8) / (n + 1/4)) of
// each value's rank r, ties given their mean rank (Blom 1958; Beasley,
// Erickson and Allison 2009).
std::vector<double> rank_inverse_normal(const std::vector<double> &y) {
    const std::size_t n = y.size();
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return y[a] < y[b]; });
    std::vector<double> out(n);
    for (std::size_t from = 0; from < n;) {
        std::size_t to = from + 1;
        while (to < n && y[order[to]] == y[order[from]]) ++to;
        const double rank = 0.5 * static_cast<double>(from + 1 + to);  // the mean of ranks from + 1 .. to
        const double q = (rank - 0.375) / (static_cast<double>(n) + 0.25);
        for (std::size_t t = from; t < to; ++t) out[order[t]] = gsl_cdf_ugaussian_Pinv(q);
        from = to;
    }
    return out;
}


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
    if (o.rint) {
        if (s.binary)
            throw FatalError("Error: --rint transforms a quantitative phenotype; " + excerpt(s.pheno_name) +
                             " is binary.\n");
        s.y = rank_inverse_normal(s.y);
    }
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

// ---------------------------------------------------------------------------
// The null law of the scores

// What the per-study file gives of the scores' null law beyond their
// covariance (format 2): a binary trait's fitted probabilities, or a
// quantitative trait's residual law when it is far from normal.
struct NullLaw {
    int version = 1;
    bool binary = false;
    const std::vector<double> *mu = nullptr;  // fitted probabilities (binary)
    // Standardised residuals' law (quantitative): the points, and the
    // factor from an adjusted genotype to its coefficient, s / phi.
    double scale = 0;
    std::shared_ptr<const ResidualLaw> residuals;
};

// Residuals whose skewness or excess kurtosis is beyond these bounds are far
// from normal: the normal law would understate the tails of a rare
// variant's score, which is a sum of a few of them. Lighter tails than the
// normal's (negative excess kurtosis) leave the normal law on the safe
// side. Samples of normal residuals stay far inside (the standard errors
// are sqrt(6 / n) and sqrt(24 / n): 0.045 and 0.089 at 3,000 samples).
constexpr double skewness_bound = 0.25, kurtosis_bound = 0.5;

void residual_law(const std::vector<double> &sorted, std::vector<double> &points, std::vector<double> &masses);

NullLaw null_law(const StudySamples &samples, const StudyModel &fitted, StudyHeader &header) {
    NullLaw law;
    law.binary = samples.binary;
    const std::vector<double> &e = fitted.model.residual;
    const double n = static_cast<double>(e.size());
    if (samples.binary) {
        law.version = header.version = 2;
        law.mu = &fitted.model.mu;
        for (double y : samples.y) (y == 1 ? header.cases : header.controls) += 1;
        return law;
    }
    double m2 = 0, m3 = 0, m4 = 0;
    for (double r : e) {
        const double r2 = r * r;
        m2 += r2 / n, m3 += r2 * r / n, m4 += r2 * r2 / n;
    }
    header.skewness = m2 > 0 ? m3 / std::pow(m2, 1.5) : 0;
    header.excess_kurtosis = m2 > 0 ? m4 / (m2 * m2) - 3 : 0;
    if (!(std::fabs(header.skewness) > skewness_bound || header.excess_kurtosis > kurtosis_bound)) return law;
    law.version = header.version = 2;
    const double s = std::sqrt(m2);
    law.scale = s / fitted.model.phi;
    std::vector<double> sorted(e.begin(), e.end());
    std::sort(sorted.begin(), sorted.end());
    residual_law(sorted, header.residual_law, header.residual_mass);
    law.residuals = std::make_shared<ResidualLaw>(header.residual_law, header.residual_mass);
    return law;
}

// A variant of more carriers than a list holds, its carriers binned by
// genotype value and, for a binary trait, by fitted probability on equal
// steps of its logit over their range; each bin's probability the mean of
// its carriers'.
std::vector<CarrierBin> carrier_bins(const SparseVariant &g, const NullLaw &law) {
    std::map<std::pair<double, int>, CarrierBin> bins;
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    const auto logit = [](double mu) { return std::log(mu / (1 - mu)); };
    if (law.binary)
        for (std::uint32_t i : g.index) {
            const double l = logit((*law.mu)[i]);
            lo = std::min(lo, l), hi = std::max(hi, l);
        }
    for (std::size_t e = 0; e < g.index.size(); ++e) {
        int bin = 0;
        double mu = 0;
        if (law.binary) {
            mu = (*law.mu)[g.index[e]];
            bin = hi > lo ? std::min(carrier_mu_bins - 1, static_cast<int>((logit(mu) - lo) / (hi - lo) * carrier_mu_bins)) : 0;
        }
        CarrierBin &b = bins[{g.value[e], bin}];
        b.g = g.value[e];
        b.mu += mu;
        ++b.count;
    }
    std::vector<CarrierBin> out;
    for (auto &entry : bins) {
        CarrierBin b = entry.second;
        b.mu /= static_cast<double>(b.count);
        out.push_back(b);
    }
    return out;
}

// A variant's p-value in this study and the variance that gives it by the
// normal test.
struct StudyVariantLaw {
    double p = 1, var_adj = 0;
};

// The normal test's p-value below which the saddle point gives the
// study's p-value: above it the two agree to the digits a p-value of that
// size needs (SAIGE's rule of two standard deviations, Zhou et al. 2018).
constexpr double saddle_below = 0.05;

StudyVariantLaw study_variant_pvalue(double u, double variance, const CarrierList &carriers, double shift,
                                     const NullLaw &law) {
    StudyVariantLaw out;
    out.var_adj = variance;
    if (!(variance > 0) || u == 0) return out;
    out.p = std::erfc(std::fabs(u) / std::sqrt(2 * variance));
    if (!(out.p < saddle_below) || carriers.empty() || (!law.binary && !law.residuals)) return out;
    // The variant's score: its carriers' terms exactly, the rest normal with
    // the variance they leave (Dey et al. 2017).
    ScoreLaw score;
    double carried = 0.0;
    const auto add = [&](double b, double mu) {
        if (law.binary) {
            score.add_binary(b, mu);
            carried += mu * (1 - mu) * b * b;
        } else {
            score.add_residual(b, law.residuals);
            carried += b * b;
        }
    };
    for (const Carrier &c : carriers.carriers) add(c.gt, c.mu);
    for (const CarrierBin &b : carriers.bins)
        for (long long n = 0; n < b.count; ++n) add(b.g - shift, b.mu);
    score.add_normal(std::max(0.0, variance - carried));
    const double log_p = two_sided_tail(score, u).log_p;
    out.p = std::exp(log_p);
    // The variance whose normal two-sided tail at u is p.
    const double z = copula_limits({log_p})[0];
    if (z > 0 && std::isfinite(z)) out.var_adj = u * u / (z * z);
    return out;
}

// The residuals' law as the per-study file gives it (sorted holds the
// residuals in ascending order): the 32 smallest and the 32 largest as they
// are, each of mass 1 / n, where the tails of a few carriers' sums are
// decided, and between them the means of 192 bins of equal mass (a residual
// split between two bins where they meet); every residual as it is up to
// 256 samples. Standardised under the masses to mean 0 and variance 1.
void residual_law(const std::vector<double> &sorted, std::vector<double> &points, std::vector<double> &masses) {
    constexpr std::size_t ends = 32, bins = 192;
    const std::size_t n = sorted.size();
    const double share = 1.0 / static_cast<double>(n);
    points.clear();
    masses.clear();
    if (n <= 2 * ends + bins) {
        points = sorted;
        masses.assign(n, share);
    } else {
        for (std::size_t i = 0; i < ends; ++i) points.push_back(sorted[i]), masses.push_back(share);
        const double from = static_cast<double>(ends), width = static_cast<double>(n - 2 * ends) / bins;
        for (std::size_t b = 0; b < bins; ++b) {
            const double lo = from + width * static_cast<double>(b), hi = lo + width;
            double sum = 0;
            for (std::size_t i = static_cast<std::size_t>(lo); i < n && static_cast<double>(i) < hi; ++i)
                sum += (std::min(hi, static_cast<double>(i + 1)) - std::max(lo, static_cast<double>(i))) * sorted[i];
            points.push_back(sum / width);
            masses.push_back(width * share);
        }
        for (std::size_t i = n - ends; i < n; ++i) points.push_back(sorted[i]), masses.push_back(share);
    }
    double mean = 0, var = 0;
    for (std::size_t k = 0; k < points.size(); ++k) mean += masses[k] * points[k];
    for (std::size_t k = 0; k < points.size(); ++k) var += masses[k] * (points[k] - mean) * (points[k] - mean);
    const double sd = std::sqrt(var);
    for (double &p : points) p = (p - mean) / sd;
}

// The further columns of format 2 for a gene's variants: the shift, the
// carriers (numbered within the gene in the order of their first
// appearance), and the study's p-value with its adjusted variance.
void describe_null_law(const std::vector<SparseVariant> &genotypes, const GeneScores &scores, const NullLaw &law,
                       std::vector<std::uint32_t> &id_of, StudyGene &gene) {
    std::uint32_t ids = 0;
    std::vector<std::uint32_t> given;  // samples given an ID, to clear id_of after
    const std::size_t k = gene.variants.size();
    for (std::size_t j = 0; j < k; ++j) {
        StudyVariant &v = gene.variants[j];
        const SparseVariant &g = genotypes[j];
        // On the scale of the score's terms: sum GT (Y - MU) for a binary
        // trait, sum GT E over the standardised residuals E otherwise.
        const double scale = law.binary ? 1.0 : law.scale;
        v.shift = scores.shift[j] * scale;
        const double variance = scores.v[j * (j + 1) / 2 + j];
        CarrierList list;
        if (!g.monomorphic && g.index.size() <= carrier_list_limit) {
            for (std::size_t e = 0; e < g.index.size(); ++e) {
                const std::uint32_t i = g.index[e];
                if (id_of.size() <= i) id_of.resize(i + 1, 0);
                if (id_of[i] == 0) {
                    id_of[i] = ++ids;
                    given.push_back(i);
                }
                Carrier c;
                c.id = id_of[i];
                c.gt = scores.adjusted[j][e] * scale;
                if (law.binary) c.mu = (*law.mu)[i];
                list.carriers.push_back(c);
            }
            std::sort(list.carriers.begin(), list.carriers.end(),
                      [](const Carrier &a, const Carrier &b) { return a.id < b.id; });
        } else if (!g.monomorphic) {
            list.binned = true;
            list.bins = carrier_bins(g, law);
            for (CarrierBin &b : list.bins) b.g *= scale;
        }
        v.carriers.clear();
        append_carriers(v.carriers, list, law.binary);
        const StudyVariantLaw vl = study_variant_pvalue(v.score, variance, list, v.shift, law);
        v.p = vl.p;
        v.var_adj = vl.var_adj;
    }
    for (std::uint32_t i : given) id_of[i] = 0;
}

// What the genes' rows leave for the log.
struct GeneLists {
    std::string not_found, swapped, empty_genes;
};

// The genes of the group file, computed and written to the per-study file
// in the group file's order; counts in summary.
GeneLists write_genes(GroupReader &groups, const std::string &bim_path, const BimTable &bim, const BedFile &bed,
                      const StudySamples &samples, const StudyModel &fitted, const NullLaw &law, int threads,
                      StudyFileWriter &writer, StudyRunSummary &summary) {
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
        std::vector<std::uint32_t> carrier_id;  // per sample used, 0 when none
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
                    if (law.version == 2 && law.binary) {
                        // The cases' and controls' alleles among the calls.
                        row.case_alt_count = row.control_alt_count = 0;
                        for (std::size_t e = 0; e < scratch->place.size(); ++e) {
                            const int g = scratch->count[e];
                            if (g < 0) continue;
                            (samples.y[scratch->place[e]] == 1 ? row.case_alt_count : row.control_alt_count) += g;
                        }
                    }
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
            const GeneScores scores = gene_scores(genotypes, design, model, scratch->work, law.version == 2);
            const std::size_t k = gene.variants.size();
            for (std::size_t j = 0; j < k; ++j) gene.variants[j].score = scores.u[j];
            if (law.version == 2) describe_null_law(genotypes, scores, law, scratch->carrier_id, gene);
            append_gene_rows(batch.rows, gene, scores.v.data(), law.version);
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
    const NullLaw law = null_law(samples, fitted, header);
    summary.cases = header.cases;
    summary.controls = header.controls;
    summary.skewness = header.skewness;
    summary.excess_kurtosis = header.excess_kurtosis;
    summary.format_version = header.version;
    StudyFileWriter writer(o.study_path, header);

    const GeneLists lists = write_genes(groups, bim_path, bim, bed, samples, fitted, law, o.threads, writer, summary);
    if (summary.genes_written + summary.genes_without_variants == 0)
        throw FatalError("Error: The group file " + o.groups + " lists no gene.\n");
    if (summary.genes_written == 0)
        throw FatalError("Error: None of the variants of the group file " + o.groups + " is in " + bim_path + ".\n");
    writer.finish();
    summary.log = study_log(samples, fitted, summary, lists);
    return summary;
}
