// Tail methods against independent high-precision references: the
// chi-square upper tail, the tail of a weighted sum of non-central
// chi-square_1 variables, and the tail of a weighted sum of chi-square_1
// variables from one to 2,000 eigenvalues spread over up to seven orders of
// magnitude, p from 1e-1 to 1e-300. The references (tests/reference/
// tail_reference.txt) come from tests/reference/tail_reference.py: mpmath's incomplete
// gamma function, a convolution integral for two eigenvalues, and the
// inversion integral folded onto the branch cut, checked against Ruben's
// series.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gsl/gsl_cdf.h>

#include "numeric/chisq_upper_tail.h"

namespace {

struct ChisqCase {
    std::string id;
    double df, x, p;
};

struct WsumCase {
    std::string id, set;
    double q, p;
};

struct References {
    std::map<std::string, std::vector<double>> sets;
    std::vector<ChisqCase> chisq;
    std::vector<WsumCase> wsum;
};

// strtod, not std::stod: references below the double range read as 0 or a
// subnormal instead of throwing.
double number(const std::string &token) {
    char *end = nullptr;
    const double v = std::strtod(token.c_str(), &end);
    if (end == token.c_str() || *end != '\0') ADD_FAILURE() << "not a number: " << token;
    return v;
}

const References &references() {
    static const References refs = [] {
        References r;
        std::ifstream in(std::string(ZARN_REFERENCE) + "/tail_reference.txt");
        EXPECT_TRUE(in) << "cannot open the reference file";
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            std::string kind, a, b, c, d;
            fields >> kind;
            if (kind == "set") {
                int n = 0;
                fields >> a >> n;
                std::vector<double> lambda;
                std::string token;
                while (fields >> token) lambda.push_back(number(token));
                EXPECT_EQ(static_cast<int>(lambda.size()), n) << a;
                r.sets[a] = lambda;
            } else if (kind == "chisq") {
                fields >> a >> b >> c >> d;
                r.chisq.push_back({a, number(b), number(c), number(d)});
            } else if (kind == "wsum") {
                fields >> a >> b >> c >> d;
                r.wsum.push_back({a, b, number(c), number(d)});
            }
        }
        return r;
    }();
    return refs;
}

double relative_error(double got, double want) { return std::fabs(got - want) / want; }

// ---------------------------------------------------------------------------
// Quadratic test: chi-square upper tail

TEST(ChisqPvalue, ReferencesDownToTheSmallestNormal) {
    const auto &cases = references().chisq;
    ASSERT_GE(cases.size(), 150u);
    for (const auto &c : cases) {
        const double got = chisq_pvalue(c.x, c.df);
        if (c.p >= DBL_MIN) {
            EXPECT_LE(relative_error(got, c.p), 1e-5) << c.id << ": x " << c.x << " want " << c.p << " got " << got;
        } else if (c.p == 0.0) {
            // The true value is below half the smallest subnormal.
            EXPECT_EQ(got, 0.0) << c.id;
        } else {
            // Subnormal: as close as their coarse spacing allows.
            EXPECT_LE(std::fabs(got - c.p), 1e-5 * c.p + 4 * DBL_TRUE_MIN) << c.id << ": want " << c.p << " got " << got;
        }
    }
}

// Where one minus the distribution function keeps its printed digits the
// p-value is that difference, bit for bit; across the switch to the direct
// upper tail it moves by less than the printed digits resolve.
TEST(ChisqPvalue, OneMinusDistributionKeptAboveTheFloor) {
    std::vector<std::pair<double, double>> points;
    for (const auto &c : references().chisq) points.push_back({c.df, c.x});
    for (double df : {1.0, 2.0, 3.0, 5.0, 20.0, 100.0, 1000.0}) {
        // x where 1 - P crosses 1e-10, then a fine grid across it.
        double lo = 0.0, hi = df + 200.0;
        while (gsl_cdf_chisq_Q(hi, df) > COMPLEMENT_FLOOR) hi *= 2;
        for (int i = 0; i < 200; i++) {
            const double mid = 0.5 * (lo + hi);
            (gsl_cdf_chisq_Q(mid, df) > COMPLEMENT_FLOOR ? lo : hi) = mid;
        }
        for (int k = -400; k <= 400; k++) points.push_back({df, lo * (1.0 + k * 1e-5)});
    }
    int above = 0, below = 0;
    for (const auto &[df, x] : points) {
        const double complement = 1.0 - gsl_cdf_chisq_P(x, df);
        const double got = chisq_pvalue(x, df);
        if (complement >= COMPLEMENT_FLOOR) {
            above++;
            EXPECT_EQ(std::memcmp(&got, &complement, sizeof got), 0) << "df " << df << " x " << x;
        } else {
            below++;
            const double direct = gsl_cdf_chisq_Q(x, df);
            if (direct > 1e-11) {
                EXPECT_LE(relative_error(got, direct), 1e-5) << "df " << df << " x " << x;
            }
        }
    }
    EXPECT_GT(above, 1000);
    EXPECT_GT(below, 1000);
}

TEST(ChisqPvalue, Edges) {
    EXPECT_TRUE(std::isnan(chisq_pvalue(std::nan(""), 3.0)));
    EXPECT_EQ(chisq_pvalue(HUGE_VAL, 3.0), 0.0);
    EXPECT_EQ(chisq_pvalue(0.0, 3.0), 1.0);
    EXPECT_EQ(chisq_pvalue(-2.0, 3.0), 1.0);
}

// ---------------------------------------------------------------------------
// Weighted quadratic test: weighted sums of chi-square_1 variables

TEST(WsumChisqUpper, ReferencesFromOneTo2000Eigenvalues) {
    const auto &refs = references();
    ASSERT_GE(refs.wsum.size(), 300u);
    int checked = 0, failed = 0;
    double worst = 0.0;
    std::string worst_id;
    for (const auto &c : refs.wsum) {
        if (!(c.p >= 1e-300 && c.p <= 1.0)) continue;
        const std::vector<double> &lambda = refs.sets.at(c.set);
        const WsumTail got = wsum_chisq_upper(lambda.data(), static_cast<int>(lambda.size()), c.q);
        const double err = relative_error(got.p, c.p);
        checked++;
        if (err > worst) {
            worst = err;
            worst_id = c.id;
        }
        // Accurate, flagged as such, and the error estimate honest. In the
        // bulk (p > 0.1, where the weighted quadratic test keeps Davies'
        // value) the flag is not asked for.
        const bool good = err < 1e-6 && (got.ok || c.p > 0.1) && err <= std::max(10.0 * got.relerr, 1e-12);
        if (!good && ++failed <= 20)
            ADD_FAILURE() << c.id << " (r " << lambda.size() << ", q " << c.q << "): want " << c.p << " got " << got.p
                          << " error " << err << " estimate " << got.relerr << " ok " << got.ok;
    }
    EXPECT_EQ(failed, 0) << "of " << checked << " cases";
    EXPECT_GE(checked, 300);
    RecordProperty("worst_relative_error", std::to_string(worst) + " (" + worst_id + ")");
}

// The saddle-point approximation is a cross-check of the contour integral
// against gross faults: past the bulk its relative error stays below about
// 15 percent on these sets (the worst where one eigenvalue dominates).
TEST(WsumChisqUpper, SaddlePointApproximationWithinTwentyPercent) {
    const auto &refs = references();
    for (const auto &c : refs.wsum) {
        if (!(c.p >= 1e-300 && c.p <= 1e-2)) continue;
        const std::vector<double> &lambda = refs.sets.at(c.set);
        const double got = wsum_chisq_upper_saddle(lambda.data(), static_cast<int>(lambda.size()), c.q);
        EXPECT_LE(relative_error(got, c.p), 0.2) << c.id << ": want " << c.p << " got " << got;
    }
}

// Only the ratios of the coefficients to q matter: scaling all of them by
// 1e150 or 1e-150, listing them in ascending order (as the eigen-solver
// returns them) or adding zero coefficients leaves p as it was.
TEST(WsumChisqUpper, ScaleOrderAndZeroCoefficients) {
    const auto &refs = references();
    int checked = 0;
    for (const auto &c : refs.wsum) {
        const std::vector<double> &lambda = refs.sets.at(c.set);
        if (lambda.size() > 200 || !(c.p >= 1e-300)) continue;
        const int r = static_cast<int>(lambda.size());
        const double base = wsum_chisq_upper(lambda.data(), r, c.q).p;
        for (double scale : {1e150, 1e-150}) {
            std::vector<double> scaled;
            for (double l : lambda) scaled.push_back(l * scale);
            const WsumTail got = wsum_chisq_upper(scaled.data(), r, c.q * scale);
            if (c.p <= 0.1) {
                EXPECT_TRUE(got.ok) << c.id << " scale " << scale;
            }
            EXPECT_LE(relative_error(got.p, base), 1e-9) << c.id << " scale " << scale;
        }
        std::vector<double> ascending(lambda.rbegin(), lambda.rend());
        ascending.insert(ascending.begin(), 0.0);
        const WsumTail got = wsum_chisq_upper(ascending.data(), r + 1, c.q);
        EXPECT_LE(relative_error(got.p, base), 1e-9) << c.id << " ascending, with a zero";
        checked++;
    }
    EXPECT_GT(checked, 100);
}

TEST(WsumChisqUpper, Edges) {
    const double lambda[] = {2.0, 0.5, 1e-3};
    for (double q : {0.0, -1.0, -HUGE_VAL}) {
        const WsumTail t = wsum_chisq_upper(lambda, 3, q);
        EXPECT_EQ(t.p, 1.0) << q;
        EXPECT_TRUE(t.ok) << q;
    }
    WsumTail t = wsum_chisq_upper(lambda, 3, HUGE_VAL);
    EXPECT_EQ(t.p, 0.0);
    EXPECT_TRUE(t.ok);
    t = wsum_chisq_upper(lambda, 3, std::nan(""));
    EXPECT_TRUE(std::isnan(t.p));
    EXPECT_FALSE(t.ok);
    // No positive coefficient, or none at all: no distribution to speak of.
    const double zeros[] = {0.0, 0.0};
    EXPECT_FALSE(wsum_chisq_upper(zeros, 2, 1.0).ok);
    EXPECT_FALSE(wsum_chisq_upper(lambda, 0, 1.0).ok);
}

// Non-central terms: the conditional tails of the SKAT-O integral. The
// references (tests/reference/ncchisq_reference.txt, from ncchisq_reference.py
// with mpmath at 40 digits): one term in closed form, equal coefficients as
// a Poisson mixture of chi-square tails, two terms by a convolution integral
// or, at any depth, an integral over one term's normal variable; and the
// conditional laws of genes with one heavily weighted singleton, a small
// coefficient with a large non-centrality beside the largest, whose steepest
// contour runs into that term's pole (Imhof's integral, or the integral over
// the normal variable for two terms), from p = 0.41 down to 5e-58.
TEST(WsumNcChisqUpper, ReferencesFromClosedFormsAndConvolution) {
    std::ifstream in(std::string(ZARN_REFERENCE) + "/ncchisq_reference.txt");
    ASSERT_TRUE(in) << "cannot open the reference file";
    std::string line;
    int checked = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string kind, method, token;
        int r = 0;
        fields >> kind >> method >> r;
        std::vector<double> lambda(r), delta(r);
        for (double &v : lambda) {
            fields >> token;
            v = number(token);
        }
        for (double &v : delta) {
            fields >> token;
            v = number(token);
        }
        std::string q, p;
        fields >> q >> p;
        const double want = number(p);
        const WsumTail got = wsum_ncchisq_upper(lambda.data(), delta.data(), r, number(q));
        EXPECT_LT(relative_error(got.p, want), 1e-8) << line << ": got " << got.p;
        EXPECT_TRUE(got.ok) << line;
        // At looser accuracies (the SKAT-O integral asks 1e-6 of each
        // conditional tail), still within what was asked.
        for (double accuracy : {1e-6, 1e-5}) {
            const WsumTail loose = wsum_ncchisq_upper(lambda.data(), delta.data(), r, number(q), accuracy);
            EXPECT_LT(relative_error(loose.p, want), accuracy) << line << " at " << accuracy << ": got " << loose.p;
            EXPECT_TRUE(loose.ok) << line << " at " << accuracy;
        }
        checked++;
    }
    EXPECT_GE(checked, 50);
}

// Without non-centrality the routine is the central one; scaling the
// coefficients and q together, and zero coefficients, change nothing.
TEST(WsumNcChisqUpper, CentralCaseScaleAndEdges) {
    const double lambda[] = {3.0, 1.0, 0.25, 0.0}, zero[] = {0.0, 0.0, 0.0, 0.0}, delta[] = {1.5, 0.0, 7.0, 3.0};
    for (double q : {1.0, 10.0, 80.0, 400.0}) {
        const double central = wsum_chisq_upper(lambda, 3, q).p;
        EXPECT_LT(relative_error(wsum_ncchisq_upper(lambda, zero, 4, q).p, central), 1e-9) << q;
        const double base = wsum_ncchisq_upper(lambda, delta, 4, q).p;
        const double scaled[] = {3e-150, 1e-150, 0.25e-150, 0.0};
        EXPECT_LT(relative_error(wsum_ncchisq_upper(scaled, delta, 4, q * 1e-150).p, base), 1e-9) << q;
    }
    EXPECT_EQ(wsum_ncchisq_upper(lambda, delta, 4, 0.0).p, 1.0);
    EXPECT_EQ(wsum_ncchisq_upper(lambda, delta, 4, HUGE_VAL).p, 0.0);
    EXPECT_TRUE(std::isnan(wsum_ncchisq_upper(lambda, delta, 4, std::nan("")).p));
    const double negative[] = {1.0, -1.0, 0.0, 0.0};
    EXPECT_FALSE(wsum_ncchisq_upper(lambda, negative, 4, 1.0).ok);
    EXPECT_FALSE(wsum_ncchisq_upper(zero, delta, 4, 1.0).ok);
}

double relerr(double value, double reference) { return std::fabs(value / reference - 1.0); }

// Beyond the ends of the law's range in double precision the tail is 1 or
// 0 exactly (from the bounds, not from the contour integral, which spent
// seconds there); just inside, the closed form of one central term,
// erfc(sqrt(q / 2)), still holds.
TEST(WsumNcChisqUpper, ExactlyZeroOrOneBeyondTheRange) {
    struct Case {
        std::vector<double> lambda, delta;
        double q, p;
    } cases[] = {
        {{1.0}, {0.0}, 1e-300, 1.0},
        {{1e300}, {0.0}, 1.0, 1.0},
        {{1.0, 0.5}, {3.0, 0.0}, 1e-40, 1.0},
        {{1.0}, {0.0}, 1e10, 0.0},
        {{1.0, 1.0}, {100.0, 50.0}, 1e5, 0.0},
        {{1e-300}, {0.0}, 1e-3, 0.0},
    };
    for (const Case &c : cases) {
        const WsumTail t = wsum_ncchisq_upper(c.lambda.data(), c.delta.data(), static_cast<int>(c.lambda.size()), c.q);
        EXPECT_TRUE(t.ok) << c.q;
        EXPECT_EQ(t.p, c.p) << c.q;
    }
    const double one = 1.0, zero = 0.0;
    for (double q : {1e-20, 1e-12, 3000.0}) {
        const WsumTail t = wsum_ncchisq_upper(&one, &zero, 1, q, 1e-10);
        EXPECT_TRUE(t.ok) << q;
        EXPECT_NEAR(t.p, std::erfc(std::sqrt(q / 2.0)), 1e-9 * std::erfc(std::sqrt(q / 2.0))) << q;
    }
}

TEST(Chisq1Upper, MpmathReferencesDownTo1e300) {
    // mpmath, 60 digits, at the double nearest x: erfc(sqrt(x / 2)).
    const struct {
        double x, p;
    } cases[] = {{1e-20, 0.99999999992021154392},   {0.5, 0.47950012218695346232},
                 {3.84, 0.050043521248705103189},   {30.0, 4.3204630578274972948e-8},
                 {200.0, 2.088487583762544757e-45}, {1000.0, 1.7958327848007261946e-219},
                 {1370.0, 6.9429373646432677358e-300}};
    for (const auto &c : cases) EXPECT_LT(relerr(chisq1_upper(c.x), c.p), 1e-13) << c.x;
    EXPECT_EQ(chisq1_upper(0.0), 1.0);
    EXPECT_EQ(chisq1_upper(HUGE_VAL), 0.0);
    EXPECT_EQ(chisq1_upper(1e6), 0.0);  // underflows
    EXPECT_TRUE(std::isnan(chisq1_upper(std::nan(""))));
}

}  // namespace
