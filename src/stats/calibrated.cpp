#include "stats/calibrated.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "numeric/utility.h"
#include "stats/ZARN_utility.h"
#include "stats/acat.h"
#include "stats/burden.h"
#include "stats/score_law.h"
#include "stats/skato.h"

namespace {

// The relative accuracy asked of the quadratic test's exact law (Flag 1
// when its grids do not reach it): far finer than the calibration's own
// approximations (the normal part, the shifts), and a tenth of the error
// that a p-value's use can notice.
constexpr double QUADRATIC_ACCURACY = 1e-3;

// A study's carriers of the gene, each with the variants it carries and
// its own adjusted genotype there; the binned carriers of a variant apart.
struct StudyCarriers {
    struct Entry {
        int variant;
        double gt;
    };
    struct Sample {
        double mu = 0.5;
        std::vector<Entry> carried;
    };
    std::vector<Sample> samples;  // listed carriers, by number (from 1; 0 unused)
    struct Bin {
        int variant;
        CarrierBin bin;
    };
    std::vector<Bin> bins;
};

StudyCarriers study_carriers(const StudyGeneLaw &s, const std::vector<int> &kept) {
    StudyCarriers out;
    for (std::size_t c = 0; c < kept.size(); ++c) {
        const int j = kept[c];
        if (!s.present[j]) continue;
        const CarrierList &list = s.carriers[j];
        if (list.binned) {
            for (const CarrierBin &b : list.bins) out.bins.push_back({static_cast<int>(c), b});
            continue;
        }
        for (const Carrier &carrier : list.carriers) {
            if (out.samples.size() <= carrier.id) out.samples.resize(carrier.id + 1);
            StudyCarriers::Sample &sample = out.samples[carrier.id];
            sample.mu = carrier.mu;
            sample.carried.push_back({static_cast<int>(c), carrier.gt});
        }
    }
    return out;
}

// The retained variants' part of the gene: their scores, covariance and
// each study's part, in the order of kept.
struct Retained {
    int k = 0;
    std::vector<int> index;  // into the gene's variants
    std::vector<double> u, cov;
    std::vector<std::vector<double>> study_cov;  // k x k per study
    std::vector<std::vector<double>> study_shift;
    std::vector<StudyCarriers> carriers;
    std::vector<StudyLawKind::Kind> kind;
    std::vector<std::shared_ptr<const ResidualLaw>> law;
    bool any_law = false;
};

Retained retained(const CalibratedGene &g) {
    Retained r;
    for (int j = 0; j < g.m; ++j)
        if (variance_retained(g.cov[static_cast<std::size_t>(j) * g.m + j])) r.index.push_back(j);
    r.k = static_cast<int>(r.index.size());
    const std::size_t k = r.index.size();
    r.u.resize(k);
    r.cov.resize(k * k);
    for (std::size_t a = 0; a < k; ++a) {
        r.u[a] = g.u[r.index[a]];
        for (std::size_t b = 0; b < k; ++b) r.cov[a * k + b] = g.cov[static_cast<std::size_t>(r.index[a]) * g.m + r.index[b]];
    }
    for (std::size_t s = 0; s < g.studies.size(); ++s) {
        const StudyGeneLaw &study = g.studies[s];
        const StudyLawKind &kind = (*g.kinds)[s];
        std::vector<double> cov(k * k), shift(k, 0.0);
        for (std::size_t a = 0; a < k; ++a) {
            if (study.present[r.index[a]]) shift[a] = study.shift[r.index[a]];
            for (std::size_t b = 0; b < k; ++b)
                cov[a * k + b] = study.cov[static_cast<std::size_t>(r.index[a]) * g.m + r.index[b]];
        }
        r.study_cov.push_back(std::move(cov));
        r.study_shift.push_back(std::move(shift));
        r.kind.push_back(kind.kind);
        r.law.push_back(kind.law);
        if (kind.kind == StudyLawKind::normal) {
            r.carriers.emplace_back();
            continue;
        }
        r.carriers.push_back(study_carriers(study, r.index));
        const StudyCarriers &c = r.carriers.back();
        r.any_law = r.any_law || !c.bins.empty() || c.samples.size() > 1;
    }
    return r;
}

double quadratic_form(const std::vector<double> &cov, const std::vector<double> &a) {
    const std::size_t k = a.size();
    double sum = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        double row = 0.0;
        for (std::size_t j = 0; j < k; ++j) row += cov[i * k + j] * a[j];
        sum += a[i] * row;
    }
    return sum;
}

// The null law of A'U, A over the retained variants (Dey et al. 2017's
// split, per study): each carrier's term with its value sum_{j carried}
// A_j GT_ij - sum_{l not carried} A_l SHIFT_l, and the normal term of the
// variance that the carriers leave of the study's A'V_s A (a normal study
// gives it all).
ScoreLaw combination_law(const Retained &r, const std::vector<double> &A) {
    ScoreLaw law;
    // A term whose value is below a hundredth of the combination's standard
    // deviation (a carrier's share of another variant's projection, say)
    // moves the law's shape by less than 1e-6 of its spread: its variance
    // joins the normal part, which the exact law's grid then need not
    // resolve term by term.
    const double small = 1e-2 * std::sqrt(std::max(0.0, quadratic_form(r.cov, A)));
    for (std::size_t s = 0; s < r.carriers.size(); ++s) {
        const double total = quadratic_form(r.study_cov[s], A);
        if (r.kind[s] == StudyLawKind::normal) {
            law.add_normal(std::max(0.0, total));
            continue;
        }
        const bool binary = r.kind[s] == StudyLawKind::binary;
        double shifted = 0.0;
        for (int a = 0; a < r.k; ++a) shifted += A[a] * r.study_shift[s][a];
        // The carriers' terms (value, probability, multiplicity), and the
        // variance they take.
        struct Term {
            double b, mu;
            long long count;
        };
        std::vector<Term> terms;
        double carried = 0.0, dropped = 0.0;
        const auto take = [&](double b, double mu, long long count) {
            const double var = static_cast<double>(count) * (binary ? mu * (1.0 - mu) : 1.0) * b * b;
            if (std::fabs(b) < small)
                dropped += var;
            else
                terms.push_back({b, mu, count}), carried += var;
        };
        const StudyCarriers &c = r.carriers[s];
        for (const StudyCarriers::Sample &sample : c.samples) {
            if (sample.carried.empty()) continue;
            double b = -shifted;
            for (const StudyCarriers::Entry &e : sample.carried) b += A[e.variant] * (e.gt + r.study_shift[s][e.variant]);
            take(b, sample.mu, 1);
        }
        for (const StudyCarriers::Bin &bin : c.bins) take(A[bin.variant] * bin.bin.g - shifted, bin.bin.mu, bin.bin.count);
        // The shifts stand for the other samples' projections on average:
        // where the carriers' terms so built would hold more than the
        // study's variance of the combination (by a term of the order of the
        // allele frequency, or more for numbers that do not belong
        // together), they are scaled to hold what there is, and the normal
        // part is empty.
        const double scale = carried + dropped > total && carried > 0.0
                                 ? std::sqrt(std::max(0.0, total - dropped) / carried)
                                 : 1.0;
        for (const Term &t : terms) {
            if (binary) {
                law.add_binary(scale * t.b, t.mu, t.count);
                continue;
            }
            for (long long n = 0; n < t.count; ++n) law.add_residual(scale * t.b, r.law[s]);
        }
        law.add_normal(std::max(0.0, total - scale * scale * carried));
    }
    return law;
}

std::vector<double> unit(int k, int j) {
    std::vector<double> e(static_cast<std::size_t>(k), 0.0);
    e[static_cast<std::size_t>(j)] = 1.0;
    return e;
}

// Offset-indexed copies for the engines of the uncalibrated tests.
class EngineArrays {
public:
    EngineArrays(const Retained &r, const std::vector<double> &cov, const CalibratedGene &g)
        : k_(r.k), U(dvector(0, k_ - 1)), V0(dvector(0, k_ - 1)), w(dvector(0, k_ - 1)), V(dmatrix(0, k_ - 1, 0, k_ - 1)) {
        for (int a = 0; a < k_; ++a) {
            U[a] = r.u[a];
            w[a] = g.w[r.index[a]];
            for (int b = 0; b < k_; ++b) V[a][b] = cov[static_cast<std::size_t>(a) * k_ + b];
            V0[a] = V[a][a];
        }
    }
    ~EngineArrays() {
        free_dvector(U, 0, k_ - 1);
        free_dvector(V0, 0, k_ - 1);
        free_dvector(w, 0, k_ - 1);
        free_dmatrix(V, 0, k_ - 1, 0, k_ - 1);
    }
    EngineArrays(const EngineArrays &) = delete;
    EngineArrays &operator=(const EngineArrays &) = delete;

private:
    int k_;

public:
    double *U, *V0, *w, **V;
};

// The calibrated tests of one gene, each law computed once.
class Calibration {
public:
    Calibration(const CalibratedGene &g, int engine, std::uint64_t seed)
        : gene_(g), r_(retained(g)), engine_(engine), seed_(seed) {}

    bool any_law() const { return r_.any_law && r_.k > 0; }

    CalibratedResult run(int method, const GeneTestResult &uncalibrated) {
        CalibratedResult out;
        out.result = uncalibrated;
        if (!any_law() || uncalibrated.pvalue == NO_RESULT || !std::isfinite(uncalibrated.statistic)) return out;
        out.calibrated = true;
        switch (method) {
        case METHOD_QUADRATIC:
            out.result = quadratic(uncalibrated);
            break;
        case METHOD_MAXIMUM:
            out.result = maximum(uncalibrated);
            break;
        case METHOD_WQUADRATIC:
            out.result = skat();
            break;
        case METHOD_BURDEN:
            out.result = burden(uncalibrated);
            break;
        case METHOD_SKATO: {
            const EngineArrays e(r_, adjusted_cov(), gene_);
            out.result = skato_test(r_.k, e.U, e.V, e.w);
            if (!single_ok_) out.result.flag = 1;
            break;
        }
        case METHOD_ACAT: {
            const GeneTestResult b = burden(uncalibrated_burden()), q = skat();
            const EngineArrays e(r_, adjusted_cov(), gene_);
            out.result = acat_test(r_.k, e.U, e.V, e.w, b, q.pvalue, q.flag);
            if (!single_ok_) out.result.flag = 1;
            break;
        }
        default:
            out.calibrated = false;
        }
        return out;
    }

private:
    GeneTestResult uncalibrated_burden() const {
        const EngineArrays e(r_, r_.cov, gene_);
        return burden_test(r_.k, e.U, e.V, e.w);
    }

    // Each retained variant's two-sided tail at its score, log.
    const std::vector<double> &single_tails() {
        if (!single_.empty() || r_.k == 0) return single_;
        for (int a = 0; a < r_.k; ++a) {
            const ScoreLaw law = combination_law(r_, unit(r_.k, a));
            if (r_.u[a] == 0.0) {
                single_.push_back(0.0);
                continue;
            }
            const TwoSidedTail tail = two_sided_tail(law, r_.u[a]);
            single_.push_back(tail.log_p);
            single_ok_ = single_ok_ && tail.ok;
        }
        return single_;
    }

    // D V D: each variance made the one whose normal two-sided tail at the
    // score is the law's (Zhou et al. 2020), the correlations kept.
    const std::vector<double> &adjusted_cov() {
        if (!adjusted_.empty()) return adjusted_;
        const std::vector<double> &tails = single_tails();
        const std::vector<double> limits = copula_limits(tails);
        const std::size_t k = static_cast<std::size_t>(r_.k);
        std::vector<double> d(k, 1.0);
        for (std::size_t a = 0; a < k; ++a) {
            const double z = std::fabs(r_.u[a]) / std::sqrt(r_.cov[a * k + a]);
            // At the mean, or where the tail rounds to 1, the law and the
            // normal agree as far as the score can tell.
            if (r_.u[a] != 0.0 && limits[a] > 1e-8 && std::isfinite(limits[a])) d[a] = z / limits[a];
            if (!std::isfinite(limits[a])) d[a] = 1.0;
        }
        adjusted_.resize(k * k);
        for (std::size_t a = 0; a < k; ++a)
            for (std::size_t b = 0; b < k; ++b) adjusted_[a * k + b] = d[a] * r_.cov[a * k + b] * d[b];
        return adjusted_;
    }

    // Q = U'V^-1U over components decorrelated by the Cholesky factor of V
    // with the rarest variants first: nested rare variants (the carriers
    // of one among those of another) then give components on disjoint
    // carriers, nearly independent; each component's exact law, and the
    // tail of the sum of their squares.
    GeneTestResult quadratic(const GeneTestResult &uncalibrated) {
        const std::size_t k = static_cast<std::size_t>(r_.k);
        std::vector<std::size_t> order(k);
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return gene_.mac[r_.index[a]] < gene_.mac[r_.index[b]]; });
        // Rows of L^-1 in the permuted order, built a column at a time
        // (Gram-Schmidt in the V inner product); a variant whose residual
        // variance is below 1e-10 of its variance depends on those before
        // it and gives no component.
        std::vector<std::vector<double>> components;
        for (std::size_t c = 0; c < k; ++c) {
            std::vector<double> a = unit(r_.k, static_cast<int>(order[c]));
            for (const std::vector<double> &q : components) {
                double inner = 0.0;
                for (std::size_t i = 0; i < k; ++i)
                    for (std::size_t j = 0; j < k; ++j) inner += q[i] * r_.cov[i * k + j] * a[j];
                for (std::size_t i = 0; i < k; ++i) a[i] -= inner * q[i];
            }
            const double var = quadratic_form(r_.cov, a);
            if (!(var > 1e-10 * r_.cov[order[c] * k + order[c]])) continue;
            const double scale = 1.0 / std::sqrt(var);
            for (double &x : a) x *= scale;
            components.push_back(std::move(a));
        }
        // A component whose law's tails, where the statistic is decided,
        // are the normal's within 0.1% is taken as normal: its square adds
        // a degree of freedom of chi-square (the grid of its law, many
        // events deep, would cost the most and change nothing).
        // Of the others, those of many events enter by their saddle-point
        // tails, where its promise holds, the few-event ones by their exact
        // laws (as two_sided_tail chooses for one score).
        std::vector<ScoreLaw> laws, many;
        int normal_df = 0;
        const double x = std::sqrt(uncalibrated.statistic);
        const double normal_log_tail = std::log(std::erfc(x / std::sqrt(2.0)));
        for (const std::vector<double> &a : components) {
            ScoreLaw law = combination_law(r_, a);
            if (std::fabs(log_two_sided_tail(law, x) - normal_log_tail) < 1e-3)
                ++normal_df;
            else if (expected_events(law) >= FEW_EVENTS)
                many.push_back(std::move(law));
            else
                laws.push_back(std::move(law));
        }
        GridTail tail = sum_of_squares_tail(laws, many, uncalibrated.statistic, QUADRATIC_ACCURACY, normal_df);
        GeneTestResult out = uncalibrated;
        // Where not even the first grids fit their bounds (thousands of
        // carriers with few events, far out), every component enters by its
        // saddle-point tail, flagged: off by a factor of a few where the
        // events are few, where the normal law can be off by tens of orders.
        if (tail.levels == 0) {
            for (ScoreLaw &law : laws) many.push_back(std::move(law));
            tail = sum_of_squares_tail({}, many, uncalibrated.statistic, QUADRATIC_ACCURACY, normal_df);
            tail.ok = false;
        }
        // And where even those do not fit, the uncalibrated p-value stays,
        // flagged.
        if (tail.levels == 0) {
            out.flag = 1;
            return out;
        }
        out.pvalue = tail.p;
        out.flag = tail.ok ? 0 : 1;
        return out;
    }

    // P(max_j |z_j| >= m), the marginals' laws through a Gaussian copula of
    // V's correlation. Each marginal's tail at m by the method its events
    // call for (two_sided_tail), as the burden's and the single variants'
    // are: a gene of one variant then has the p-value of its other tests.
    GeneTestResult maximum(const GeneTestResult &uncalibrated) {
        const std::size_t k = static_cast<std::size_t>(r_.k);
        const double m = std::sqrt(uncalibrated.statistic);
        std::vector<double> log_tail(k), R(k * k);
        bool ok = true;
        for (std::size_t a = 0; a < k; ++a) {
            const double sd = std::sqrt(r_.cov[a * k + a]);
            const TwoSidedTail t = two_sided_tail(combination_law(r_, unit(r_.k, static_cast<int>(a))), m * sd);
            log_tail[a] = t.log_p;
            ok = ok && t.ok;
            for (std::size_t b = 0; b < k; ++b)
                R[a * k + b] = r_.cov[a * k + b] / (sd * std::sqrt(r_.cov[b * k + b]));
        }
        const CopulaMaximum tail = copula_maximum_tail(log_tail, R, engine_, seed_);
        GeneTestResult out = uncalibrated;
        out.pvalue = tail.p;
        out.flag = tail.inform != 0 || !ok ? 1 : 0;
        return out;
    }

    GeneTestResult skat() {
        if (have_skat_) return skat_;
        const EngineArrays e(r_, adjusted_cov(), gene_);
        int inform = 0;
        ZARN_metaPval_plus1(METHOD_WQUADRATIC, r_.k, e.U, e.V0, e.V, e.w, &skat_.statistic, &skat_.pvalue, &inform,
                            engine_, seed_);
        skat_.flag = inform != 0 || !single_ok_ ? 1 : 0;
        have_skat_ = true;
        return skat_;
    }

    // The burden's score a'U, a = sqrt(w), in its own law.
    GeneTestResult burden(const GeneTestResult &uncalibrated) {
        std::vector<double> a(static_cast<std::size_t>(r_.k));
        double sum = 0.0;
        for (int j = 0; j < r_.k; ++j) {
            a[j] = std::sqrt(gene_.w[r_.index[j]]);
            sum += a[j] * r_.u[j];
        }
        GeneTestResult out = uncalibrated;
        if (sum == 0.0) return out;
        const TwoSidedTail tail = two_sided_tail(combination_law(r_, a), sum);
        out.pvalue = std::exp(tail.log_p);
        out.flag = tail.ok ? 0 : 1;
        return out;
    }

    const CalibratedGene &gene_;
    Retained r_;
    int engine_;
    std::uint64_t seed_;
    std::vector<double> single_, adjusted_;
    // Whether every variant's tail met its accuracy.
    bool single_ok_ = true;
    bool have_skat_ = false;
    GeneTestResult skat_;
};

}  // namespace

struct CalibratedTests::State {
    Calibration calibration;
    State(const CalibratedGene &gene, int engine, std::uint64_t seed) : calibration(gene, engine, seed) {}
};

CalibratedTests::CalibratedTests(const CalibratedGene &gene, int engine, std::uint64_t seed)
    : state_(std::make_unique<State>(gene, engine, seed)) {}

CalibratedTests::~CalibratedTests() = default;

CalibratedResult CalibratedTests::run(int method, const GeneTestResult &uncalibrated) {
    return state_->calibration.run(method, uncalibrated);
}

CalibratedResult calibrated_test(int method, const CalibratedGene &gene, const GeneTestResult &uncalibrated,
                                 int engine, std::uint64_t seed) {
    CalibratedTests c(gene, engine, seed);
    return c.run(method, uncalibrated);
}
