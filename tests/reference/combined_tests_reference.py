#!/usr/bin/python3
"""Reference values for the SKAT-O p-value (tests/stats/test_skato.cpp).

Writes tests/reference/combined_tests_reference.txt: for four realistic small
genes (5 to 12 variants, minor allele frequencies log-uniform in
[0.001, 0.05], covariance of the scores of 5,000 samples with linkage
disequilibrium of an AR(1) pattern mixed with a random correlation, weights
the squared Beta(1, 25) density of the frequency as in SKAT) and scores
U = s U0 placed at SKAT-O statistics T from 1e-2 to 1e-13, the SKAT-O
statistic T = min_rho p_rho and the p-value P(min_rho p_rho <= T) under the
null, by two methods that share nothing with the program's integral:

  mc   plain Monte Carlo: N(0, V) scores, 4 x 10^6 draws (fixed seed), the
       count of draws with some Q_rho at or above its threshold q_rho. The
       test checks the program's p against a binomial interval.
  is   importance sampling: the defensive mixture (Hesterberg 1995) of the
       exponentially tilted laws of each Q_rho (the normal law with covariance
       (I - 2 theta C_rho)^-1, theta the saddle point where the tilted mean of
       Q_rho is q_rho) and the null itself, 2 x 10^6 draws; the relative
       standard error is written with the estimate.

Both need the thresholds: p_rho(q_rho) = T, where p_rho is the upper tail of
sum lambda_k chi-square_1 over the eigenvalues of the rho-mixed kernel,
computed with mpmath at 30 digits by the folded Bromwich integral of
tail_reference.py (independent of the program's tail methods), and the
burden threshold from mpmath's erfc. T itself is computed the same way from
the Q_rho of the scores.

Each case line: gene name, scale s, T, p, relative standard error of p, kind
(mc: then the count and the draws follow; is), and the relative difference
of Lee, Wu and Lin's (2012) published approximation from p (the
independence and moment-matching form, with Davies' tail replaced by the
folded integral and the outer integral by mpmath's quadrature): how far the
usual SKAT-O value is from the exact one.

Run: nice /usr/bin/python3 tests/reference/combined_tests_reference.py [OUTPUT]
[GENES [DECADES]]
(about an hour on one core; deterministic). Nothing in the build or the tests runs it.
"""
import math
import os
import sys

import numpy as np
import mpmath as mp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tail_reference as tr  # noqa: E402

OUT = sys.argv[1] if len(sys.argv) > 1 else "tests/reference/combined_tests_reference.txt"
# Optional: a comma-separated subset of the genes (the others are skipped,
# every gene keeps its seeds), to spread the run over processes.
ONLY = sys.argv[2].split(",") if len(sys.argv) > 2 and sys.argv[2] else None
# Optional: a comma-separated subset of the decades (the others skipped,
# every case keeps its seeds).
DECADES = [-2, -3, -4, -6, -9, -12, -13]
ONLY_DECADES = [int(d) for d in sys.argv[3].split(",")] if len(sys.argv) > 3 else None
RHOS = [0.0, 0.01, 0.04, 0.09, 0.16, 0.25, 0.5, 1.0]
mp.mp.dps = 30


def beta_1_25(maf):
    return 25.0 * (1.0 - maf) ** 24


def make_gene(seed, m):
    rng = np.random.default_rng(seed)
    maf = np.exp(rng.uniform(math.log(0.001), math.log(0.05), m))
    ar = np.array([[0.6 ** abs(i - j) for j in range(m)] for i in range(m)])
    X = rng.normal(size=(m, 2 * m))
    W = X @ X.T
    d = np.sqrt(np.diag(W))
    R = 0.7 * ar + 0.3 * W / np.outer(d, d)
    sd = np.sqrt(2 * 5000 * maf * (1 - maf))
    V = R * np.outer(sd, sd)
    # Round to 12 significant digits so that the text file holds V exactly.
    V = np.array([[float("%.12g" % V[i, j]) for j in range(m)] for i in range(m)])
    V = (V + V.T) / 2
    w = np.array([float("%.12g" % (beta_1_25(f) ** 2)) for f in maf])
    U0 = np.linalg.cholesky(V) @ rng.normal(size=m)
    return V, w, U0


def tail(lams, q):
    """P(sum lams chi-square_1 > q) at 30 digits (distinct eigenvalues)."""
    lams = [float(v) for v in lams if v > 1e-12 * max(lams)]
    if len(lams) == 1:
        return mp.erfc(mp.sqrt(mp.mpf(q) / (2 * lams[0])))
    if q <= 0:
        return mp.mpf(1)
    return tr.cut_reference(lams, q)


def liu_tail(lams, q):
    """Liu, Tang and Zhang (2009) in double precision: a starting point."""
    from scipy.stats import chi2
    c1 = sum(lams)
    c2 = sum(v * v for v in lams)
    c3 = sum(v ** 3 for v in lams)
    s1 = c3 / c2 ** 1.5
    ell = 1 / s1 ** 2
    t = (q - c1) / math.sqrt(2 * c2)
    return chi2.sf(t * math.sqrt(2 * ell) + ell, ell)


class Kernel:
    def __init__(self, V, w):
        a = np.sqrt(w)
        self.K = V * np.outer(a, a)
        ev, E = np.linalg.eigh(self.K)
        keep = ev > 1e-12 * ev.max()
        self.L = E[:, keep] * np.sqrt(ev[keep])  # K = L L'
        self.r = self.L.shape[1]
        self.b = self.L.T @ np.ones(len(w))
        self.D = float(np.ones(len(w)) @ self.K @ np.ones(len(w)))
        # C_rho = L' W_rho L, W_rho = (1 - rho) I + rho 11'.
        G = self.L.T @ self.L
        self.C = [(1 - rho) * G + rho * np.outer(self.b, self.b) for rho in RHOS]
        self.eig = [np.linalg.eigvalsh(C) for C in self.C]

    def p_rho(self, j, q):
        if RHOS[j] == 1.0:
            return mp.erfc(mp.sqrt(mp.mpf(q) / (2 * self.D)))
        return tail(self.eig[j], q)

    def threshold(self, j, T):
        """q with p_rho(q) = T."""
        if RHOS[j] == 1.0:
            x = mp.findroot(lambda z: mp.log(mp.erfc(z)) - mp.log(T), mp.sqrt(-mp.log(T)))
            return float(2 * self.D * x * x)
        lams = [v for v in self.eig[j] if v > 1e-12 * max(self.eig[j])]
        lt = math.log(float(T))
        # Double-precision bracket from Liu's approximation, then the secant
        # method on log p at 30 digits.
        lo, hi = 0.0, sum(lams)
        while math.log(max(liu_tail(lams, hi), 1e-300)) > lt:
            hi *= 2
        for _ in range(60):
            mid = (lo + hi) / 2
            if math.log(max(liu_tail(lams, mid), 1e-300)) > lt:
                lo = mid
            else:
                hi = mid
        q0 = (lo + hi) / 2
        f = lambda q: mp.log(tail(lams, float(q))) - mp.log(T)
        q = mp.findroot(f, (mp.mpf(q0), mp.mpf(q0) * 1.02), solver="secant", tol=1e-20, maxsteps=30)
        return float(q)


def stats(kern, Z):
    """Q_rho for each draw z (rows of Z) in the r-dimensional z space."""
    return [np.einsum("ij,jk,ik->i", Z, C, Z) for C in kern.C]


def union(kern, Qs, q):
    hit = np.zeros(Qs[0].shape[0], dtype=bool)
    for j in range(len(RHOS)):
        hit |= Qs[j] >= q[j]
    return hit


def monte_carlo(kern, q, draws, seed):
    rng = np.random.default_rng(seed)
    count = 0
    chunk = 200000
    for start in range(0, draws, chunk):
        Z = rng.normal(size=(min(chunk, draws - start), kern.r))
        count += int(union(kern, stats(kern, Z), q).sum())
    return count


def importance(kern, q, draws, seed):
    rng = np.random.default_rng(seed)
    r = kern.r
    comps = []  # (covariance factor, precision, log det)
    for j, C in enumerate(kern.C):
        ev = np.linalg.eigvalsh(C)
        ev = ev[ev > 1e-12 * ev.max()]
        # theta: sum ev / (1 - 2 theta ev) = q_j, 0 <= theta < 1/(2 max ev).
        lo, hi = 0.0, 0.5 / ev.max()
        if ev.sum() >= q[j]:
            theta = 0.0
        else:
            for _ in range(200):
                mid = (lo + hi) / 2
                if (ev / (1 - 2 * mid * ev)).sum() < q[j]:
                    lo = mid
                else:
                    hi = mid
            theta = (lo + hi) / 2
        P = np.eye(r) - 2 * theta * C
        S = np.linalg.inv(P)
        comps.append((np.linalg.cholesky(S), P, -np.linalg.slogdet(P)[1]))
    comps.append((np.eye(r), np.eye(r), 0.0))
    nc = len(comps)
    total = 0.0
    total2 = 0.0
    chunk = 100000
    for start in range(0, draws, chunk):
        n = min(chunk, draws - start)
        which = rng.integers(0, nc, size=n)
        X = rng.normal(size=(n, r))
        Z = np.empty_like(X)
        for c in range(nc):
            sel = which == c
            Z[sel] = X[sel] @ comps[c][0].T
        # log densities relative to (2 pi)^(-r/2)
        l0 = -0.5 * np.einsum("ij,ij->i", Z, Z)
        lc = np.stack([-0.5 * comps[c][2] - 0.5 * np.einsum("ij,jk,ik->i", Z, comps[c][1], Z) for c in range(nc)])
        mx = lc.max(axis=0)
        lmix = mx + np.log(np.exp(lc - mx).mean(axis=0))
        wgt = np.exp(l0 - lmix) * union(kern, stats(kern, Z), q)
        total += wgt.sum()
        total2 += (wgt * wgt).sum()
    mean = total / draws
    var = total2 / draws - mean * mean
    return mean, math.sqrt(var / draws) / mean


def lee_wu_lin(kern, q, T):
    """Lee, Wu and Lin's (2012) approximation of P(min p_rho <= T):
    Q_rho = (1 - rho) kappa + rho eta0 chi-square_1 ... with kappa the part of
    Q independent of the burden direction approximated by a scaled
    chi-square matched in mean and variance, plus the cross-term variance."""
    G = kern.L.T @ kern.L
    b = kern.b
    B = float(b @ b)
    # Z' Z components: the projection of the kernel onto b (their z1 bar).
    z1 = kern.L @ kern.L.T  # K
    K = kern.K
    one = np.ones(K.shape[0])
    zbar = K @ one / K.shape[0]
    # Published notation: Z (n x m) with Z'Z = K; zbar = Z 1 / m; the
    # projection M = zbar zbar' / (zbar' zbar).
    # Work in K-space: tr and quadratic forms only need K.
    m = K.shape[0]
    tau = []
    zz = float(one @ K @ one) / m ** 2  # zbar' zbar
    Kone = K @ one / m  # Z' zbar
    for rho in RHOS:
        tau.append(m * m * rho * zz + (1 - rho) * float(Kone @ Kone) / zz)
    # Z'(I - M) Z = K - Kone Kone' / zz
    R = K - np.outer(Kone, Kone) / zz
    lam = np.linalg.eigvalsh(R)
    lam = lam[lam > 1e-12 * lam.max()]
    mu_q = lam.sum()
    var_q = 2 * (lam ** 2).sum()
    # variance of the cross term
    var_zeta = 4 * float(Kone @ R @ Kone) / zz
    var_total = var_q + var_zeta
    df = 12 * (lam ** 2).sum() ** 2 / (lam ** 4).sum()
    from scipy.stats import chi2

    def kappa_tail(x):
        # scaled chi-square matched to mean mu_q and variance var_total
        return chi2.sf((x - mu_q) * math.sqrt(2 * df) / math.sqrt(var_total) + df, df)

    qq = [float(v) for v in q]

    def f(x):
        # x = chi-square_1 value of eta0
        cond = min((qq[j] - tau[j] * x) / (1 - RHOS[j]) for j in range(len(RHOS) - 1))
        return kappa_tail(cond)

    # eta0 ~ chi-square_1 on [0, threshold of rho with largest tau]
    jmax = int(np.argmax([qq[j] / tau[j] for j in range(len(RHOS) - 1)]))
    upper = min(qq[j] / tau[j] for j in range(len(RHOS)))
    integ = mp.quad(lambda x: mp.mpf(f(float(x))) * mp.exp(-x / 2) / mp.sqrt(2 * mp.pi * x), [0, upper / 4, upper])
    return float(integ + mp.erfc(mp.sqrt(upper / 2)))


def scale_for(kern, U0, w, V, logp):
    """s with min_rho p_rho(s U0) near 10^logp (Liu's approximation)."""
    a = np.sqrt(w)
    S0 = a * U0

    def logT(s):
        S = s * S0
        Q = float(S @ S)
        Sb = float(S.sum()) ** 2
        ps = []
        for j, rho in enumerate(RHOS):
            Qr = (1 - rho) * Q + rho * Sb
            if rho == 1.0:
                ps.append(float(mp.erfc(mp.sqrt(Qr / (2 * kern.D)))))
            else:
                lams = [v for v in kern.eig[j] if v > 1e-12 * max(kern.eig[j])]
                ps.append(liu_tail(lams, Qr))
        return math.log10(max(min(ps), 1e-300))

    lo, hi = 0.0, 1.0
    while logT(hi) > logp:
        hi *= 2
    for _ in range(60):
        mid = (lo + hi) / 2
        if logT(mid) > logp:
            lo = mid
        else:
            hi = mid
    return float("%.6g" % ((lo + hi) / 2))


def main():
    genes = [("G5", 11, 5), ("G8", 12, 8), ("G10", 13, 10), ("G12", 14, 12)]
    lines = [
        "# SKAT-O reference values, written by tests/combined_tests_reference.py; see there.",
        "# gene NAME m / U0 ... / w ... / V (row-major) ...",
        "# case GENE SCALE T P REL_SE KIND [COUNT DRAWS] LWL_REL_DIFF",
    ]
    for gi, (name, seed, m) in enumerate(genes):
        if ONLY and name not in ONLY:
            continue
        V, w, U0 = make_gene(seed, m)
        U0 = np.array([float("%.12g" % v) for v in U0])
        kern = Kernel(V, w)
        lines.append("gene %s %d" % (name, m))
        lines.append("U0 " + " ".join(repr(float(v)) for v in U0))
        lines.append("w " + " ".join(repr(float(v)) for v in w))
        lines.append("V " + " ".join(repr(float(v)) for v in V.flatten()))
        for di, logp in enumerate(DECADES):
            if ONLY_DECADES and logp not in ONLY_DECADES:
                continue
            s = scale_for(kern, U0, w, V, logp)
            S = s * np.sqrt(w) * U0
            Q = float(S @ S)
            Sb = float(S.sum()) ** 2
            ps = [kern.p_rho(j, (1 - rho) * Q + rho * Sb) for j, rho in enumerate(RHOS)]
            T = min(ps)
            q = [kern.threshold(j, T) for j in range(len(RHOS))]
            p, se = importance(kern, q, 2000000, 1000 * gi + di)
            kind = "is"
            extra = ""
            if logp >= -4:
                draws = 4000000
                count = monte_carlo(kern, q, draws, 5000 + 1000 * gi + di)
                extra = " %d %d" % (count, draws)
                kind = "mc"
            try:
                lwl = (lee_wu_lin(kern, q, T) - p) / p
            except Exception:  # noqa: BLE001
                lwl = float("nan")
            lines.append("case %s %r %s %s %.3e %s%s %.3e" % (name, s, mp.nstr(T, 17), repr(p), se, kind, extra, lwl))
            print(lines[-1], flush=True)
    with open(OUT, "w") as fh:
        fh.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
