#!/usr/bin/python3
"""Calibration tables of null p-values collected by bench/run.sh calibration.

    calibration_tables.py DIR SETTING_LABEL

DIR holds genes.METHOD.out and singles.METHOD.out: ZARN results files (with
the -info columns) of every replicate, concatenated with their headers.
Prints, per method, the null genes with a p-value, lambda (the median of
the chi-square_1 quantiles of p over 0.4549364, Devlin and Roeder 1999)
and the counts of p below 1e-2 .. 1e-5 with their expected values N alpha
and the 99.9% interval of the count under Bin(N, alpha) (its 0.05% and
99.95% quantiles): "in" when the count lies within it. The single-variant
rows are split by the variant's pooled minor allele count (Cum_MAC).
"""
import glob
import os
import sys

import numpy as np
from scipy import stats

ALPHAS = (1e-2, 1e-3, 1e-4, 1e-5)
MAC_CLASSES = (("3-5", 3, 5), ("6-10", 6, 10), ("11-50", 11, 50), (">50", 51, float("inf")))
ORDER = ("quadratic", "maximum", "wquadratic", "burden", "skato", "acat")


def read(path):
    """The p-values and Cum_MAC of a concatenated results file (NA skipped)."""
    p, mac = [], []
    col_p = col_mac = None
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "Gene_ID":
                col_p = fields.index("P-value")
                col_mac = fields.index("Cum_MAC") if "Cum_MAC" in fields else None
                continue
            if fields[col_p] == "NA":
                continue
            p.append(float(fields[col_p]))
            mac.append(float(fields[col_mac]) if col_mac is not None and fields[col_mac] != "NA" else np.nan)
    return np.array(p), np.array(mac)


def lam(p):
    if len(p) == 0:
        return float("nan")
    return float(np.median(stats.chi2.isf(p, 1)) / stats.chi2.isf(0.5, 1))


def cells(p):
    n = len(p)
    out = []
    for a in ALPHAS:
        c = int(np.sum(p < a))
        lo = int(stats.binom.ppf(0.0005, n, a))
        hi = int(stats.binom.ppf(0.9995, n, a))
        verdict = "in" if lo <= c <= hi else "OUT"
        out.append(f"{c} ({n * a:.1f}; {lo}-{hi}) {verdict}")
    ratio = np.sum(p < 1e-3) / (n * 1e-3) if n else float("nan")
    return out, ratio


def methods(directory, kind):
    found = {os.path.basename(f)[len(kind) + 1:-4]: f for f in glob.glob(os.path.join(directory, kind + ".*.out"))}
    return [(m, found[m]) for m in ORDER if m in found] + sorted((m, f) for m, f in found.items() if m not in ORDER)


def main():
    directory, label = sys.argv[1], sys.argv[2]
    head = "| method | null genes | lambda | p < 1e-2 | p < 1e-3 | p < 1e-4 | p < 1e-5 | obs / exp at 1e-3 |"
    rule = "|---|---|---|---|---|---|---|---|"
    print(f"### {label}: genes")
    print("count (expected N alpha; 99.9% binomial interval of the count) in/OUT")
    print(head)
    print(rule)
    for m, path in methods(directory, "genes"):
        p, _ = read(path)
        c, ratio = cells(p)
        print(f"| {m} | {len(p)} | {lam(p):.3f} | " + " | ".join(c) + f" | {ratio:.2f} |")
    singles = methods(directory, "singles")
    if singles:
        print()
        print(f"### {label}: single variants by pooled minor allele count")
        print(head.replace("| method | null genes |", "| method | MAC | variants |").replace(
            "| obs / exp at 1e-3 |", "| obs / exp at 1e-3 |"))
        print("|---" + rule)
        for m, path in singles:
            p, mac = read(path)
            for name, lo, hi in MAC_CLASSES:
                sel = p[(mac >= lo) & (mac <= hi)]
                c, ratio = cells(sel)
                print(f"| {m} | {name} | {len(sel)} | {lam(sel):.3f} | " + " | ".join(c) + f" | {ratio:.2f} |")
    print()


if __name__ == "__main__":
    main()
