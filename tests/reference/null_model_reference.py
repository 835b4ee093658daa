#!/usr/bin/env python3
"""Reference fits of the null model for test_null_model.

A small data set (40 samples, two covariates) drawn with a fixed seed;
least squares by numpy's lstsq (an SVD, independent of the program's
Cholesky of X'X), phi = RSS / (n - p); logistic regression by Newton's
method in numpy run to machine precision. Writes the data and the fits
as whitespace-separated lines:

    n N
    x1 ... (N values)   x2 ... y_quantitative ... y_binary ...
    ols b0 b1 b2 phi
    logit b0 b1 b2

Run: /usr/bin/python3 tests/reference/null_model_reference.py > tests/reference/null_model_reference.txt
"""
import numpy as np

rng = np.random.default_rng(20240517)
n = 40
x1 = np.round(rng.normal(50, 10, n), 3)
x2 = rng.integers(0, 2, n).astype(float)
X = np.column_stack([np.ones(n), x1, x2])
yq = np.round(1.5 + 0.03 * x1 - 0.7 * x2 + rng.normal(0, 1, n), 4)
eta = -3 + 0.05 * x1 + 0.8 * x2
yb = (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(float)

beta, rss, _, _ = np.linalg.lstsq(X, yq, rcond=None)
resid = yq - X @ beta
phi = resid @ resid / (n - 3)

b = np.zeros(3)
for _ in range(100):
    mu = 1 / (1 + np.exp(-X @ b))
    step = np.linalg.solve(X.T @ (X * (mu * (1 - mu))[:, None]), X.T @ (yb - mu))
    b = b + step
    if np.max(np.abs(step)) < 1e-15:
        break

def line(name, values):
    return name + " " + " ".join(repr(float(v)) for v in values)

print("n", n)
print(line("x1", x1))
print(line("x2", x2))
print(line("yq", yq))
print(line("yb", yb))
print(line("ols", list(beta) + [phi]))
print(line("logit", b))
