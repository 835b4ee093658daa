#!/usr/bin/python3
"""Reference values for the null law of a score (tests/stats/test_score_law.cpp).

Writes tests/reference/score_law_reference.txt. Every value is computed here
with mpmath at 50 to 60 digits from the definitions, independently of the
program's routines:

  exact    P(X >= x) and P(X >= |x|) + P(X <= -|x|) of
             X = sum_i b_i (Y_i - mu_i) + sum_j c_j E_j + N(0, r)
           by exact enumeration of the discrete part: for one coefficient b
           shared by all binary terms, the Poisson-binomial law of the number
           of events by the recursion P_{n+1}(k) = (1 - mu) P_n(k) + mu
           P_n(k - 1); otherwise every combination of the terms' values
           (binary terms and the equal-mass points of residual laws). The
           normal part is convolved in closed form,
             P(X >= x) = sum_d P(D = d) (1 - Phi((x - d) / sqrt(r))),
           and without it (r = 0) the sum of P(D = d) over d >= x. For laws
           without a normal part also the mid-probability P(X > x) +
           P(X = x) / 2 (column MID).
  spa      the saddle-point tail by the formulas of the papers, at 60 digits:
           the root t of K'(t) = x (bisection, then Newton's method), with
             K(t) = sum log(1 - mu + mu e^(t b)) - t mu b
                    + sum log(mean_k exp(t c e_k)) + r t^2 / 2,
           w = sign(t) sqrt(2 (t x - K(t))), v = t sqrt(K''(t)); the
           Lugannani and Rice (1980) formula 1 - Phi(w) + phi(w) (1/v - 1/w)
           where it lies in (0, 1), else Barndorff-Nielsen's (1986)
           1 - Phi(w + log(v / w) / w); below the mean 1 minus the same
           formula for -X at -x; for a bounded law 0 beyond the upper end and
           the product of the terms' masses at their largest values within
           the last gap below it. The log of each tail is written.
  squares  P(sum_c X_c^2 >= q) for independent components: for components
           that are N(0, 1), the regularized upper gamma function
           Q(k/2, q/2); for components sharing one normal variance r, every
           combination of their discrete values d_c, each a noncentral
           chi-square: P(r chi2_k(lambda) >= q), lambda = sum d_c^2 / r, as
           the Poisson mixture sum_j e^(-lambda/2) (lambda/2)^j / j!
           Q(k/2 + j, q / (2 r)); without a normal part, the sum over the
           combinations with sum d_c^2 >= q (q chosen inside a gap of the
           attainable values).
  maxnorm  P(max_j |Z_j / s_j| >= m) for normal Z ~ N(0, S R S): the
           thresholds t_j = m / s_j; R = I in closed form 1 - prod (1 - 2 (1 -
           Phi(t_j))); equicorrelated R (correlation rho) by the integral
             1 - int phi(u) prod_j [Phi((t_j - sqrt(rho) u) / sqrt(1 - rho))
                                    - Phi((-t_j - sqrt(rho) u) / sqrt(1 - rho))] du
           (Dunnett and Sobel 1955), by tanh-sinh quadrature.
  maxind   P(max_j |X_j| >= m) for independent X_j through the copula:
           1 - prod (1 - p_j), p_j the spa two-sided tails.

The laws are written in full (each double as its shortest round-trip
decimal); residual laws as their points, standardised here in mpmath and
rounded to doubles.

The maxnorm rows are also pasted into tests/numeric/test_mvn_lattice.cpp
and tests/stats/test_ZARN_utility.cpp (the per-variable thresholds of the
maximum test's engines).

Run: nice /usr/bin/python3 tests/reference/score_law_reference.py [OUTPUT]
(about eight minutes on one core; deterministic). Nothing in the build or
the tests runs this script.
"""

import math
import sys

import mpmath as mp

mp.mp.dps = 60

OUT = sys.argv[1] if len(sys.argv) > 1 else "tests/reference/score_law_reference.txt"

# ---------------------------------------------------------------- laws


class ResLaw:
    def __init__(self, name, raw):
        raw = [mp.mpf(v) for v in raw]
        n = len(raw)
        m = sum(raw) / n
        sd = mp.sqrt(sum((v - m) ** 2 for v in raw) / n)
        self.name = name
        self.points = sorted(float((v - m) / sd) for v in raw)
        # The law as the program holds it: the rounded points standardised
        # once more (a change of the order of the rounding).
        p = [mp.mpf(v) for v in self.points]
        m = sum(p) / n
        sd = mp.sqrt(sum((v - m) ** 2 for v in p) / n)
        self.exact = [(v - m) / sd for v in p]


class Law:
    def __init__(self, name, r=0.0, binary=(), residual=()):
        self.name = name
        self.r = float(r)
        self.binary = [(float(b), float(mu)) for b, mu in binary]
        self.residual = [(law, float(c)) for law, c in residual]

    def line(self):
        parts = ["law", self.name, repr(self.r), str(len(self.binary))]
        for b, mu in self.binary:
            parts += [repr(b), repr(mu)]
        parts.append(str(len(self.residual)))
        for law, c in self.residual:
            parts += [law.name, repr(c)]
        return " ".join(parts)

    def negated(self):
        return Law(self.name + "-", self.r, [(-b, mu) for b, mu in self.binary],
                   [(law, -c) for law, c in self.residual])

    # -- cumulant generating function at t (mpf)
    def cgf(self, t):
        K = K1 = K2 = mp.mpf(0)
        for b, mu in self.binary:
            b = mp.mpf(b)
            mu = mp.mpf(mu)
            e = mp.exp(t * b)
            den = 1 - mu + mu * e
            p = mu * e / den
            K += mp.log(den) - t * mu * b
            K1 += b * (p - mu)
            K2 += b * b * p * (1 - p)
        for law, c in self.residual:
            c = mp.mpf(c)
            w = [mp.exp(t * c * e) for e in law.exact]
            S = sum(w)
            m1 = sum(wi * e for wi, e in zip(w, law.exact)) / S
            m2 = sum(wi * (e - m1) ** 2 for wi, e in zip(w, law.exact)) / S
            K += mp.log(S / len(w))
            K1 += c * m1
            K2 += c * c * m2
        r = mp.mpf(self.r)
        K += r * t * t / 2
        K1 += r * t
        K2 += r
        return K, K1, K2

    def variance(self):
        return self.cgf(mp.mpf(0))[2]

    def upper_end(self):
        if self.r > 0:
            return mp.inf
        x = mp.mpf(0)
        for b, mu in self.binary:
            x += max(mp.mpf(b) * (1 - mp.mpf(mu)), -mp.mpf(b) * mp.mpf(mu))
        for law, c in self.residual:
            x += max(mp.mpf(c) * law.exact[0], mp.mpf(c) * law.exact[-1])
        return x

    def lower_end(self):
        return -self.negated().upper_end()

    def log_mass_at_top(self):
        lp = mp.mpf(0)
        for b, mu in self.binary:
            lp += mp.log(mp.mpf(mu) if b > 0 else 1 - mp.mpf(mu))
        for law, c in self.residual:
            top = law.exact[-1] if c > 0 else law.exact[0]
            count = sum(1 for e in law.exact if e == top)
            lp += mp.log(mp.mpf(count) / len(law.exact))
        return lp

    def gap_below_top(self):
        gap = mp.inf
        for b, mu in self.binary:
            gap = min(gap, abs(mp.mpf(b)))
        for law, c in self.residual:
            pts = sorted(set(law.exact))
            g = pts[-1] - pts[-2] if c > 0 else pts[1] - pts[0]
            gap = min(gap, abs(mp.mpf(c)) * g)
        return gap

    # -- the discrete part as a dictionary value -> probability (small laws)
    def atoms(self):
        d = {mp.mpf(0): mp.mpf(1)}
        for b, mu in self.binary:
            b = mp.mpf(b)
            mu = mp.mpf(mu)
            nd = {}
            for v, p in d.items():
                for val, q in ((b * (1 - mu), mu), (-b * mu, 1 - mu)):
                    nd[v + val] = nd.get(v + val, 0) + p * q
            d = nd
        for law, c in self.residual:
            c = mp.mpf(c)
            nd = {}
            share = mp.mpf(1) / len(law.exact)
            for v, p in d.items():
                for e in law.exact:
                    nd[v + c * e] = nd.get(v + c * e, 0) + p * share
            d = nd
        return d


def poisson_binomial(mus):
    P = [mp.mpf(1)]
    for mu in mus:
        mu = mp.mpf(mu)
        Q = [mp.mpf(0)] * (len(P) + 1)
        for k, p in enumerate(P):
            Q[k] += p * (1 - mu)
            Q[k + 1] += p * mu
        P = Q
    return P


def upper_normal(z):
    return mp.erfc(z / mp.sqrt(2)) / 2


def exact_tails(atoms, r, x):
    """P(X >= x), P(X >= |x|) + P(X <= -|x|), and (r = 0) P(X > x) + P(X = x)/2."""
    x = mp.mpf(x)
    a = abs(x)
    if r > 0:
        s = mp.sqrt(mp.mpf(r))
        up = sum(p * upper_normal((x - d) / s) for d, p in atoms)
        two = sum(p * (upper_normal((a - d) / s) + upper_normal((a + d) / s)) for d, p in atoms)
        return up, two, None
    # A value within 1e-9 of an atom is the atom (x is the double nearest
    # to it, and the tail jumps there).
    eps = mp.mpf("1e-9")
    up = sum(p for d, p in atoms if d >= x - eps)
    two = sum(p for d, p in atoms if d >= a - eps) + sum(p for d, p in atoms if d <= -a + eps)
    mid = sum(p for d, p in atoms if d > x + eps) + sum(p for d, p in atoms if abs(d - x) <= eps) / 2
    return up, two, mid


# ---------------------------------------------------------------- saddle point


def saddle(law, x):
    """Root t of K'(t) = x for x > 0 (above the mean): a bracket by doubling,
    then Newton's method kept inside it (bisection where a step leaves it)."""
    lo, hi = mp.mpf(0), mp.mpf(1) / mp.sqrt(law.variance())
    while law.cgf(hi)[1] < x:
        lo, hi = hi, 2 * hi
    t = (lo + hi) / 2
    for _ in range(400):
        K, K1, K2 = law.cgf(t)
        if K1 < x:
            lo = t
        else:
            hi = t
        nt = t - (K1 - x) / K2
        if not (lo < nt < hi):
            nt = (lo + hi) / 2
        if abs(nt - t) < mp.mpf(10) ** (-(mp.mp.dps - 5)) * abs(t):
            return nt
        t = nt
    return t


# A value within 1e-10 of the support's width beyond an end of a bounded
# law, or beyond the largest value below it, is that value (the program's
# allowance for the rounding of a sum).
END_SLACK = mp.mpf("1e-10")


def spa_above(law, x):
    """log P(X >= x) for x above the mean, and the formula's name."""
    x = mp.mpf(x)
    if law.r == 0:
        end = law.upper_end()
        slack = END_SLACK * (end - law.lower_end())
        if x > end + slack:
            return -mp.inf, "beyond"
        if x > end - law.gap_below_top() + slack:
            return law.log_mass_at_top(), "edge"
    t = saddle(law, x)
    K, K1, K2 = law.cgf(t)
    w = mp.sqrt(2 * (t * x - K))
    v = t * mp.sqrt(K2)
    p = upper_normal(w) + mp.npdf(w) * (1 / v - 1 / w)
    if 0 < p < 1:
        return mp.log(p), "lr"
    rs = w + mp.log(v / w) / w
    return mp.log(upper_normal(rs)), "rstar"


def spa_upper(law, x):
    x = mp.mpf(x)
    if x > 0:
        return spa_above(law, x)
    if law.r == 0 and x <= law.lower_end() + END_SLACK * (law.upper_end() - law.lower_end()):
        return mp.mpf(0), "whole"
    lp, name = spa_above(law.negated(), -x)
    return mp.log(1 - mp.exp(lp)), name


def spa_two(law, x):
    a = abs(mp.mpf(x))
    up = spa_upper(law, a)[0]
    down = spa_upper(law.negated(), a)[0]
    return min(mp.mpf(0), mp.log(mp.exp(up) + mp.exp(down)))


# ---------------------------------------------------------------- output

lines = []
out = lines.append


def num(v, digits=20):
    if v == -mp.inf:
        return "-inf"
    return mp.nstr(v, digits) if v != 0 else "0"


def lognum(v):
    return num(mp.log(v)) if v > 0 else "-inf"


def find_x(f, target, lo, hi):
    """x in [lo, hi] with f(x) = target for f decreasing: bisection at 20
    digits (where x falls within its decade is all that matters)."""
    with mp.workdps(20):
        lo, hi = mp.mpf(lo), mp.mpf(hi)
        for _ in range(50):
            mid = (lo + hi) / 2
            if f(mid) > target:
                lo = mid
            else:
                hi = mid
        return float((lo + hi) / 2)


def far_x(law, log_p):
    """x whose saddle-point tail is about exp(log_p): the t with
    t K'(t) - K(t) = -log_p (bisection at 20 digits), x = K'(t)."""
    with mp.workdps(20):
        lo, hi = mp.mpf(0), mp.mpf(1)
        def tilt(t):
            K, K1, K2 = law.cgf(t)
            return t * K1 - K
        while tilt(hi) < -log_p:
            hi *= 2
        for _ in range(50):
            mid = (lo + hi) / 2
            if tilt(mid) < -log_p:
                lo = mid
            else:
                hi = mid
        return float(law.cgf((lo + hi) / 2)[1])


# -- Poisson-binomial laws: binary terms of one coefficient b = 1 with
# probabilities spread over a factor of e around mu0, and a normal part r
# of a share of the carriers' variance.
poisson_cases = []
for mu0 in (0.5, 0.1, 0.01, 1e-3, 1e-4):
    for n in (3, 30, 300, 1000):
        for share in (0.0, 0.1, 1.0):
            mus = [mu0 * math.exp(0.5 * ((i / (n - 1)) - 0.5) * 2.0) if n > 1 else mu0 for i in range(n)]
            mus = [min(m, 0.9) for m in mus]
            var = sum(m * (1 - m) for m in mus)
            r = share * var
            name = "pb_%g_%d_%g" % (mu0, n, share)
            poisson_cases.append((name, mus, r))

recursions = {}
for name, mus, r in poisson_cases:
    law = Law(name, r, [(1.0, m) for m in mus])
    out(law.line())
    key = tuple(mus)
    if key not in recursions:
        recursions[key] = poisson_binomial(mus)
    P = recursions[key]
    m = sum(mp.mpf(u) for u in mus)
    atoms = [(k - m, p) for k, p in enumerate(P)]
    sd = mp.sqrt(law.variance())
    xs = []
    if r > 0:
        top = max(p for _, p in atoms)
        kept = [(d, p) for d, p in atoms if p > top * mp.mpf(10) ** -70]
        f = lambda x: exact_tails(kept, r, x)[0]
        hi = mp.mpf(len(mus)) + 40 * mp.sqrt(r)
        for target in ("1e-1", "1e-2", "1e-4", "1e-6", "1e-10", "1e-20", "1e-50"):
            x = find_x(lambda y: mp.log(f(y)), mp.log(mp.mpf(target)), 0, hi)
            xs.append(x)
        xs.append(float(-1.5 * sd))
    else:
        # The lattice points (the atoms k - m, where a score falls) where
        # the tail first falls below 1e-1, 1e-2, ..., 1e-30, and the
        # midpoints below them; the upper end of the short laws.
        tails = [mp.mpf(0)] * (len(P) + 1)
        for k in range(len(P) - 1, -1, -1):
            tails[k] = tails[k + 1] + P[k]
        ks = []
        for target in ("1e-1", "1e-2", "1e-4", "1e-8", "1e-16", "1e-30"):
            k = next((k for k in range(1, len(P)) if tails[k] <= mp.mpf(target)), None)
            if k is not None and k not in ks:
                ks.append(k)
        for k in ks:
            xs.append(float(k - m))
            xs.append(float(k - m - mp.mpf(1) / 2))
        if len(mus) <= 30:
            xs.append(float(len(mus) - m))
    for x in xs:
        up, two, mid = exact_tails(atoms, r, x)
        if up == 0:
            continue
        lp, formula = spa_upper(law, x)
        out("exact %s %r %s %s %s" % (name, x, lognum(up), lognum(two), lognum(mid) if mid is not None else "-"))
        out("spa %s %r %s %s %s" % (name, x, num(lp), formula, num(spa_two(law, x))))

# -- Residual laws: skewed small laws, and a longer one of quantiles.
res3 = ResLaw("res3", [0, 1, 5])
res4 = ResLaw("res4", [-1.2, 0.0, 0.3, 2.9])
res_lognormal = ResLaw("reslog", [math.exp(0.9 * float(mp.sqrt(2) * mp.erfinv(2 * (i + 0.5) / 41 - 1))) for i in range(41)])
for rl in (res3, res4, res_lognormal):
    out("reslaw %s %d %s" % (rl.name, len(rl.points), " ".join(repr(v) for v in rl.points)))

# -- Small mixed laws for exact enumeration.
small = [
    Law("mix_small_r", 0.2, [(1.0, 0.1), (-0.7, 0.3)], [(res4, 0.8), (res4, -0.5), (res3, 0.6)]),
    Law("mix_small_0", 0.0, [(1.0, 0.1), (-0.7, 0.3)], [(res4, 0.8), (res4, -0.5), (res3, 0.6)]),
    Law("res_only_r", 0.05, [], [(res3, 1.0), (res3, 0.5), (res4, 0.7)]),
]
for law in small:
    out(law.line())
    atoms = sorted(law.atoms().items())
    sd = mp.sqrt(law.variance())
    xs = [float(k * sd) for k in (-2, -0.7, 0.3, 1, 2, 3, 4)]
    if law.r == 0:
        # between attainable values: the midpoint of the gap nearest to each
        vals = [d for d, _ in atoms]
        moved = []
        for x in xs:
            i = min(range(len(vals) - 1), key=lambda j: abs((vals[j] + vals[j + 1]) / 2 - x))
            moved.append(float((vals[i] + vals[i + 1]) / 2))
        xs = moved
    for x in xs:
        up, two, mid = exact_tails(atoms, law.r, x)
        if up == 0:
            continue
        lp, formula = spa_upper(law, x)
        out("exact %s %r %s %s %s" % (law.name, x, lognum(up), lognum(two), lognum(mid) if mid is not None else "-"))
        out("spa %s %r %s %s %s" % (law.name, x, num(lp), formula, num(spa_two(law, x))))

# -- Far tails: saddle-point values down to 1e-1000 for laws of realistic
# shape, and the exact tails where they can be enumerated.


def spread(n, lo, hi, i):
    return lo * (hi / lo) ** (i / max(n - 1, 1))


gene = Law("gene", 0.7,
           [((-1) ** i * spread(40, 0.3, 2.0, (7 * i) % 40), spread(40, 1e-3, 0.3, (11 * i) % 40)) for i in range(40)],
           [(res_lognormal, spread(10, 0.2, 1.5, i)) for i in range(10)])
resid = Law("resid", 0.3, [], [(res_lognormal, spread(25, 0.1, 1.0, i)) for i in range(25)])
rare = Law("rare", 0.05, [(1.0, spread(8, 1e-4, 1e-3, i)) for i in range(8)])
bounded = Law("bounded", 0.0, [(spread(12, 0.5, 1.5, i), spread(12, 0.01, 0.2, i)) for i in range(12)],
              [(res3, 0.4), (res4, -0.3)])
for law in (gene, resid, rare, bounded):
    out(law.line())
    sd = mp.sqrt(law.variance())
    if law.r > 0:
        xs = [far_x(law, target * mp.log(10)) for target in (-2, -10, -100, -300, -600, -1000)]
        xs += [float(-2 * sd), float(-0.5 * sd), float(0.05 * sd)]
    else:
        end = law.upper_end()
        xs = [float(0.3 * end), float(0.6 * end), float(0.9 * end), float(end), float(end + 1), float(-sd),
              float(law.lower_end()), float(law.lower_end() - 1)]
    for x in xs:
        lp, formula = spa_upper(law, x)
        out("spa %s %r %s %s %s" % (law.name, x, num(lp), formula, num(spa_two(law, x))))
    if law.name == "rare":
        # The rare law's discrete part has 256 atoms: its exact tails too.
        atoms = sorted(law.atoms().items())
        for x in xs:
            up, two, mid = exact_tails(atoms, law.r, x)
            out("exact %s %r %s %s -" % (law.name, x, lognum(up), lognum(two)))

# -- The cumulant generating function itself, near 0 (where the program
# switches to its series), at moderate t and where the terms saturate.
for law in (gene, bounded, small[2]):
    sd = mp.sqrt(law.variance())
    for t in (1e-9, 0.004, 0.0199, 0.0201, 0.3, -0.7, 3.0, -25.0, 400.0, -3000.0):
        tt = mp.mpf(t) / sd
        K, K1, K2 = law.cgf(tt)
        out("cgf %s %r %s %s %s" % (law.name, float(tt), num(K), num(K1), num(K2)))

# -- Sums of squares.
unit = Law("unit", 1.0)
out(unit.line())
for k in (1, 2, 5, 10):
    out("comps unit%d %d %s" % (k, k, " ".join(["unit"] * k)))
    for q in (0.5, 3.0, 12.0, 40.0, 100.0, 300.0):
        p = mp.gammainc(mp.mpf(k) / 2, mp.mpf(q) / 2, mp.inf, regularized=True)
        out("squares unit%d %r %s" % (k, q, num(p)))

# Components sharing the normal variance r: noncentral chi-square mixtures.
def nc_tail(k, lam, y):
    """P(chi2_k(lambda) >= y) as a Poisson mixture of central tails."""
    half = lam / 2
    total = mp.mpf(0)
    weight = mp.exp(-half)
    j = 0
    while True:
        term = weight * mp.gammainc(mp.mpf(k) / 2 + j, y / 2, mp.inf, regularized=True)
        total += term
        if j > half and term < total * mp.mpf(10) ** -40:
            break
        j += 1
        weight *= half / j
    return total


comp_a = Law("cA", 0.3, [(1.0, 0.05), (0.8, 0.1), (1.3, 0.02)])
comp_b = Law("cB", 0.3, [(-1.1, 0.08), (0.6, 0.3)], [(res4, 0.5)])
comp_c = Law("cC", 0.3, [(0.9, 0.2), (0.9, 0.2), (-0.4, 0.5)])
comp_a0 = Law("cA0", 0.0, [(1.0, 0.05), (0.8, 0.1), (1.3, 0.02)])
comp_b0 = Law("cB0", 0.0, [(-1.1, 0.08), (0.6, 0.3)], [(res4, 0.5)])
for law in (comp_a, comp_b, comp_c, comp_a0, comp_b0):
    out(law.line())
sets = [("abc", [comp_a, comp_b, comp_c]), ("ab", [comp_a, comp_b]), ("a", [comp_a])]
for name, comps in sets:
    out("comps %s %d %s" % (name, len(comps), " ".join(c.name for c in comps)))
    combos = [(mp.mpf(0), mp.mpf(1))]
    for c in comps:
        at = sorted(c.atoms().items())
        combos = [(s + d * d, p * q) for s, p in combos for d, q in at]
    r = mp.mpf(comps[0].r)
    for q in (0.5, 2.0, 6.0, 15.0, 40.0):
        qq = mp.mpf(q)
        p = sum(w * nc_tail(len(comps), s / r, qq / r) for s, w in combos)
        out("squares %s %r %s" % (name, q, num(p)))

# Without a normal part: q inside gaps of the attainable values.
for name, comps in (("ab0", [comp_a0, comp_b0]), ("a0", [comp_a0])):
    out("comps %s %d %s" % (name, len(comps), " ".join(c.name for c in comps)))
    combos = [(mp.mpf(0), mp.mpf(1))]
    for c in comps:
        at = sorted(c.atoms().items())
        combos = [(s + d * d, p * q) for s, p in combos for d, q in at]
    values = sorted(set(s for s, _ in combos))
    gaps = sorted(((values[i + 1] - values[i], i) for i in range(len(values) - 1)), reverse=True)
    chosen = sorted(i for _, i in gaps[:6] if values[i] > 0.05)
    for i in chosen:
        q = float((values[i] + values[i + 1]) / 2)
        p = sum(w for s, w in combos if s >= q)
        out("squares %s %r %s" % (name, q, num(p)))

# -- Maximum of correlated normal scores with their own variances, and of
# independent non-normal scores through the copula.
sds = [1.0, 0.7, 1.6, 1.2, 0.9]
for i, s in enumerate(sds):
    out(Law("norm%d" % i, s * s).line())
for rho in (0.0, 0.5):
    for m in (1.0, 2.5, 4.0, 5.5):
        t = [mp.mpf(m) / mp.mpf(s) for s in sds]
        if rho == 0:
            box = mp.fprod(1 - 2 * upper_normal(tj) for tj in t)
        else:
            a = mp.sqrt(mp.mpf(rho))
            b = mp.sqrt(1 - mp.mpf(rho))

            def integrand(u):
                return mp.npdf(u) * mp.fprod(mp.ncdf((tj - a * u) / b) - mp.ncdf((-tj - a * u) / b) for tj in t)
            box = mp.quad(integrand, [-mp.inf, -3, 0, 3, mp.inf])
        out("maxnorm %r %r %s" % (rho, m, num(1 - box)))

for m in (1.5, 3.0, 4.5):
    ps = [mp.exp(spa_two(law, m)) for law in (comp_a, comp_b, resid)]
    out("maxind %r %s" % (m, num(1 - mp.fprod(1 - p for p in ps))))

with open(OUT, "w") as f:
    f.write("# Reference values of the null law of a score, written by\n")
    f.write("# tests/reference/score_law_reference.py (the methods are described there).\n")
    f.write("#   reslaw NAME N E_1 .. E_N             a standardised residual law\n")
    f.write("#   law NAME R NB (B MU)*NB NR (RESLAW C)*NR  a law: normal variance R, binary and residual terms\n")
    f.write("#   exact LAW X LOGP_UPPER LOGP_TWO_SIDED LOGMID   exact tails (MID: P(X > x) + P(X = x)/2 when R = 0)\n")
    f.write("#   spa LAW X LOGP_UPPER FORMULA LOGP_TWO_SIDED   the saddle-point formulas at 60 digits\n")
    f.write("#   cgf LAW T K K1 K2                      K(t), K'(t), K''(t)\n")
    f.write("#   comps NAME K LAW_1 .. LAW_K            independent components of a sum of squares\n")
    f.write("#   squares NAME Q P                       P(sum of squares >= Q)\n")
    f.write("#   maxnorm RHO M P                        P(max |Z_j| / s_j >= M), laws norm0..norm4\n")
    f.write("#   maxind M P                             P(max |X_j| >= M), laws cA cB resid independent\n")
    for line in lines:
        f.write(line + "\n")
