#!/usr/bin/python3
"""Builds the seed corpora of the fuzz targets from the fixtures under
tests/e2e, the study fixtures and the bundled example (run once; the
corpora are committed, the build does not run it). Names of targets as
arguments build only theirs."""
import hashlib, os, re, sys

root = os.path.dirname(os.path.abspath(__file__))
data = os.path.join(root, '..', 'e2e')
LIMIT = 4096

chosen = set(sys.argv[1:])

def put(target, blob, limit=LIMIT):
    if len(blob) > limit or (chosen and target not in chosen):
        return
    d = os.path.join(root, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, 'seed-' + hashlib.sha1(blob).hexdigest()[:16]), 'wb') as f:
        f.write(blob)

def read(path):
    # Only regular files: a fixture may read from a device such as /dev/zero.
    if not os.path.isfile(path):
        return b''
    try:
        with open(path, 'rb') as f:
            return f.read()
    except OSError:
        return b''

for name in sorted(os.listdir(data)):
    d = os.path.join(data, name)
    if not os.path.isdir(d):
        continue
    args = read(os.path.join(d, 'args')).decode().split()
    opts, files = [], {}
    i = 0
    while i < len(args):
        w = args[i]
        v = args[i + 1] if i + 1 < len(args) else None
        if w in ('-ifile', '-ofile') and v is not None:
            files[w] = v
            i += 2
            continue
        if w in ('-MAC', '-weight') and v is not None:
            files[w] = v
            opts += [w, 'm.txt' if w == '-MAC' else 'w.txt']
            i += 2
            continue
        opts.append(w)
        i += 1
    score = read(os.path.join(d, files.get('-ifile', 'score.txt')))
    mac = read(os.path.join(d, files.get('-MAC', 'mac.txt')))
    weight = read(os.path.join(d, files.get('-weight', 'weight.txt')))
    put('fuzz_whole_run', ' '.join(opts).encode() + b'\n%%\n' + score + b'%%\n' + mac + b'%%\n' + weight)
    for method in ('maximum', 'wquadratic'):
        if method not in opts:
            put('fuzz_whole_run', ' '.join(opts + ['-method', method]).encode() + b'\n%%\n' + score + b'%%\n' + mac + b'%%\n' + weight)
    m = re.search(r'-nstudy (\S+)', ' '.join(args))
    nstudy = int(m.group(1)) if m and m.group(1).isdigit() else 1
    put('fuzz_score_reader', bytes([nstudy % 4]) + score)
    if mac or weight:
        put('fuzz_aligned_readers', mac + b'%%\n' + weight)
    put('fuzz_options', '\n'.join(args).encode())
    # The null files of the fixtures of two studies, for the null reader's
    # fixed score file.
    if '-null' in args and nstudy == 2:
        put('fuzz_null_reader', read(os.path.join(d, args[args.index('-null') + 1])))

put('fuzz_aligned_readers', b'G1 3\nG1 5\nG2 8\nG3 1\nG3 0\nG3 7\n%%\nG1 1\nG1 2\nG2 0.5\nG3 1e155\nG3 nan\nG3 1\n')
for extra in (['--help'], ['-h'], ['--version'], ['-method', 'maximum', '-MAC', 'mac.txt', '-MAC_LB', '4'],
              ['-weight', 'mac.txt', '-method', 'wquadratic'], ['-ofile', 'score.txt'], ['-ofile', 'mac.txt', '-MAC', 'mac.txt']):
    put('fuzz_options', '\n'.join(extra).encode())

# ---------------------------------------------------------------------------
# ZARN-study's inputs and the per-study file, from the study fixtures and
# the bundled example (cut to their first samples and variants, so that a
# seed stays small), and small files written here, sound and damaged.
top = os.path.join(root, '..', '..')
cohort = os.path.join(top, 'tests', 'reference', 'study_cohort')
examples = os.path.join(top, 'examples', 'studies')
merges = os.path.join(top, 'tests', 'e2e_merge')
STUDY_LIMIT = 8192

def cut_plink(prefix, samples, variants):
    fam = read(prefix + '.fam').splitlines(True)[:samples]
    bim = read(prefix + '.bim').splitlines(True)[:variants]
    bed = read(prefix + '.bed')
    whole = (len(read(prefix + '.fam').splitlines()) + 3) // 4
    step = (len(fam) + 3) // 4
    body = b''.join(bed[3 + v * whole:3 + v * whole + step] for v in range(len(bim)))
    return b''.join(fam), b''.join(bim), bed[:3] + body

def plink_seed(fam, bim, bed):
    put('fuzz_plink_readers', fam + b'%%\n' + bim + b'%%\n' + bed)

for prefix, samples, variants in ((os.path.join(cohort, 'cohort'), 48, 25),
                                  (os.path.join(cohort, 'split', 'study3'), 20, 22),
                                  (os.path.join(examples, 'study1'), 40, 30),
                                  (os.path.join(examples, 'study2'), 13, 60)):
    plink_seed(*cut_plink(prefix, samples, variants))
fam, bim, bed = cut_plink(os.path.join(cohort, 'cohort'), 10, 6)
crlf = lambda text: text.replace(b'\n', b'\r\n')
for f, b, g in ((fam, bim, bed),
                (crlf(fam), b'\xef\xbb\xbf' + crlf(bim), bed),
                (fam.replace(b' ', b'\t'), b'\n\n' + bim.replace(b'\n', b'\n\n'), bed),
                (fam + fam.splitlines(True)[3], bim, bed),           # a sample twice
                (fam, bim.replace(b' 0 52022 ', b' 0 -5 '), bed),    # a bad position
                (fam, bim.replace(b'rs112', b'.').replace(b'rs113', b'.'), bed),  # shared IDs
                (fam, bim.replace(b' G C\n', b' G\n', 1), bed),      # five fields
                (fam, bim, bed[:2] + b'\x00' + bed[3:]),             # sample-major
                (fam, bim, b'\x6c\x1c\x01' + bed[3:]),               # not a .bed
                (fam, bim, bed[:-1]),                                # a byte short
                (fam, bim, bed + b'\xff'),
                (b'', bim, bed), (fam, b'', bed), (b'', b'', b'')):
    plink_seed(f, b, g)

# Phenotype and covariate tables: the names line, the phenotype table and
# the covariate table. The fuzz target's cohort has the fixture's samples
# FAM001 ID001 .. FAM048 ID048.
def first_samples(path, limit):
    lines = read(path).splitlines(True)
    keep = [l for l in lines[1:] if re.match(rb'FAM0(\d\d) ', l) and 1 <= int(l[4:6]) <= limit]
    return lines[0] + b''.join(keep)

def table_seed(names, pheno, covar):
    put('fuzz_sample_table', names + b'\n%%\n' + pheno + b'%%\n' + covar)

pheno = first_samples(os.path.join(cohort, 'pheno.txt'), 48)
covar = first_samples(os.path.join(cohort, 'covar.txt'), 48)
for names in (b'', b'qt', b'bt', b'qt age sex', b'bt pc1', b'qt age age', b'absent'):
    table_seed(names, pheno, covar)
table_seed(b'bt age', pheno.replace(b' ', b'\t'), crlf(covar))
table_seed(b'qt', b'\xef\xbb\xbf' + pheno.replace(b' ', b'\t', 30), b'')
table_seed(b'', pheno.replace(b' 1\n', b' 2\n').replace(b' 0\n', b' 1\n'), b'')
for study in ('study1', 'study3'):
    p = b''.join(read(os.path.join(examples, study + '.pheno')).splitlines(True)[:40])
    c = b''.join(read(os.path.join(examples, study + '.covar')).splitlines(True)[:40])
    table_seed(b'disease age', p, c)
small = b'FID IID qt bt\nFAM001 ID001 1.5 1\nFAM002 ID002 NA 0\nFAM003 ID003 -9 1\nFAM004 ID004 2e3 0\n'
for p in (small,
          small.replace(b' ', b'\t').replace(b'NA', b''),
          small + b'FAM002 ID002 1 1\n',                     # a sample twice
          small.replace(b'2e3', b'inf'), small.replace(b'2e3', b'x1'),
          small.replace(b'qt bt', b'qt qt'), small.replace(b'FID', b'fid'),
          b'FID IID qt\n', b'', small + b'FAM005 ID005 1\n'):
    table_seed(b'qt', p, b'')

# Group files: the fixture's and the example's, and lines for the fuzz
# target's cohort (its variants rs1..rs12, two with the ID ".").
put('fuzz_group_file', read(os.path.join(cohort, 'groups.txt')))
put('fuzz_group_file', read(os.path.join(examples, 'genes.txt'))[:LIMIT])
groups = b'G1 rs1 rs2 rs3\nG2 1:400:T:A rs5 rs6\nG3 rs7 2:150:A:G rs9\nG4 rs10 rs11 rs12 rs1\n'
for g in (groups, crlf(groups), b'\xef\xbb\xbf' + groups.replace(b' ', b'\t'),
          groups + b'G1 rs4\n',                               # a gene twice
          b'#G rs1\n', b'G1\n', b'G1 .\n', b'G1 rs1 rs1\n', b'G1 rs1 1:100:A:C\n',
          b'G1 1:100:C:A 2:900:A:AT\n', b'G1 chr1:100:A:C 1:100:A 1:x:A:C 9:1:A:C absent\n',
          b'G1 rs1\n\n  \nG2 rs2\n', b''):
    put('fuzz_group_file', g)

# Per-study files: those of the merge fixtures in pairs, the files that
# ZARN-study writes from the fixture (when its program is given, as
# ZARN_STUDY=build/ZARN-study), and damaged ones.
def study_seed(a, b=b''):
    put('fuzz_study_file', a + b'%%\n' + b if b else a, STUDY_LIMIT)

studies = []
for case in sorted(os.listdir(merges)):
    d = os.path.join(merges, case)
    if os.path.isdir(d):
        for name in sorted(os.listdir(d)):
            if name.endswith(('.study.txt', '.study.gz')) or name in ('a.txt', 'b.txt'):
                studies.append(read(os.path.join(d, name)))
for i, a in enumerate(studies):
    study_seed(a)
    if i + 1 < len(studies):
        study_seed(a, studies[i + 1])
program = os.environ.get('ZARN_STUDY')
if program:
    import subprocess, tempfile
    with tempfile.TemporaryDirectory() as work:
        for extra in ([], ['--covar', os.path.join(cohort, 'covar.txt')], ['--pheno-name', 'bt']):
            for compress in ([], ['--no-compress']):
                out = os.path.join(work, 'o')
                subprocess.run([program, '--bfile', os.path.join(cohort, 'cohort'), '--pheno',
                                os.path.join(cohort, 'pheno.txt'), '--groups', os.path.join(cohort, 'groups.txt'),
                                '--out', out, '--threads', '1'] + extra + compress,
                               check=True, stdout=subprocess.DEVNULL)
                text = read(out + ('.study.txt' if compress else '.study.gz'))
                study_seed(text)
                if studies:
                    study_seed(text, studies[0])
if studies:
    a = studies[0]
    lines = a.splitlines(True)
    for damaged in (a.replace(b'##end\n', b''), a + b'G9\t1\t5\tA\tC\t1\t10\t0.5\t1\n',
                    a.replace(b'\t', b' '), crlf(a), b'\xef\xbb\xbf' + a,
                    a.replace(b'ZARN-study-1', b'ZARN-study-2'), a.replace(b'##samples=', b'##samples=-'),
                    a.replace(b'##trait=quantitative', b'##trait=other'),
                    b''.join(lines[:6] + lines[7:8] + lines[6:7] + lines[8:]),
                    b''.join(lines[:7] + lines[6:]), b''.join(lines[:5] + lines[6:]),
                    a.replace(b'\n##end', b'\nG1\t1\t100\tA\tG\t3\t100\t1.5\t2\n##end'),
                    a.replace(b'\tA\tG\t', b'\tA\tA\t', 1), a.replace(b'\t1.5\t', b'\tNA\t', 1), b''):
        study_seed(damaged)
