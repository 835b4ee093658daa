// Gene tests calibrated to the null law of the scores that the studies
// give (ZARN's -null): binary traits with few cases and quantitative traits
// with skewed residuals, where the combined score is far from normal.
#ifndef ZARN_STATS_CALIBRATED_H
#define ZARN_STATS_CALIBRATED_H

#include <cstdint>
#include <memory>
#include <vector>

#include "numeric/score_terms.h"
#include "stats/methods.h"

class ResidualLaw;

// What one study gives of the null law of its scores (the null file's
// header): nothing (its scores are taken as normal), a binary trait's
// fitted probabilities per carrier, or a quantitative trait's residual law.
struct StudyLawKind {
    enum Kind { normal, binary, quantitative } kind = normal;
    std::shared_ptr<const ResidualLaw> law;  // quantitative
};

// One study's part of a gene: per variant of the gene, whether the study has
// it, its shift and its carriers (the null file's field), and the study's
// scores and covariances (m x m, row-major, both triangles; 0 where the
// study lacks a variant).
struct StudyGeneLaw {
    std::vector<unsigned char> present;
    std::vector<double> shift;
    std::vector<CarrierList> carriers;
    std::vector<double> u, cov;
};

// The gene as the calibrated tests take it: its m retained variants, in the
// order of the gene's rows: the summed scores and covariance (m x m,
// row-major), the weights w (a = sqrt(w) in the burden), the pooled MAC, and
// the studies' parts and kinds.
struct CalibratedGene {
    int m = 0;
    std::vector<double> u, cov, w;
    std::vector<long long> mac;
    std::vector<StudyGeneLaw> studies;
    const std::vector<StudyLawKind> *kinds = nullptr;
};

// The result of a calibrated test: the statistic of the method as the
// uncalibrated test gives it, the p-value under the null law, the flag
// (1 when the p-value may miss its accuracy), and whether the law differed
// from the normal one for any retained variant (a study gave carriers).
struct CalibratedResult {
    GeneTestResult result;
    bool calibrated = false;
};

// The calibrated tests of one gene, sharing what they compute (the
// variants' laws, the adjusted covariance): run(method, uncalibrated) runs
// method (METHOD_QUADRATIC .. METHOD_ACAT) given the uncalibrated test's
// result on the same variants (whose statistic the quadratic, maximum,
// weighted quadratic and burden tests keep). engine and seed as the maximum
// test takes them. A gene whose studies give no carrier of its variants
// gets the uncalibrated result. The gene must outlive the object.
class CalibratedTests {
public:
    CalibratedTests(const CalibratedGene &gene, int engine, std::uint64_t seed);
    ~CalibratedTests();
    CalibratedTests(const CalibratedTests &) = delete;
    CalibratedTests &operator=(const CalibratedTests &) = delete;
    CalibratedResult run(int method, const GeneTestResult &uncalibrated);
    struct State;

private:
    std::unique_ptr<State> state_;
};

// One method's calibrated test alone.
CalibratedResult calibrated_test(int method, const CalibratedGene &gene, const GeneTestResult &uncalibrated,
                                 int engine, std::uint64_t seed);

#endif
