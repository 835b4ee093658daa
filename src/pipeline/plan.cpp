#include "pipeline/plan.h"

#include <algorithm>

bool aligned_used(const RunSettings &settings, std::size_t kind) {
    switch (kind) {
    case ALIGNED_MAC:
        return settings.m_macfile;
    case ALIGNED_WEIGHT:
        return settings.m_weight;
    case ALIGNED_NULL:
        return settings.m_null;
    default:
        return false;
    }
}

const std::string &aligned_path(const RunSettings &settings, std::size_t kind) {
    switch (kind) {
    case ALIGNED_MAC:
        return settings.macFile;
    case ALIGNED_WEIGHT:
        return settings.wtFile;
    default:
        return settings.nullFile;
    }
}

std::vector<int> run_methods(const RunSettings &settings) {
    return settings.methods.empty() ? std::vector<int>{settings.method} : settings.methods;
}

std::vector<std::string> run_results_files(const RunSettings &settings) {
    return settings.outFiles.empty() ? std::vector<std::string>{settings.outFile} : settings.outFiles;
}

double gene_cost(double n, int n_study, int method) {
    return gene_cost(n, n_study, std::vector<int>{method});
}

namespace {

// Nanoseconds per token read (parsing and summing one score or covariance),
// as rough as the figures below.
constexpr double NS_PER_TOKEN = 10.0;

// Nanoseconds per n^3 of each test's cubic work: an LU inversion
// (quadratic, burden); an eigen-decomposition with Davies' algorithm
// (weighted quadratic, ACAT-O); eight of them with a one-dimensional
// integral (SKAT-O); a multivariate normal integration, the least
// predictable (maximum). Rough figures of one core: they only balance the
// parts of a split run and the workers' batches, and no result depends on
// them.
double cubic_ns(int method) {
    switch (method) {
    case METHOD_QUADRATIC:
    case METHOD_BURDEN:
        return 0.4;
    case METHOD_WQUADRATIC:
    case METHOD_ACAT:
        return 5.0;
    case METHOD_SKATO:
        return 50.0;
    default:
        return 100.0;
    }
}

}  // namespace

double gene_cost(double n, int n_study, const std::vector<int> &methods) {
    double cubic = 0.0;
    for (int method : methods) cubic += cubic_ns(method);
    return NS_PER_TOKEN * n * (1.0 + std::max(n_study, 0) * (1.0 + n)) + cubic * n * n * n;
}

std::vector<int> chunk_parts(const std::vector<int> &block_sizes, int n_study, int method, int parts) {
    return chunk_parts(block_sizes, n_study, std::vector<int>{method}, parts);
}

std::vector<int> chunk_parts(const std::vector<int> &block_sizes, int n_study, const std::vector<int> &methods,
                             int parts) {
    auto cost = [&](double n) { return gene_cost(n, n_study, methods); };
    double total = 0.0;
    for (int n : block_sizes) total += cost(n);
    std::vector<int> part(block_sizes.size(), 1);
    double before = 0.0;
    for (std::size_t k = 0; k < block_sizes.size(); k++) {
        const double w = cost(block_sizes[k]);
        // The part whose share of the total holds the middle of this block.
        const double middle = total > 0.0 ? (before + 0.5 * w) / total : 0.0;
        part[k] = std::min(parts, 1 + static_cast<int>(middle * parts));
        before += w;
    }
    return part;
}
