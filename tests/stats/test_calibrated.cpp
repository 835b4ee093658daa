// The calibrated gene tests: a gene whose studies give no carrier keeps the
// uncalibrated result; one variant's tests meet the exact law of its score
// (its carriers' cases enumerated, the normal part convolved); the burden
// is the law of the weighted sum.
#include "stats/calibrated.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "stats/score_law.h"

namespace {

// One variant in one binary study: carriers (gt, mu), the normal part r.
struct OneVariant {
    std::vector<double> gt, mu;
    double r;
    double variance() const {
        double v = r;
        for (std::size_t i = 0; i < gt.size(); ++i) v += mu[i] * (1 - mu[i]) * gt[i] * gt[i];
        return v;
    }
};

// P(|X| >= x) for X = sum gt_i (Y_i - mu_i) + N(0, r), every case
// configuration enumerated.
double exact_two_sided(const OneVariant &v, double x) {
    const std::size_t n = v.gt.size();
    double p = 0.0;
    for (unsigned mask = 0; mask < (1u << n); ++mask) {
        double mass = 1.0, m = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const bool y = mask >> i & 1u;
            mass *= y ? v.mu[i] : 1 - v.mu[i];
            m += v.gt[i] * ((y ? 1.0 : 0.0) - v.mu[i]);
        }
        const double s = std::sqrt(v.r);
        p += mass * (0.5 * std::erfc((x - m) / (s * std::sqrt(2.0))) + 0.5 * std::erfc((x + m) / (s * std::sqrt(2.0))));
    }
    return p;
}

CalibratedGene one_variant_gene(const OneVariant &v, double u, const std::vector<StudyLawKind> &kinds) {
    CalibratedGene g;
    g.m = 1;
    g.u = {u};
    g.cov = {v.variance()};
    g.w = {1.0};
    g.mac = {static_cast<long long>(v.gt.size())};
    g.kinds = &kinds;
    StudyGeneLaw s;
    s.present = {1};
    s.shift = {0.0};
    CarrierList list;
    for (std::size_t i = 0; i < v.gt.size(); ++i) list.carriers.push_back({static_cast<std::uint32_t>(i + 1), v.gt[i], v.mu[i]});
    s.carriers = {list};
    s.u = {u};
    s.cov = {v.variance()};
    g.studies = {s};
    return g;
}

}  // namespace

TEST(Calibrated, StudiesWithoutCarriersKeepTheUncalibratedResult) {
    const std::vector<StudyLawKind> kinds(2);
    CalibratedGene g;
    g.m = 2;
    g.u = {1.0, -2.0};
    g.cov = {2.0, 0.5, 0.5, 3.0};
    g.w = {1.0, 4.0};
    g.mac = {5, 7};
    g.kinds = &kinds;
    for (int s = 0; s < 2; ++s) {
        StudyGeneLaw part;
        part.present = {1, 1};
        part.shift = {0.0, 0.0};
        part.carriers.resize(2);
        part.u = {0.5, -1.0};
        part.cov = {1.0, 0.25, 0.25, 1.5};
        g.studies.push_back(part);
    }
    GeneTestResult uncalibrated;
    uncalibrated.statistic = 1.5;
    uncalibrated.pvalue = 0.25;
    uncalibrated.flag = 0;
    for (int method = METHOD_QUADRATIC; method <= METHOD_ACAT; ++method) {
        const CalibratedResult r = calibrated_test(method, g, uncalibrated, MVN_SUBREGION, 0);
        EXPECT_FALSE(r.calibrated) << method;
        EXPECT_EQ(r.result.pvalue, 0.25) << method;
    }
}

// A variant of five carriers, two of them cases, in a study of few cases:
// the quadratic, maximum and burden tests of the one variant take the
// exact two-sided tail of its score at the observed value, to the
// accuracy each promises.
TEST(Calibrated, OneVariantMeetsTheExactLawOfItsScore) {
    const std::vector<StudyLawKind> kinds = {StudyLawKind{StudyLawKind::binary, nullptr}};
    const OneVariant v{{0.98, 0.97, 1.96, 0.99, 0.95}, {0.01, 0.02, 0.015, 0.03, 0.01}, 0.02};
    // Carriers 1 and 3 cases: the score at that configuration (the normal
    // part at its mean).
    const double u = 0.98 * 0.99 - 0.97 * 0.02 + 1.96 * 0.985 - 0.99 * 0.03 - 0.95 * 0.01;
    const double z2 = u * u / v.variance();
    const double exact = exact_two_sided(v, u);
    ASSERT_LT(exact, 1e-2);
    ASSERT_LT(std::erfc(std::sqrt(z2 / 2)), exact / 100) << "the normal tail is far from the law's here";
    const CalibratedGene g = one_variant_gene(v, u, kinds);
    GeneTestResult uncalibrated;
    uncalibrated.statistic = z2;
    uncalibrated.pvalue = std::erfc(std::sqrt(z2 / 2));
    const CalibratedResult q = calibrated_test(METHOD_QUADRATIC, g, uncalibrated, MVN_SUBREGION, 0);
    EXPECT_TRUE(q.calibrated);
    EXPECT_EQ(q.result.flag, 0);
    EXPECT_NEAR(q.result.pvalue, exact, 1e-3 * exact);
    const CalibratedResult mx = calibrated_test(METHOD_MAXIMUM, g, uncalibrated, MVN_SUBREGION, 0);
    const CalibratedResult b = calibrated_test(METHOD_BURDEN, g, uncalibrated, MVN_SUBREGION, 0);
    // Few events: the maximum's marginal and the burden are the law's own
    // tail too (the saddle point would give 0.59 of it here, where the
    // normal tail is a hundred times off).
    for (const CalibratedResult *r : {&mx, &b}) {
        EXPECT_EQ(r->result.flag, 0);
        EXPECT_NEAR(r->result.pvalue, exact, 1e-3 * exact);
    }
    EXPECT_EQ(b.result.statistic, z2);
}
