// The Illinois variant of regula falsi (Dowell and Jarratt 1971): the
// secant through the two ends of a bracket, with the value kept at an end
// halved when the same end survives two steps running, so that the bracket
// closes from both sides.
#ifndef ZARN_ROOTS_H
#define ZARN_ROOTS_H

#include <cmath>

// A bracket [a, b] (either order) of a root of f, with the values fa and fb
// of f there, of opposite signs (the routine keeps b on the side of fb's
// sign: an end whose value has the sign of fb is b).
struct RootBracket {
    double a, fa, b, fb;
};

// How the search ended: a step's point met `converged` (a = b = that point),
// the steps ran out or the bracket closed (`open` became false), or f gave
// NaN where the rules say that fails.
enum class RootSearch { converged, exhausted, failed };

// The rules of one search, as the callers need them:
//   max_steps            the most steps;
//   open(a, b)           false when the bracket is small enough to stop
//                        before the next step;
//   secant_usable(fa, fb)  whether the secant point is taken; otherwise the
//                        midpoint 0.5 (a + b);
//   plain_bisection      a midpoint step replaces the end whose value has
//                        the sign of the new value's, compared with fa, and
//                        leaves the Illinois halving alone (no convergence
//                        test on that step);
//   nan_fails            a NaN value of f ends the search as failed;
//   converged(a, b, c, fc)  whether the step's point c ends the search.
template <class Open, class SecantUsable, class Converged>
struct IllinoisRules {
    int max_steps;
    Open open;
    SecantUsable secant_usable;
    bool plain_bisection;
    bool nan_fails;
    Converged converged;
};

template <class Open, class SecantUsable, class Converged>
IllinoisRules<Open, SecantUsable, Converged> illinois_rules(int max_steps, Open open, SecantUsable secant_usable,
                                                            bool plain_bisection, bool nan_fails,
                                                            Converged converged) {
    return {max_steps, open, secant_usable, plain_bisection, nan_fails, converged};
}

// Narrows x by the Illinois variant of regula falsi on f under rules.
// Every step evaluates f once, at c = (a fb - b fa) / (fb - fa) or at the
// midpoint; the end on c's side takes c and f(c), and when the same end
// (a or b) is replaced twice running the other end's value is halved.
template <class F, class Rules>
RootSearch illinois_regula_falsi(F &&f, RootBracket &x, const Rules &rules) {
    int side = 0;
    for (int i = 0; i < rules.max_steps && rules.open(x.a, x.b); i++) {
        const bool secant = rules.secant_usable(x.fa, x.fb);
        const double c = secant ? (x.a * x.fb - x.b * x.fa) / (x.fb - x.fa) : 0.5 * (x.a + x.b);
        const double fc = f(c);
        if (!secant && rules.plain_bisection) {
            if ((fc > 0.0) == (x.fa > 0.0)) {
                x.a = c;
                x.fa = fc;
            } else {
                x.b = c;
                x.fb = fc;
            }
            continue;
        }
        if (rules.nan_fails && std::isnan(fc)) return RootSearch::failed;
        if (rules.converged(x.a, x.b, c, fc)) {
            x.a = x.b = c;
            x.fa = x.fb = fc;
            return RootSearch::converged;
        }
        if ((fc > 0.0) == (x.fb > 0.0)) {
            x.b = c;
            x.fb = fc;
            if (side == -1) x.fa *= 0.5;
            side = -1;
        } else {
            x.a = c;
            x.fa = fc;
            if (side == 1) x.fb *= 0.5;
            side = 1;
        }
    }
    return RootSearch::exhausted;
}

#endif
