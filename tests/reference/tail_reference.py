#!/usr/bin/python3
"""Reference values for the tail unit (tests/numeric/test_chisq_upper_tail.cpp, bench/tail_accuracy.cpp).

Writes tests/reference/tail_reference.txt: upper-tail probabilities of chi-square
variables and of weighted sums Q = sum_k lambda_k X_k of independent
chi-square_1 variables X_k, each to at least 20 significant digits, computed
with mpmath at 30 to 40 digits and independently of the program's method (a
parabolic contour through the saddle point with the trapezoidal rule).

Methods (the last field of each line names the one used):
  gammainc  chi-square upper tail: the regularized upper incomplete gamma
            function Q(df/2, x/2) (Abramowitz and Stegun 1964, 26.4.19), mpmath
            at 40 digits. One eigenvalue and equal eigenvalues are scaled
            chi-squares: P(Q > q) = Q(r/2, q/(2 lambda)).
  conv2     two eigenvalues l1 > l2: the convolution integral
              P(l1 X1 + l2 X2 > q) = P(X1 > q/l1)
                  + int_0^{q/l1} f1(x) P(X2 > (q - l1 x)/l2) dx,
            with x = (q/l1) sin^2(theta), which removes the 1/sqrt(x)
            singularity of the chi-square_1 density f1 at one end and the
            square-root behaviour of the chi-square_1 tail at the other, by
            tanh-sinh quadrature (mpmath.quad) at 40 digits.
  cut       Laplace inversion with the Bromwich contour folded onto the
            branch cut [1/(2 lambda_max), inf) of the moment generating
            function M(s) = prod (1 - 2 lambda_k s)^(-1/2): with
            a_1 < a_2 < ... the branch points 1/(2 lambda_k),
              P(Q > q) = (1/pi) sum_n (-1)^n int_{a_{2n+1}}^{a_{2n+2}}
                         e^(-s q) / (s prod_k |1 - s/a_k|^(1/2)) ds,
            a sum of real integrals without oscillation (a_{r+1} = inf).
            Each integral is taken by tanh-sinh quadrature after
            s = a_lo + (a_hi - a_lo)(1 - cos phi)/2 (s = a_r + u^2 on the last,
            infinite one), which removes the inverse square-root singularities
            at both ends. Factors of far branch points are summed as a power
            series of log(1 - s/a_k). In the tail the first integral
            dominates; integrals are skipped only where a rigorous bound
            shows they are below 1e-31 of the sum. Needs distinct eigenvalues.
  ruben     cross-check: Ruben's (1962) expansion of Q as a mixture of
            beta chi-square_{r+2j} variables, beta = lambda_min, whose weights
            c_j are all positive and sum to one; the series is stopped by a
            Cauchy bound on the generating function of the c_j. Exact and
            independent of any contour, but it converges slowly for wide
            spreads and deep tails, so it is used where it is cheap.

The eigenvalue sets are listed in full (shortest round-trip decimal of each
double) and q is a double printed the same way: the references hold for those
exact doubles. The q of each case is placed in the wanted decade of p by the
saddle-point approximation (Lugannani and Rice 1980, as Kuonen 1999 applies it)
in double precision; the reference is then computed at that q exactly.

Run: nice /usr/bin/python3 tests/reference/tail_reference.py [OUTPUT]   (about ten
minutes on two cores; deterministic: fixed seeds, fixed precision). Nothing in the build or the
tests runs this script.
"""

import math
import multiprocessing
import sys
import time

import mpmath as mp
import numpy as np
from scipy import special

OUT = sys.argv[1] if len(sys.argv) > 1 else "tests/reference/tail_reference.txt"
JOBS = 2  # worker processes
TOL = mp.mpf(10) ** -31  # skip/stop threshold of the series and integrals

# ---------------------------------------------------------------------------
# Chi-square


def chisq_upper(df, x):
    with mp.workdps(40):
        return mp.gammainc(mp.mpf(df) / 2, mp.mpf(x) / 2, mp.inf, regularized=True)


def chisq_x_for(df, logp):
    """A double x with log P(chi2_df > x) close to logp."""
    f = lambda x: float(mp.log(chisq_upper(df, x))) - logp
    lo, hi = 0.0, max(2.0 * df, 10.0)
    while f(hi) > 0:
        lo, hi = hi, 2.0 * hi
    for _ in range(60):
        mid = 0.5 * (lo + hi)
        if f(mid) > 0:
            lo = mid
        else:
            hi = mid
    return float(f"{0.5 * (lo + hi):.12g}")


# ---------------------------------------------------------------------------
# Weighted sums: two eigenvalues


def conv2_upper(l1, l2, q):
    with mp.workdps(40):
        l1, l2, q = mp.mpf(l1), mp.mpf(l2), mp.mpf(q)
        # x = (q/l1) sin^2(theta) removes both the 1/sqrt(x) singularity of
        # the chi-square_1 density f1 at x = 0 and the square-root behaviour
        # of P(X2 > (q - l1 x)/l2) = erfc(sqrt((q - l1 x)/(2 l2))) at
        # x = q/l1: f1(x) dx = sqrt(2q/(pi l1)) cos(theta) exp(-x/2) dtheta.
        A, B = q / (2 * l1), mp.sqrt(q / (2 * l2))
        # mpmath.quad works to an absolute tolerance: the integrand is taken
        # relative to exp(-A), cos(th) exp(-A sin^2 th) = cos(th) exp(A cos^2 th - A).
        g = lambda th: mp.cos(th) * mp.exp(A * mp.cos(th) ** 2) * mp.erfc(B * mp.cos(th))
        # For l1 > l2 the integrand peaks at theta = pi/2 with width about
        # sqrt(l1 l2 / (q (l1 - l2))): break points double away from there.
        w = mp.sqrt(l1 * l2 / (q * (l1 - l2)))
        pts = [mp.pi / 2]
        k = mp.mpf(1) / 8
        while w * k < mp.pi / 2:
            pts.append(mp.pi / 2 - w * k)
            k *= 2
        pts.append(mp.mpf(0))
        val = mp.quad(g, pts[::-1])
        return mp.erfc(mp.sqrt(A)) + mp.sqrt(2 * q / (mp.pi * l1)) * mp.exp(-A) * val


# ---------------------------------------------------------------------------
# Weighted sums: the folded Bromwich integral


def cut_upper(lams, q, dps=30):
    with mp.workdps(dps):
        lamf = sorted(lams, reverse=True)
        lam = [mp.mpf(v) for v in lamf]
        q = mp.mpf(q)
        qf = float(q)
        r = len(lam)
        a = [1 / (2 * v) for v in lam]
        xs = [2 * v for v in lam]
        af = [float(v) for v in a]
        la0 = af[0]

        def logbound(lo, hi):
            # log of a bound on |interval integral| relative to exp(-a_1 q):
            # each factor |1 - s/a_k| is monotone on the interval.
            alo = af[lo]
            lb = -(alo - la0) * qf - math.log(alo) + math.log(math.pi)
            if hi is None:
                lb += 0.5 * math.log(alo) + 0.5 * math.log(math.pi / qf)
                for j in range(r - 1):
                    lb -= 0.5 * math.log(alo / af[j] - 1)
                return lb
            ahi = af[hi]
            lb += 0.5 * math.log(alo * ahi)
            for j in range(r):
                if j < lo:
                    lb -= 0.5 * math.log(alo / af[j] - 1)
                elif j > hi:
                    lb -= 0.5 * math.log1p(-ahi / af[j])
            return lb

        def factors(lo, hi, smax):
            """Returns a function s -> log prod_{k != lo, hi} |1 - s x_k|."""
            near, far = [], []
            for j in range(r):
                if j == lo or j == hi:
                    continue
                if smax is not None and xs[j] * smax <= 0.25:
                    far.append(xs[j])
                else:
                    near.append(xs[j])
            coef = []
            if far:
                # sum_far log(1 - s x) = -sum_m s^m P_m / m, |s x| <= 1/4.
                M = int(math.ceil((34 + math.log10(len(far))) / math.log10(4))) + 1
                pw = list(far)
                for m in range(1, M + 1):
                    coef.append(-mp.fsum(pw) / m)
                    pw = [p * v for p, v in zip(pw, far)]

            def logprod(s):
                pr = mp.mpf(1)
                for v in near:
                    pr *= abs(1 - s * v)
                lg = mp.log(pr)
                if coef:
                    acc = mp.mpf(0)
                    for cm in reversed(coef):
                        acc = (acc + cm) * s
                    lg += acc
                return lg

            return logprod

        def interval(lo, hi):
            alo = a[lo]
            # mpmath.quad works to an absolute tolerance: each integrand is
            # taken relative to exp(-a_lo q - L(a_lo)/2), L the log-product
            # of the other factors, about its largest value.
            if hi is None:
                lp = factors(lo, None, None)
                lp0 = lp(alo)

                def f(u):
                    s = alo + u * u
                    return 2 * mp.sqrt(alo) * mp.exp(-(s - alo) * q - (lp(s) - lp0) / 2) / s

                w = 1 / mp.sqrt(q)  # width of exp(-u^2 q)
                pts = [mp.mpf(0)] + [w * k for k in (0.25, 0.5, 1, 2, 4, 8, 16)]
                scale = mp.exp(-(alo - a[0]) * q - lp0 / 2)
                return scale * (mp.quad(f, pts) + mp.quad(f, [pts[-1], mp.inf]))
            ahi = a[hi]
            D = ahi - alo
            lp = factors(lo, hi, ahi)
            lp0 = lp(alo)

            def f(phi):
                s = alo + D * (1 - mp.cos(phi)) / 2
                return mp.sqrt(alo * ahi) * mp.exp(-(s - alo) * q - (lp(s) - lp0) / 2) / s

            # exp(-q D (1 - cos phi)/2) has width about 2/sqrt(q D) at phi = 0;
            # break points double from a fraction of that width.
            w = 2 / mp.sqrt(q * D)
            pts = [mp.mpf(0)]
            k = mp.mpf(1) / 8
            while w * k < mp.pi:
                pts.append(w * k)
                k *= 2
            pts.append(mp.pi)
            return mp.exp(-(alo - a[0]) * q - lp0 / 2) * mp.quad(f, pts)

        tot = mp.mpf(0)
        absum = mp.mpf(0)
        skipped = 0.0
        n = 0
        while 2 * n < r:
            lo, hi = 2 * n, (2 * n + 1 if 2 * n + 1 < r else None)
            lb = logbound(lo, hi)
            if tot != 0 and lb < math.log(float(TOL) * 1e-2) + float(mp.log(abs(tot))):
                skipped += math.exp(lb - float(mp.log(abs(tot))))
            else:
                v = interval(lo, hi)
                tot += (-1) ** n * v
                absum += abs(v)
            n += 1
        assert skipped < 1e-28, skipped
        p = tot * mp.exp(-a[0] * q) / mp.pi
        return p, float(absum / abs(tot))


def cut_reference(lams, q):
    """The folded integral at 30 digits, again with as many more digits as
    the alternating sum loses where it loses more than three."""
    p, cancel = cut_upper(lams, q, 30)
    if cancel > 1e3:
        p, cancel = cut_upper(lams, q, 30 + int(math.ceil(math.log10(cancel))))
    return p


# ---------------------------------------------------------------------------
# Weighted sums: Ruben's positive mixture


class Ruben:
    """Weights c_j of Ruben's (1962) mixture, extended on demand."""

    def __init__(self, lams, dps=35):
        self.dps = dps
        with mp.workdps(dps):
            lam = [mp.mpf(v) for v in lams]
            self.r = len(lam)
            self.beta = min(lam)
            self.g = [1 - self.beta / v for v in lam]
            self.pw = list(self.g)
            c0 = mp.mpf(1)
            for v in lam:
                c0 *= mp.sqrt(self.beta / v)
            self.c = [c0]
            self.G = [None]
            rho = max(self.g)
            # Cauchy bound c_j <= F(z0) z0^-j, F the generating function.
            self.z0 = (1 + 1 / rho) / 2 if rho > 0 else mp.mpf(2)
            F = mp.mpf(1)
            for v, gj in zip(lam, self.g):
                F *= mp.sqrt(self.beta / v) / mp.sqrt(1 - gj * self.z0)
            self.F = F

    def weight(self, k):
        with mp.workdps(self.dps):
            while len(self.c) <= k:
                j = len(self.c)
                self.G.append(mp.fsum(self.pw))
                self.pw = [p * gj for p, gj in zip(self.pw, self.g)]
                self.c.append(mp.fdot([self.G[j - i] for i in range(j)], self.c[:j]) / (2 * j))
            return self.c[k]

    def terms_needed(self, logp):
        # smallest K with F z0^-(K+1) / (1 - 1/z0) < TOL p
        lz = float(mp.log(self.z0))
        return int((float(mp.log(self.F / (1 - 1 / self.z0))) - float(mp.log(TOL)) - logp) / lz)

    def upper(self, q, kmax):
        with mp.workdps(self.dps):
            z = mp.mpf(q) / (2 * self.beta)
            a = mp.mpf(self.r) / 2
            Qa = mp.gammainc(a, z, mp.inf, regularized=True)
            dens = mp.exp(a * mp.log(z) - z - mp.loggamma(a + 1))
            tot = self.c[0] * Qa
            for k in range(1, kmax + 1):
                Qa += dens  # Q(a+1, z) = Q(a, z) + z^a e^-z / Gamma(a+1)
                dens *= z / (a + 1)
                a += 1
                tot += self.weight(k) * Qa
                if self.F * self.z0 ** (-(k + 1)) / (1 - 1 / self.z0) < TOL * tot:
                    return tot
            return None


# ---------------------------------------------------------------------------
# Placing q: the saddle-point approximation in double precision.


def lr_logp(lams, q):
    lam = np.asarray(lams, dtype=float)
    lmax = lam.max()
    mu = lam / lmax
    x = q / lmax
    K1 = lambda s: np.sum(mu / (1 - 2 * mu * s))
    mean = mu.sum()
    if abs(x - mean) < 1e-6 * mean:
        return math.log(0.5)
    lo, hi = (0.0, 0.5) if x > mean else (-len(mu) / (2 * x), 0.0)
    for _ in range(200):
        m = 0.5 * (lo + hi)
        if K1(m) < x:
            lo = m
        else:
            hi = m
    s = 0.5 * (lo + hi)
    K = -0.5 * np.sum(np.log1p(-2 * mu * s))
    K2 = np.sum(2 * (mu / (1 - 2 * mu * s)) ** 2)
    w = math.copysign(math.sqrt(max(2 * (s * x - K), 0.0)), s)
    v = s * math.sqrt(K2)
    if w < 1:
        return math.log(max(special.ndtr(-w) + math.exp(-w * w / 2) / math.sqrt(2 * math.pi) * (1 / v - 1 / w), 1e-300))
    # log[Phibar(w) (1 + phi(w)/Phibar(w) (1/v - 1/w))]
    lq = special.log_ndtr(-w)
    ratio = math.exp(-w * w / 2 - 0.5 * math.log(2 * math.pi) - lq)
    return lq + math.log1p(ratio * (1 / v - 1 / w))


def q_for(lams, logp):
    lmax = max(lams)
    mean = sum(lams)
    lo, hi = mean, mean + lmax
    while lr_logp(lams, hi) > logp:
        lo, hi = hi, hi + 2 * (hi - mean)
    for _ in range(80):
        mid = 0.5 * (lo + hi)
        if lr_logp(lams, mid) > logp:
            lo = mid
        else:
            hi = mid
    return float(f"{0.5 * (lo + hi):.12g}")


# ---------------------------------------------------------------------------
# Eigenvalue sets


def log_uniform(rng, r, decades):
    return list(10.0 ** rng.uniform(-decades, 0.0, size=r))


def geometric(r, decades):
    return [10.0 ** (-decades * k / (r - 1)) for k in range(r)]


def weighted_ld(rng, m, rho, blocks=1):
    """Eigenvalues of W^(1/2) C W^(1/2): C an AR(1) correlation matrix (in
    blocks of strongly linked variants when blocks > 1), W the beta(1, 25)
    density weights of minor allele frequencies drawn log-uniformly in
    [0.001, 0.5]; eigenvalues not above 1e-5 times their mean dropped, as
    the weighted quadratic test does."""
    maf = 10.0 ** rng.uniform(-3, math.log10(0.5), size=m)
    w = special.beta(1, 25) ** -1 * (1 - maf) ** 24
    w = w * w
    idx = np.arange(m)
    C = rho ** np.abs(idx[:, None] - idx[None, :])
    if blocks > 1:
        b = idx * blocks // m
        C = np.where(b[:, None] == b[None, :], C, C * 0.05)
    K = np.sqrt(w)[:, None] * C * np.sqrt(w)[None, :]
    ev = np.linalg.eigvalsh(K)
    ev = ev[ev > 0]
    ev = ev[ev > ev.mean() / 1e5]
    return sorted((float(v) for v in ev), reverse=True)


def build_sets():
    rng = np.random.default_rng(20261216)
    sets = []  # (name, lambdas, kind): kind 'equal' or 'two' or 'many'
    sets.append(("one", [1.0], "equal"))
    sets.append(("one_small", [0.0037], "equal"))
    sets.append(("eq5", [0.7] * 5, "equal"))
    sets.append(("eq200", [1.3] * 200, "equal"))
    sets.append(("two_1_0.5", [1.0, 0.5], "two"))
    sets.append(("two_1_1e-3", [2.0, 0.002], "two"))
    sets.append(("two_1_1e-7", [1.0, 1e-7], "two"))
    sets.append(("lu5_1", log_uniform(rng, 5, 1), "many"))
    sets.append(("geo5_7", geometric(5, 7), "many"))
    sets.append(("lu10_2", log_uniform(rng, 10, 2), "many"))
    sets.append(("ld10", weighted_ld(rng, 10, 0.5), "many"))
    sets.append(("lu20_3", log_uniform(rng, 20, 3), "many"))
    sets.append(("geo20_7", geometric(20, 7), "many"))
    sets.append(("ld20", weighted_ld(rng, 20, 0.8), "many"))
    sets.append(("lu50_7", log_uniform(rng, 50, 7), "many"))
    sets.append(("ld50", weighted_ld(rng, 50, 0.6, blocks=5), "many"))
    sets.append(("lu200_7", log_uniform(rng, 200, 7), "many"))
    # Also drawn, to keep the sequence of random numbers, but left out for
    # the time they take (minutes per case): geometric(200, 4) and
    # weighted_ld(rng, 200, 0.7, blocks=10).
    weighted_ld(rng, 200, 0.7, blocks=10)
    sets.append(("lu2000_7", log_uniform(rng, 2000, 7), "many"))
    return sets


def decades_for(index, r):
    """Decades of p for a set: every one from 1 to 10, then every 20th from
    a per-set offset, so that the sets together cover each decade to 300.
    Sets of at most 50 eigenvalues also get two points in the bulk of the
    distribution, q at 0.3 and 1 times the mean."""
    if r > 200:
        # 2,000 eigenvalues take minutes per case outside the far tail.
        return [200, 300]
    off = (7 * index) % 20
    return list(range(1, 11)) + [d for d in range(10 + off, 301, 20) if d > 10]


CHISQ_DECADES = list(range(1, 14)) + [15, 17, 20, 30, 50, 100, 150, 200, 250, 300, 305, 307, 310, 320, 323, 330]


def set_cases(job):
    index, (name, lams, kind) = job
    t0 = time.time()
    lines, checks = [], []
    ruben = Ruben(lams) if kind == "many" and len(lams) <= 200 else None
    points = [(str(d), q_for(lams, -d * math.log(10))) for d in decades_for(index, len(lams))]
    if kind != "many" or len(lams) <= 50:
        # The bulk: q at 0.3 and 1 times the mean.
        points += [(tag, float(f"{sum(lams) * f:.12g}")) for tag, f in (("m0.3", 0.3), ("m1", 1.0))]
    for d, q in points:
        check = "-"
        if kind == "equal":
            with mp.workdps(40):
                p = mp.gammainc(mp.mpf(len(lams)) / 2, mp.mpf(q) / (2 * mp.mpf(lams[0])), mp.inf, regularized=True)
            method = "gammainc"
        elif kind == "two":
            p = conv2_upper(lams[0], lams[1], q)
            method = "conv2"
            p2 = cut_reference(lams, q)
            rel = float(abs(p2 - p) / p)
            checks.append(("conv2-cut", rel))
            check = f"{rel:.1e}"
        else:
            p = cut_reference(lams, q)
            method = "cut"
            if ruben is not None:
                K = ruben.terms_needed(float(mp.log(min(p, mp.mpf(0.5)))))
                if K <= 1200:
                    p2 = ruben.upper(q, K + 10)
                    if p2 is not None:
                        rel = float(abs(p2 - p) / p)
                        checks.append(("cut-ruben", rel))
                        check = f"{rel:.1e}"
        lines.append(f"wsum {name}_{d} {name} {q!r} {mp.nstr(p, 20, min_fixed=1, max_fixed=0)} {method} {check}")
    return name, len(lams), time.time() - t0, lines, checks


def main():
    t_start = time.time()
    lines = []
    checks = {}

    def note_check(kind, rel):
        checks.setdefault(kind, []).append(rel)

    # Chi-square
    chis = []
    for df in (1, 2, 5, 20, 100, 1000):
        for d in CHISQ_DECADES:
            x = chisq_x_for(df, -d * math.log(10))
            p = chisq_upper(df, x)
            chis.append(f"chisq chi{df}_{d} {df} {x!r} {mp.nstr(p, 20, min_fixed=1, max_fixed=0)} gammainc")
    print(f"chi-square: {len(chis)} cases, {time.time() - t_start:.0f} s", file=sys.stderr)

    sets = build_sets()
    setlines = [f"set {name} {len(lams)} " + " ".join(repr(v) for v in lams) for name, lams, kind in sets]
    cases = []
    # The sets are independent: worker processes, the largest sets first,
    # results in set order.
    jobs = sorted(enumerate(sets), key=lambda job: -len(job[1][1]))
    with multiprocessing.Pool(JOBS) as pool:
        results = dict(zip((i for i, _ in jobs), pool.map(set_cases, jobs, chunksize=1)))
    for i in range(len(sets)):
        name, r, seconds, lines, set_checks = results[i]
        cases += lines
        for kind, rel in set_checks:
            note_check(kind, rel)
        print(f"set {name} (r = {r}): {seconds:.0f} s", file=sys.stderr)

    with open(OUT, "w") as out:
        out.write("# Reference upper-tail probabilities for the tail unit, written by\n")
        out.write("# tests/tail_reference.py (the methods are described there).\n")
        out.write("#   set NAME R LAMBDA_1 ... LAMBDA_R      eigenvalues of a weighted sum\n")
        out.write("#   chisq ID DF X P METHOD                P(chi-square_DF > X) = P\n")
        out.write("#   wsum ID SET Q P METHOD CHECK          P(sum lambda_k chi-square_1 > Q) = P;\n")
        out.write("#        CHECK: relative difference to the second method (conv2: cut;\n")
        out.write("#        cut: Ruben's series), '-' where none was computed\n")
        out.write("# P to 20 significant digits; X, Q and the eigenvalues are exact doubles.\n")
        for kind, rels in sorted(checks.items()):
            out.write(f"# cross-check {kind}: {len(rels)} cases, largest relative difference {max(rels):.1e}\n")
        for line in setlines + chis + cases:
            out.write(line + "\n")
    for kind, rels in sorted(checks.items()):
        print(f"cross-check {kind}: {len(rels)} cases, largest relative difference {max(rels):.1e}", file=sys.stderr)
    print(f"{len(chis) + len(cases)} cases in {time.time() - t_start:.0f} s", file=sys.stderr)


if __name__ == "__main__":
    main()
