#!/usr/bin/python3
"""Builds the seed corpora of the fuzz targets from the fixtures under
tests/e2e (run once; the corpora are committed, the build does not run it)."""
import hashlib, os, re, sys

root = os.path.dirname(os.path.abspath(__file__))
data = os.path.join(root, '..', 'e2e')
LIMIT = 4096

def put(target, blob):
    if len(blob) > LIMIT:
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
