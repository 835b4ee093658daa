#include "stats/acat.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "numeric/chisq_upper_tail.h"
#include "stats/retained_gene.h"

namespace {

constexpr double PI = 3.14159265358979323846;

// The tangent term of the Cauchy combination, tan((1/2 - p) pi) = cot(p pi),
// without cancellation: p pi is exact to a rounding, and for p above 1/2 the
// identity cot(p pi) = -cot((1 - p) pi) with 1 - p exact.
double cauchy_term(double p) {
    if (p <= 0.5) return 1.0 / std::tan(p * PI);
    return -1.0 / std::tan((1.0 - p) * PI);
}

// p = 1/2 - arctan(T) / pi, evaluated as arctan(1/T) / pi for T > 0, where
// the difference would cancel.
double cauchy_pvalue(double T) {
    if (std::isnan(T)) return T;
    if (T > 0.0) return std::atan(1.0 / T) / PI;
    return 0.5 + std::atan(-T) / PI;
}

}  // namespace

double cauchy_combination(int n, const double *p, const double *weight, double *T) {
    double total = 0.0;
    for (int i = 0; i < n; i++) total += weight[i];
    if (!(total > 0.0) || !std::isfinite(total)) {
        *T = std::nan("");
        return std::nan("");
    }
    // A p-value of 1 (a score of 0) has cot(pi) = -infinity: it counts as
    // the largest double below 1, whose term is about -2.9e15.
    const double below_one = std::nextafter(1.0, 0.0);
    double stat = 0.0;
    for (int i = 0; i < n; i++) {
        if (weight[i] == 0.0) continue;
        if (std::isnan(p[i])) {
            *T = std::nan("");
            return std::nan("");
        }
        const double pi_ = std::min(std::max(p[i], 0.0), below_one);
        stat += (weight[i] / total) * cauchy_term(pi_);
    }
    *T = stat;
    return cauchy_pvalue(stat);
}

GeneTestResult acat_test(int m, const double *U, double *const *V, const double *w, const GeneTestResult &burden,
                         double p_skat, int flag_skat) {
    const gene_tests::RetainedGene g(m, U, V, w);
    if (g.k == 0 || burden.pvalue == NO_RESULT || p_skat == NO_RESULT) return gene_tests::no_result();
    if (!g.finite) return gene_tests::not_a_number(std::nan(""));
    std::vector<double> p(g.k);
    for (int d = 0; d < g.k; d++) p[d] = chisq1_upper(g.U[d] * g.U[d] / g.cov(d, d));
    double Tv;
    const double p_v = cauchy_combination(g.k, p.data(), g.w.data(), &Tv);
    if (std::isnan(Tv)) {
        double total = 0.0;
        for (double x : g.w) total += x;
        if (!(total > 0.0)) return gene_tests::no_result();
    }
    const double comp[3] = {burden.pvalue, p_skat, p_v};
    const double third[3] = {1.0, 1.0, 1.0};
    GeneTestResult result;
    result.pvalue = cauchy_combination(3, comp, third, &result.statistic);
    result.flag = (burden.flag != 0 || flag_skat != 0 || std::isnan(result.pvalue)) ? 1 : 0;
    return result;
}
