#!/usr/bin/env python3
"""Runs the commands of the README (its ```sh blocks) in order, from the top
of a source tree, as a new user would on a fresh clone.

    scripts/run-readme.py --clone          a fresh clone of this tree's HEAD
    scripts/run-readme.py TREE             the tree TREE as it stands
    scripts/run-readme.py --programs BUILD the commands that use the
                                           programs, not those that build
                                           them, on a copy of the examples
                                           with BUILD as build/ (CTest)
    scripts/run-readme.py --list           the blocks, numbered

Each block runs in bash with -e and -o pipefail, HOME and TMPDIR set to a
fresh folder, removed at the end (so that `cmake --install ... --prefix
~/.local` installs there, and `mktemp -d` makes its folders there).
A block that runs snakemake is passed over when snakemake is not installed.
Stops at the first block that fails; status 1 then.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BLOCK = re.compile(r"^```sh\n(.*?)^```$", re.M | re.S)


def blocks(tree):
    return [b.strip("\n") for b in BLOCK.findall((tree / "README.md").read_text(encoding="utf-8"))]


def builds(block):
    return re.search(r"\b(cmake|install-deps\.sh)\b", block) is not None


def run_blocks(tree, selected):
    # The blocks' own temporary folders (mktemp -d) go there too, and
    # with it.
    home = Path(tempfile.mkdtemp(prefix="zarn-readme-home-"))
    (home / "tmp").mkdir()
    env = dict(os.environ, HOME=str(home), TMPDIR=str(home / "tmp"))
    try:
        for number, block in selected:
            if re.search(r"\bsnakemake\b", block) and shutil.which("snakemake") is None:
                print(f"--- block {number}: passed over, snakemake is not installed", flush=True)
                continue
            print(f"--- block {number}:\n{block}", flush=True)
            done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", block], cwd=tree, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if done.returncode != 0:
                print(done.stdout[-4000:])
                print(f"--- block {number} failed with status {done.returncode} in {tree}")
                return 1
            tail = done.stdout.rstrip("\n").split("\n")[-3:] if done.stdout.strip() else []
            print("".join(f"    {line}\n" for line in tail) + f"--- block {number}: status 0", flush=True)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    return 0


def main(argv):
    if len(argv) == 2 and argv[1] == "--list":
        for number, block in enumerate(blocks(ROOT), 1):
            print(f"--- block {number}{' (builds)' if builds(block) else ''}:\n{block}")
        return 0
    if len(argv) == 3 and argv[1] == "--programs":
        build = Path(argv[2]).resolve()
        work = Path(tempfile.mkdtemp(prefix="zarn-readme-"))
        try:
            for folder in ("examples", "workflow"):
                shutil.copytree(ROOT / folder, work / folder)
            shutil.copy(ROOT / "README.md", work / "README.md")
            (work / "build").symlink_to(build)
            numbered = [(n, b) for n, b in enumerate(blocks(work), 1) if not builds(b)]
            return run_blocks(work, numbered)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    if len(argv) == 2 and argv[1] == "--clone":
        clone = Path(tempfile.mkdtemp(prefix="zarn-clone-")) / "ZARN"
        subprocess.run(["git", "clone", "--quiet", str(ROOT), str(clone)], check=True)
        status = run_blocks(clone, list(enumerate(blocks(clone), 1)))
        if status == 0:
            shutil.rmtree(clone.parent)
        return status
    if len(argv) == 2 and not argv[1].startswith("-"):
        tree = Path(argv[1]).resolve()
        return run_blocks(tree, list(enumerate(blocks(tree), 1)))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
