// What the routines of the score law share inside their unit.
#ifndef ZARN_STATS_SCORE_LAW_INTERNAL_H
#define ZARN_STATS_SCORE_LAW_INTERNAL_H

#include <vector>

class ScoreLaw;

// 1 / R(z) - z for z >= 0, R(z) = (1 - Phi(z)) / phi(z) the Mills ratio:
// the part of the normal tail beyond its leading term, without the
// cancellation of R(z) - 1 / z = -mills_excess / (z (z + mills_excess)).
double mills_excess(double z);

// The grid routines' shared pieces (score_grid.cpp).
// The split normal law of standard deviation s (in steps), m[0 .. J].
std::vector<double> split_normal(double s, long long J);
// Steps either side that the split normal law of sd reaches on a grid of
// step (0 for sd 0).
long long normal_reach(double sd, double step);
// Points (discrete part and window) of score_grid's grid, and the products
// and additions it takes.
struct GridCost {
    long long points;
    double work;
};
GridCost grid_cost(const ScoreLaw &law, double step, double window_lo, double window_hi);
// The largest step sd / 8 / 2^k whose splits add at most
// GRID_ADDED_VARIANCE of the variance.
double initial_grid_step(const ScoreLaw &law);

#endif
