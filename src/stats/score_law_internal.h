// What the routines of the score law share inside their unit.
#ifndef ZARN_STATS_SCORE_LAW_INTERNAL_H
#define ZARN_STATS_SCORE_LAW_INTERNAL_H

// 1 / R(z) - z for z >= 0, R(z) = (1 - Phi(z)) / phi(z) the Mills ratio:
// the part of the normal tail beyond its leading term, without the
// cancellation of R(z) - 1 / z = -mills_excess / (z (z + mills_excess)).
double mills_excess(double z);

// The grid routines' shared pieces (score_grid.cpp).
#include <vector>

class ScoreLaw;

// A first grid step adds through its splits at most this share of the
// variance (bounded as in initial_grid_step).
constexpr double GRID_ADDED_VARIANCE = 1e-2;
// A grid of halving steps stops before it would take more points.
constexpr long long GRID_LEVEL_POINTS = 1LL << 22;

// The split normal law of standard deviation s (in steps), m[0 .. J].
std::vector<double> split_normal(double s, long long J);
// Steps either side that the split normal law of sd reaches on a grid of
// step (0 for sd 0).
long long normal_reach(double sd, double step);
// Points (discrete part and window) of score_grid's grid.
long long grid_points(const ScoreLaw &law, double step, double window_lo, double window_hi);
// The largest step sd / 8 / 2^k whose splits add at most
// GRID_ADDED_VARIANCE of the variance.
double initial_grid_step(const ScoreLaw &law);

#endif
