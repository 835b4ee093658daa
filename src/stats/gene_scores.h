// The efficient scores of a gene's variants and their covariance under the
// null model (the score test of adding the genotype columns G to it):
//   U = G'(y - mu) / phi,  V = (G'WG - G'WX (X'WX)^-1 X'WG) / phi.
// Rare variants make G sparse, so G is held by its non-zero entries and
// every product runs over them only.
#ifndef ZARN_STATS_GENE_SCORES_H
#define ZARN_STATS_GENE_SCORES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stats/null_model.h"

// One variant's A1 counts over the samples used: the non-zero entries, with
// missing calls imputed by the mean count of the called samples.
struct SparseVariant {
    std::vector<std::uint32_t> index;  // samples used (ascending)
    std::vector<double> value;
    long long alt_count = 0;  // A1 alleles among the called genotypes
    long long n_called = 0;
    bool monomorphic = true;  // every called genotype the same (or none called)
};

// counts: one per sample of the genotype file (0, 1, 2, or negative for
// missing); used: the file index of each sample used, in model order.
SparseVariant sparse_variant(const std::vector<signed char> &counts, const std::vector<std::size_t> &used);

// The same from the samples whose count is not 0: place holds their places
// among the n samples used (ascending), count their A1 counts (1, 2, or
// negative for missing).
SparseVariant sparse_variant(const std::vector<std::uint32_t> &place, const std::vector<signed char> &count,
                             std::size_t n);

struct GeneScores {
    std::vector<double> u;
    // The lower triangle by rows, as the per-study file writes it: entry
    // (j, l), l <= j, at j (j + 1) / 2 + l; a gene of k variants holds
    // k (k + 1) / 2 numbers, not k^2, since its largest genes set the
    // memory of a run.
    std::vector<double> v;
    double cov(std::size_t j, std::size_t l) const { return j >= l ? v[j * (j + 1) / 2 + l] : v[l * (l + 1) / 2 + j]; }
    // With adjusted (below): per variant, its carriers' covariate-adjusted
    // genotypes g - x'(X'WX)^-1 X'W g, one per entry of its index, and its
    // shift, the W-weighted mean of its genotypes, sum w g / sum w, which is
    // the W-weighted mean of its projection (the intercept's normal
    // equation): what a study shares of the scores' null law (their
    // carriers exactly, the projection elsewhere by its mean).
    std::vector<std::vector<double>> adjusted;
    std::vector<double> shift;
};

// The scores and covariance of a gene's variants; a monomorphic variant has
// score 0 and covariance 0 with every variant.
GeneScores gene_scores(const std::vector<SparseVariant> &variants, const Design &design, const NullModel &model);

// The same with a work vector of the caller's, kept between genes: empty,
// or design.n zeros, as the call leaves it; with adjusted, also the
// carriers' adjusted genotypes and the shifts.
GeneScores gene_scores(const std::vector<SparseVariant> &variants, const Design &design, const NullModel &model,
                       std::vector<double> &work, bool adjusted = false);

#endif
