// Accuracy and speed of the p-value methods of the quadratic and weighted
// quadratic tests against the committed high-precision references
// (tests/reference/tail_reference.txt, written by tail_reference.py beside it).
//
// Accuracy: per decade of the true p, the worst relative error of
//   - the quadratic test's p-value chisq_pvalue, and the plain 1 - P(X <= x);
//   - the weighted quadratic test's contour integral wsum_chisq_upper, the
//     saddle-point approximation, and Davies' 1 - res with the weighted
//     quadratic test's settings (lim 1e9, acc 1e-8; a fault counts as no
//     value).
// Speed: the median time per gene of each method over repeated calls, for
// 1, 10, 50, 200 and 2,000 eigenvalues, in three ranges of p.
//
// Usage: tail_accuracy [REFERENCE_FILE]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gsl/gsl_cdf.h>

#include "numeric/qfc.h"
#include "numeric/chisq_upper_tail.h"

namespace {

struct Case {
    std::string id, set;
    double df = 0.0;  // chi-square cases
    double x = 0.0;   // x or q
    double p = 0.0;   // reference
};

std::map<std::string, std::vector<double>> sets;
std::vector<Case> chisq_cases, wsum_cases;

bool read_references(const std::string &path) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        std::string kind, id, a, b, c;
        f >> kind >> id;
        if (kind == "set") {
            int n;
            f >> n;
            std::vector<double> lambda(n);
            for (double &v : lambda) {
                f >> a;
                v = std::strtod(a.c_str(), nullptr);
            }
            sets[id] = lambda;
        } else if (kind == "chisq") {
            f >> a >> b >> c;
            chisq_cases.push_back({id, "", std::strtod(a.c_str(), nullptr), std::strtod(b.c_str(), nullptr),
                                   std::strtod(c.c_str(), nullptr)});
        } else if (kind == "wsum") {
            f >> a >> b >> c;
            wsum_cases.push_back({id, a, 0.0, std::strtod(b.c_str(), nullptr), std::strtod(c.c_str(), nullptr)});
        }
    }
    return true;
}

// Davies' p-value as the weighted quadratic test calls it; NaN on a fault
// that leaves no value.
double davies(const std::vector<double> &lambda, double q) {
    const int r = static_cast<int>(lambda.size());
    std::vector<double> delta(r, 0.0);
    std::vector<int> h(r, 1);
    double trace[7] = {0, 0, 0, 0, 0, 0, 0};
    int ifault = 0;
    const int lim = 1000000000;
    const double acc = 1e-8, sigma = 0.0;
    double res = 0.0;
    qfc(lambda.data(), delta.data(), h.data(), r, sigma, q, lim, acc, trace, ifault, res);
    if (ifault == 0 || ifault == 2) return 1.0 - res;
    return std::nan("");
}

// Rows of the accuracy table: single decades to 1e-10, then wider bands.
struct Band {
    double hi, lo;  // hi >= p > lo
    std::string name;
};

std::vector<Band> bands() {
    std::vector<Band> b;
    b.push_back({1.0, 1e-1, "1 .. 1e-1"});
    for (int d = 1; d < 10; d++) {
        char name[32];
        std::snprintf(name, sizeof name, "1e-%d .. 1e-%d", d, d + 1);
        b.push_back({std::pow(10.0, -d), std::pow(10.0, -d - 1), name});
    }
    const int edges[] = {10, 20, 50, 100, 150, 200, 250, 300};
    for (int i = 0; i + 1 < 8; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "1e-%d .. 1e-%d", edges[i], edges[i + 1]);
        b.push_back({std::pow(10.0, -edges[i]), std::pow(10.0, -edges[i + 1]), name});
    }
    b.push_back({1e-300, 0.0, "below 1e-300"});
    return b;
}

int band_of(const std::vector<Band> &b, double p) {
    for (size_t i = 0; i < b.size(); i++)
        if (p <= b[i].hi && p > b[i].lo) return static_cast<int>(i);
    return -1;
}

struct Worst {
    double err = -1.0;  // -1: no case
    int n = 0;
    int missing = 0;  // no value (fault)
    void add(double got, double want) {
        n++;
        if (std::isnan(got)) {
            missing++;
            return;
        }
        err = std::max(err, std::fabs(got - want) / want);
    }
    std::string str() const {
        if (n == 0) return "";
        char s[64];
        if (missing == n)
            std::snprintf(s, sizeof s, "no value");
        else if (missing)
            std::snprintf(s, sizeof s, "%.1e (%d/%d no value)", err, missing, n);
        else
            std::snprintf(s, sizeof s, "%.1e", err);
        return s;
    }
};

// Median over repetitions of the time of one pass over the cases, per case.
double seconds_per_call(const std::function<void()> &pass, int calls) {
    std::vector<double> t;
    double total = 0.0;
    for (int rep = 0; rep < 101 && (rep < 3 || total < 0.3); rep++) {
        const auto start = std::chrono::steady_clock::now();
        pass();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        t.push_back(s);
        total += s;
    }
    std::sort(t.begin(), t.end());
    return calls > 0 ? t[t.size() / 2] / calls : HUGE_VAL;
}

std::string time_str(double s) {
    if (!std::isfinite(s)) return "-";  // no case in the range
    char buf[32];
    if (s < 1e-3)
        std::snprintf(buf, sizeof buf, "%.1f us", s * 1e6);
    else
        std::snprintf(buf, sizeof buf, "%.2f ms", s * 1e3);
    return buf;
}

volatile double sink;

}  // namespace

int main(int argc, char **argv) {
    const std::string path = argc > 1 ? argv[1] : TAIL_REFERENCE;
    if (!read_references(path)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    const auto b = bands();

    // Accuracy, quadratic test.
    std::vector<Worst> chisq_new(b.size()), chisq_old(b.size());
    for (const auto &c : chisq_cases) {
        const int i = band_of(b, c.p);
        if (i < 0) continue;
        chisq_new[i].add(chisq_pvalue(c.x, c.df), c.p);
        chisq_old[i].add(1.0 - gsl_cdf_chisq_P(c.x, c.df), c.p);
    }
    // Accuracy, weighted quadratic test.
    std::vector<Worst> contour(b.size()), saddle(b.size()), dav(b.size());
    int not_ok = 0;
    for (const auto &c : wsum_cases) {
        const int i = band_of(b, c.p);
        if (i < 0) continue;
        const auto &lambda = sets.at(c.set);
        const int r = static_cast<int>(lambda.size());
        const WsumTail t = wsum_chisq_upper(lambda.data(), r, c.x);
        if (!t.ok && c.p >= 1e-300) not_ok++;
        contour[i].add(t.p, c.p);
        saddle[i].add(wsum_chisq_upper_saddle(lambda.data(), r, c.x), c.p);
        dav[i].add(davies(lambda, c.x), c.p);
    }

    std::printf("Worst relative error against the references, per band of the true p (cases in brackets).\n\n");
    std::printf("| true p | quadratic: chisq_pvalue | quadratic: 1 - P | weighted: wsum_chisq_upper | weighted: "
                "saddle point | weighted: Davies 1 - res |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (size_t i = 0; i < b.size(); i++) {
        std::printf("| %s | %s (%d) | %s | %s (%d) | %s | %s |\n", b[i].name.c_str(), chisq_new[i].str().c_str(),
                    chisq_new[i].n, chisq_old[i].str().c_str(), contour[i].str().c_str(), contour[i].n,
                    saddle[i].str().c_str(), dav[i].str().c_str());
    }
    std::printf("\nwsum_chisq_upper reported ok = false for %d cases with p >= 1e-300.\n", not_ok);
    std::printf("Below 1e-300 the chi-square references reach subnormal and underflowing values; the relative error "
                "there is that of subnormal numbers.\n\n");

    // Speed, per number of eigenvalues and range of p.
    struct Range {
        double hi, lo;
        const char *name;
    };
    const Range ranges[] = {{1.0, 1e-6, "p > 1e-6"}, {1e-6, 1e-100, "1e-6 .. 1e-100"}, {1e-100, 1e-300, "1e-100 .. 1e-300"}};
    const std::pair<int, const char *> sizes[] = {
        {1, "one"}, {10, "lu10_2"}, {50, "lu50_7"}, {200, "lu200_7"}, {2000, "lu2000_7"}};
    std::printf("Median time per gene (one call) over repeated passes; eigenvalue sets spread over 2 (r = 10) or 7 "
                "orders of magnitude; '-': no reference case in that range.\n\n");
    std::printf("| r |");
    for (const auto &rg : ranges) std::printf(" wsum_chisq_upper, %s |", rg.name);
    std::printf(" Davies, p > 1e-6 | saddle point |\n|---|---|---|---|---|---|\n");
    for (const auto &[r, name] : sizes) {
        const auto &lambda = sets.at(name);
        std::vector<const Case *> in_range[3];
        std::vector<const Case *> all;
        for (const auto &c : wsum_cases) {
            if (c.set != name) continue;
            all.push_back(&c);
            for (int k = 0; k < 3; k++)
                if (c.p <= ranges[k].hi && c.p > ranges[k].lo) in_range[k].push_back(&c);
        }
        std::printf("| %d |", r);
        for (int k = 0; k < 3; k++) {
            const auto &cs = in_range[k];
            const double t = seconds_per_call(
                [&] {
                    for (const Case *c : cs) sink = wsum_chisq_upper(lambda.data(), r, c->x).p;
                },
                static_cast<int>(cs.size()));
            std::printf(" %s |", time_str(t).c_str());
        }
        const auto &bulk = in_range[0];
        const double t_dav = seconds_per_call(
            [&] {
                for (const Case *c : bulk) sink = davies(lambda, c->x);
            },
            static_cast<int>(bulk.size()));
        const double t_sad = seconds_per_call(
            [&] {
                for (const Case *c : all) sink = wsum_chisq_upper_saddle(lambda.data(), r, c->x);
            },
            static_cast<int>(all.size()));
        std::printf(" %s | %s |\n", time_str(t_dav).c_str(), time_str(t_sad).c_str());
        std::fflush(stdout);
    }

    // The quadratic test's p-value, above and below the switch to the
    // direct upper tail.
    std::vector<const Case *> above, below;
    for (const auto &c : chisq_cases) (c.p >= COMPLEMENT_FLOOR ? above : below).push_back(&c);
    const double t_above = seconds_per_call(
        [&] {
            for (const Case *c : above) sink = chisq_pvalue(c->x, c->df);
        },
        static_cast<int>(above.size()));
    const double t_below = seconds_per_call(
        [&] {
            for (const Case *c : below) sink = chisq_pvalue(c->x, c->df);
        },
        static_cast<int>(below.size()));
    std::printf("\nchisq_pvalue, df 1 to 1000: %s per call for p >= 1e-10 (1 - P), %s below (direct upper tail).\n",
                time_str(t_above).c_str(), time_str(t_below).c_str());
    return 0;
}
