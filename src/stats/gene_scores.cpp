#include "stats/gene_scores.h"

SparseVariant sparse_variant(const std::vector<signed char> &counts, const std::vector<std::size_t> &used) {
    SparseVariant s;
    int first = -1;
    std::vector<std::uint32_t> missing;
    for (std::size_t i = 0; i < used.size(); ++i) {
        const int g = counts[used[i]];
        if (g < 0) {
            missing.push_back(static_cast<std::uint32_t>(i));
            continue;
        }
        ++s.n_called;
        s.alt_count += g;
        if (first < 0) first = g;
        if (g != first) s.monomorphic = false;
        if (g != 0) {
            s.index.push_back(static_cast<std::uint32_t>(i));
            s.value.push_back(g);
        }
    }
    if (missing.empty() || s.alt_count == 0) return s;
    // The mean of the called samples stands in for a missing call; merge
    // the missing samples into the ascending index list.
    const double mean = static_cast<double>(s.alt_count) / static_cast<double>(s.n_called);
    std::vector<std::uint32_t> index;
    std::vector<double> value;
    std::size_t a = 0, b = 0;
    while (a < s.index.size() || b < missing.size()) {
        if (b == missing.size() || (a < s.index.size() && s.index[a] < missing[b])) {
            index.push_back(s.index[a]);
            value.push_back(s.value[a++]);
        } else {
            index.push_back(missing[b++]);
            value.push_back(mean);
        }
    }
    s.index = std::move(index);
    s.value = std::move(value);
    return s;
}

GeneScores gene_scores(const std::vector<SparseVariant> &variants, const Design &d, const NullModel &m) {
    const std::size_t k = variants.size(), p = d.p;
    GeneScores out;
    out.u.assign(k, 0.0);
    out.v.assign(k * k, 0.0);
    // G'WX, k x p, and the scores, from the non-zero entries.
    std::vector<double> gwx(k * p, 0.0);
    for (std::size_t j = 0; j < k; ++j) {
        const SparseVariant &g = variants[j];
        if (g.monomorphic) continue;
        double u = 0;
        for (std::size_t e = 0; e < g.index.size(); ++e) {
            const std::size_t i = g.index[e];
            u += g.value[e] * m.residual[i];
            const double gw = g.value[e] * m.weight[i];
            for (std::size_t c = 0; c < p; ++c) gwx[j * p + c] += gw * d.at(i, c);
        }
        out.u[j] = u / m.phi;
    }
    // (X'WX)^-1 X'WG, p x k.
    std::vector<double> projected(p * k, 0.0);
    for (std::size_t r = 0; r < p; ++r)
        for (std::size_t j = 0; j < k; ++j)
            for (std::size_t c = 0; c < p; ++c) projected[r * k + j] += m.xwx_inverse[r * p + c] * gwx[j * p + c];
    for (std::size_t j = 0; j < k; ++j) {
        if (variants[j].monomorphic) continue;
        for (std::size_t l = 0; l <= j; ++l) {
            if (variants[l].monomorphic) continue;
            // G'WG by a merge of the two sorted index lists.
            const SparseVariant &a = variants[j], &b = variants[l];
            double gwg = 0;
            std::size_t x = 0, y = 0;
            while (x < a.index.size() && y < b.index.size()) {
                if (a.index[x] < b.index[y]) {
                    ++x;
                } else if (b.index[y] < a.index[x]) {
                    ++y;
                } else {
                    gwg += a.value[x] * b.value[y] * m.weight[a.index[x]];
                    ++x;
                    ++y;
                }
            }
            double adjustment = 0;
            for (std::size_t r = 0; r < p; ++r) adjustment += gwx[j * p + r] * projected[r * k + l];
            out.v[j * k + l] = out.v[l * k + j] = (gwg - adjustment) / m.phi;
        }
    }
    return out;
}
