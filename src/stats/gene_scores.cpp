#include "stats/gene_scores.h"

#include <algorithm>

SparseVariant sparse_variant(const std::vector<signed char> &counts, const std::vector<std::size_t> &used) {
    std::vector<std::uint32_t> place;
    std::vector<signed char> count;
    for (std::size_t i = 0; i < used.size(); ++i) {
        const signed char g = counts[used[i]];
        if (g == 0) continue;
        place.push_back(static_cast<std::uint32_t>(i));
        count.push_back(g);
    }
    return sparse_variant(place, count, used.size());
}

SparseVariant sparse_variant(const std::vector<std::uint32_t> &place, const std::vector<signed char> &count,
                             std::size_t n) {
    SparseVariant s;
    long long missing = 0, carriers = 0;
    int first = 0;
    bool alike = true;  // the carriers' counts all the same
    s.index.reserve(place.size());
    s.value.reserve(place.size());
    for (std::size_t e = 0; e < place.size(); ++e) {
        const int g = count[e];
        if (g < 0) {
            ++missing;
        } else {
            s.alt_count += g;
            if (carriers++ == 0) first = g;
            alike = alike && g == first;
        }
        // A missing call's value is set below, once the mean is known.
        s.index.push_back(place[e]);
        s.value.push_back(g);
    }
    s.n_called = static_cast<long long>(n) - missing;
    // Every called genotype the same: none carries A1, or every called
    // sample carries it with the same count.
    s.monomorphic = carriers == 0 || (carriers == s.n_called && alike);
    if (missing == 0) return s;
    // The mean of the called samples stands in for a missing call; with no
    // A1 among them the mean is 0 and the entry is left out.
    const double mean = s.alt_count == 0 ? 0.0 : static_cast<double>(s.alt_count) / static_cast<double>(s.n_called);
    std::size_t kept = 0;
    for (std::size_t e = 0; e < s.index.size(); ++e) {
        if (s.value[e] < 0) {
            if (mean == 0) continue;
            s.value[e] = mean;
        }
        s.index[kept] = s.index[e];
        s.value[kept++] = s.value[e];
    }
    s.index.resize(kept);
    s.value.resize(kept);
    return s;
}

GeneScores gene_scores(const std::vector<SparseVariant> &variants, const Design &d, const NullModel &m,
                       std::vector<double> &work, bool adjusted) {
    const std::size_t k = variants.size(), p = d.p;
    GeneScores out;
    out.u.assign(k, 0.0);
    out.v.assign(k * (k + 1) / 2, 0.0);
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
    if (adjusted) {
        double weights = 0;
        for (std::size_t i = 0; i < d.n; ++i) weights += m.weight[i];
        out.adjusted.resize(k);
        out.shift.assign(k, 0.0);
        for (std::size_t j = 0; j < k; ++j) {
            const SparseVariant &g = variants[j];
            out.adjusted[j].resize(g.index.size());
            for (std::size_t e = 0; e < g.index.size(); ++e) {
                const std::size_t i = g.index[e];
                double h = 0;
                for (std::size_t c = 0; c < p; ++c) h += d.at(i, c) * projected[c * k + j];
                out.adjusted[j][e] = g.value[e] - h;
            }
            // Column 0 of the design is the intercept.
            if (p > 0 && weights > 0) out.shift[j] = gwx[j * p] / weights;
        }
    }
    if (work.size() != d.n) work.assign(d.n, 0.0);
    for (std::size_t j = 0; j < k; ++j) {
        const SparseVariant &a = variants[j];
        if (a.monomorphic) continue;
        // G'WG over the samples where both columns are non-zero, in
        // ascending order: a's values spread out in work, b's entries
        // looked up there (a missing match adds an exact 0, every term
        // being positive); or, for a b far denser than a, a's entries
        // searched for in b's index.
        for (std::size_t e = 0; e < a.index.size(); ++e) work[a.index[e]] = a.value[e];
        for (std::size_t l = 0; l <= j; ++l) {
            const SparseVariant &b = variants[l];
            if (b.monomorphic) continue;
            double gwg = 0;
            if (b.index.size() <= 16 * a.index.size()) {
                for (std::size_t y = 0; y < b.index.size(); ++y) {
                    const std::uint32_t i = b.index[y];
                    gwg += work[i] * b.value[y] * m.weight[i];
                }
            } else {
                auto from = b.index.begin();
                for (std::size_t x = 0; x < a.index.size(); ++x) {
                    from = std::lower_bound(from, b.index.end(), a.index[x]);
                    if (from == b.index.end()) break;
                    if (*from != a.index[x]) continue;
                    gwg += a.value[x] * b.value[static_cast<std::size_t>(from - b.index.begin())] * m.weight[a.index[x]];
                }
            }
            double adjustment = 0;
            for (std::size_t r = 0; r < p; ++r) adjustment += gwx[j * p + r] * projected[r * k + l];
            out.v[j * (j + 1) / 2 + l] = (gwg - adjustment) / m.phi;
        }
        for (std::uint32_t i : a.index) work[i] = 0;
    }
    return out;
}

GeneScores gene_scores(const std::vector<SparseVariant> &variants, const Design &d, const NullModel &m) {
    std::vector<double> work;
    return gene_scores(variants, d, m, work);
}
