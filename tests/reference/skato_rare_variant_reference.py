#!/usr/bin/python3
"""Reference p-values of SKAT-O for seven small genes with one rare, heavily
weighted variant (tests/stats/test_skato.cpp, OneRareHeavilyWeightedVariant).

Writes tests/reference/skato_rare_variant_reference.txt: per gene the
SKAT-O statistic T = min_rho p_rho of the gene's scores and the p-value
P(min_rho p_rho <= T) under the null, by plain Monte Carlo.

Each gene is given as the test gives it: per variant the per-study score U
and covariance row, summed over the studies; the weights w are those of the
weight file, used as the weight of U_i^2 (Q = sum_i w_i U_i^2) and through
a_i = sqrt(w_i) in the burden sum. For rho in {0, 0.01, 0.04, 0.09, 0.16,
0.25, 0.5, 1},

  Q_rho = (1 - rho) sum_i w_i U_i^2 + rho (sum_i a_i U_i)^2 = U' K_rho U,
  K_rho = (1 - rho) diag(w) + rho a a',

and under U ~ N(0, V), Q_rho is distributed as sum_k lambda_k chi-square_1
with lambda the eigenvalues of K_rho^1/2 V K_rho^1/2 (numpy's eigh; both
factors are positive semi-definite, so a singular V is fine).

Tail probabilities: Imhof's (1961) inversion integral

  P(Q > x) = 1/2 + 1/pi int_0^inf sin(theta(u)) / (u rho(u)) du,
  theta(u) = 1/2 sum_k arctan(lambda_k u) - x u / 2,
  rho(u)   = prod_k (1 + lambda_k^2 u^2)^(1/4),

evaluated with mpmath at 15 digits (quadosc, the oscillation's period
4 pi / x for large u). It shares nothing with the program's tail methods
(Davies' algorithm, saddle points). A law of one term (rho = 1, where it
is a'Va chi-square_1) takes the closed form, mpmath's erfc, instead: there
the integrand decays only as u^-3/2 and quadosc loses digits.

T: the eight tails at the observed Q_rho, the smallest taken; it must agree
with the program's printed statistic (the test holds it to 1e-6).
Thresholds: q_rho with P(Q_rho > q_rho) = T, mpmath's secant root finder on
log P(x) - log T to about 1e-15.

The last two genes have a singleton (pooled variance about 1, in one of
three studies) of the largest weight beside commoner, linked variants: 6
and 3 variants, T = 2.6e-4 and 7.7e-2.

p: N = 10^8 draws (6 x 10^8 for M0472_0029, whose p of 3e-4 would
otherwise have a standard error of 0.6%) of U = F z (F = V^1/2 from the eigen-decomposition of V,
z standard normal, numpy's PCG64 with a fixed seed per gene, chunks of
10^6), the count of draws with Q_rho >= q_rho for some rho. The standard
error is sqrt(p (1 - p) / N).

Output: comment lines, then one line per gene: gene, T, p, standard error,
count, draws.

Run: nice /usr/bin/python3 tests/reference/skato_rare_variant_reference.py
[OUTPUT [DRAWS [GENES]]] (about five minutes of one core per 10^8 draws;
deterministic; DRAWS, when given and not -, for every gene). Nothing in the build or
the tests runs it.
"""
import math
import sys

import mpmath as mp
import numpy as np
from scipy.stats import chi2

OUT = sys.argv[1] if len(sys.argv) > 1 else "tests/reference/skato_rare_variant_reference.txt"
# Optional: a comma-separated subset of the genes (each keeps its seed), to
# spread the run over processes.
ONLY = sys.argv[3].split(",") if len(sys.argv) > 3 else None
RHOS = [0.0, 0.01, 0.04, 0.09, 0.16, 0.25, 0.5, 1.0]
DRAWS = int(float(sys.argv[2])) if len(sys.argv) > 2 and sys.argv[2] != "-" else None
# Draws per gene when not given: 10^8, more for a small p.
GENE_DRAWS = {"M0472_0029": 6 * 10 ** 8}
CHUNK = 10 ** 6
SEED = 20261216
mp.mp.dps = 15

# The genes of the test: per variant, per study U then the V row.
GENES = [
    ("SKO1", [[-52, 386, 0, 374], [0, 0, 1, 0], [-64, 374, 0, 1253]], [360, 624, 96], 1.061456830e-2),
    ("G00061",
     [[-4.42678, 135.918, -0.071, 0, -8.762, 36.7736, 369.58, 0, 0.922, -16.674, 13.9047, 510.804, -0.0531, -0.0531,
       -20.4269],
      [-1.19985, -0.071, 0.9995, 0, -0.111, 0, 0, 0, 0, 0, -0.528363, -0.0531, 0.9999, -0.0001, -0.0799],
      [0, 0, 0, 0, 0, 1.44639, 0.922, 0, 0.9998, 0.9034, -0.79975, -0.0531, -0.0001, 0.9999, -0.0799],
      [22.1079, -8.762, -0.111, 0, 207.358, -13.5809, -16.674, 0, 0.9034, 462.342, 28.9234, -20.4269, -0.0799,
       -0.0799, 751.16]],
     [136.0585724, 623.2377314, 623.2377314, 71.24058716], 8.650215314e-2),
    ("G00159",
     [[-3.5196, 84.302, 0, -1.032, 17.5872, 285.595, 0, 0.041, 12.1912, 388.634, -0.0784, -5.0168],
      [0, 0, 0, 0, 0, 0, 0, 0, -2.03574, -0.0784, 1.9996, -0.0358],
      [-14.6164, -1.032, 0, 23.712, -15.3617, 0.041, 0, 100.96, -30.1875, -5.0168, -0.0358, 177.796]],
     [207.2365289, 623.2377314, 406.118502], 3.393276185e-3),
    ("G00269",
     [[-7.04842, 91.768, 85.892, -2.68, -0.046, 22.6477, 252.48, 252.3, -1.332, -0.052, 47.0966, 456.098, 443.139,
       -9.5596, 0.8596],
      [-12.8416, 85.892, 186.398, 76.08, -0.099, 19.52, 252.3, 463.875, 135.605, -0.095, 6.03653, 443.139, 763.552,
       226.018, 0.7573],
      [-0.722878, -2.68, 76.08, 78.8, -0.04, -6.12325, -1.332, 135.605, 139.024, -0.0282, -47.249, -9.5596, 226.018,
       240.899, -0.0741],
      [2.1491, -0.046, -0.099, -0.04, 0.9995, -0.304078, -0.052, -0.095, -0.0282, 0.9998, -0.555365, 0.8596, 0.7573,
       -0.0741, 2.9991]],
     [193.6236133, 73.59286017, 321.3260672, 620.6034475], 1.550327696e-2),
    ("G00441",
     [[1.0064, 19.8, 0, -0.94, -2.36185, 44.595, 0, -1.674, -17.4061, 121.487, -0.0492, -4.043],
      [0, 0, 0, 0, 0, 0, 0, 0, -1.55911, -0.0492, 3.9984, -0.164],
      [9.84486, -0.94, 0, 91.582, 14.8374, -1.674, 0, 183.081, 51.9839, -4.043, -0.164, 399.19]],
     [478.9534367, 621.4803284, 233.600823], 2.892903985e-3),
    ("M0472_0029",
     [[-16.8618, 158.72, 48.437, 30.2115, 49.437, 0, -0.0845, -4.8634, 315.088, 90.6448, 67.2998, 90.38, 0, 0,
       -103.531, 892.911, 235.992, 147.062, 235.534, -0.2751, 0],
      [-8.1298, 48.437, 52.542, 32.109, 51.542, 0, -0.027, -7.44902, 90.6448, 94.1568, 69.6368, 94.08, 0, 0, -48.3405,
       235.992, 244.24, 151.352, 243.12, -0.072, 0],
      [-2.35076, 30.2115, 32.109, 32.4555, 32.109, 0, -0.0165, -7.6274, 67.2998, 69.6368, 69.9918, 69.58, 0, 0,
       -31.2932, 147.062, 151.352, 149.69, 151.276, -0.0456, 0],
      [-6.94276, 49.437, 51.542, 32.109, 52.542, 0, -0.027, -10.2846, 90.38, 94.08, 69.58, 98, 0, 0, -50.3439, 235.534,
       243.12, 151.276, 248.998, -0.0735, 0],
      [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1.62725, -0.2751, -0.072, -0.0456, -0.0735, 2.9991, 0],
      [-0.00657284, -0.0845, -0.027, -0.0165, -0.027, 0, 0.9995, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]],
     [80.9959462, 359.236617, 434.8375041, 354.6481719, 622.3584225, 624.1182566], 2.613169302e-4),
    ("M0693_0010",
     [[-12.5835, 43.9875, 0, 43.9425, -7.35368, 220.32, -0.044, 220.232, -19.2936, 208.798, 0, 208.633],
      [1.33244e-14, 0, 0, 0, 1.16461, -0.044, 0.9998, -0.0444, 0, 0, 0, 0],
      [-14.4449, 43.9425, 0, 45.8955, -7.78171, 220.232, -0.0444, 222.143, -15.6273, 208.633, 0, 216.463]],
     [320.4074192, 624.1182566, 314.9492927], 7.739826044e-2),
]


def summed(rows):
    """U and V summed over the studies, as the program merges them."""
    m = len(rows)
    studies = len(rows[0]) // (m + 1)
    U = np.zeros(m)
    V = np.zeros((m, m))
    for i in range(m):
        for s in range(studies):
            U[i] += rows[i][s * (m + 1)]
            V[i, :] += rows[i][s * (m + 1) + 1:s * (m + 1) + 1 + m]
    return U, (V + V.T) / 2


def psd_sqrt(A):
    e, E = np.linalg.eigh(A)
    return (E * np.sqrt(np.clip(e, 0.0, None))) @ E.T


def kernel(w, rho):
    a = np.sqrt(w)
    return (1.0 - rho) * np.diag(w) + rho * np.outer(a, a)


def eigenvalues(V, w, rho):
    S = psd_sqrt(kernel(w, rho))
    lam = np.linalg.eigvalsh(S @ V @ S)
    # Null eigenvalues (a kernel of rank one, linked variants) come back as
    # rounding noise; they carry no mass.
    return [mp.mpf(float(x)) for x in lam if x > 1e-13 * lam.max()]


def imhof_tail(lam, x):
    """P(sum lambda_k chi-square_1 > x), Imhof (1961); closed form for one term."""
    x = mp.mpf(x)
    if len(lam) == 1:
        # A kernel of rank one (rho = 1, the burden law): the integrand
        # decays only as u^-3/2 and quadosc loses digits for small x.
        return mp.erfc(mp.sqrt(x / lam[0] / 2))

    def f(u):
        if u == 0:
            return (mp.fsum(lam) - x) / 2
        theta = mp.fsum(mp.atan(l * u) for l in lam) / 2 - x * u / 2
        logrho = mp.fsum(mp.log1p((l * u) ** 2) for l in lam) / 4
        return mp.sin(theta) / (u * mp.exp(logrho))

    return mp.mpf(1) / 2 + mp.quadosc(f, [0, mp.inf], omega=x / 2) / mp.pi


def quantile(lam, T):
    """q with P(sum lambda_k chi-square_1 > q) = T."""
    logT = mp.log(T)
    # Start from Satterthwaite's scaled chi-square with matched moments.
    s1 = float(mp.fsum(lam))
    s2 = float(mp.fsum(l * l for l in lam))
    start = s2 / s1 * chi2.isf(float(T), s1 * s1 / s2)

    def g(q):
        return mp.log(imhof_tail(lam, q)) - logT

    return mp.findroot(g, (mp.mpf(start), mp.mpf(start) * mp.mpf("1.01")), solver="secant", tol=mp.mpf(10) ** -18)


def main():
    out = []
    out.append("# SKAT-O reference p-values of seven small genes with one rare, heavily weighted variant,")
    out.append("# written by tests/reference/skato_rare_variant_reference.py (Imhof (1961) thresholds with mpmath,")
    out.append("# plain Monte Carlo under U ~ N(0, V)). Columns: gene, T, p, standard error, count, draws.")
    for index, (name, rows, w, printed_T) in enumerate(GENES):
        if ONLY and name not in ONLY:
            continue
        U, V = summed(rows)
        w = np.array(w, dtype=float)
        a = np.sqrt(w)
        lams = [eigenvalues(V, w, rho) for rho in RHOS]
        Qobs = [float(U @ kernel(w, rho) @ U) for rho in RHOS]
        tails = [imhof_tail(lam, q) for lam, q in zip(lams, Qobs)]
        # The burden law is a'Va chi-square_1: a check of the eigenvalues.
        burden = mp.erfc(mp.sqrt(mp.mpf(Qobs[-1]) / mp.mpf(float(a @ V @ a)) / 2))
        assert abs(tails[-1] / burden - 1) < 1e-10, (name, tails[-1], burden)
        T = min(tails)
        rel_T = abs(T / printed_T - 1)
        q = [quantile(lam, T) for lam in lams]
        for lam, qq in zip(lams, q):
            assert abs(imhof_tail(lam, qq) / T - 1) < 1e-12
        qf = np.array([float(x) for x in q])
        F = psd_sqrt(V)
        draws = DRAWS or GENE_DRAWS.get(name, 10 ** 8)
        rng = np.random.default_rng(SEED + index)
        count = 0
        for _ in range(draws // CHUNK):
            Uz = rng.standard_normal((CHUNK, len(w))) @ F.T
            S = (Uz * Uz) @ w
            B = (Uz @ a) ** 2
            hit = np.zeros(CHUNK, dtype=bool)
            for rho, qr in zip(RHOS, qf):
                hit |= (1.0 - rho) * S + rho * B >= qr
            count += int(hit.sum())
        p = count / draws
        se = math.sqrt(p * (1.0 - p) / draws)
        print("%s T %s (printed %.9e, rel %.2e) q %s p %.6g se %.2g (%.3f%%)" %
              (name, mp.nstr(T, 12), printed_T, rel_T, [mp.nstr(x, 12) for x in q], p, se, 100 * se / p),
              file=sys.stderr)
        out.append("%s %s %.7e %.3e %d %d" % (name, mp.nstr(T, 12, min_fixed=1, max_fixed=0), p, se, count, draws))
    with open(OUT, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
