// The two-sided tail of a score's law by the method its shape calls for.
#include <algorithm>
#include <cmath>

#include "stats/score_law.h"

double expected_events(const ScoreLaw &law) {
    const ScoreLaw::BinaryTerms t = law.binary_terms();
    double events = 0.0;
    for (std::size_t i = 0; i < t.mu.size(); i++) events += t.n[i] * std::min(t.mu[i], 1.0 - t.mu[i]);
    for (const ScoreLaw::ResidualGroup &g : law.residual_groups()) events += static_cast<double>(g.c.size());
    return events;
}

// The saddle point (Lugannani and Rice 1980) where its error is small, the
// law itself convolved on grids (Feller 1968) where few events make it
// lumpy.
TwoSidedTail two_sided_tail(const ScoreLaw &law, double x, double rel_acc) {
    TwoSidedTail r;
    r.log_p = log_two_sided_tail(law, x);
    if (std::isnan(x) || expected_events(law) >= FEW_EVENTS) return r;
    const double a = std::fabs(x);
    const GridTail up = grid_upper_tail(law, a, rel_acc), down = grid_upper_tail(law.scaled(-1.0), a, rel_acc);
    r.exact = true;
    r.ok = up.ok && down.ok;
    const double p = std::min(1.0, up.p + down.p);
    if (r.ok && p > 0.0) r.log_p = std::log(p);
    return r;
}
