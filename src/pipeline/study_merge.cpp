#include "pipeline/study_merge.h"

#include <math.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <tuple>
#include <unordered_map>

#include "base/error.h"
#include "io/carriers.h"
#include "io/chromosome.h"
#include "io/number_text.h"
#include "io/study_spill.h"
#include "pipeline/ordered_batches.h"
#include "pipeline/study_copy.h"

namespace {

// log Gamma(x). lgamma sets the global signgam, a race between the threads
// that merge genes; lgamma_r gives the same value and keeps the sign here.
double log_gamma(double x) {
    int sign = 0;
    return ::lgamma_r(x, &sign);
}

}  // namespace

double beta_density(double maf, double a, double b) {
    // pow keeps 0^0 = 1 at the ends, where the logarithms would give NaN.
    return std::pow(maf, a - 1) * std::pow(1 - maf, b - 1) * std::exp(log_gamma(a + b) - log_gamma(a) - log_gamma(b));
}

double variant_weight(long long mac, long long alleles, const WeightRule &rule) {
    if (!rule.beta) return 1;
    const double maf = alleles > 0 ? static_cast<double>(mac) / static_cast<double>(alleles) : 0;
    const double w = beta_density(maf, rule.a, rule.b);
    return w * w;
}

MergedGene align_gene(const std::string &id, const std::vector<const StudyGene *> &studies,
                      const std::vector<std::string> &names, const std::function<void(const std::string &)> &report) {
    const std::size_t k = studies.size();
    MergedGene gene;
    gene.id = id;
    std::vector<MergedVariant> merged;
    std::vector<std::size_t> origin;  // the study that brought each merged variant
    // Merged variants by the key of the chromosome's name and position; the
    // first spelling of each chromosome met, which the merged variants take.
    std::map<std::pair<std::string_view, long long>, std::vector<std::size_t>> at;
    std::map<std::string_view, const std::string *> spelling;
    std::vector<std::vector<int>> index(k), sign(k);
    for (std::size_t s = 0; s < k; ++s) {
        if (!studies[s]) continue;
        const std::vector<StudyVariant> &variants = studies[s]->variants;
        std::vector<std::size_t> where(variants.size());
        std::vector<int> flips(variants.size(), 1);
        for (std::size_t i = 0; i < variants.size(); ++i) {
            const StudyVariant &v = variants[i];
            const std::string_view key = chromosome_key(v.chrom);
            const std::string &chrom = *spelling.emplace(key, &v.chrom).first->second;
            std::vector<std::size_t> &same_place = at[{key, v.pos}];
            bool found = false;
            const MergedVariant *other = nullptr;
            for (std::size_t m : same_place) {
                if (merged[m].ref == v.ref && merged[m].alt == v.alt) {
                    where[i] = m;
                    found = true;
                } else if (merged[m].ref == v.alt && merged[m].alt == v.ref) {
                    where[i] = m;
                    flips[i] = -1;
                    found = true;
                } else if (!other && origin[m] != s) {
                    other = &merged[m];
                }
                if (found) break;
            }
            if (found) continue;
            if (other)
                report(format_text("Warning: file '%s', gene '%s': the alleles of variant %s:%lld:%s:%s match those of "
                                   "%s:%lld:%s:%s in neither orientation; it is kept as a variant of its own.",
                                   names[s].c_str(), id.c_str(), chrom.c_str(), v.pos, v.ref.c_str(), v.alt.c_str(),
                                   other->chrom.c_str(), other->pos, other->ref.c_str(), other->alt.c_str()));
            where[i] = merged.size();
            same_place.push_back(merged.size());
            merged.push_back({chrom, v.pos, v.ref, v.alt});
            origin.push_back(s);
        }
        index[s].assign(where.begin(), where.end());
        sign[s] = std::move(flips);
    }

    // The fixed order: position, then alleles (the chromosome last, for
    // the rare gene that spans two).
    const std::size_t n = merged.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const MergedVariant &p = merged[x], &q = merged[y];
        return std::tie(p.pos, p.ref, p.alt, p.chrom) < std::tie(q.pos, q.ref, q.alt, q.chrom);
    });
    std::vector<std::size_t> rank(n);
    for (std::size_t r = 0; r < n; ++r) rank[order[r]] = r;
    for (std::size_t r = 0; r < n; ++r) gene.variants.push_back(merged[order[r]]);

    gene.index.assign(k, std::vector<int>(n, -1));
    gene.sign.assign(k, std::vector<int>(n, 1));
    gene.alt_alleles.assign(n, 0);
    gene.called_alleles.assign(n, 0);
    for (std::size_t s = 0; s < k; ++s) {
        if (!studies[s]) continue;
        const std::vector<StudyVariant> &variants = studies[s]->variants;
        for (std::size_t i = 0; i < variants.size(); ++i) {
            const std::size_t r = rank[static_cast<std::size_t>(index[s][i])];
            gene.index[s][r] = static_cast<int>(i);
            gene.sign[s][r] = sign[s][i];
            const StudyVariant &v = variants[i];
            // Swapped alleles: the study counted the other allele.
            gene.alt_alleles[r] += sign[s][i] > 0 ? v.alt_count : 2 * v.n_called - v.alt_count;
            gene.called_alleles[r] += 2 * v.n_called;
        }
    }
    return gene;
}

bool palindromic(std::string_view ref, std::string_view alt) {
    if (ref.size() != 1 || alt.size() != 1) return false;
    const auto base = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
    const char a = base(ref[0]), b = base(alt[0]);
    return (a == 'A' && b == 'T') || (a == 'T' && b == 'A') || (a == 'C' && b == 'G') || (a == 'G' && b == 'C');
}

void add_matches(const MergedGene &gene, std::vector<StudyMatches> &counts) {
    const std::size_t n = gene.variants.size();
    // The studies that have each merged variant.
    std::vector<int> holders(n, 0);
    for (const std::vector<int> &index : gene.index)
        for (std::size_t r = 0; r < n; ++r) holders[r] += index[r] >= 0;
    // Whether another variant at the same place (the variants are ordered
    // by position first) lacks study s.
    const auto other_alleles_here = [&](std::size_t s, std::size_t r) {
        const MergedVariant &v = gene.variants[r];
        for (std::size_t q = r; q-- > 0 && gene.variants[q].pos == v.pos;)
            if (gene.index[s][q] < 0 && same_chromosome(gene.variants[q].chrom, v.chrom)) return true;
        for (std::size_t q = r + 1; q < n && gene.variants[q].pos == v.pos; ++q)
            if (gene.index[s][q] < 0 && same_chromosome(gene.variants[q].chrom, v.chrom)) return true;
        return false;
    };
    for (std::size_t s = 0; s < counts.size() && s < gene.index.size(); ++s) {
        StudyMatches &c = counts[s];
        long long variants = 0, matched = 0;
        for (std::size_t r = 0; r < n; ++r) {
            if (gene.index[s][r] < 0) continue;
            ++variants;
            if (holders[r] < 2) {
                c.unmatched += other_alleles_here(s, r);
                continue;
            }
            ++matched;
            c.swapped += gene.sign[s][r] < 0;
        }
        if (variants == 0) continue;
        c.variants += variants;
        c.matched += matched;
        ++c.genes;
        c.genes_unmatched += matched == 0;
    }
}

namespace {

// A tab and a number: the piece of a row that each value is.
constexpr std::size_t piece_room = 1 + number_text_room;
// Pieces are moved in fixed blocks of this size, a few bytes past their
// end, which is why every text they are moved from or into has this much
// room beyond its last piece.
constexpr std::size_t move_size = 32;
static_assert(piece_room <= move_size, "a piece fits one move");

// Writes a tab and value; a flipped zero would be written -0.
char *put_value(char *at, double value) {
    *at++ = '\t';
    return write_number(at, value == 0 ? 0.0 : value);
}

char *put_missing(char *at) {
    std::memcpy(at, "\tNA", 3);
    return at + 3;
}

}  // namespace

char *MergedText::room(std::size_t size) {
    if (capacity_ - size_ < size) {
        const std::size_t capacity = std::max(size_ + size, 2 * capacity_);
        std::unique_ptr<char[]> data(new char[capacity]);
        if (size_) std::memcpy(data.get(), data_.get(), size_);
        data_ = std::move(data);
        capacity_ = capacity;
    }
    return data_.get() + size_;
}

void append_merged_rows(const MergedGene &gene, const std::vector<const StudyGene *> &studies,
                        const WeightRule &rule, MergedText &score, std::string &mac, std::string &weight) {
    const std::size_t n = gene.variants.size(), k = studies.size();
    // Each study's covariances as the rows write them (a tab, then the
    // number with its signs turned), made once for the lower triangle in the
    // study's own order: every one of them is written twice. Entry (i, j),
    // j <= i, is [at[i (i + 1) / 2 + j], at[... + 1]).
    // (Their storage is not filled first: each is written before it is read.)
    std::vector<std::unique_ptr<char[]>> cov_text(k);
    std::vector<std::unique_ptr<std::size_t[]>> cov_at(k);
    std::size_t row_bound = gene.id.size() + 1;  // the most a row's text can take
    for (std::size_t s = 0; s < k; ++s) {
        row_bound += (n + 1) * piece_room;
        if (!studies[s]) continue;
        const std::vector<StudyVariant> &v = studies[s]->variants;
        std::vector<int> sign(v.size(), 1);
        for (std::size_t r = 0; r < n; ++r)
            if (gene.index[s][r] >= 0) sign[static_cast<std::size_t>(gene.index[s][r])] = gene.sign[s][r];
        const std::size_t entries = v.size() * (v.size() + 1) / 2;
        cov_text[s].reset(new char[entries * piece_room + move_size]);
        cov_at[s].reset(new std::size_t[entries + 1]);
        char *const text = cov_text[s].get(), *end = text;
        std::size_t *const at = cov_at[s].get();
        std::size_t e = 0;
        for (std::size_t i = 0; i < v.size(); ++i)
            for (std::size_t j = 0; j <= i; ++j) {
                at[e++] = static_cast<std::size_t>(end - text);
                end = put_value(end, sign[i] * sign[j] * v[i].cov[j]);
            }
        at[e] = static_cast<std::size_t>(end - text);
    }
    char *out = score.room(n * row_bound + move_size);
    for (std::size_t r = 0; r < n; ++r) {
        std::memcpy(out, gene.id.data(), gene.id.size());
        out += gene.id.size();
        for (std::size_t s = 0; s < k; ++s) {
            const int i = gene.index[s][r];
            if (i < 0) {
                for (std::size_t c = 0; c <= n; ++c) out = put_missing(out);
                continue;
            }
            const std::vector<StudyVariant> &v = studies[s]->variants;
            out = put_value(out, gene.sign[s][r] * v[static_cast<std::size_t>(i)].score);
            const char *text = cov_text[s].get();
            const std::size_t *at = cov_at[s].get();
            for (std::size_t c = 0; c < n; ++c) {
                const int j = gene.index[s][c];
                if (j < 0) {
                    out = put_missing(out);
                    continue;
                }
                // The file holds the lower triangle: row max(i, j), column min(i, j).
                const auto row = static_cast<std::size_t>(std::max(i, j)), column = static_cast<std::size_t>(std::min(i, j));
                const std::size_t entry = row * (row + 1) / 2 + column;
                std::memcpy(out, text + at[entry], move_size);
                out += at[entry + 1] - at[entry];
            }
        }
        *out++ = '\n';
    }
    score.end_at(out);
    for (std::size_t r = 0; r < n; ++r) {
        const long long a = gene.alt_alleles[r], total = gene.called_alleles[r];
        const long long minor = std::min(a, total - a);
        mac += gene.id;
        mac += '\t';
        mac += std::to_string(minor);
        mac += '\n';
        weight += gene.id;
        char text[piece_room];
        weight.append(text, put_value(text, variant_weight(minor, total, rule)));
        weight += '\n';
    }
}

void append_null_rows(const MergedGene &gene, const std::vector<const StudyGene *> &studies,
                      const std::vector<bool> &normal, std::string &text) {
    const std::size_t n = gene.variants.size(), k = studies.size();
    for (std::size_t r = 0; r < n; ++r) {
        text += gene.id;
        for (std::size_t s = 0; s < k; ++s) {
            text += '\t';
            const int i = gene.index[s][r];
            if (i < 0) {
                text += "NA";
                continue;
            }
            if (normal[s]) {
                text += 'N';
                continue;
            }
            const StudyVariant &v = studies[s]->variants[static_cast<std::size_t>(i)];
            const bool swapped = gene.sign[s][r] < 0;
            append_number(text, swapped && v.shift != 0 ? -v.shift : v.shift);
            text += '|';
            text += swapped ? negated_carriers(v.carriers) : v.carriers;
        }
        text += '\n';
    }
}

std::string null_file_header(const std::vector<const StudyHeader *> &headers) {
    std::string text = "##fileformat=ZARN-null-1\n";
    for (std::size_t s = 0; s < headers.size(); ++s) {
        const StudyHeader &h = *headers[s];
        text += "##study=" + std::to_string(s + 1) + ",";
        if (h.version < 2) {
            text += "normal";
        } else if (h.binary()) {
            text += "binary";
        } else {
            text += "quantitative,law=";
            append_residual_law(text, h.residual_law, h.residual_mass);
        }
        text += '\n';
    }
    text += "#GENE";
    for (std::size_t s = 0; s < headers.size(); ++s) text += "\tSTUDY_" + std::to_string(s + 1);
    return text + "\n";
}

namespace {

// The gene's palindromic variants as the log lists them, with the studies
// that have each: where two studies share one, a strand flip between them
// would go unseen.
void list_palindromes(const MergedGene &gene, std::string &list, long long &count) {
    for (std::size_t r = 0; r < gene.variants.size(); ++r) {
        const MergedVariant &v = gene.variants[r];
        if (!palindromic(v.ref, v.alt)) continue;
        ++count;
        list += "  " + gene.id + " " + v.chrom + ":" + std::to_string(v.pos) + ":" + v.ref + ":" + v.alt + " in studies ";
        const char *comma = "";
        for (std::size_t s = 0; s < gene.index.size(); ++s)
            if (gene.index[s][r] >= 0) (list += comma) += std::to_string(s + 1), comma = ",";
        list += "\n";
    }
}

bool same_header(const StudyHeader &a, const StudyHeader &b) {
    return a.samples == b.samples && a.trait == b.trait && a.covariates == b.covariates && a.null_model == b.null_model;
}

// The numbers bit for bit, as read.
bool same_number(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_gene(const StudyGene &a, const StudyGene &b) {
    if (a.id != b.id || a.variants.size() != b.variants.size()) return false;
    for (std::size_t i = 0; i < a.variants.size(); ++i) {
        const StudyVariant &v = a.variants[i], &w = b.variants[i];
        if (v.pos != w.pos || !same_chromosome(v.chrom, w.chrom) || v.ref != w.ref || v.alt != w.alt ||
            v.alt_count != w.alt_count || v.n_called != w.n_called || !same_number(v.score, w.score) ||
            v.cov.size() != w.cov.size())
            return false;
        for (std::size_t j = 0; j < v.cov.size(); ++j)
            if (!same_number(v.cov[j], w.cov[j])) return false;
    }
    return true;
}

// Refuses study s when it repeats study t: the same header lines and the
// same first gene. The header's null model holds the fit to every digit
// and the gene its scores, which two studies do not share; a copy of a file
// under another name, or the file compressed, does.
void refuse_same_study(const std::vector<std::string> &paths, const std::vector<StudyHeader> &headers,
                       const std::vector<std::unique_ptr<StudySpill>> &spills, std::size_t t, std::size_t s) {
    const StudySpill &a = *spills[t], &b = *spills[s];
    if (!same_header(headers[t], headers[s]) || (a.genes() == 0) != (b.genes() == 0)) return;
    StudyGene x, y;
    if (a.genes() > 0) {
        a.read(0, x);
        b.read(0, y);
        if (!same_gene(x, y)) return;
    }
    bool all = a.genes() == b.genes();
    for (std::size_t g = 1; all && g < a.genes(); ++g) {
        a.read(g, x);
        b.read(g, y);
        all = same_gene(x, y);
    }
    const std::string files = "Error: The study files '" + paths[t] + "' and '" + paths[s] + "' ";
    if (all)
        throw FatalError(files + "have the same content (the same header lines and genes): the same study given twice.\n");
    throw FatalError(files + "have the same header lines and the same first gene, " + quoted_excerpt(x.id) +
                     ": the same study given twice.\n");
}

}  // namespace

MergeSummary merge_studies(const std::vector<std::string> &paths, const WeightRule &rule, OutputFile &score,
                           OutputFile &mac, OutputFile &weight,
                           const std::function<void(const std::string &)> &report, int threads,
                           bool allow_mixed_traits, OutputFile *null) {
    const std::size_t k = paths.size();
    MergeSummary summary;

    // The one reading of each file, checked whole, into its temporary
    // binary copy; one file after another, each on all the threads. A study
    // that cannot be merged with the ones before it stops the run there.
    std::vector<std::unique_ptr<StudySpill>> spills(k);
    std::vector<StudyHeader> headers(k);
    for (std::size_t s = 0; s < k; ++s) {
        spills[s] = copy_study(paths[s], threads, study_run_bytes, [&](const StudyHeader &header) {
            headers[s] = header;
            // Scores of a logistic and of a linear model are on other
            // scales: pooling them is a choice the user makes.
            if (s > 0 && header.trait != headers[0].trait && !allow_mixed_traits)
                throw FatalError("Error: The study files '" + paths[0] + "' and '" + paths[s] +
                                 "' are of different trait types (" + headers[0].trait + " and " + header.trait +
                                 "); give --allow-mixed-traits to merge them.\n");
        });
        for (std::size_t t = 0; t < s; ++t) refuse_same_study(paths, headers, spills, t, s);
        summary.traits.push_back(headers[s].trait);
    }
    summary.studies.assign(k, StudyMatches{});

    // The null file, when a study gives the law of its scores.
    std::vector<bool> normal(k);
    std::vector<const StudyHeader *> header_of(k);
    for (std::size_t s = 0; s < k; ++s) {
        const StudyHeader &h = spills[s]->header;
        header_of[s] = &h;
        normal[s] = h.version < 2;
        if (h.version >= 2) ++summary.with_law;
        else if (h.binary()) ++summary.binary_without_law;
    }
    const bool write_null = null && summary.with_law > 0;
    if (write_null) null->write(null_file_header(header_of));

    // The merged order, and where each gene is in each study.
    std::vector<std::string> order;
    std::vector<std::unordered_map<std::string, std::size_t>> where(k);
    std::unordered_map<std::string, std::size_t> rank;
    for (std::size_t s = 0; s < k; ++s)
        for (std::size_t g = 0; g < spills[s]->genes(); ++g) {
            const std::string &id = spills[s]->id(g);
            where[s].emplace(id, g);
            if (rank.emplace(id, order.size()).second) order.push_back(id);
        }

    // Genes in batches on the threads, written in the merged order.
    struct Batch {
        std::size_t first = 0, last = 0;  // genes [first, last) of order
        MergedText score;
        std::string mac, weight, null;
        std::vector<std::string> reports;
        long long variants = 0, apart = 0;
        std::vector<StudyMatches> matches;
        long long palindromic = 0;
        std::string palindromes;
        // Empties the batch for its next use; its texts keep their memory,
        // which spares the system a fresh allocation for every batch, unless
        // a large gene made them large.
        void clear() {
            recycle_text(score);
            mac.clear(), weight.clear(), null.clear(), reports.clear(), matches.clear(), palindromes.clear();
            first = last = 0;
            variants = apart = palindromic = 0;
        }
    };
    std::size_t taken = 0;
    run_ordered_batches<Batch>(
        threads,
        [&](Batch &batch) {
            batch.first = taken;
            // A batch closes at 256 genes, or at about a megabyte of score
            // text: each study that has a gene of k variants writes k (k + 1)
            // numbers of it.
            std::size_t numbers = 0;
            while (taken < order.size() && taken - batch.first < 256 && numbers < 65536) {
                for (std::size_t s = 0; s < k; ++s) {
                    const auto found = where[s].find(order[taken]);
                    if (found == where[s].end()) continue;
                    const std::size_t n = spills[s]->variant_count(found->second);
                    numbers += k * n * (n + 1);
                    break;
                }
                ++taken;
            }
            batch.last = taken;
            return batch.last > batch.first;
        },
        [&](Batch &batch) {
            std::vector<StudyGene> taken_genes(k);
            std::vector<const StudyGene *> studies(k);
            batch.matches.assign(k, StudyMatches{});
            for (std::size_t g = batch.first; g < batch.last; ++g) {
                const std::string &id = order[g];
                for (std::size_t s = 0; s < k; ++s) {
                    studies[s] = nullptr;
                    const auto found = where[s].find(id);
                    if (found == where[s].end()) continue;
                    spills[s]->read(found->second, taken_genes[s]);
                    studies[s] = &taken_genes[s];
                }
                const MergedGene gene = align_gene(id, studies, paths, [&](const std::string &line) {
                    ++batch.apart;
                    batch.reports.push_back(line);
                });
                append_merged_rows(gene, studies, rule, batch.score, batch.mac, batch.weight);
                if (write_null) append_null_rows(gene, studies, normal, batch.null);
                batch.variants += static_cast<long long>(gene.variants.size());
                add_matches(gene, batch.matches);
                list_palindromes(gene, batch.palindromes, batch.palindromic);
            }
        },
        [&](Batch &batch) {
            for (const std::string &line : batch.reports) report(line);
            score.write(batch.score.view());
            mac.write(batch.mac);
            weight.write(batch.weight);
            if (write_null) null->write(batch.null);
            summary.genes += static_cast<long long>(batch.last - batch.first);
            summary.variants += batch.variants;
            summary.kept_apart += batch.apart;
            for (std::size_t s = 0; s < batch.matches.size(); ++s) {
                StudyMatches &to = summary.studies[s];
                const StudyMatches &from = batch.matches[s];
                to.variants += from.variants, to.matched += from.matched, to.swapped += from.swapped;
                to.unmatched += from.unmatched, to.genes += from.genes, to.genes_unmatched += from.genes_unmatched;
            }
            summary.palindromic += batch.palindromic;
            summary.palindromes += batch.palindromes;
        });
    return summary;
}
