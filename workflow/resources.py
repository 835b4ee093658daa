"""Memory estimates of the workflow's jobs, apart from the Snakefile so that
the benchmark that checks them (bench/run.sh study-memory) reads the same
formulas."""


def study_memory_mb(bed_mb, samples, gene_sizes, threads):
    """ZARN-study's peak memory in MB: the mapped .bed, one gene's genotype
    columns (16 bytes a carrier at most, every sample a carrier at worst),
    and the genes held, the largest ones at worst: each holds its
    covariances (the lower triangle, 8 bytes a number) and their text
    (about 19 bytes a number) until it is written, measured at 13 to 14
    bytes per k^2 for a gene of k variants (docs/performance.md). One
    thread holds one gene at a time; with more, a gene done waits for those
    before it to be written, and up to 4 batches a thread are in flight."""
    sizes = sorted(gene_sizes, reverse=True) or [1]
    held = 1 if threads <= 1 else 4 * threads
    genes = sum(16e-6 * k * k for k in sizes[:held])
    return int(200 + 1.5 * bed_mb + 16 * samples * sizes[0] / 1e6 + genes)
