#!/usr/bin/python3
"""Markdown tables from the output of bench/mvn_accuracy (one file per
correlation): the worst error per cell as a multiple of the accuracy asked,
with the flagged genes, and the CPU seconds per gene, median (largest).

    bench/accuracy_tables.py errors FILE
    bench/accuracy_tables.py seconds FILE
    bench/accuracy_tables.py summary FILE
"""
import math
import sys


def cells(path):
    rows = {}
    for line in open(path):
        f = line.split()
        if len(f) != 9 or not f[0].isdigit():
            continue
        n, p = int(f[0]), float(f[1])
        rows.setdefault(n, []).append(
            dict(p=p, genes=int(f[2]), worst=float(f[3]), within=float(f[4].rstrip('%')), flagged=int(f[5]),
                 beyond=int(f[6]), median=float(f[7]), most=float(f[8])))
    return rows


def decade(p):
    return ">= 0.1" if p >= 0.1 else "1e%d" % math.floor(math.log10(p))


def seconds(x):
    return "%.3f" % x if x < 1 else "%.1f" % x


def table(rows, cell):
    sizes = sorted(rows)
    header = [decade(c["p"]) for c in rows[sizes[0]]]
    out = ["| n \\ decade of p | " + " | ".join(header) + " |", "|---" * (len(header) + 1) + "|"]
    for n in sizes:
        out.append("| %d | " % n + " | ".join(cell(c) for c in rows[n]) + " |")
    return "\n".join(out)


mode, path = sys.argv[1], sys.argv[2]
rows = cells(path)
if mode == "errors":
    print(table(rows, lambda c: "%.2f" % c["worst"] + (" (%dF)" % c["flagged"] if c["flagged"] else "")))
elif mode == "seconds":
    print(table(rows, lambda c: "%s (%s)" % (seconds(c["median"]), seconds(c["most"]))))
else:
    all_cells = [c for r in rows.values() for c in r]
    genes = sum(c["genes"] for c in all_cells)
    within = sum(round(c["within"] * c["genes"] / 100) for c in all_cells)
    print("%d of %d genes (%.1f%%) within the accuracy asked, %d flagged, %d beyond twice it, worst %.2f" %
          (within, genes, 100.0 * within / genes, sum(c["flagged"] for c in all_cells),
           sum(c["beyond"] for c in all_cells), max(c["worst"] for c in all_cells)))
