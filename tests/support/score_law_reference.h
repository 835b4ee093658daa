// The reference values of the null law of a score
// (tests/reference/score_law_reference.txt, written by
// score_law_reference.py there), read into laws and rows.
#ifndef ZARN_TESTS_SCORE_LAW_REFERENCE_H
#define ZARN_TESTS_SCORE_LAW_REFERENCE_H

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "stats/score_law.h"

namespace score_reference {

// Parses a whitespace-separated text table of reference values into memory. The first word of each
// line selects its layout, and read_reference turns the line into a named object or a plain row,
// passing numeric fields other than counts through number. Residual laws and score laws are built
// while reading, so a residual law's line must come before any law line that names it. The rows
// keep their names as strings and nothing looks them up here, so their place in the file relative
// to those laws does not matter.
struct Exact {
    std::string law;
    double x, log_up, log_two, log_mid;  // log_mid NaN when the law has a normal part
};
struct Spa {
    std::string law;
    double x, log_up;
    std::string formula;
    double log_two;
};
struct Cgf {
    std::string law;
    double t, K, K1, K2;
};
struct Squares {
    std::string comps;
    double q, p;
};
struct MaxNorm {
    double rho, m, p;
};
struct MaxInd {
    double m, p;
};

// Named entries sit in maps, where a repeated name replaces the earlier entry; the vectors keep
// file order and duplicates.
struct Reference {
    std::map<std::string, std::shared_ptr<const ResidualLaw>> residual_laws;
    std::map<std::string, ScoreLaw> laws;
    std::map<std::string, std::vector<std::string>> components;
    std::vector<Exact> exact;
    std::vector<Spa> spa;
    std::vector<Cgf> cgf;
    std::vector<Squares> squares;
    std::vector<MaxNorm> maxnorm;
    std::vector<MaxInd> maxind;
};

// A lone "-" marks a value that does not exist and becomes NaN, which compares unequal even to
// itself, so users must test it with std::isnan. Text that strtod cannot parse gives 0, not an
// error.
inline double number(const std::string &s) {
    if (s == "-") return std::nan("");
    return std::strtod(s.c_str(), nullptr);
}

// A file that cannot be opened yields an empty Reference without an error, so a loop over its rows
// would check nothing. Lines of an unknown kind are skipped.
inline Reference read_reference(const std::string &path) {
    Reference r;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream row(line);
        std::string kind, a, b, c, d, e;
        row >> kind;
        if (kind == "reslaw") {
            std::string name;
            int n;
            row >> name >> n;
            // The count n must match the values that follow it on the line.
            std::vector<double> points(n);
            for (double &p : points) {
                row >> a;
                p = number(a);
            }
            r.residual_laws[name] = std::make_shared<const ResidualLaw>(points);
        } else if (kind == "law") {
            // For example, "law L 0.5 1 2 0.1 0" calls add_normal(0.5), then add_binary(2, 0.1),
            // and adds no residual part.
            std::string name;
            int nb, nr;
            row >> name >> a >> nb;
            ScoreLaw law;
            law.add_normal(number(a));
            for (int i = 0; i < nb; i++) {
                row >> b >> c;
                law.add_binary(number(b), number(c));
            }
            row >> nr;
            for (int i = 0; i < nr; i++) {
                row >> b >> c;
                // The file gives the residual law's name before the number, the reverse of the
                // argument order. at() throws on a name not read yet, where [] would insert a null
                // pointer.
                law.add_residual(number(c), r.residual_laws.at(b));
            }
            r.laws[name] = law;
        } else if (kind == "exact") {
            row >> a >> b >> c >> d >> e;
            r.exact.push_back({a, number(b), number(c), number(d), number(e)});
        } else if (kind == "spa") {
            row >> a >> b >> c >> d >> e;
            // The fourth field is the formula's name, so it stays text.
            r.spa.push_back({a, number(b), number(c), d, number(e)});
        } else if (kind == "cgf") {
            row >> a >> b >> c >> d >> e;
            r.cgf.push_back({a, number(b), number(c), number(d), number(e)});
        } else if (kind == "comps") {
            std::string name;
            int k;
            row >> name >> k;
            std::vector<std::string> names(k);
            for (std::string &n : names) row >> n;
            r.components[name] = names;
        } else if (kind == "squares") {
            row >> a >> b >> c;
            r.squares.push_back({a, number(b), number(c)});
        } else if (kind == "maxnorm") {
            row >> a >> b >> c;
            r.maxnorm.push_back({number(a), number(b), number(c)});
        } else if (kind == "maxind") {
            row >> a >> b;
            r.maxind.push_back({number(a), number(b)});
        }
    }
    return r;
}

}  // namespace score_reference

#endif
