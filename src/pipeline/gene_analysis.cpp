#include "pipeline/gene_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "io/null_file.h"
#include "numeric/definiteness.h"
#include "numeric/utility.h"
#include "pipeline/results_writer.h"
#include "stats/ZARN_utility.h"
#include "stats/acat.h"
#include "stats/burden.h"
#include "stats/calibrated.h"
#include "stats/skato.h"

GeneOutput fault_output(FatalError error) {
    GeneOutput out;
    out.has_fault = true;
    out.fault = std::move(error);
    return out;
}

namespace {

// One gene's arrays, allocated as offset-indexed arrays with lower index 0
// and n entries, zeroed, and released when the gene is done (also when a
// numeric error unwinds).
struct GeneArrays {
    int n;
    double *U, *V0, *weight_sq;
    int *mac;
    double **cov;
    // Per covariance entry, the sum over the studies of the magnitudes of
    // its tokens: what the rounding of the input may have moved it by.
    double **abs_sum;
    // With -info: whether study s gave variant i a score, at i * studies + s.
    std::vector<unsigned char> scored;
    // With -null: each study's scores, at s * n + i, and covariances, at
    // (s * n + i) * n + j (both triangles once read); and the null file's
    // field of study s for variant i, at i * studies + s.
    std::vector<double> study_u, study_cov;
    std::vector<NullField> fields;

    explicit GeneArrays(int size)
        : n(size), U(dvector(0, n - 1)), V0(dvector(0, n - 1)), weight_sq(dvector(0, n - 1)), mac(ivector(0, n - 1)),
          cov(dmatrix(0, n - 1, 0, n - 1)), abs_sum(dmatrix(0, n - 1, 0, n - 1)) {
        for (int i = 0; i < n; i++) {
            U[i] = 0.0;
            mac[i] = 0;
            V0[i] = 0.0;
            for (int j = 0; j < n; j++) cov[i][j] = abs_sum[i][j] = 0.0;
        }
    }
    ~GeneArrays() {
        free_dvector(U, 0, n - 1);
        free_ivector(mac, 0, n - 1);
        free_dvector(weight_sq, 0, n - 1);
        free_dvector(V0, 0, n - 1);
        free_dmatrix(cov, 0, n - 1, 0, n - 1);
        free_dmatrix(abs_sum, 0, n - 1, 0, n - 1);
    }
    GeneArrays(const GeneArrays &) = delete;
    GeneArrays &operator=(const GeneArrays &) = delete;
};

// Reads gene block rows i = 0..n-1 into the score sums U and the lower
// triangle of cov; geneID takes the gene ID of each row read. abs_sum
// collects the sums of the magnitudes of the covariance tokens, and digits
// the most significant digits any of them had.
template <typename Rows>
void read_score_block(Rows &in, const RunSettings &settings, GeneArrays &g, int &digits, std::string &geneID) {
    const int n = g.n;
    const long long expected = score_row_tokens(n, settings.N_STUDY);
    for (int i = 0; i < n; i++) {
        const std::string_view row = gene_phase_row(in);
        const char *p = row.data(), *end = p + row.size();
        geneID.assign(next_token(p, end));
        if (settings.N_STUDY < 1) continue;
        auto shape_error = [&]() {
            throw row_shape_error(settings.inFile, in.line_number(), count_tokens(row.data(), end), expected);
        };
        double value;
        bool present;
        const char *start;
        const bool per_study = !g.study_u.empty();
        for (int s = 1; s <= settings.N_STUDY; s++) {
            if (!next_value(p, end, value, present, start)) shape_error();
            if (present) g.U[i] += value;
            if (!g.scored.empty()) g.scored[static_cast<std::size_t>(i) * settings.N_STUDY + (s - 1)] = present;
            const std::size_t at = static_cast<std::size_t>(s - 1) * n + i;
            if (per_study && present) g.study_u[at] = value;
            for (int j = 0; j <= i; j++) {
                if (!next_value(p, end, value, present, start)) shape_error();
                if (present) {
                    g.cov[i][j] += value;
                    g.abs_sum[i][j] += std::fabs(value);
                    if (value != 0.0) digits = std::max(digits, significant_digits(start, p, end));
                    if (per_study) g.study_cov[at * n + j] = value;
                }
            }
            // Entries above the diagonal are replaced by their mirror images.
            if (!skip_tokens(p, end, n - i - 1)) shape_error();
        }
        if (skip_token(p, end)) shape_error();
    }
}

// The gene's n rows of an aligned input of this kind, each without its
// gene ID, into the gene's arrays: the reader of each kind.
template <typename Rows>
void read_aligned_block(std::size_t kind, Rows &in, GeneArrays &g, const GenePlan &plan) {
    const std::vector<NullStudy> &studies = plan.null_studies;
    for (int i = 0; i < g.n; i++) {
        const std::string_view row = gene_phase_row(in);
        const char *p = row.data(), *end = p + row.size();
        skip_token(p, end);
        switch (kind) {
        case ALIGNED_MAC:
            g.mac[i] = leading_int(next_token(p, end));
            break;
        case ALIGNED_WEIGHT:
            g.weight_sq[i] = token_to_double(next_token(p, end));
            break;
        case ALIGNED_NULL:
            for (std::size_t s = 0; s < studies.size(); s++) {
                const std::string_view text = next_token(p, end);
                std::string fault;
                // Checked while loading: a field refused now is a file that
                // changed since.
                if (!parse_null_field(text, studies[s].kind, g.fields[static_cast<std::size_t>(i) * studies.size() + s],
                                      fault))
                    throw null_field_error(in.path(), in.line_number(), static_cast<int>(s + 1), text, fault);
            }
            break;
        }
    }
}

// The variants at or above the MAC bound that the retention rule keeps, as
// every test takes them, in the gene's order.
std::vector<int> retained_variants(const GeneArrays &g, int MAC_LB) {
    std::vector<int> kept;
    for (int i = 0; i < g.n; i++)
        if (g.mac[i] >= MAC_LB && variance_retained(g.cov[i][i])) kept.push_back(i);
    return kept;
}

// Whether a study gives carriers of variant i: the calibrated tests then
// take the law of its score from them.
bool has_carriers(const GeneArrays &g, int i, std::size_t s, std::size_t studies) {
    const NullField &field = g.fields[static_cast<std::size_t>(i) * studies + s];
    return field.what == NullField::carriers && !field.list.empty();
}

// The retained variants with carriers in a binary or quantitative study.
int calibrated_variants(const GeneArrays &g, const std::vector<int> &kept, std::size_t studies) {
    int count = 0;
    for (int i : kept) {
        bool any = false;
        for (std::size_t s = 0; s < studies && !any; s++) any = has_carriers(g, i, s, studies);
        count += any;
    }
    return count;
}

// The retained variants as the calibrated tests take them: the sums, the
// weights and the pooled MAC, and each study's part. The carriers are
// moved out of the gene's arrays.
CalibratedGene calibrated_gene(GeneArrays &g, const std::vector<int> &kept, const GenePlan &plan) {
    const std::size_t m = kept.size(), studies = plan.study_kinds.size(), n = static_cast<std::size_t>(g.n);
    CalibratedGene c;
    c.m = static_cast<int>(m);
    c.kinds = &plan.study_kinds;
    c.u.resize(m);
    c.w.resize(m);
    c.mac.resize(m);
    c.cov.resize(m * m);
    for (std::size_t d = 0; d < m; d++) {
        c.u[d] = g.U[kept[d]];
        c.w[d] = g.weight_sq[kept[d]];
        c.mac[d] = g.mac[kept[d]];
        for (std::size_t e = 0; e < m; e++) c.cov[d * m + e] = g.cov[kept[d]][kept[e]];
    }
    c.studies.resize(studies);
    for (std::size_t s = 0; s < studies; s++) {
        StudyGeneLaw &law = c.studies[s];
        law.present.resize(m);
        law.shift.resize(m);
        law.carriers.resize(m);
        law.u.resize(m);
        law.cov.resize(m * m);
        for (std::size_t d = 0; d < m; d++) {
            const std::size_t i = static_cast<std::size_t>(kept[d]);
            NullField &field = g.fields[i * studies + s];
            law.present[d] = field.what != NullField::absent;
            law.shift[d] = field.shift;
            law.carriers[d] = std::move(field.list);
            law.u[d] = g.study_u[s * n + i];
            for (std::size_t e = 0; e < m; e++)
                law.cov[d * m + e] = g.study_cov[(s * n + i) * n + static_cast<std::size_t>(kept[e])];
        }
    }
    return c;
}

// The -info columns of a gene: its variants at or above the MAC bound that
// the retention rule keeps, as every test takes them.
GeneInfo gene_info(const GeneArrays &g, const RunSettings &settings) {
    GeneInfo info;
    info.mac_known = settings.m_macfile;
    std::vector<unsigned char> studies(static_cast<std::size_t>(std::max(settings.N_STUDY, 0)), 0);
    for (int i : retained_variants(g, settings.MAC_LB)) {
        info.variants++;
        info.mac += g.mac[i];
        for (std::size_t s = 0; s < studies.size(); s++)
            studies[s] = studies[s] || g.scored[static_cast<std::size_t>(i) * studies.size() + s];
    }
    for (unsigned char s : studies) info.studies += s;
    return info;
}

// A gene that retains a score or covariance that is not finite (a nan or inf
// token, or sums that overflow) has no meaningful p-value and would reach
// the matrix routines, whose singular-matrix stop would end the run.
bool retained_values_finite(const GeneArrays &g, int MAC_LB) {
    const std::vector<int> kept = retained_variants(g, MAC_LB);
    for (int i : kept) {
        if (!std::isfinite(g.U[i])) return false;
        for (int j : kept)
            if (!std::isfinite(g.cov[i][j])) return false;
    }
    return true;
}

// The variants at or above the MAC bound: the gene's own arrays when all
// are, else copies of their rows and columns.
class KeptVariants {
public:
    KeptVariants(const GeneArrays &g, int MAC_LB, int m)
        : m_(m), copied_(m < g.n), U(g.U), V0(g.V0), weight_sq(g.weight_sq), cov(g.cov), abs_sum(g.abs_sum) {
        if (!copied_) return;
        U = dvector(0, m - 1);
        V0 = dvector(0, m - 1);
        weight_sq = dvector(0, m - 1);
        cov = dmatrix(0, m - 1, 0, m - 1);
        abs_sum = dmatrix(0, m - 1, 0, m - 1);
        int ii = 0;
        for (int i = 0; i < g.n; i++) {
            if (g.mac[i] < MAC_LB) continue;
            U[ii] = g.U[i];
            V0[ii] = g.V0[i];
            weight_sq[ii] = g.weight_sq[i];
            int jj = 0;
            for (int j = 0; j < g.n; j++) {
                if (g.mac[j] < MAC_LB) continue;
                cov[ii][jj] = g.cov[i][j];
                abs_sum[ii][jj] = g.abs_sum[i][j];
                jj++;
            }
            ii++;
        }
    }
    ~KeptVariants() {
        if (!copied_) return;
        free_dmatrix(abs_sum, 0, m_ - 1, 0, m_ - 1);
        free_dvector(U, 0, m_ - 1);
        free_dvector(V0, 0, m_ - 1);
        free_dvector(weight_sq, 0, m_ - 1);
        free_dmatrix(cov, 0, m_ - 1, 0, m_ - 1);
    }
    KeptVariants(const KeptVariants &) = delete;
    KeptVariants &operator=(const KeptVariants &) = delete;

private:
    int m_;
    bool copied_;

public:
    double *U, *V0, *weight_sq, **cov, **abs_sum;
};

// Whether the covariance matrix of the variants that the tests retain is
// positive semi-definite as far as the rounding of the input can tell (the
// radius of the quadratic test's rank decision). Summed over studies, a
// valid covariance matrix always is; one that is not (a correlation beyond
// 1, a study's matrix that is not a covariance matrix) has no valid p-value.
bool covariance_possible(const KeptVariants &kept, int m, double relative) {
    std::vector<int> r;
    for (int i = 0; i < m; i++)
        if (variance_retained(kept.cov[i][i])) r.push_back(i);
    const int k = static_cast<int>(r.size());
    std::vector<double> a(static_cast<std::size_t>(k) * k);
    for (int d = 0; d < k; d++)
        for (int e = 0; e < k; e++) a[static_cast<std::size_t>(d) * k + e] = kept.cov[r[d]][r[e]];
    const double radius = frobenius_norm(k, [&](int d, int e) { return relative * kept.abs_sum[r[d]][r[e]]; });
    return semidefinite_within_rounding(k, a.data(), radius);
}

// Runs every method of the pass on the kept variants of gene k. Results
// shared between the tests of one pass are computed once: ACAT-O combines
// the burden and weighted quadratic p-values.
class MethodRunner {
public:
    MethodRunner(const RunSettings &settings, int k, int m, const KeptVariants &kept, const CovPrecision &precision)
        : settings_(settings), k_(k), m_(m), kept_(kept), precision_(precision) {}

    GeneTestResult run(int method) {
        GeneTestResult r;
        if (method == METHOD_WQUADRATIC)
            r = skat();
        else if (method == METHOD_BURDEN)
            r = burden();
        else if (method == METHOD_SKATO)
            r = skato_test(m_, kept_.U, kept_.cov, kept_.weight_sq);
        else if (method == METHOD_ACAT) {
            const GeneTestResult b = burden(), q = skat();
            r = acat_test(m_, kept_.U, kept_.cov, kept_.weight_sq, b, q.pvalue, q.flag);
        } else
            r = classic(method);
        // A statistic or p-value that is not finite (from finite values
        // whose products overflow) is never shown as accurate.
        if (method != METHOD_QUADRATIC && r.pvalue != NO_RESULT && !(std::isfinite(r.statistic) && std::isfinite(r.pvalue)))
            r.flag = 1;
        return r;
    }

private:
    // The tests of the combination routine.
    GeneTestResult classic(int method) {
        // The accuracy code belongs to this gene alone.
        int MVNinform = 0;
        GeneTestResult r;
        ZARN_metaPval_plus1(method, m_, kept_.U, kept_.V0, kept_.cov, kept_.weight_sq, &r.statistic, &r.pvalue,
                            &MVNinform, settings_.mvn_engine, static_cast<std::uint64_t>(k_), &precision_);
        if (method != METHOD_QUADRATIC) r.flag = MVNinform != 0 ? 1 : 0;
        if (method == METHOD_MAXIMUM && r.pvalue != NO_RESULT) r.statistic = r.statistic * r.statistic;
        return r;
    }
    GeneTestResult burden() {
        if (!have_burden_) burden_ = burden_test(m_, kept_.U, kept_.cov, kept_.weight_sq);
        have_burden_ = true;
        return burden_;
    }
    GeneTestResult skat() {
        if (!have_skat_) skat_ = classic(METHOD_WQUADRATIC);
        have_skat_ = true;
        return skat_;
    }

    const RunSettings &settings_;
    int k_, m_;
    const KeptVariants &kept_;
    const CovPrecision &precision_;
    bool have_burden_ = false, have_skat_ = false;
    GeneTestResult burden_, skat_;
};

}  // namespace

template <typename Rows>
GeneOutput GeneAnalysis::analyse(int k, int n, Rows &score, const AlignedRows<Rows> &aligned) const {
    GeneOutput out;
    GeneArrays g(n);
    const std::size_t studies = static_cast<std::size_t>(std::max(settings_.N_STUDY, 0));
    if (settings_.info && studies > 0) g.scored.assign(static_cast<std::size_t>(n) * studies, 0);
    if (settings_.m_null) {
        g.study_u.assign(studies * n, 0.0);
        g.study_cov.assign(studies * n * n, 0.0);
        g.fields.resize(static_cast<std::size_t>(n) * plan_.null_studies.size());
    }
    std::string geneID;
    int digits = 0;
    try {
        read_score_block(score, settings_, g, digits, geneID);
        for (std::size_t a = 0; a < ALIGNED_KINDS; a++)
            if (aligned[a]) read_aligned_block(a, *aligned[a], g, plan_);
    } catch (const FatalError &fault) {
        return fault_output(fault);
    }
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++) {
            g.cov[i][j] = g.cov[j][i];
            g.abs_sum[i][j] = g.abs_sum[j][i];
        }
    for (std::size_t s = 0; s < studies && !g.study_cov.empty(); s++) {
        double *cov = g.study_cov.data() + s * n * n;
        for (int i = 0; i < n; i++)
            for (int j = i + 1; j < n; j++) cov[static_cast<std::size_t>(i) * n + j] = cov[static_cast<std::size_t>(j) * n + i];
    }
    for (int i = 0; i < n; i++) g.V0[i] = g.cov[i][i];
    if (!aligned[ALIGNED_WEIGHT])
        for (int i = 0; i < n; i++) g.weight_sq[i] = 1.0;

    int m = 0;
    for (int i = 0; i < n; i++)
        if (g.mac[i] >= settings_.MAC_LB) m++;
    GeneInfo info_columns;
    const GeneInfo *info = nullptr;
    if (settings_.info) {
        info_columns = gene_info(g, settings_);
        info = &info_columns;
    }
    // With -null: the Calibrated column, N_Calibrated with -info.
    std::vector<int> kept;
    GeneCalibration calibration;
    const GeneCalibration *calibrated = nullptr;
    if (settings_.m_null) {
        kept = retained_variants(g, settings_.MAC_LB);
        calibration.variants = calibrated_variants(g, kept, plan_.study_kinds.size());
        calibrated = &calibration;
    }

    if (m == 0 || !retained_values_finite(g, settings_.MAC_LB)) {
        for (int method : methods_) out.lines.push_back(gene_line(method, geneID, 0.0, NO_RESULT, 0, info, calibrated));
        if (m == 0)
            out.before = "\nGene " + geneID + " Warning: skip due to low MAC.\n";
        else
            // One bad gene costs its own line only: NA, and a warning.
            out.after = "\nGene " + geneID + " Warning: skip due to non-finite scores or covariances.\n";
        return out;
    }
    const KeptVariants kept_variants(g, settings_.MAC_LB, m);
    CovPrecision precision;
    precision.abs_sum = kept_variants.abs_sum;
    precision.relative = covariance_rounding(digits, settings_.N_STUDY);
    if (!covariance_possible(kept_variants, m, precision.relative)) {
        for (int method : methods_) out.lines.push_back(gene_line(method, geneID, 0.0, NO_RESULT, 0, info, calibrated));
        out.after = "\nGene " + geneID + " Warning: skip due to a covariance matrix that is not positive semi-definite.\n";
        return out;
    }
    MethodRunner runner(settings_, k, m, kept_variants, precision);
    // The calibrated tests run where a retained variant has carriers in a
    // study that gives the law of its scores; elsewhere the law is normal
    // and the uncalibrated result stands.
    const bool calibrate = settings_.m_null && calibration.variants > 0;
    const CalibratedGene gene = calibrate ? calibrated_gene(g, kept, plan_) : CalibratedGene();
    // One set of calibrated tests for all the methods of the pass: the
    // variants' tails and the adjusted covariance are computed once, as a
    // run of each method alone computes them.
    std::unique_ptr<CalibratedTests> tests;
    if (calibrate) tests = std::make_unique<CalibratedTests>(gene, settings_.mvn_engine, static_cast<std::uint64_t>(k));
    bool flagged = false;
    for (int method : methods_) {
        GeneTestResult r = runner.run(method);
        if (calibrate) {
            const CalibratedResult c = tests->run(method, r);
            r = c.result;
            calibration.calibrated = c.calibrated;
            if (method != METHOD_QUADRATIC && r.pvalue != NO_RESULT && !(std::isfinite(r.statistic) && std::isfinite(r.pvalue)))
                r.flag = 1;
        }
        out.lines.push_back(gene_line(method, geneID, r.statistic, r.pvalue, r.flag, info, calibrated));
        // With -null the quadratic test has a Flag column too.
        flagged = flagged || ((method != METHOD_QUADRATIC || settings_.m_null) && r.flag == 1);
    }
    if (flagged) out.after = "\nGene " + geneID + " Warning: p-value may not achieve the desired numerical accuracy.\n";
    return out;
}

template GeneOutput GeneAnalysis::analyse<RowReader>(int, int, RowReader &, const AlignedRows<RowReader> &) const;
template GeneOutput GeneAnalysis::analyse<TextRows>(int, int, TextRows &, const AlignedRows<TextRows> &) const;

double GeneAnalysis::cost(int n) const { return gene_cost(n, settings_.N_STUDY, methods_); }

GeneOutput GeneAnalysis::analyse_text(int k, int n, TextRows &score, const AlignedRows<TextRows> &aligned) const {
    return analyse(k, n, score, aligned);
}
