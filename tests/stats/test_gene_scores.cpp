/*
 * Checks the scores and covariances that gene_scores computes from sparse genotype columns against
 * the same quantities worked out naively from dense ones. In each comparison signed char
 * genotypes, with -1 for a missing call, go through sparse_variant and, with a null model fitted
 * to the same samples, into gene_scores, while dense_column supplies the reference. The design,
 * the phenotype and the list of used samples must share one order, because a sparse index is a
 * position in that list and not in the full genotype column. Seeds are fixed, so runs repeat with
 * one standard library, though another may draw different values.
 */
#include "stats/gene_scores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

// A dense n x k genotype matrix with rare variants, some missing calls, and
// one monomorphic variant.
std::vector<std::vector<signed char>> random_genotypes(std::size_t n, std::size_t k, std::mt19937 &random) {
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<std::vector<signed char>> g(k, std::vector<signed char>(n));
    for (std::size_t j = 0; j < k; ++j) {
        // Variant 1 has frequency 0, so its calls are 0 or missing; the others rise with j, from
        // 0.02 at j = 0 to 0.32 at j = 3.
        const double f = j == 1 ? 0.0 : 0.02 + 0.1 * j;
        for (std::size_t i = 0; i < n; ++i) {
            // Two independent draws, one per allele, give a count of 0, 1 or 2. A missing call
            // then overwrites the count.
            g[j][i] = static_cast<signed char>((unit(random) < f) + (unit(random) < f));
            if (unit(random) < 0.05) g[j][i] = -1;
        }
    }
    return g;
}

// The imputed dense column as the definition states it.
std::vector<double> dense_column(const std::vector<signed char> &g) {
    // The mean is taken over called samples only. A column without any call would give 0/0, so
    // callers need at least one call per column.
    double sum = 0, called = 0;
    for (signed char c : g)
        if (c >= 0) sum += c, called += 1;
    std::vector<double> column;
    for (signed char c : g) column.push_back(c >= 0 ? c : sum / called);
    return column;
}

}  // namespace

// Intercept-only least squares: U_j = sum g_ij (y_i - ybar) / phi and
// V_jk = (sum g_ij g_ik - n gbar_j gbar_k) / phi.
TEST(GeneScores, InterceptOnlyClosedForm) {
    std::mt19937 random(7);
    const std::size_t n = 50, k = 4;
    const auto g = random_genotypes(n, k, random);
    std::normal_distribution<double> normal(0, 1);
    std::vector<double> y(n);
    for (double &v : y) v = normal(random);
    const Design d = make_design(n, {}, {});
    const NullModel m = fit_null_model(d, y, false);
    // No sample is left out, so list positions and sample numbers coincide.
    std::vector<std::size_t> used(n);
    for (std::size_t i = 0; i < n; ++i) used[i] = i;
    std::vector<SparseVariant> variants;
    for (const auto &column : g) variants.push_back(sparse_variant(column, used));
    EXPECT_TRUE(variants[1].monomorphic);
    const GeneScores s = gene_scores(variants, d, m);

    double ybar = 0;
    for (double v : y) ybar += v / n;
    for (std::size_t j = 0; j < k; ++j) {
        const auto a = dense_column(g[j]);
        double u = 0, abar = 0;
        for (std::size_t i = 0; i < n; ++i) u += a[i] * (y[i] - ybar), abar += a[i] / n;
        // The tolerance is absolute for scores near 0 and relative for large ones.
        EXPECT_NEAR(s.u[j], u / m.phi, 1e-12 * (1 + std::fabs(u)));
        for (std::size_t l = 0; l < k; ++l) {
            const auto b = dense_column(g[l]);
            double gg = 0, bbar = 0;
            for (std::size_t i = 0; i < n; ++i) gg += a[i] * b[i], bbar += b[i] / n;
            EXPECT_NEAR(s.cov(j, l), (gg - n * abar * bbar) / m.phi, 1e-11 * (1 + gg)) << j << "," << l;
        }
    }
    // The monomorphic variant: exactly zero.
    EXPECT_EQ(s.u[1], 0.0);
    // The loop above would accept rounding noise for this variant. Equality demands true zeros
    // along its whole row, its own variance included.
    for (std::size_t l = 0; l < k; ++l) EXPECT_EQ(s.cov(1, l), 0.0);
}

// With covariates and a logistic model, against the dense products
// G'WG - G'WX (X'WX)^-1 X'WG computed directly, and with samples left out.
TEST(GeneScores, MatchesDenseComputationWithCovariates) {
    std::mt19937 random(11);
    const std::size_t total = 80, k = 5;
    const auto g = random_genotypes(total, k, random);
    // Every third sample is left out of the model.
    std::vector<std::size_t> used;
    for (std::size_t i = 0; i < total; ++i)
        if (i % 3 != 0) used.push_back(i);
    const std::size_t n = used.size();
    std::normal_distribution<double> normal(0, 1);
    // Covariates and phenotype have one value per used sample (53 of the 80), so entry i belongs
    // to sample used[i].
    std::vector<double> age(n), sex(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
        age[i] = normal(random);
        sex[i] = i % 2;
        // The noise makes cases and controls overlap in age; a clean split would make the logistic
        // fit refuse the data as separated.
        y[i] = normal(random) + 0.5 * age[i] > 0 ? 1 : 0;
    }
    const Design d = make_design(n, {"age", "sex"}, {age, sex});
    for (bool binary : {false, true}) {
        const NullModel m = fit_null_model(d, y, binary);
        std::vector<SparseVariant> variants;
        std::vector<std::vector<double>> dense;
        for (const auto &column : g) {
            variants.push_back(sparse_variant(column, used));
            // The reference must impute from the used samples alone, as sparse_variant does. A
            // mean over all 80 samples would differ and break the comparison.
            std::vector<signed char> kept;
            for (std::size_t i : used) kept.push_back(column[i]);
            dense.push_back(dense_column(kept));
        }
        const GeneScores s = gene_scores(variants, d, m);
        for (std::size_t j = 0; j < k; ++j) {
            if (variants[j].monomorphic) continue;
            double u = 0;
            for (std::size_t i = 0; i < n; ++i) u += dense[j][i] * m.residual[i];
            EXPECT_NEAR(s.u[j], u / m.phi, 1e-12 * (1 + std::fabs(u)));
            for (std::size_t l = 0; l < k; ++l) {
                if (variants[l].monomorphic) continue;
                double gwg = 0;
                // aw and bw collect X'Wg for variants j and l, one entry per design column, the
                // intercept included.
                std::vector<double> aw(d.p, 0.0), bw(d.p, 0.0);
                for (std::size_t i = 0; i < n; ++i) {
                    gwg += dense[j][i] * m.weight[i] * dense[l][i];
                    for (std::size_t c = 0; c < d.p; ++c) {
                        aw[c] += dense[j][i] * m.weight[i] * d.at(i, c);
                        bw[c] += dense[l][i] * m.weight[i] * d.at(i, c);
                    }
                }
                // The part of the covariance explained by the covariates: aw' (X'WX)^-1 bw, with
                // the inverse stored row by row as p x p.
                double adjustment = 0;
                for (std::size_t r = 0; r < d.p; ++r)
                    for (std::size_t c = 0; c < d.p; ++c) adjustment += aw[r] * m.xwx_inverse[r * d.p + c] * bw[c];
                // The result is a difference of two terms that can both be near gwg, so rounding
                // error scales with gwg and so does the tolerance.
                EXPECT_NEAR(s.cov(j, l), (gwg - adjustment) / m.phi, 1e-11 * (1 + gwg))
                    << (binary ? "logistic " : "least squares ") << j << "," << l;
            }
        }
    }
}

// Columns of very different densities (a singleton beside a variant most
// samples carry, with missing calls), so that the products pair a sparse
// column with a far denser one both ways, against the dense definition.
TEST(GeneScores, SparseBesideDenseColumns) {
    const std::size_t n = 120;
    std::vector<std::vector<signed char>> g(4, std::vector<signed char>(n, 0));
    // No entry of this column is zero: even samples carry 1, odd ones 2, and the 12 missing calls
    // are imputed as 156/108, about 1.44. The product with g[3] is therefore that mean, and with
    // g[0] it is 2.
    for (std::size_t i = 0; i < n; ++i) g[1][i] = static_cast<signed char>(i % 10 == 3 ? -1 : 1 + i % 2);
    g[0][17] = 1;                              // one carrier, also a carrier of g[1]
    g[2][5] = 2, g[2][40] = 1, g[2][41] = -1;  // three entries
    g[3][13] = 1;                              // a carrier whose call in g[1] is missing
    std::mt19937 random(4);
    std::normal_distribution<double> normal(0, 1);
    std::vector<double> y(n), age(n);
    // age[i] has to be set before y[i], which reads it; the comma operator guarantees that order.
    for (std::size_t i = 0; i < n; ++i) age[i] = normal(random), y[i] = normal(random) + age[i];
    const Design d = make_design(n, {"age"}, {age});
    const NullModel m = fit_null_model(d, y, false);
    std::vector<std::size_t> used(n);
    for (std::size_t i = 0; i < n; ++i) used[i] = i;
    std::vector<SparseVariant> variants;
    std::vector<std::vector<double>> dense;
    for (const auto &column : g) {
        variants.push_back(sparse_variant(column, used));
        dense.push_back(dense_column(column));
    }
    // In either order: each column meets the others before and after it.
    for (bool reversed : {false, true}) {
        std::vector<SparseVariant> gene = variants;
        std::vector<std::vector<double>> columns = dense;
        if (reversed) {
            std::reverse(gene.begin(), gene.end());
            std::reverse(columns.begin(), columns.end());
        }
        // The scratch vector starts empty and must come back as n zeros, so that it can serve
        // another gene without being cleared.
        std::vector<double> work;
        const GeneScores s = gene_scores(gene, d, m, work);
        EXPECT_EQ(work, std::vector<double>(n, 0.0)) << "the work vector is left zero";
        for (std::size_t j = 0; j < 4; ++j)
            for (std::size_t l = 0; l < 4; ++l) {
                double gwg = 0;
                std::vector<double> aw(d.p, 0.0), bw(d.p, 0.0);
                for (std::size_t i = 0; i < n; ++i) {
                    // Least squares weights every sample by 1, so the weight is left out of these
                    // products.
                    gwg += columns[j][i] * columns[l][i];
                    for (std::size_t c = 0; c < d.p; ++c) {
                        aw[c] += columns[j][i] * d.at(i, c);
                        bw[c] += columns[l][i] * d.at(i, c);
                    }
                }
                double adjustment = 0;
                for (std::size_t r = 0; r < d.p; ++r)
                    for (std::size_t c = 0; c < d.p; ++c) adjustment += aw[r] * m.xwx_inverse[r * d.p + c] * bw[c];
                EXPECT_NEAR(s.cov(j, l), (gwg - adjustment) / m.phi, 1e-11 * (1 + gwg)) << j << "," << l;
            }
    }
}

TEST(GeneScores, SparseVariantCountsAndImputes) {
    const std::vector<signed char> counts = {0, 2, -1, 1, 0, -1, 0};
    // Sample 5 is left out, so its missing call does not count, and list position 5 means sample
    // 6. The calls left are 0, 2, 1, 0, 0: five calls with three alternate alleles.
    const SparseVariant s = sparse_variant(counts, {0, 1, 2, 3, 4, 6});
    EXPECT_EQ(s.n_called, 5);
    EXPECT_EQ(s.alt_count, 3);
    EXPECT_FALSE(s.monomorphic);
    EXPECT_EQ(s.index, (std::vector<std::uint32_t>{1, 2, 3}));
    // The missing call at position 2 is stored as an entry of its own, holding the mean 3/5, while
    // zero calls are not stored.
    EXPECT_EQ(s.value, (std::vector<double>{2, 3.0 / 5, 1}));
    // Monomorphic means no variation among the called samples, so a column of only 2s qualifies
    // although its allele count is not zero.
    EXPECT_TRUE(sparse_variant({2, 2, -1}, {0, 1, 2}).monomorphic);
    // A column without a single call is monomorphic too, which spares it the 0/0 mean.
    EXPECT_TRUE(sparse_variant({-1, -1}, {0, 1}).monomorphic);
}
