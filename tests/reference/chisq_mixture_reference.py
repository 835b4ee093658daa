#!/usr/bin/python3
"""Reference values for tests/numeric/test_chisq_mixture.cpp: P(sum lambda_k
chi-square_1 <= q) by direct numerical integration with mpmath (50 digits).

One term: the chi-square distribution function, P(chi2_1 <= q / lambda).
Two terms: the convolution integral
  P = int_0^{q/l1} f_1(x) P(chi2_1 <= (q - l1 x) / l2) dx,
with f_1 the chi-square(1) density, after the substitution x = t^2 that
removes the singularity at 0.
Three terms: the same integral over the first variable of the two-term
function of the other two.
Output: C++ initialiser lines, pasted into the test."""
import mpmath as mp

mp.mp.dps = 50

def cdf1(x):
    if x <= 0:
        return mp.mpf(0)
    return mp.erf(mp.sqrt(x / 2))

def mix(lams, q):
    q = mp.mpf(q)
    if len(lams) == 1:
        return cdf1(q / lams[0])
    l1, rest = mp.mpf(lams[0]), lams[1:]
    # x = t^2: f_1(x) dx = 2 / sqrt(2 pi) exp(-t^2 / 2) dt
    g = lambda t: 2 / mp.sqrt(2 * mp.pi) * mp.exp(-t * t / 2) * mix(rest, q - l1 * t * t)
    return mp.quad(g, [0, mp.sqrt(q / l1)])

cases = [
    ([1.0], '1e-16'), ([1.0], '1e-4'), ([0.5, 1.0], '1e-3'), ([0.25, 1.0], '2e-2'),
    ([1e-5, 1.0], '1e-5'), ([0.3, 0.6, 1.0], '5e-3'), ([0.01, 0.5, 1.0], '1e-3'),
]
for lams, q in cases:
    v = mix([mp.mpf(l) for l in lams], q)
    print('    {{%s}, %s, %s},' % (', '.join(repr(l) for l in lams), q, mp.nstr(v, 17)))
