#include "stats/null_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "base/error.h"
#include "error_report.h"

namespace {

// The lines of tests/reference/null_model_reference.txt by their first word.
std::map<std::string, std::vector<double>> reference() {
    std::ifstream in(std::string(ZARN_REFERENCE) + "/null_model_reference.txt");
    std::map<std::string, std::vector<double>> lines;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        double v;
        while (words >> v) lines[name].push_back(v);
    }
    return lines;
}

void expect_relative(double got, double want, double tolerance) {
    EXPECT_NEAR(got, want, tolerance * std::fabs(want)) << "want " << want;
}

}  // namespace

// Intercept only: least squares gives the mean and the sample variance;
// the logistic fit gives the logit of the proportion, and (X'WX)^-1 is
// 1 / (n p (1 - p)).
TEST(NullModel, InterceptOnlyClosedForms) {
    const std::vector<double> y = {1, 2, 4, 7, 11};
    const NullModel ls = fit_null_model(make_design(5, {}, {}), y, false);
    expect_relative(ls.beta[0], 5.0, 1e-15);
    expect_relative(ls.phi, (16 + 9 + 1 + 4 + 36) / 4.0, 1e-15);
    expect_relative(ls.xwx_inverse[0], 1 / 5.0, 1e-15);

    const std::vector<double> b = {1, 0, 0, 1, 0, 0, 0, 1};
    const NullModel logit = fit_null_model(make_design(8, {}, {}), b, true);
    expect_relative(logit.beta[0], std::log(3.0 / 5.0), 1e-14);
    EXPECT_EQ(logit.phi, 1.0);
    expect_relative(logit.mu[4], 3.0 / 8.0, 1e-14);
    expect_relative(logit.xwx_inverse[0], 1 / (8 * 3.0 / 8 * 5.0 / 8), 1e-13);
}

TEST(NullModel, AgreesWithNumpyWithTwoCovariates) {
    const auto ref = reference();
    ASSERT_EQ(ref.at("x1").size(), 40u);
    const Design d = make_design(40, {"x1", "x2"}, {ref.at("x1"), ref.at("x2")});
    const NullModel ls = fit_null_model(d, ref.at("yq"), false);
    for (int j = 0; j < 3; ++j) expect_relative(ls.beta[j], ref.at("ols")[j], 1e-10);
    expect_relative(ls.phi, ref.at("ols")[3], 1e-12);
    const NullModel logit = fit_null_model(d, ref.at("yb"), true);
    for (int j = 0; j < 3; ++j) expect_relative(logit.beta[j], ref.at("logit")[j], 1e-8);
    EXPECT_LE(logit.iterations, 100);
    // The score of the fitted model is zero: X'(y - mu) = 0.
    for (std::size_t j = 0; j < 3; ++j) {
        double s = 0;
        for (std::size_t i = 0; i < 40; ++i) s += d.at(i, j) * logit.residual[i];
        EXPECT_NEAR(s, 0, 1e-9);
    }
}

// Phenotypes of large magnitude, or of a small spread about a large mean,
// are fitted as long as their sums stay finite and the residuals are more
// than rounding.
TEST(NullModel, LargeButFinitePhenotypesAreFitted) {
    const NullModel large = fit_null_model(make_design(4, {}, {}), {1e150, 3e150, 2e150, 6e150}, false);
    EXPECT_DOUBLE_EQ(large.beta[0], 3e150);
    EXPECT_DOUBLE_EQ(large.phi, 14e300 / 3);
    const NullModel spread = fit_null_model(make_design(4, {}, {}), {1e10, 1e10 + 1, 1e10, 1e10 + 1}, false);
    EXPECT_DOUBLE_EQ(spread.phi, 1.0 / 3);
}

struct NullFault {
    const char *name;
    std::vector<double> covariate, y;
    bool binary;
    const char *message;
};

void PrintTo(const NullFault &c, std::ostream *os) { *os << c.name; }

class NullModelRefusal : public testing::TestWithParam<NullFault> {};

TEST_P(NullModelRefusal, Refuses) {
    const NullFault &c = GetParam();
    const Design d = make_design(c.y.size(), {"age"}, {c.covariate});
    const std::string error = error_of([&] { fit_null_model(d, c.y, c.binary); });
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NullModelRefusal,
    testing::Values(
        NullFault{"constant_phenotype", {1, 2, 3, 4}, {3, 3, 3, 3}, false, "The phenotype is constant"},
        NullFault{"constant_covariate", {5, 5, 5, 5}, {1, 2, 3, 5}, false,
                  "the covariate age is constant or a linear combination of intercept"},
        NullFault{"separation", {1, 2, 3, 4, 5, 6}, {0, 0, 0, 1, 1, 1}, true, "separates the cases from the controls"},
        NullFault{"too_few", {1, 2}, {1, 2}, false, "2 samples cannot fit a model of 2 parameters"},
        NullFault{"no_sample", {}, {}, false, "No sample is left to fit the null model."},
        // Sums beyond the range of double precision, which gave phi = inf
        // and every score 0, or read as a dependent covariate.
        NullFault{"phenotype_overflows", {1, 2, 3, 4, 5}, {1.1, 0.9, 1e300, 1.2, 1.0}, false,
                  "The least-squares null model is not finite (phi=inf)"},
        NullFault{"phenotype_squares_overflow", {1, 2, 3, 4, 5}, {1e160, -1e160, 1e160, 2e160, 0}, false,
                  "The least-squares null model is not finite (phi=inf)"},
        NullFault{"covariate_overflows", {1e200, 2e200, 3e200, 5e200}, {1, 2, 4, 3}, false,
                  "The covariate age is too large in magnitude"},
        NullFault{"covariate_overflows_logistic", {1e200, 2e200, 3e200, 5e200, 4e200}, {0, 1, 0, 1, 1}, true,
                  "The covariate age is too large in magnitude"},
        NullFault{"phenotype_underflows", {1, 2, 3, 4, 5}, {1e-160, 3e-160, 2e-160, 5e-160, 1e-160}, false,
                  "is below the range of double precision: the phenotype's values are too small"},
        // A phenotype that the covariates reproduce leaves phi 0 (scores
        // 0/0) or rounding noise.
        NullFault{"exact_fit", {1, 2, 3, 4, 5}, {3, 5, 7, 9, 11}, false, "The covariates fit the phenotype exactly"},
        NullFault{"exact_fit_to_rounding", {0.7, 1.3, 2.9, 4.1, 5.3}, {0.1 * 0.7 + 0.3, 0.1 * 1.3 + 0.3, 0.1 * 2.9 + 0.3,
                                                                        0.1 * 4.1 + 0.3, 0.1 * 5.3 + 0.3},
                  false, "The covariates fit the phenotype exactly"}),
    [](const testing::TestParamInfo<NullFault> &info) { return std::string(info.param.name); });

// A logistic model with an intercept and a covariate effect per stratum is
// fitted by the strata's separate models: the pooled fit's means must be the
// separate fits' means to rounding, whatever point each iteration starts
// from (the pooled one starts from the pooled proportion). A fit stopped as
// soon as the deviance settles leaves its coefficients about as far from the
// maximum as the deviance's last change, far above rounding.
TEST(NullModel, LogisticFitOfStrataEqualsTheSeparateFits) {
    const std::size_t half = 60;
    std::vector<double> x[2], y[2];
    for (std::size_t s = 0; s < 2; ++s)
        for (std::size_t i = 0; i < half; ++i) {
            const double t = static_cast<double>(i) + 0.5;
            x[s].push_back(std::round(100 * std::sin(1.7 * t + s)) / 10);
            // Case fractions near 0.15 and 0.8, with some dependence on x.
            const double u = std::fmod(0.618034 * t * (s + 1.3), 1.0);
            y[s].push_back(u < (s == 0 ? 0.15 : 0.8) + 0.02 * x[s].back() ? 1 : 0);
        }
    std::vector<double> all_y, indicator, x_in[2];
    for (std::size_t s = 0; s < 2; ++s)
        for (std::size_t i = 0; i < half; ++i) {
            all_y.push_back(y[s][i]);
            indicator.push_back(static_cast<double>(s));
            x_in[0].push_back(s == 0 ? x[s][i] : 0);
            x_in[1].push_back(s == 1 ? x[s][i] : 0);
        }
    const NullModel pooled =
        fit_null_model(make_design(2 * half, {"s2", "x_s1", "x_s2"}, {indicator, x_in[0], x_in[1]}), all_y, true);
    for (std::size_t s = 0; s < 2; ++s) {
        const NullModel alone = fit_null_model(make_design(half, {"x"}, {x[s]}), y[s], true);
        for (std::size_t i = 0; i < half; ++i) expect_relative(pooled.mu[s * half + i], alone.mu[i], 1e-13);
    }
}
