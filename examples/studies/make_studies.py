#!/usr/bin/env python3
"""Writes the bundled example's three studies as PLINK 1 binary files.

    python3 examples/studies/make_studies.py [FOLDER]

(default: the folder of this script). Standard library only; the seed is
fixed and every random draw comes from random.Random.random(), whose
Mersenne Twister stream is the same in every Python 3, so a rerun writes
the committed files byte for byte.

What it writes, in FOLDER:
  genes.txt                 the group file: per gene its ID, then its
                            variants as CHR:POS:REF:ALT
  studyS.bed/.bim/.fam      genotypes (variant-major .bed; the .bim's A1 is
                            the alternative allele, A2 the reference; the
                            .bim IDs are CHR:POS:A2:A1)
  studyS.pheno              FID IID disease ldl
  studyS.covar              FID IID age sex pc1

The data:
  - 14 genes, 9 on chromosome 1 and 5 on chromosome 2, of 4 to 13 variants.
  - A gene's chromosomes are copies of a few haplotypes: one without any
    alternative allele (most copies), the others each carrying a handful of
    the gene's variants, so that a gene's variants are correlated. A copy
    loses each of its alternative alleles with probability 0.05 and gains one
    at each other variant with probability 0.001 (linked, never collinear;
    the variants on no haplotype are singletons and doubletons). Most
    variants are rare (minor allele frequency below 2%); two genes have a
    common haplotype.
  - The studies have their own haplotype frequencies (the common ones
    perturbed), 400, 300 and 250 samples, and 0.5% of calls missing.
  - study2 has reference and alternative swapped in its .bim for about a
    third of the variants (their counts are of the other allele); study3
    lacks about a sixth of the variants and the whole of GENE12; study1 has
    three variants that the other studies lack.
  - disease: logistic in age, sex and pc1, with carriers of GENE3's and
    GENE10's rare haplotypes at higher risk; coded 0/1 in study1 and study3
    and 1/2 (PLINK's coding, 2 a case) in study2. ldl: linear in age and sex,
    higher in carriers of GENE5's rare haplotypes. study3 has a few missing
    phenotypes and study1 and study3 a few missing covariates (NA).
"""

import math
import os
import random
import sys

SEED = 20240517
BASES = "ACGT"


def normal(rng):
    """A standard normal draw by the Box-Muller transform."""
    u = 1.0 - rng.random()
    return math.sqrt(-2.0 * math.log(u)) * math.cos(2.0 * math.pi * rng.random())


def pick(rng, weights):
    """An index drawn with probabilities proportional to weights."""
    x = rng.random() * sum(weights)
    for i, w in enumerate(weights):
        x -= w
        if x < 0:
            return i
    return len(weights) - 1


def make_genes(rng):
    """Genes with their variants (chromosome, position, ref, alt) and haplotypes."""
    genes = []
    layout = [("1", 9), ("2", 5)]
    number = 0
    for chrom, count in layout:
        start = 1_100_000
        for _ in range(count):
            number += 1
            size = 4 + int(rng.random() * 10)
            position = start + int(rng.random() * 5000)
            variants = []
            for _ in range(size):
                position += 40 + int(rng.random() * 900)
                ref = BASES[int(rng.random() * 4)]
                alt = BASES[(BASES.index(ref) + 1 + int(rng.random() * 3)) % 4]
                variants.append((chrom, position, ref, alt))
            start = position + 150_000 + int(rng.random() * 400_000)
            # Haplotypes: each carries each variant with probability 0.3; a
            # variant on none of them arises only by the copies' gains.
            haplotypes = []
            for _ in range(3 + int(rng.random() * 3)):
                haplotypes.append([1 if rng.random() < 0.3 else 0 for _ in range(size)])
            # Frequencies of the carrying haplotypes: 0.1% to 2%, one at 25%
            # in the two genes with a common haplotype.
            freqs = [0.001 + 0.019 * rng.random() for _ in haplotypes]
            if number in (2, 11):
                freqs[0] = 0.25
            genes.append({"name": f"GENE{number}", "variants": variants, "haplotypes": haplotypes,
                          "freqs": freqs})
    return genes


def study_frequencies(rng, gene):
    """The gene's haplotype frequencies in one study: background first."""
    freqs = [f * math.exp(0.3 * normal(rng)) for f in gene["freqs"]]
    return [1.0 - sum(freqs)] + freqs


def draw_copy(rng, gene, freqs):
    """One chromosome copy of the gene: its alleles and the haplotype drawn."""
    h = pick(rng, freqs)
    alleles = [0] * len(gene["variants"])
    if h > 0:
        alleles = list(gene["haplotypes"][h - 1])
    for j, a in enumerate(alleles):
        if a == 1 and rng.random() < 0.05:
            alleles[j] = 0
        elif a == 0 and rng.random() < 0.001:
            alleles[j] = 1
    return alleles, h


def make_study(rng, genes, study, samples):
    """Genotypes (per variant, A1 counts in the reference orientation) and samples."""
    people = []
    columns = {}
    for gene in genes:
        freqs = study_frequencies(rng, gene)
        carriers = []
        rows = [[0] * samples for _ in gene["variants"]]
        for i in range(samples):
            a, ha = draw_copy(rng, gene, freqs)
            b, hb = draw_copy(rng, gene, freqs)
            # Carriers of the gene's first two rare haplotypes (the common one
            # of GENE2 and GENE11 is not among the causal genes).
            carriers.append(int(ha in (1, 2)) + int(hb in (1, 2)))
            for j in range(len(gene["variants"])):
                rows[j][i] = a[j] + b[j]
        columns[gene["name"]] = (rows, carriers)
    carriers = {name: columns[name][1] for name in ("GENE3", "GENE5", "GENE10")}
    for i in range(samples):
        age = 30 + int(rng.random() * 46)
        sex = 1 if rng.random() < 0.5 else 0
        pc1 = normal(rng)
        logit = -0.9 + 0.03 * (age - 50) + 0.3 * sex + 0.4 * pc1 \
            + 1.6 * carriers["GENE3"][i] + 1.3 * carriers["GENE10"][i]
        disease = 1 if rng.random() < 1.0 / (1.0 + math.exp(-logit)) else 0
        ldl = 2.6 + 0.02 * (age - 50) - 0.2 * sex + 0.8 * carriers["GENE5"][i] + 0.7 * normal(rng)
        people.append({"id": f"{study}_{i + 1:04d}", "age": age, "sex": sex, "pc1": pc1,
                       "disease": disease, "ldl": ldl})
    return columns, people


def bed_block(genotypes):
    """The .bed bytes of one variant (A1 counts 0, 1, 2; None missing)."""
    codes = {2: 0, 1: 2, 0: 3, None: 1}
    block = bytearray((len(genotypes) + 3) // 4)
    for i, g in enumerate(genotypes):
        block[i // 4] |= codes[g] << (2 * (i % 4))
    return bytes(block)


def write_study(folder, rng, genes, study, samples, swap_rate, drop_rate, drop_genes, private):
    columns, people = make_study(rng, genes, study, samples)
    bim, bed = [], bytearray(b"\x6c\x1b\x01")
    for gene in genes:
        rows = columns[gene["name"]][0]
        for j, (chrom, position, ref, alt) in enumerate(gene["variants"]):
            key = (gene["name"], j)
            if key in private["variants"] and study != private["study"]:
                continue
            if gene["name"] in drop_genes or rng.random() < drop_rate:
                continue
            counts = [None if rng.random() < 0.005 else g for g in rows[j]]
            a1, a2 = alt, ref
            if rng.random() < swap_rate:
                a1, a2 = ref, alt
                counts = [None if g is None else 2 - g for g in counts]
            bim.append(f"{chrom}\t{chrom}:{position}:{a2}:{a1}\t0\t{position}\t{a1}\t{a2}\n")
            bed += bed_block(counts)
    prefix = os.path.join(folder, study)
    with open(prefix + ".bim", "w") as f:
        f.writelines(bim)
    with open(prefix + ".bed", "wb") as f:
        f.write(bed)
    with open(prefix + ".fam", "w") as f:
        for p in people:
            f.write(f"{p['id']} {p['id']} 0 0 {2 - p['sex']} -9\n")
    plink_coding = study == "study2"
    with open(prefix + ".pheno", "w") as f:
        f.write("FID IID disease ldl\n")
        for p in people:
            disease = str(p["disease"] + 1 if plink_coding else p["disease"])
            ldl = f"{p['ldl']:.2f}"
            if study == "study3" and rng.random() < 0.02:
                disease, ldl = "NA", "NA"
            f.write(f"{p['id']} {p['id']} {disease} {ldl}\n")
    with open(prefix + ".covar", "w") as f:
        f.write("FID IID age sex pc1\n")
        for p in people:
            age = str(p["age"])
            if study != "study2" and rng.random() < 0.01:
                age = "NA"
            f.write(f"{p['id']} {p['id']} {age} {p['sex']} {p['pc1']:.4f}\n")


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    rng = random.Random(SEED)
    genes = make_genes(rng)
    # Three variants (of genes 1, 6 and 13) that only study1 has.
    private = {"study": "study1", "variants": {("GENE1", 0), ("GENE6", 2), ("GENE13", 1)}}
    with open(os.path.join(folder, "genes.txt"), "w") as f:
        for gene in genes:
            names = [f"{c}:{p}:{r}:{a}" for c, p, r, a in gene["variants"]]
            f.write(gene["name"] + " " + " ".join(names) + "\n")
    write_study(folder, rng, genes, "study1", 400, 0.0, 0.0, (), private)
    write_study(folder, rng, genes, "study2", 300, 0.33, 0.0, (), private)
    write_study(folder, rng, genes, "study3", 250, 0.0, 0.17, ("GENE12",), private)


if __name__ == "__main__":
    main()
