// CPU milliseconds per gene of the SKAT-O p-value (skato_test) on the genes
// of a score file and its weight file, every variant kept: each gene is
// timed over REPEATS calls and the median printed with the statistic, the
// p-value and the flag. As in ZARN, an NA covariance takes the value of its
// mirror in the same study (rows may give only the lower triangle), and
// what is still missing counts as 0.
//
// Usage: skato_gene_times NSTUDY SCORE WEIGHT [REPEATS]   (default 21)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "stats/skato.h"

namespace {

struct Gene {
    std::string name;
    std::vector<std::vector<double>> rows;  // per variant: per study U, V row
    std::vector<double> w;
};

// Genes in file order, rows grouped by their first token.
std::vector<Gene> read_genes(const char *score, const char *weight) {
    std::vector<Gene> genes;
    std::map<std::string, std::size_t> index;
    std::ifstream in(score);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string name;
        if (!(f >> name)) continue;
        auto it = index.find(name);
        if (it == index.end()) {
            it = index.emplace(name, genes.size()).first;
            genes.push_back(Gene{name, {}, {}});
        }
        std::vector<double> row;
        std::string token;
        while (f >> token) row.push_back(token == "NA" ? std::nan("") : std::strtod(token.c_str(), nullptr));
        genes[it->second].rows.push_back(row);
    }
    std::ifstream win(weight);
    while (std::getline(win, line)) {
        std::istringstream f(line);
        std::string name;
        double v;
        if (f >> name >> v) {
            const auto it = index.find(name);
            if (it != index.end()) genes[it->second].w.push_back(v);
        }
    }
    return genes;
}

double cpu_ms() { return 1e3 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: skato_gene_times NSTUDY SCORE WEIGHT [REPEATS]\n");
        return 2;
    }
    const int studies = std::atoi(argv[1]);
    const int repeats = argc > 4 ? std::atoi(argv[4]) : 21;
    std::printf("| gene | variants | T | p | flag | ms (median of %d) |\n|---|---|---|---|---|---|\n", repeats);
    for (const Gene &g : read_genes(argv[2], argv[3])) {
        const int m = static_cast<int>(g.rows.size());
        std::vector<double> U(m, 0.0), V(static_cast<std::size_t>(m) * m, 0.0);
        auto entry = [&](int i, std::size_t at) {
            return at < g.rows[i].size() ? g.rows[i][at] : std::nan("");
        };
        auto known = [](double v) { return std::isnan(v) ? 0.0 : v; };
        for (int i = 0; i < m; i++)
            for (int s = 0; s < studies; s++) {
                const std::size_t at = static_cast<std::size_t>(s) * (m + 1);
                U[i] += known(entry(i, at));
                for (int j = 0; j < m; j++) {
                    double v = entry(i, at + 1 + j);
                    if (std::isnan(v)) v = entry(j, at + 1 + i);
                    V[static_cast<std::size_t>(i) * m + j] += known(v);
                }
            }
        std::vector<double *> rows(m);
        for (int i = 0; i < m; i++) rows[i] = &V[static_cast<std::size_t>(i) * m];
        if (static_cast<int>(g.w.size()) != m) {
            std::fprintf(stderr, "%s: %zu weights for %d variants\n", g.name.c_str(), g.w.size(), m);
            return 1;
        }
        std::vector<double> times;
        GeneTestResult r;
        for (int k = 0; k < repeats; k++) {
            const double start = cpu_ms();
            r = skato_test(m, U.data(), rows.data(), g.w.data());
            times.push_back(cpu_ms() - start);
        }
        std::sort(times.begin(), times.end());
        std::printf("| %s | %d | %.9E | %.4E | %d | %.2f |\n", g.name.c_str(), m, r.statistic, r.pvalue, r.flag,
                    times[times.size() / 2]);
    }
    return 0;
}
