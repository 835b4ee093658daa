// What the burden, SKAT-O and ACAT-O units share inside the stats layer (not
// an interface of it): the retained variants of one gene and the two
// results without a p-value.
#ifndef ZARN_STATS_RETAINED_GENE_H
#define ZARN_STATS_RETAINED_GENE_H

#include <cmath>
#include <cstddef>
#include <vector>

#include "stats/methods.h"

namespace gene_tests {

// The retained variants of a gene (variance_retained), the covariance
// row-major.
struct RetainedGene {
    int k = 0;
    std::vector<double> U, w, V;
    bool finite = true;

    RetainedGene(int m, const double *U0, double *const *V0, const double *w0) {
        std::vector<int> kept;
        for (int i = 0; i < m; i++)
            if (variance_retained(V0[i][i])) kept.push_back(i);
        k = static_cast<int>(kept.size());
        U.resize(k);
        w.resize(k);
        V.resize(static_cast<std::size_t>(k) * k);
        for (int d = 0; d < k; d++) {
            U[d] = U0[kept[d]];
            w[d] = w0[kept[d]];
            finite = finite && std::isfinite(U[d]) && std::isfinite(w[d]);
            for (int e = 0; e < k; e++) {
                V[static_cast<std::size_t>(d) * k + e] = V0[kept[d]][kept[e]];
                finite = finite && std::isfinite(V0[kept[d]][kept[e]]);
            }
        }
    }
    double cov(int d, int e) const { return V[static_cast<std::size_t>(d) * k + e]; }
    // Burden sum sum a_i U_i and its variance a'Va.
    double burden_sum() const {
        double s = 0.0;
        for (int d = 0; d < k; d++) s += std::sqrt(w[d]) * U[d];
        return s;
    }
    double burden_variance() const {
        double s = 0.0;
        for (int d = 0; d < k; d++)
            for (int e = 0; e < k; e++) s += (std::sqrt(w[d]) * std::sqrt(w[e])) * cov(d, e);
        return s;
    }
};

inline GeneTestResult no_result() {
    GeneTestResult r;
    r.pvalue = NO_RESULT;
    return r;
}

inline GeneTestResult not_a_number(double statistic) {
    GeneTestResult r;
    r.statistic = statistic;
    r.pvalue = std::nan("");
    r.flag = 1;
    return r;
}

}  // namespace gene_tests

#endif
