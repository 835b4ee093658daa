// Accuracy and speed of the maximum test's p-values, per decade of p and
// number of variables, against closed forms: independent variables give
// P(max |Z_i| > t) = 1 - (1 - q)^n with q = 2 (1 - Phi(t)); equicorrelated
// ones (Z_i = sqrt(rho) W + sqrt(1 - rho) E_i) a one-dimensional integral
// over W, evaluated by GSL's adaptive quadrature with 1 - c^n formed as
// -expm1(n log1p(-(1 - c))), so that it keeps its digits down to 1e-300.
//
// For every cell it runs `genes` genes (seeds 0..genes-1, the genes'
// positions in a file) through mvn_pvalue and reports the worst ratio of
// the error to the asked accuracy (0.01 while p >= 0.1, else p/100), the
// share of genes within the asked accuracy, the flagged genes, the genes
// beyond twice the accuracy, and the median and largest CPU seconds per gene.
//
//   mvn_accuracy [subregion|lattice] [rho] [sizes...]
#include <gsl/gsl_cdf.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_integration.h>
#include <gsl/gsl_randist.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stats/ZARN_utility.h"
#include "numeric/utility.h"

namespace {

struct Problem {
    int n;
    double rho, t;
};

double reference(int n, double rho, double t) {
    if (rho == 0.0) return -std::expm1(n * std::log1p(-2.0 * gsl_cdf_ugaussian_Q(t)));
    Problem p{n, rho, t};
    auto f = [](double w, void *v) {
        const auto *q = static_cast<Problem *>(v);
        const double s = std::sqrt(q->rho) * w, d = std::sqrt(1.0 - q->rho);
        const double out = gsl_cdf_ugaussian_Q((q->t - s) / d) + gsl_cdf_ugaussian_P((-q->t - s) / d);
        return gsl_ran_ugaussian_pdf(w) * -std::expm1(q->n * std::log1p(-out));
    };
    gsl_function F{f, &p};
    gsl_integration_workspace *w = gsl_integration_workspace_alloc(2000);
    const double c = t * std::sqrt(rho);
    double pts[] = {-40.0, -c - 1.0, -c, -c + 1.0, 0.0, c - 1.0, c, c + 1.0, 40.0};
    std::sort(pts, pts + 9);
    double value = 0.0, error;
    gsl_integration_qagp(&F, pts, 9, 0.0, 1e-10, 2000, w, &value, &error);
    gsl_integration_workspace_free(w);
    return value;
}

// The t whose reference p-value is `target`, by bisection on log p.
double solve_t(int n, double rho, double target) {
    double lo = 0.0, hi = 40.0;
    for (int it = 0; it < 80; it++) {
        const double mid = 0.5 * (lo + hi);
        if (reference(n, rho, mid) > target)
            lo = mid;
        else
            hi = mid;
    }
    return 0.5 * (lo + hi);
}

// Processor time of this process: the machine is shared, and wall time
// would count the other processes' share.
double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

}  // namespace

int main(int argc, char **argv) {
    // A relative tolerance the quadrature cannot certify still leaves the
    // value at far better than the 1% compared here.
    gsl_set_error_handler_off();
    const int engine = argc > 1 && std::strcmp(argv[1], "subregion") == 0 ? MVN_SUBREGION : MVN_LATTICE;
    const double rho = argc > 2 ? std::atof(argv[2]) : 0.5;
    std::vector<int> sizes;
    for (int i = 3; i < argc; i++) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {2, 5, 10, 20, 50, 100, 300, 1000};
    std::printf("engine %s, correlation %.2f\n", engine == MVN_LATTICE ? "lattice" : "subregion", rho);
    std::printf("%6s %8s %6s %10s %10s %8s %8s %10s %10s\n", "n", "p", "genes", "worst", "within", "flagged", "2x",
                "median s", "max s");
    for (int n : sizes) {
        const char *fixed = std::getenv("MVN_GENES");
        const int genes = fixed ? std::atoi(fixed) : n >= 1000 ? 3 : n >= 300 ? 5 : 20;
        double **Sigma = dmatrix(0, n, 0, n);
        for (int i = 1; i <= n; i++)
            for (int j = 1; j <= n; j++) Sigma[i][j] = i == j ? 1.0 : rho;
        const char *last = std::getenv("MVN_LAST_DECADE");
        for (int decade = 0; decade <= (last ? std::atoi(last) : 12); decade++) {
            const double target = std::pow(10.0, -decade) * 0.5;  // mid-decade
            const double t = solve_t(n, rho, target);
            const double exact = reference(n, rho, t);
            const double asked = exact >= 0.1 ? 0.01 : exact / 100.0;
            double worst = 0.0;
            int within = 0, flagged = 0, beyond2 = 0;
            std::vector<double> seconds;
            for (int g = 0; g < genes; g++) {
                int inform = 0;
                const double t0 = cpu_seconds();
                const double p = mvn_pvalue(n, t, Sigma, &inform, engine, static_cast<std::uint64_t>(g));
                seconds.push_back(cpu_seconds() - t0);
                const double ratio = std::fabs(p - exact) / asked;
                worst = std::max(worst, ratio);
                within += ratio <= 1.0;
                beyond2 += ratio > 2.0;
                flagged += inform != 0;
            }
            std::sort(seconds.begin(), seconds.end());
            std::printf("%6d %8.1e %6d %10.3f %9.0f%% %8d %8d %10.4f %10.4f\n", n, exact, genes, worst,
                        100.0 * within / genes, flagged, beyond2, seconds[seconds.size() / 2], seconds.back());
            std::fflush(stdout);
        }
        free_dmatrix(Sigma, 0, n, 0, n);
    }
    return 0;
}
