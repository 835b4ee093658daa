#!/bin/bash
# Runs the split workflow on the bundled example with 3 parts and checks
# that the merged results file is the results file of a whole run.
#   workflow/check.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
zarn=$(cd "${1:-$root/build}" && pwd)/ZARN
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root"/examples/score.txt "$root"/examples/mac.txt "$work"/
cd "$work"
"$zarn" -nstudy 3 -MAC_LB 5 -MAC mac.txt -ifile score.txt -ofile whole.out > whole.log
snakemake -s "$root/workflow/Snakefile" --cores 2 --quiet \
    --config zarn="$zarn" score=score.txt mac=mac.txt nstudy=3 mac_lb=5 parts=3 out=merged.out
cmp whole.out merged.out
echo "workflow: 3 parts merged into the results file of a whole run"
