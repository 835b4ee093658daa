// What the tests of the burden, SKAT-O and ACAT-O units share (moved from
// test_combined_tests.cpp): a gene in the driver's layout, and the relative
// error they measure with.
#ifndef ZARN_TESTS_GENE_FIXTURE_H
#define ZARN_TESTS_GENE_FIXTURE_H

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "stats/ZARN_utility.h"
#include "stats/acat.h"
#include "stats/burden.h"
#include "stats/skato.h"

namespace {

// A gene in the driver's layout: rows of a row-major covariance.
struct Gene {
    int m;
    std::vector<double> U, V, w;
    std::vector<double *> rows;
    Gene(std::vector<double> scores, std::vector<double> cov, std::vector<double> weights)
        : m(static_cast<int>(scores.size())), U(std::move(scores)), V(std::move(cov)), w(std::move(weights)) {
        if (w.empty()) w.assign(m, 1.0);
        for (int i = 0; i < m; i++) rows.push_back(V.data() + static_cast<std::size_t>(i) * m);
    }
    GeneTestResult burden() const { return burden_test(m, U.data(), rows.data(), w.data()); }
    GeneTestResult skato() const { return skato_test(m, U.data(), rows.data(), w.data()); }
    // The weighted quadratic test as the driver runs it.
    GeneTestResult skat() {
        GeneTestResult r;
        SKAT(m, U.data(), rows.data(), w.data(), &r.statistic, &r.pvalue, &r.flag);
        return r;
    }
    GeneTestResult acat() {
        const GeneTestResult s = skat();
        return acat_test(m, U.data(), rows.data(), w.data(), burden(), s.pvalue, s.flag);
    }
};

double relerr(double value, double reference) { return std::fabs(value / reference - 1.0); }

}  // namespace

#endif
