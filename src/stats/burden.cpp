/*
 * Squares one gene's burden sum, divides it by its variance and takes the chi-square upper tail as
 * p-value.
 */
#include "stats/burden.h"

#include <cmath>

#include "numeric/chisq_upper_tail.h"
#include "stats/retained_gene.h"

using gene_tests::no_result;
using gene_tests::not_a_number;

GeneTestResult burden_test(int m, const double *U, double *const *V, const double *w) {
    const gene_tests::RetainedGene g(m, U, V, w);
    if (g.k == 0) return no_result();
    const double sum = g.burden_sum(), var = g.burden_variance();
    // Must precede the sign test below, which a NaN variance would also fail, giving no result.
    if (!g.finite || std::isnan(var)) return not_a_number(sum * sum / var);
    if (!(var > 0.0)) return no_result();
    GeneTestResult r;
    r.statistic = sum * sum / var;
    r.pvalue = chisq1_upper(r.statistic);
    return r;
}
