#!/bin/bash
# Times ZARN on synthetic genome-scale input. Usage:
#   bench/run.sh [quadratic [SIZE_MB]]
# The data are generated once under bench/data/ and reused.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
mode=${1:-quadratic}
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target bench_tools -j2 >/dev/null
zarn=$build/ZARN
runs=${RUNS:-3}

# Median wall time in seconds of $runs runs of a command.
median_time() {
    local times=()
    for _ in $(seq "$runs"); do
        local start end
        start=$(date +%s.%N)
        "$@" >/dev/null
        end=$(date +%s.%N)
        times+=("$(echo "$end - $start" | bc -l)")
    done
    printf '%s\n' "${times[@]}" | sort -g | awk '{t[NR]=$1} END {print t[int((NR+1)/2)]}'
}

ratio() { echo "scale=2; $1 / $2" | bc -l; }

case "$mode" in
quadratic)
    mb=${2:-1024}
    data=$root/bench/data/parse-$mb
    if [ ! -f "$data/score.txt" ]; then
        mkdir -p "$data"
        "$build/bench/gen_input" "$data" --mb "$mb" --studies 3 --median 15 --spread 0.5 --max 60
    fi
    size=$(stat -c %s "$data/score.txt")
    mbytes=$(echo "scale=1; $size / 1000000" | bc -l)
    cat "$data/score.txt" >/dev/null  # warm the page cache
    t_cat=$(median_time cat "$data/score.txt")
    t_base=$(median_time "$build/bench/baseline_reader" "$data/score.txt")
    t_zarn=$(median_time "$zarn" -nstudy 3 -ifile "$data/score.txt" -ofile "$data/meta.out")
    echo "score file: $mbytes MB, 3 studies, median gene 15 variants (at most 60)"
    printf '%-44s %8.3f s %9.1f MB/s\n' "cat" "$t_cat" "$(ratio "$mbytes" "$t_cat")"
    printf '%-44s %8.3f s %9.1f MB/s\n' "baseline: fscanf(\"%s\") + strtod per token" "$t_base" "$(ratio "$mbytes" "$t_base")"
    printf '%-44s %8.3f s %9.1f MB/s\n' "ZARN -method quadratic (complete run)" "$t_zarn" "$(ratio "$mbytes" "$t_zarn")"
    echo "ZARN vs baseline: $(ratio "$t_base" "$t_zarn")x faster; cat vs ZARN: $(ratio "$t_zarn" "$t_cat")x"
    ;;
*)
    echo "usage: bench/run.sh [quadratic [SIZE_MB]]" >&2
    exit 2
    ;;
esac
