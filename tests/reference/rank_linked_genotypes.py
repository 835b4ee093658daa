# Generates the score files of the fixtures rank_linked_genotypes_6_digits
# and rank_linked_genotypes_15_digits under tests/e2e (run from any
# directory with Debian's python3-numpy and python3-scipy). The reference
# statistic and p-value at rank 3 come from numpy's symmetric
# eigen-decomposition of the unrounded matrix (a generalized inverse) and
# scipy's chi-square upper tail; it printed:
# rank 3 T 10.115733137072196 p 0.017607550316296072
# Simulated genotypes with g3 = g1 + g2: the covariance of the scores has
# rank 3 of 4; written with 6 and with 15 significant digits.
import os

import numpy as np
from scipy.stats import chi2
rng = np.random.default_rng(20261216)
n = 300
g1 = rng.binomial(2, 0.2, n); g2 = rng.binomial(2, 0.1, n); g4 = rng.binomial(2, 0.3, n)
G = np.column_stack([g1, g2, g1 + g2, g4]).astype(float)
y = 0.25 * g1 + rng.normal(size=n)
Gc = G - G.mean(axis=0)
r = y - y.mean()
s2 = r @ r / (n - 1)
U = Gc.T @ r
V = Gc.T @ Gc * s2
w, Q = np.linalg.eigh(V)
keep = np.abs(w) > 1e-9 * np.abs(w).max()
T = sum((Q[:, i] @ U) ** 2 / w[i] for i in range(4) if keep[i])
print("rank", keep.sum(), "T", T, "p", chi2.sf(T, keep.sum()))
e2e = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e")
for digits, d in ((6, "rank_linked_genotypes_6_digits"), (15, "rank_linked_genotypes_15_digits")):
    with open(os.path.join(e2e, d, "score.txt"), "w") as f:
        for i in range(4):
            f.write("LINKED " + " ".join(f"{v:.{digits}g}" for v in [U[i]] + list(V[i])) + "\n")
