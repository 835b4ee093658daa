// Integrand evaluations per second of the maximum test's multivariate
// normal integration, for 5, 10, 15 and 20 variants: the transformed
// integrand set up once for a box (-3, 3)^n under an AR(1) correlation
// matrix (rho 0.5), then evaluated at uniformly spread points of the cube.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "numeric/sadmvn.h"

int main() {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::printf("%-10s %16s %14s\n", "variants", "evaluations/s", "ns/evaluation");
    for (int n : {5, 10, 15, 20}) {
        std::vector<double> correl, lower(n, -3.0), upper(n, 3.0);
        std::vector<int> infin(n, 2);
        for (int i = 2; i <= n; i++)
            for (int j = 1; j < i; j++) correl.push_back(std::pow(0.5, i - j));
        int infis;
        double d, e;
        mvnnit_(n, correl.data(), lower.data(), upper.data(), infin.data(), infis, d, e);
        const int dim = n - infis - 1;
        std::vector<double> points(static_cast<size_t>(dim) * 4096);
        for (double &x : points) x = unit(rng);
        const long evaluations = 4000000 / n;
        double sum = 0.0;
        const auto start = std::chrono::steady_clock::now();
        for (long k = 0; k < evaluations; k++) sum += mvnfnc_(dim, &points[static_cast<size_t>(k % 4096) * dim]);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%-10d %16.0f %14.0f   (mean %.4f)\n", n, evaluations / seconds, 1e9 * seconds / evaluations,
                    sum / evaluations);
    }
    return 0;
}
