#!/usr/bin/python3
"""Reference p-values of the maximum test for the genes of more than 20
variables in the end-to-end fixtures maximum_twenty_one_and_hundred and
maximum_thousand_variables, written to
tests/reference/maximum_fixture_reference.txt. Run by hand (never by the
build; numpy, scipy and mpmath from Debian):

    PROCESSES=8 /usr/bin/python3 tests/reference/maximum_fixture_reference.py > tests/reference/maximum_fixture_reference.txt

(the chunks of draws are spread over PROCESSES processes, default 8; the
result does not depend on how many).

Each gene of one study is read from its fixture's score file (score, then
the covariance row); Z = D^-1/2 U with D the variances is N(0, R) under
the null, R the correlation matrix, and the statistic is t^2 = max_i Z_i^2.
The p-value P(max |Z_i| > t) is taken two independent ways:
- plain Monte Carlo: 4 x 10^8 draws Z = L E (L the Cholesky factor of R,
  E standard normal from numpy's PCG64, each chunk of 10^6 draws seeded by
  a fixed seed and its number), p the share of draws with max |Z_i| > t,
  with its binomial standard error;
- for the 1,000-variable gene, whose p-value is too small for plain Monte
  Carlo, the inclusion-exclusion (Bonferroni) bounds S1 - S2 <= p <=
  S1 - S2 + S3, with S1 = sum P(|Z_i| > t), S2 = sum_{i<j} P(|Z_i| > t,
  |Z_j| > t) (mpmath, 30 digits: each pair a one-dimensional integral of
  the normal density times a conditional tail) and S3 the same over
  triples (scipy's two-dimensional quadrature, double precision; only its
  size matters).
"""
import multiprocessing
import os
import sys

import mpmath as mp
import numpy as np
from scipy import integrate
from scipy.stats import norm

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "e2e")
DRAWS = 400_000_000
CHUNK = 1_000_000
PROCESSES = int(os.environ.get("PROCESSES", "8"))


def read_gene(fixture, gene):
    rows = []
    with open(os.path.join(E2E, fixture, "score.txt")) as f:
        for line in f:
            tok = line.split()
            if tok and tok[0] == gene:
                rows.append([float(x) for x in tok[1:]])
    n = len(rows)
    u = np.array([r[0] for r in rows])
    cov = np.zeros((n, n))
    for i, r in enumerate(rows):
        cov[i, : i + 1] = r[1 : i + 2]
    cov = np.tril(cov) + np.tril(cov, -1).T
    d = np.sqrt(np.diag(cov))
    return u / d, cov / np.outer(d, d)


def chunk_hits(args):
    # One chunk of draws, its own stream: the seed and the chunk's number.
    L, t, seed, k = args
    rng = np.random.Generator(np.random.PCG64([seed, k]))
    z = rng.standard_normal((CHUNK, L.shape[0])) @ L.T
    return int(np.count_nonzero(np.abs(z).max(axis=1) > t))


def monte_carlo(R, t, seed):
    # The chunks are spread over processes; the count does not depend on
    # how many.
    L = np.linalg.cholesky(R)
    with multiprocessing.Pool(PROCESSES) as pool:
        hits = sum(pool.map(chunk_hits, [(L, t, seed, k) for k in range(DRAWS // CHUNK)], chunksize=1))
    p = hits / DRAWS
    return p, np.sqrt(p * (1 - p) / DRAWS)


def pair_tail(t, rho):
    # P(|Z1| > t, |Z2| > t) = 2 [P(Z1 > t, Z2 > t) + P(Z1 > t, Z2 < -t)],
    # each the integral over x > t of phi(x) times the conditional tail.
    t = mp.mpf(t)
    s = mp.sqrt(1 - rho * rho)
    up = mp.quad(lambda x: mp.npdf(x) * mp.ncdf((rho * x - t) / s), [t, t + 2, t + 10, mp.inf])
    down = mp.quad(lambda x: mp.npdf(x) * mp.ncdf((-rho * x - t) / s), [t, t + 2, t + 10, mp.inf])
    return 2 * (up + down)


def triple_tail(t, R3):
    # P(|Z1|, |Z2|, |Z3| > t) by symmetry: 2 sum over the signs of Z2, Z3
    # of P(Z1 > t, s2 Z2 > t, s3 Z3 > t), each the integral over x > t of
    # phi(x) times a bivariate conditional tail (one more integral).
    total = 0.0
    for s2 in (1, -1):
        for s3 in (1, -1):
            S = np.diag([1, s2, s3]) @ R3 @ np.diag([1, s2, s3])
            r12, r13, r23 = S[0, 1], S[0, 2], S[1, 2]
            v2, v3 = 1 - r12 * r12, 1 - r13 * r13
            c = (r23 - r12 * r13) / np.sqrt(v2 * v3)
            sc = np.sqrt(1 - c * c)

            def inner(y, x):
                # Z2 given Z1 = x is r12 x + sqrt(v2) y; Z3 given both.
                z3 = (t - r13 * x) / np.sqrt(v3)
                return norm.pdf(x) * norm.pdf(y) * norm.sf((z3 - c * y) / sc)

            val, _ = integrate.dblquad(inner, t, t + 12, lambda x: (t - r12 * x) / np.sqrt(v2), lambda x: 40,
                                       epsabs=0, epsrel=1e-6)
            total += val
    return 2 * total


def bonferroni(R, t):
    n = R.shape[0]
    mp.mp.dps = 30
    s1 = n * 2 * mp.ncdf(-mp.mpf(t))
    cache = {}
    s2 = mp.mpf(0)
    for i in range(n):
        for j in range(i + 1, n):
            r = R[i, j]
            if r == 0.0:
                continue
            if r not in cache:
                cache[r] = pair_tail(t, mp.mpf(r))
            s2 += cache[r]
    # Independent pairs: the product of the two tails.
    q = 2 * mp.ncdf(-mp.mpf(t))
    zero_pairs = sum(1 for i in range(n) for j in range(i + 1, n) if R[i, j] == 0.0)
    s2 += zero_pairs * q * q
    # S3 over triples within the band, by pattern of correlations; the
    # triples with an independent member are bounded by the product of a
    # pair and a single tail.
    seen = {}
    s3 = 0.0
    band = [(i, j) for i in range(n) for j in range(i + 1, n) if R[i, j] != 0.0]
    neighbours = [set() for _ in range(n)]
    for i, j in band:
        neighbours[i].add(j)
        neighbours[j].add(i)
    for i in range(n):
        for j in sorted(x for x in neighbours[i] if x > i):
            for k in sorted(x for x in neighbours[j] | neighbours[i] if x > j):
                key = (R[i, j], R[i, k], R[j, k])
                if key not in seen:
                    seen[key] = triple_tail(t, R[np.ix_([i, j, k], [i, j, k])])
                s3 += seen[key]
    pair_sum = float(s2) - zero_pairs * float(q * q)
    s3 += float(q) * pair_sum * n + float(q) ** 3 * n ** 3 / 6
    return float(s1), float(s2), s3


def main():
    print("# Reference p-values P(max |Z_i| > t) of the fixtures' genes of more than 20 variables")
    print("# (tests/reference/maximum_fixture_reference.py; the values ZARN prints are in the")
    print("# fixtures' expected results files).")
    cases = [("maximum_twenty_one_and_hundred", "G21"), ("maximum_twenty_one_and_hundred", "G100S")]
    for k, (fixture, gene) in enumerate(cases):
        z, R = read_gene(fixture, gene)
        t = float(np.abs(z).max())
        p, se = monte_carlo(R, t, 2027 + k)
        print("%s %s n %d t^2 %.9g  Monte Carlo (%d draws) p %.6e  standard error %.2e"
              % (fixture, gene, len(z), t * t, DRAWS, p, se))
        sys.stdout.flush()
    z, R = read_gene("maximum_thousand_variables", "G1000")
    t = float(np.abs(z).max())
    s1, s2, s3 = bonferroni(R, t)
    print("maximum_thousand_variables G1000 n %d t^2 %.9g  S1 - S2 %.6e  S3 below %.1e  (S1 %.6e)"
          % (len(z), t * t, s1 - s2, s3, s1))


if __name__ == "__main__":
    main()
