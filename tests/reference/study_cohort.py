#!/usr/bin/env python3
"""The simulated cohort of the per-study reference tests, written once.

400 samples with three covariates (age, sex, pc1), a quantitative trait (qt)
and a binary one (bt, 0/1), and six genes of 1 to 8 variants (25 in all):
common variants drawn from four founder haplotypes per gene (so that they
are correlated), low-frequency and rare ones drawn independently, a
singleton, and one variant monomorphic in the whole cohort. The traits
depend on the rare variants of G3 and on the first variant of G5, so that
some genes are associated. Python's Mersenne Twister with a fixed seed
(the standard library only), so a rerun writes the same bytes.

Into tests/reference/study_cohort/ it writes:

  cohort.bed/.bim/.fam  the cohort, with 8 genotype calls set missing
  pheno.txt             FID IID qt bt, the rows in shuffled order; qt NA for
                        5 samples, bt -9 for 3 and NA for 2; one sample of
                        the .fam absent
  covar.txt             FID IID age sex pc1; age NA for 2 samples, pc1 NA for
                        1; one sample of the .fam absent
  groups.txt            the genes, variants by .bim ID, one named as
                        CHR:POS:REF:ALT and one as CHR:POS:ALT:REF

and into study_cohort/split/ the same people with every genotype called,
split into three studies (samples 1-150, 151-280, 281-400), each with
studyK.bed/.bim/.fam, studyK_pheno.txt and studyK_covar.txt (its rows of
the cohort's tables):

  study2    REF and ALT swapped in the .bim for three variants (a common,
            a low-frequency and a rare one), their genotypes recoded as
            2 - count, so that the data are those of the same people
  study3    three variants dropped from .bim and .bed: each has no copy
            of its alternative allele among study 3's samples (and some
            elsewhere), so that study 3's samples add exactly nothing to the
            pooled scores and information of those variants
  pooled    the whole cohort (pooled.bed/.bim/.fam, every call made),
            with pooled_covar.txt holding study-specific covariates: the
            indicators s2, s3 (with the intercept, one intercept per study)
            and the products age_sK, sex_sK, pc1_sK of each covariate with
            each study's indicator (NA where the covariate is missing, in
            the sample's own study's column)

Run from the top of the source tree:
    /usr/bin/python3 tests/reference/study_cohort.py
"""
import math
import os
import random

rng = random.Random(20240611)
N = 400
STUDIES = [(0, 150), (150, 280), (280, 400)]
OUT = os.path.join("tests", "reference", "study_cohort")


def study_of(i):
    return next(k for k, (a, b) in enumerate(STUDIES) if a <= i < b)


# Covariates, with study differences in age and ancestry.
age = [round(rng.uniform(25, 75) + 3 * (study_of(i) - 1), 1) for i in range(N)]
sex = [rng.randint(0, 1) for _ in range(N)]
pc1 = [round(rng.gauss(0.3 * (study_of(i) - 1), 1), 4) for i in range(N)]

# Genes: (ID, chromosome, first position, kinds of variants). Kinds:
# common (founder haplotypes), low (frequency 0.02-0.05), rare (0.003-0.01),
# rare12 (rare, carried only by samples of studies 1 and 2), single (one
# heterozygous sample), mono (no copy anywhere).
GENES = [
    ("G1", "1", 10100, ["common"]),
    ("G2", "1", 52000, ["common", "low", "rare"]),
    ("G3", "2", 30500, ["common", "common", "low", "low", "rare", "rare12", "rare", "single"]),
    ("G4", "3", 7700, ["mono", "common", "rare", "rare", "low"]),
    ("G5", "4", 120000, ["common", "common"]),
    ("G6", "5", 88000, ["rare12", "rare", "rare", "low", "rare12", "rare"]),
]


def alleles():
    a1, a2 = rng.sample("ACGT", 2)
    return a1, a2


variants = []  # dicts: gene, chrom, pos, id, a1 (ALT, counted), a2 (REF), counts
for gene, chrom, start, kinds in GENES:
    founders = [[rng.random() < 0.5 for _ in kinds] for _ in range(4)]
    freq = []
    for kind in kinds:
        freq.append({"common": rng.uniform(0.15, 0.4), "low": rng.uniform(0.02, 0.05),
                     "rare": rng.uniform(0.003, 0.01), "rare12": rng.uniform(0.006, 0.012)}.get(kind, 0.0))
    counts = [[0] * N for _ in kinds]
    for i in range(N):
        for _ in range(2):
            founder = founders[rng.randrange(4)]
            for j, kind in enumerate(kinds):
                if kind == "common":
                    # The founder's allele, changed with the variant's
                    # frequency so that the founders do not fix it.
                    carried = founder[j] if rng.random() < 0.7 else rng.random() < freq[j]
                elif kind in ("low", "rare"):
                    carried = rng.random() < freq[j]
                elif kind == "rare12":
                    carried = study_of(i) < 2 and rng.random() < freq[j]
                else:
                    carried = False
                counts[j][i] += carried
    for j, kind in enumerate(kinds):
        if kind == "single":
            counts[j][rng.randrange(N)] = 1
        if kind == "rare12" and sum(counts[j]) == 0:
            counts[j][rng.randrange(STUDIES[1][1])] = 1
        a1, a2 = alleles()
        pos = start + 37 * j + rng.randrange(30)
        variants.append({"gene": gene, "chrom": chrom, "pos": pos, "id": "rs%d%02d" % (int(chrom), len(variants) + 11),
                         "a1": a1, "a2": a2, "counts": counts[j], "kind": kind})

by_gene = {g[0]: [v for v in variants if v["gene"] == g[0]] for g in GENES}
rare_g3 = [sum(v["counts"][i] for v in by_gene["G3"] if v["kind"] in ("rare", "rare12", "single", "low"))
           for i in range(N)]
g5 = by_gene["G5"][0]["counts"]

qt, bt = [], []
for i in range(N):
    s = study_of(i)
    mean = 0.5 + 0.02 * age[i] + 0.3 * sex[i] + 0.4 * pc1[i] + 0.4 * s + 0.8 * rare_g3[i] + 0.25 * g5[i]
    qt.append("%.6f" % (mean + rng.gauss(0, 1)))
    eta = -0.6 + 0.015 * (age[i] - 50) + 0.3 * sex[i] + 0.3 * pc1[i] + 0.35 * s + 1.6 * rare_g3[i] + 0.4 * g5[i]
    bt.append("1" if rng.random() < 1 / (1 + math.exp(-eta)) else "0")
age_text = ["%.1f" % a for a in age]
pc1_text = ["%.4f" % p for p in pc1]
sex_text = [str(x) for x in sex]

# Missing phenotypes and covariates, and samples absent from a table.
chosen = rng.sample(range(N), 15)
for i in chosen[0:5]:
    qt[i] = "NA"
for i in chosen[5:8]:
    bt[i] = "-9"
for i in chosen[8:10]:
    bt[i] = "NA"
for i in chosen[10:12]:
    age_text[i] = "NA"
pc1_text[chosen[12]] = "NA"
no_pheno, no_covar = chosen[13], chosen[14]

fid = ["FAM%03d" % (i + 1) for i in range(N)]
iid = ["ID%03d" % (i + 1) for i in range(N)]


def bed_bytes(rows):
    out = bytearray(b"\x6c\x1b\x01")
    for row in rows:
        block = bytearray((len(row) + 3) // 4)
        for i, g in enumerate(row):
            code = {2: 0, 1: 2, 0: 3, -1: 1}[g]
            block[i // 4] |= code << (2 * (i % 4))
        out += block
    return bytes(out)


def write(path, text, binary=False):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(text if binary else text.encode())


def write_plink(prefix, samples, rows):
    """rows: (variant, counts over the given samples, a1, a2)."""
    write(prefix + ".fam", "".join("%s %s 0 0 %d -9\n" % (fid[i], iid[i], 2 - sex[i]) for i in samples))
    write(prefix + ".bim", "".join("%s %s 0 %d %s %s\n" % (v["chrom"], v["id"], v["pos"], a1, a2)
                                   for v, _, a1, a2 in rows))
    write(prefix + ".bed", bed_bytes([c for _, c, _, _ in rows]), binary=True)


def table(header, samples, columns, skip):
    lines = [header]
    for i in samples:
        if i != skip:
            lines.append(" ".join([fid[i], iid[i]] + [c[i] for c in columns]))
    return "\n".join(lines) + "\n"


# The cohort, with a few calls missing: in a common, a low-frequency and two
# rare variants, some of them at carriers.
called = {id(v): list(v["counts"]) for v in variants}
blanked = [(by_gene["G2"][1], 3), (by_gene["G3"][0], 2), (by_gene["G6"][3], 2), (by_gene["G4"][3], 1)]
for v, k in blanked:
    carriers = [i for i in range(N) if v["counts"][i] > 0]
    picks = rng.sample(carriers, 1) + rng.sample(range(N), k - 1)
    for i in picks:
        v["counts"][i] = -1
everyone = list(range(N))
write_plink(os.path.join(OUT, "cohort"), everyone, [(v, v["counts"], v["a1"], v["a2"]) for v in variants])
order = everyone[:]
rng.shuffle(order)
write(os.path.join(OUT, "pheno.txt"), table("FID IID qt bt", order, [qt, bt], no_pheno))
write(os.path.join(OUT, "covar.txt"), table("FID IID age sex pc1", everyone, [age_text, sex_text, pc1_text], no_covar))
group_lines = []
for gene, _, _, _ in GENES:
    names = []
    for v in by_gene[gene]:
        if v is by_gene["G2"][2]:
            names.append("%s:%d:%s:%s" % (v["chrom"], v["pos"], v["a2"], v["a1"]))
        elif v is by_gene["G4"][2]:
            names.append("%s:%d:%s:%s" % (v["chrom"], v["pos"], v["a1"], v["a2"]))
        else:
            names.append(v["id"])
    group_lines.append(" ".join([gene] + names))
write(os.path.join(OUT, "groups.txt"), "\n".join(group_lines) + "\n")

# The split, every call made.
split = os.path.join(OUT, "split")
swapped = [by_gene["G1"][0], by_gene["G3"][2], by_gene["G6"][1]]
dropped = [by_gene["G3"][5], by_gene["G6"][0], by_gene["G6"][4]]
for k, (a, b) in enumerate(STUDIES):
    samples = list(range(a, b))
    rows = []
    for v in variants:
        counts = [called[id(v)][i] for i in samples]
        if k == 2 and v in dropped:
            assert not any(counts) and any(called[id(v)])
            continue
        if k == 1 and v in swapped:
            rows.append((v, [2 - c for c in counts], v["a2"], v["a1"]))
        else:
            rows.append((v, counts, v["a1"], v["a2"]))
    prefix = os.path.join(split, "study%d" % (k + 1))
    write_plink(prefix, samples, rows)
    write(prefix + "_pheno.txt", table("FID IID qt bt", [i for i in order if a <= i < b], [qt, bt], no_pheno))
    write(prefix + "_covar.txt", table("FID IID age sex pc1", samples, [age_text, sex_text, pc1_text], no_covar))
write_plink(os.path.join(split, "pooled"), everyone, [(v, called[id(v)], v["a1"], v["a2"]) for v in variants])
indicator = [["1" if study_of(i) == k else "0" for i in range(N)] for k in range(3)]
columns, names = [indicator[1], indicator[2]], ["s2", "s3"]
for name, values in (("age", age_text), ("sex", sex_text), ("pc1", pc1_text)):
    for k in range(3):
        columns.append([values[i] if study_of(i) == k else "0" for i in range(N)])
        names.append("%s_s%d" % (name, k + 1))
write(os.path.join(split, "pooled_covar.txt"), table("FID IID " + " ".join(names), everyone, columns, no_covar))
