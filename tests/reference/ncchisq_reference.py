#!/usr/bin/python3
"""Reference values for the tail of a weighted sum of non-central
chi-square_1 variables (wsum_ncchisq_upper, tests/numeric/test_chisq_upper_tail.cpp).

Writes tests/reference/ncchisq_reference.txt: P(Q > q) for
Q = sum_k lambda_k chi-square_1(delta_k), with mpmath at 40 digits, by
methods independent of the program's contour integral:

  one     one term: chi-square_1(delta) is (Z + sqrt(delta))^2, so
          P(X > y) = Phi_c(sqrt(y) - sqrt(delta)) + Phi_c(sqrt(y) + sqrt(delta)),
          with Phi_c from mpmath's erfc.
  equal   k terms with one coefficient lambda: a non-central chi-square_k
          with non-centrality sum delta_k, the Poisson mixture
          sum_j e^(-delta/2) (delta/2)^j / j! Q((k + 2j)/2, q/(2 lambda))
          (Johnson, Kotz and Balakrishnan 1995, 29.2), summed until the
          remaining Poisson mass, which bounds the rest, is below 1e-35 of
          the sum.
  conv2   two terms l1 > l2: P(l1 X1 > q) + int_0^{q/l1} f1(x) P(l2 X2 > q - l1 x) dx
          with the density f1(x) = e^(-(x + delta1)/2) cosh(sqrt(delta1 x)) / sqrt(2 pi x)
          and the substitution x = (q/l1) sin^2(theta), which removes the
          singularity at 0 (tanh-sinh quadrature, mpmath.quad, on ever more
          pieces until two successive values agree to 1e-15), for p down to
          1e-30 (deeper the peak needs more pieces than is practical; the
          deep tail is covered by the other two methods).
  peak2   two terms at any depth: X2 = (Z + sqrt(delta2))^2 with Z standard
          normal, so P(Q > q) = int phi(z) P(l1 X1 > q - l2 (z + sqrt(delta2))^2) dz
          with the inner tail in closed form (as for one term); the
          integrand's peak is found on a grid and refined by golden-section
          search on its logarithm, and the integral (mpmath.quad) is cut into
          pieces of its width about the peak and at the two points where the
          inner tail reaches 1, ever finer until two successive values agree
          to 1e-12 (the square-root edge of the inner tail there slows the
          last digits).
  imhof   any number of terms, p not small: Imhof's (1961) inversion
          integral P(Q > q) = 1/2 + (1/pi) int_0^inf sin(theta(u)) / (u rho(u)) du,
          theta(u) = sum_k [atan(lambda_k u) + delta_k lambda_k u / (1 + lambda_k^2 u^2)] / 2 - q u / 2,
          log rho(u) = sum_k [log(1 + lambda_k^2 u^2) / 4 + delta_k lambda_k^2 u^2 / (2 (1 + lambda_k^2 u^2))],
          by mpmath.quadosc at 40 digits (the oscillation's period 4 pi / q),
          checked against the same at 30 digits to 1e-12.

The laws of "rare" are conditional laws of the SKAT-O integral on genes
with one singleton of the largest weight beside commoner variants: one
term with a small coefficient and a large non-centrality beside the
largest, at points q where the contour of steepest descent runs into that
term's pole (coefficients scaled by the largest, doubles as printed).

Each case: the coefficients, the non-centralities, q (doubles printed to
round-trip) and p. q is placed in its decade of p by bisection on the tail
itself, or for two terms on the saddle-point approximation (Lugannani and
Rice 1980); the reference is then computed at that q. Run: /usr/bin/python3 tests/reference/ncchisq_reference.py [OUTPUT]
(seconds). Nothing in the build or the tests runs it.
"""
import sys

import mpmath as mp

mp.mp.dps = 40
OUT = sys.argv[1] if len(sys.argv) > 1 else "tests/reference/ncchisq_reference.txt"


def phic(x):
    return mp.erfc(x / mp.sqrt(2)) / 2


def one_tail(delta, y):
    if y <= 0:
        return mp.mpf(1)
    r, s = mp.sqrt(y), mp.sqrt(delta)
    return phic(r - s) + phic(r + s)


def equal_tail(lam, deltas, q):
    k = len(deltas)
    d = mp.fsum(deltas) / 2
    x = mp.mpf(q) / (2 * lam)
    total, j = mp.mpf(0), 0
    while True:
        w = mp.exp(-d) * d ** j / mp.factorial(j)
        total += w * mp.gammainc(mp.mpf(k) / 2 + j, x, regularized=True)
        j += 1
        # The rest is at most the Poisson mass P(N >= j), computed directly.
        if j > d and j % 10 == 0 and mp.gammainc(j, 0, d, regularized=True) < mp.mpf(10) ** -35 * total:
            return total


def conv2_tail(l1, d1, l2, d2, q):
    l1, l2, q = mp.mpf(l1), mp.mpf(l2), mp.mpf(q)
    a = q / l1

    def f(theta):
        x = a * mp.sin(theta) ** 2
        dens = mp.exp(-(x + d1) / 2) * mp.cosh(mp.sqrt(d1 * x)) / mp.sqrt(2 * mp.pi) * 2 * mp.sqrt(a) * mp.cos(theta)
        return dens * one_tail(d2, (q - l1 * x) / l2)

    # Deep in the tail the integrand is a narrow peak: the interval is cut
    # into more pieces until two successive values agree to 1e-15 (1e-9 in
    # the search at 15 digits), far beyond the 1e-8 the tests ask.
    prev = None
    for pieces in (16, 64, 256, 1024, 4096):
        value = mp.quad(f, mp.linspace(0, mp.pi / 2, pieces + 1))
        if prev is not None and abs(value - prev) <= mp.mpf(10) ** -min(15, mp.mp.dps - 6) * abs(value):
            return one_tail(d1, a) + value
        prev = value
    raise RuntimeError("convolution integral did not settle")


def peak2_tail(l1, d1, l2, d2, q):
    l1, l2, q = mp.mpf(l1), mp.mpf(l2), mp.mpf(q)
    a2 = mp.sqrt(d2)

    def f(z):
        return mp.npdf(z) * one_tail(d1, (q - l2 * (z + a2) ** 2) / l1)

    def logf(z):
        return mp.log(f(z))

    reach = mp.sqrt(q / l2)
    far = reach + a2 + 40
    grid = [-far + 2 * far * i / 4000 for i in range(4001)]
    top = max(grid, key=logf)
    lo, hi = top - far / 2000, top + far / 2000
    ratio = (mp.sqrt(5) - 1) / 2
    for _ in range(200):
        m1, m2 = hi - ratio * (hi - lo), lo + ratio * (hi - lo)
        if logf(m1) < logf(m2):
            lo = m1
        else:
            hi = m2
    top = (lo + hi) / 2
    step = mp.mpf(10) ** -8
    curvature = -(logf(top + step) - 2 * logf(top) + logf(top - step)) / step ** 2
    width = 1 / mp.sqrt(curvature) if curvature > 0 else mp.mpf(1)
    kinks = [-a2 - reach, -a2 + reach]
    prev = None
    for per_width in (1, 2, 4, 8):
        points = {-far, far, *kinks}
        for k in range(-40 * per_width, 40 * per_width + 1):
            points.add(top + width * k / per_width)
        value = mp.quad(f, sorted(z for z in points if -far <= z <= far))
        if prev is not None and abs(value - prev) <= mp.mpf(10) ** -12 * abs(value):
            return value
        prev = value
    raise RuntimeError("peak integral did not settle")


def imhof_tail(lams, deltas, q):
    def at(dps):
        with mp.workdps(dps):
            ls = [mp.mpf(v) for v in lams]
            ds = [mp.mpf(v) for v in deltas]
            x = mp.mpf(q)

            def f(u):
                if u == 0:
                    return (mp.fsum(l * (1 + d) for l, d in zip(ls, ds)) - x) / 2
                theta = mp.fsum(mp.atan(l * u) + d * l * u / (1 + (l * u) ** 2) for l, d in zip(ls, ds)) / 2 - x * u / 2
                logrho = mp.fsum(mp.log1p((l * u) ** 2) / 4 + d * (l * u) ** 2 / (2 * (1 + (l * u) ** 2))
                                 for l, d in zip(ls, ds))
                return mp.sin(theta) / (u * mp.exp(logrho))

            return mp.mpf(1) / 2 + mp.quadosc(f, [0, mp.inf], omega=x / 2) / mp.pi

    value, check = at(40), at(30)
    assert abs(value / check - 1) < mp.mpf(10) ** -12, (lams, deltas, q, value, check)
    return value


# Conditional laws of the SKAT-O integral where the steepest path runs into
# the pole of a small, heavily non-central term: coefficients (largest 1),
# non-centralities, q.
RARE = [
    ([1.0, 0.3896380383201799, 0.00952589894403413, 0.030822304973770736, 0.029712161889696661],
     [1.3916765974128888, 1.7220252562339187, 716.06897052499767, 484.89687050724075, 0.41352234807742139],
     25.41106993617381),
    ([1.0, 0.49375104918177115], [0.00085849562930458687, 121.86446296282742], 378.05443192924827),
    ([0.36185450185086504, 0.066098053196145354, 1.0], [2.957087286526547, 643.97863825144009, 0.029523359161921049],
     54.085882503044431),
    ([0.20120743270131727, 0.090677935039127036, 1.0],
     [0.0027257746891976979, 225.02044053363278, 0.0027337136985365984], 37.262611836613942),
    ([1.0, 0.15557862773633832], [2.1306826351602101e-05, 210.80113955379085], 66.409570609561754),
]


def q_for(tail, logp):
    """A q (six digits) with tail(q) within a few per cent of 10^logp: a
    bisection at 15 digits; the reference is then computed at that q."""
    with mp.workdps(15):
        target = mp.mpf(10) ** logp
        hi = 1.0
        while tail(hi) > target:
            hi *= 2
        lo = hi / 2 if hi > 1.0 else 0.0
        for _ in range(20):
            mid = (lo + hi) / 2
            if tail(mid) > target:
                lo = mid
            else:
                hi = mid
    return float("%.6g" % hi)


def saddle_tail(lams, deltas, q):
    """Lugannani and Rice's (1980) approximation, at 15 digits: only to
    place q in the wanted decade."""
    with mp.workdps(15):
        lams = [mp.mpf(v) for v in lams]

        def K(s):
            return mp.fsum(-mp.log(1 - 2 * l * s) / 2 + d * l * s / (1 - 2 * l * s) for l, d in zip(lams, deltas))

        def K1(s):
            return mp.fsum(l / (1 - 2 * l * s) + d * l / (1 - 2 * l * s) ** 2 for l, d in zip(lams, deltas))

        def K2(s):
            return mp.fsum(2 * l ** 2 / (1 - 2 * l * s) ** 2 + 4 * d * l ** 2 / (1 - 2 * l * s) ** 3
                           for l, d in zip(lams, deltas))

        hi = 1 / (2 * max(lams))
        lo = -1.0
        while K1(lo) > q:
            lo *= 2
        for _ in range(200):
            mid = (lo + hi) / 2
            if K1(mid) > q:
                hi = mid
            else:
                lo = mid
        s = (lo + hi) / 2
        w = mp.sign(s) * mp.sqrt(2 * (s * q - K(s)))
        u = s * mp.sqrt(K2(s))
        return phic(w) + mp.npdf(w) * (1 / u - 1 / w)


def main():
    lines = ["# P(sum lambda_k chi-square_1(delta_k) > q); written by tests/ncchisq_reference.py",
             "# case METHOD R lambda_1..lambda_R delta_1..delta_R q p"]

    def emit(method, lams, deltas, q, p):
        lines.append("case %s %d %s %s %r %s" % (method, len(lams), " ".join(repr(float(v)) for v in lams),
                                                 " ".join(repr(float(v)) for v in deltas), q, mp.nstr(p, 25)))
        print(lines[-1], flush=True)

    for delta in [0.5, 2.5, 10.0, 60.0]:
        for logp in [-1, -3, -8, -20, -100, -290]:
            q = q_for(lambda y: one_tail(delta, y), logp)
            emit("one", [1.0], [delta], q, one_tail(delta, q))
        emit("one", [1.0], [delta], 0.05, one_tail(delta, 0.05))
    for lam, deltas in [(0.7, [0.3, 4.0, 0.0, 1.5]), (2.0, [0.01] * 10 + [25.0] * 10), (1.0, [0.0, 9.0])]:
        for logp in [-1, -4, -12, -50, -200]:
            q = q_for(lambda y: equal_tail(lam, deltas, y), logp)
            emit("equal", [lam] * len(deltas), deltas, q, equal_tail(lam, deltas, q))
    for l1, d1, l2, d2 in [(1.0, 2.0, 0.3, 5.0), (1.0, 0.0, 0.01, 40.0), (3.0, 12.0, 1.0, 0.2)]:
        for logp in [-1, -3, -8, -30]:
            q = q_for(lambda y: saddle_tail([l1, l2], [d1, d2], y), logp)
            emit("conv2", [l1, l2], [d1, d2], q, conv2_tail(l1, d1, l2, d2, q))
    for lams, deltas, q in RARE:
        if len(lams) == 2:
            p = peak2_tail(lams[0], deltas[0], lams[1], deltas[1], q)
            # Where the convolution integral reaches, the two agree.
            if p > mp.mpf(10) ** -30:
                other = conv2_tail(lams[0], deltas[0], lams[1], deltas[1], q)
                assert abs(p / other - 1) < mp.mpf(10) ** -12, (p, other)
            emit("rare", lams, deltas, q, p)
        else:
            emit("rare", lams, deltas, q, imhof_tail(lams, deltas, q))
    with open(OUT, "w") as fh:
        fh.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
