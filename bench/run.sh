#!/bin/bash
# Times ZARN on synthetic input. Usage:
#   bench/run.sh quadratic [SIZE_MB]   complete quadratic run against cat and
#                                      the classic fscanf/strtod reader
#   bench/run.sh wquadratic            genes per second for 10, 50, 200 variants
#   bench/run.sh maximum               integrand evaluations per second, and
#                                      seconds per gene for 5, 10, 15, 20
#                                      variants at large and small p-values
#                                      (default engines; the last column
#                                      times the same input with -mvn lattice)
#   bench/run.sh maximum-accuracy      accuracy and seconds per gene of
#                                      -mvn lattice per decade of p and size
#                                      (independent and equicorrelated genes)
#   bench/run.sh maximum-genome [N]    a genome-wide null maximum run with
#                                      -mvn lattice on N genes (default 2000,
#                                      a tenth of 20,000), projected to 20,000
#   bench/run.sh maximum-default [N]  the default engine against -mvn lattice
#                                      on N genome-wide null genes of 1 to 20
#                                      variants (default 20,000), 5 studies:
#                                      whole runs with 2 threads side by side,
#                                      and CPU time per gene of each engine
#   bench/run.sh maximum-large [N] [OTHER_MVN_LARGE]
#                                      CPU seconds per maximum-test gene on N
#                                      genes of 100 to 1,000 variables (default
#                                      1,000: block-diagonal, banded and
#                                      one-factor correlation, p from 0.5 to
#                                      1e-10), and on 100 genes of 100 of
#                                      each kind: median, 99th percentile,
#                                      largest and total per kind; with
#                                      another build's bench/mvn_large, the
#                                      same genes by it in turn
#   bench/run.sh scales [OTHER_ZARN]   seconds per weighted gene whose values
#                                      have extreme scales, beside another
#                                      build of ZARN when one is given
#   bench/run.sh tail                  worst relative error per decade of p and
#                                      time per gene of the quadratic and
#                                      weighted quadratic p-value methods
#                                      against tests/reference/tail_reference.txt
#   bench/run.sh threads [SIZE_MB]     whole runs with -threads 1 and 2 side by
#                                      side (quadratic on the parse-bound
#                                      input; weighted quadratic and maximum
#                                      on genome-wide sets), and the
#                                      quadratic run on gzip and bgzip copies
#                                      against the plain file, 2 threads
#   bench/run.sh methods               the five methods quadratic, wquadratic,
#                                      burden, skato and acat on a genome-wide
#                                      set: five single-method runs against one
#                                      run of all five, one thread
#   bench/run.sh skato                 milliseconds per SKAT-O gene at 50
#                                      variants, null and small p
#   bench/run.sh skato-rare            milliseconds per SKAT-O gene on the
#                                      seven genes with one very rare, heavily
#                                      weighted variant (tests/e2e fixtures)
#   bench/run.sh skato-null [N] [OTHER_ZARN]
#                                      SKAT-O calibration on N null genes
#                                      (default 10,000) of 3 studies with
#                                      linked, mostly rare variants: p outside
#                                      [T, 8 T], counts below 0.05 to 1e-4
#                                      against N alpha, flags, run time; the
#                                      first count also for another build
#   bench/run.sh skato-singleton [N] [OTHER_ZARN]
#                                      the same on null genes of 2 to 5
#                                      commoner, linked variants and one
#                                      singleton of the largest weight
#   bench/run.sh qq [N]                ZARN-qq on a results file of N genes
#                                      (default 1,000,000), plain and gzip,
#                                      against reading it: cat, and awk
#                                      summing its p-value column
#   bench/run.sh compressed [SIZE_MB]  only the last two: the quadratic run on
#                                      gzip and bgzip copies against the
#                                      plain file, 2 threads
#   bench/run.sh study                 ZARN-study against plink2 --glm on 10,000
#                                      samples and 20,000 genes (about 400,000
#                                      variants), 2 threads each, side by side;
#                                      max RSS at 5,000 and 20,000 genes, and
#                                      at 5,000 and 10,000 samples
#   bench/run.sh study-memory          ZARN-study's max RSS on studies of four
#                                      large genes (1,000 to 5,000 variants;
#                                      2,000 to 50,000 samples) with 1, 2 and
#                                      4 threads, beside the workflow's memory
#                                      estimate (workflow/resources.py)
#   bench/run.sh merge                 ZARN-merge of three such studies against
#                                      zcat of their files, side by side, both
#                                      pinned to two processors when there are
#                                      more (RUNS default 5 here); max RSS at
#                                      5,000 and 20,000 genes
#   bench/run.sh calibration [SETTINGS] [OTHER_BUILD]
#                                      null simulation from genotypes: three
#                                      PLINK studies (gen_cohorts; GENES
#                                      20,000, SAMPLES 3000,6000,12000, REPS
#                                      6 replicates) through ZARN-study,
#                                      ZARN-merge and ZARN with all six
#                                      methods, for each setting of SETTINGS
#                                      (default bin10,bin1,bin02,qnorm,
#                                      qchisq,qlnorm): per method lambda and
#                                      the counts below 1e-2 to 1e-5 against
#                                      their 99.9% binomial intervals, the
#                                      single variants by MAC class, a QQ plot
#                                      per setting, wall times; the same for
#                                      another build's programs when given
#                                      (a build directory); STUDY_OPTIONS,
#                                      MERGE_OPTIONS, ZARN_OPTIONS add options
#                                      to the programs, SINGLE_METHODS sets
#                                      the methods of the single variants
#                                      (default quadratic,maximum,burden)
#   bench/run.sh power [OTHER_BUILD]   causal genes (odds ratio 3 for carriers
#                                      of their rare variants, prevalence 1%)
#                                      detected at 2.5e-6 by burden and SKAT-O:
#                                      the meta-analysis of the three studies
#                                      against the pooled samples as one study
#                                      with study indicators, and their ratio
# The data are generated once under bench/data/ and reused.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
mode=${1:-quadratic}
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target bench_tools -j2 >/dev/null
zarn=${ZARN:-$build/ZARN}  # another build of ZARN to time, when given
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

# Wall time, CPU seconds (user + system) and max RSS (MB) of one run of a
# command, as "wall cpu rss".
run_stats() {
    local out
    out=$(mktemp)
    /usr/bin/time -f "%e %U %S %M" -o "$out" "$@" >/dev/null 2>&1
    awk '{printf "%s %.2f %.0f\n", $1, $2 + $3, $4 / 1024}' "$out"
    rm -f "$out"
}

median_of() { printf '%s\n' "$@" | sort -g | awk '{t[NR]=$1} END {print t[int((NR+1)/2)]}'; }

# Two commands run in turn, $runs times: median wall time, CPU and max RSS
# of each, and the ratio of the median wall times, as a table row.
compare_runs() {
    local label_a=$1 label_b=$2 a=$3 b=$4 before=${5:-} wa=() ca=() ra=() wb=() cb=() rb=() stats
    for _ in $(seq "$runs"); do
        # Untimed, before each run of A (say, removing what A writes).
        [ -z "$before" ] || bash -c "$before"
        read -r -a stats <<<"$(run_stats bash -c "$a")"
        wa+=("${stats[0]}") ca+=("${stats[1]}") ra+=("${stats[2]}")
        read -r -a stats <<<"$(run_stats bash -c "$b")"
        wb+=("${stats[0]}") cb+=("${stats[1]}") rb+=("${stats[2]}")
    done
    local ma mb
    ma=$(median_of "${wa[@]}") mb=$(median_of "${wb[@]}")
    printf '| %s | %.2f s | %.2f s | %s MB |\n' "$label_a" "$ma" "$(median_of "${ca[@]}")" "$(median_of "${ra[@]}")"
    printf '| %s | %.2f s | %.2f s | %s MB |\n' "$label_b" "$mb" "$(median_of "${cb[@]}")" "$(median_of "${rb[@]}")"
    printf '| ratio of the median wall times, A / B | %.2f | | |\n' "$(ratio "$ma" "$mb")"
}

# A synthetic study under bench/data/NAME (gen_plink's options after the
# name) and its per-study file NAME/study.study.gz, made once.
make_study() {
    local dir=$root/bench/data/$1
    shift
    if [ ! -f "$dir/study.study.gz" ]; then
        mkdir -p "$dir"
        "$build/bench/gen_plink" "$dir" "$@"
        (cd "$dir" && "$build/ZARN-study" --bfile study --pheno pheno.txt --covar covar.txt --groups groups.txt \
            --threads 2 --out study >/dev/null)
    fi
}

# The cohorts of the calibration and power modes, made once: gen_cohorts'
# studies with their null and power phenotypes, and the pooled samples.
cohort_setup() {
    genes=${GENES:-20000} reps=${REPS:-6} samples=${SAMPLES:-3000,6000,12000} threads=${THREADS:-6}
    mac_lb=${MAC_LB:-3} power_reps=${POWER_REPS:-20} causal=${CAUSAL:-100} odds=${ODDS_RATIO:-3}
    cohorts=$root/bench/data/cohorts-g$genes-n${samples//,/-}-r$reps-p$power_reps-c$causal-or$odds
    if [ ! -f "$cohorts/done" ]; then
        mkdir -p "$cohorts"
        "$build/bench/gen_cohorts" "$cohorts" --genes "$genes" --samples "$samples" --replicates "$reps" \
            --power-replicates "$power_reps" --causal "$causal" --odds-ratio "$odds" --pooled 2>"$cohorts/gen.log"
        touch "$cohorts/done"
    fi
    nstudies=$(ls -d "$cohorts"/study[0-9]* | wc -l)
}

# One analysis from genotypes: ZARN-study on each study directory given
# (phenotype column $column, groups $groups), ZARN-merge, then the command
# ZARN-merge prints last, run with $chain_methods, -MAC_LB $mac_lb and
# -info yes, its results as $out/meta.METHOD.out; STUDY_OPTIONS,
# MERGE_OPTIONS and ZARN_OPTIONS add options to each program (say, one that
# turns a calibration off). The programs are those of
# build directory $1. Seconds of the three steps added to
# chain_study/chain_merge/chain_zarn; status 1 when a step fails.
run_chain() {
    local bin=$1 out=$2
    shift 2
    local t0 t1 t2 t3 k=0 studies=() dir
    rm -rf "$out"
    mkdir -p "$out"
    t0=$(date +%s.%N)
    for dir in "$@"; do
        k=$((k + 1))
        if ! "$bin/ZARN-study" --bfile "$dir/study" --pheno "$dir/pheno.txt" --pheno-name "$column" \
            --covar "$dir/covar.txt" --groups "$groups" --out "$out/study$k" --threads "$threads" ${STUDY_OPTIONS:-} \
            >"$out/study$k.console" 2>&1; then
            echo "ZARN-study failed on $dir, $column: $(tail -1 "$out/study$k.console")" >&2
            return 1
        fi
        studies+=(--study "$out/study$k.study.gz")
    done
    t1=$(date +%s.%N)
    if ! "$bin/ZARN-merge" "${studies[@]}" --out "$out/merged" --threads "$threads" ${MERGE_OPTIONS:-} >"$out/merge.console" 2>&1; then
        echo "ZARN-merge failed, $column: $(tail -1 "$out/merge.console")" >&2
        return 1
    fi
    # The analysis command as ZARN-merge prints it, with whatever options it
    # names, run by this build's ZARN.
    local command
    read -r -a command <<<"$(tail -1 "$out/merge.console")"
    if [ "${command[0]:-}" != ZARN ]; then
        echo "ZARN-merge's last line is not a ZARN command: ${command[*]:-}" >&2
        return 1
    fi
    t2=$(date +%s.%N)
    if ! "$bin/ZARN" "${command[@]:1}" -method "$chain_methods" -MAC_LB "$mac_lb" -info yes -threads "$threads" \
        ${ZARN_OPTIONS:-} -ofile "$out/meta.out" >"$out/zarn.console" 2>&1; then
        echo "ZARN failed, $column: $(tail -3 "$out/zarn.console")" >&2
        return 1
    fi
    t3=$(date +%s.%N)
    chain_study=$(echo "$chain_study + $t1 - $t0" | bc -l)
    chain_merge=$(echo "$chain_merge + $t2 - $t1" | bc -l)
    chain_zarn=$(echo "$chain_zarn + $t3 - $t2" | bc -l)
    # Only the results are kept.
    rm -f "$out"/*.study.gz "$out"/merged.*.txt
}

# The ZARN-study, ZARN-merge and ZARN of a build directory (or of this one).
build_of() {
    local dir=${1:-$build}
    for p in ZARN ZARN-study ZARN-merge; do
        [ -x "$dir/$p" ] || { echo "no $p in $dir" >&2; exit 2; }
    done
    (cd "$dir" && pwd)
}

study_command() {
    echo "cd $1 && $build/ZARN-study --bfile study --pheno pheno.txt --pheno-name y --covar covar.txt" \
        "--groups groups.txt --out zarn --threads $2"
}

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
wquadratic)
    printf '%-10s %8s %10s %12s\n' variants genes seconds genes/s
    for setting in 10:20000 50:2000 200:100; do
        n=${setting%%:*} genes=${setting##*:}
        data=$root/bench/data/weighted-$n
        if [ ! -f "$data/score.txt" ]; then
            mkdir -p "$data"
            "$build/bench/gen_input" "$data" --size "$n" --genes "$genes" --studies 3 2>/dev/null
        fi
        t=$(median_time "$zarn" -nstudy 3 -method wquadratic -weight "$data/weight.txt" -ifile "$data/score.txt" \
            -ofile "$data/meta.out")
        printf '%-10d %8d %10.3f %12.1f\n' "$n" "$genes" "$t" "$(ratio "$genes" "$t")"
    done
    ;;
maximum)
    "$build/bench/mvn_rate"
    echo
    printf '%-10s %-8s %6s %10s %12s %8s %12s\n' variants p-values genes seconds s/gene flagged lattice-s
    runs=1
    for setting in 5:large:40 10:large:20 15:large:10 20:large:5 5:small:4 10:small:2 15:small:1 20:small:1; do
        IFS=: read -r n kind genes <<<"$setting"
        signal=0
        [ "$kind" = small ] && signal=5.5
        data=$root/bench/data/maximum-$n-$kind
        if [ ! -f "$data/score.txt" ]; then
            mkdir -p "$data"
            "$build/bench/gen_input" "$data" --size "$n" --genes "$genes" --studies 3 --signal "$signal" 2>/dev/null
        fi
        t=$(median_time "$zarn" -nstudy 3 -method maximum -ifile "$data/score.txt" -ofile "$data/meta.out")
        flagged=$(awk 'NR > 1 && $4 == 1' "$data/meta.out" | wc -l)
        t_lattice=$(median_time "$zarn" -nstudy 3 -method maximum -mvn lattice -ifile "$data/score.txt" \
            -ofile "$data/lattice.out")
        printf '%-10d %-8s %6d %10.2f %12.3f %8d %12.3f\n' "$n" "$kind" "$genes" "$t" "$(ratio "$t" "$genes")" \
            "$flagged" "$t_lattice"
    done
    ;;
scales)
    # One gene per run: weights of 1e155 or 1e-150 on a 2-variant gene, and
    # a standardized score of 1e-2, 1e-4, 1e-8 (the deep lower tail).
    other=${2:-}
    data=$root/bench/data/scales
    mkdir -p "$data"
    printf 'G 1 1 0.2\nG 2 0.2 1\n' > "$data/pair.txt"
    printf '| gene | this build | other build |\n|---|---|---|\n'
    for w in 1e155 1e-150; do
        printf 'G %s\nG %s\n' "$w" "$w" > "$data/w.txt"
        args=(-method wquadratic -weight "$data/w.txt" -ifile "$data/pair.txt" -ofile "$data/out.txt")
        b=$(median_time "$zarn" "${args[@]}")
        o=-; [ -n "$other" ] && o=$(median_time "$other" "${args[@]}")
        echo "| weights $w | $b s | $o s |"
    done
    for s in 1e-2 1e-4 1e-8; do
        printf 'G %s 1\n' "$s" > "$data/one.txt"
        args=(-method wquadratic -ifile "$data/one.txt" -ofile "$data/out.txt")
        b=$(median_time "$zarn" "${args[@]}")
        o=-; [ -n "$other" ] && o=$(median_time "$other" "${args[@]}")
        echo "| score $s | $b s | $o s |"
    done
    ;;
tail)
    "$build/bench/tail_accuracy" "$root/tests/reference/tail_reference.txt"
    ;;
maximum-accuracy)
    for rho in 0 0.5 0.9; do
        "$build/bench/mvn_accuracy" lattice "$rho"
        echo
    done
    ;;
maximum-genome)
    genes=${2:-2000}
    data=$root/bench/data/genome-$genes
    if [ ! -f "$data/score.txt" ]; then
        mkdir -p "$data"
        "$build/bench/gen_input" "$data" --genes "$genes" --studies 1 --median 15 --spread 0.9 --max 300 --seed 8
    fi
    awk '{print $1}' "$data/score.txt" | uniq -c |
        awk '{n = $1; g++; if (n > 20) b++; if (n > 100) h++; if (n > m) m = n} END {
            printf "%d genes: %d with more than 20 variants, %d with more than 100, largest %d\n", g, b, h, m}'
    /usr/bin/time -f "%U" -o "$data/time" "$zarn" -threads 1 -method maximum -mvn lattice -ifile "$data/score.txt" \
        -ofile "$data/lattice.out" >/dev/null
    user=$(cat "$data/time")
    flagged=$(awk 'NR > 1 && $4 == 1' "$data/lattice.out" | wc -l)
    small=$(awk 'NR > 1 && $3 < 0.1' "$data/lattice.out" | wc -l)
    echo "-mvn lattice: $user CPU s ($flagged flagged, $small with p < 0.1);" \
        "projected to 20000 genes: $(echo "scale=1; $user * 20000 / $genes" | bc -l) CPU s"
    ;;
maximum-default)
    genes=${2:-20000}
    data=$root/bench/data/max-genome-$genes
    if [ ! -f "$data/score.txt" ]; then
        mkdir -p "$data"
        "$build/bench/mvn_budget" write "$data" "$genes" 18
    fi
    cat "$data/score.txt" >/dev/null
    printf '| run | default | -mvn lattice | ratio |\n|---|---|---|---|\n'
    da=() la=()
    for _ in $(seq "$runs"); do
        da+=("$(runs=1 median_time "$zarn" -threads 2 -nstudy 5 -method maximum -ifile "$data/score.txt" -ofile "$data/default.out")")
        la+=("$(runs=1 median_time "$zarn" -threads 2 -nstudy 5 -method maximum -mvn lattice -ifile "$data/score.txt" -ofile "$data/lattice.out")")
    done
    md=$(printf '%s\n' "${da[@]}" | sort -g | awk '{t[NR]=$1} END {print t[int((NR+1)/2)]}')
    ml=$(printf '%s\n' "${la[@]}" | sort -g | awk '{t[NR]=$1} END {print t[int((NR+1)/2)]}')
    printf '| %d genes, 2 threads, wall s (median of %d) | %.2f | %.2f | %.2f |\n' "$genes" "$runs" "$md" "$ml" "$(ratio "$md" "$ml")"
    echo "flagged: default $(awk 'NR > 1 && $4 != 0' "$data/default.out" | wc -l)," \
        "lattice $(awk 'NR > 1 && $4 != 0' "$data/lattice.out" | wc -l)"
    # Genes of the same law through mvn_pvalue alone, one thread, CPU time
    # per gene.
    "$build/bench/mvn_budget" engines "$genes" 18
    ;;
maximum-large)
    genes=${2:-1000}
    other=${3:-}
    # Per kind of gene: median, 99th percentile, largest and total CPU
    # seconds, and the largest relative difference of the p-values from
    # the first tool's (the lines of any build of mvn_large).
    summarise() {
        awk -v label="$1" -v ref="${2:-}" '
            BEGIN { while (ref != "" && (getline line < ref) > 0) { split(line, f, " "); if (f[1] != "#") p0[++m] = f[6] } }
            $1 == "#" { next }
            { i++; t = $(NF - 1); all[++na] = t; kind[$1] = kind[$1] " " t; total += t; flagged += $8 != 0
              if (ref != "") { d = ($6 - p0[i]) / p0[i]; if (d < 0) d = -d; if (d > dmax) dmax = d } }
            function show(name, list,    v, n, k, s, j, x, y) {
                n = split(list, v, " "); s = 0
                for (k = 1; k <= n; k++) { s += v[k]; for (j = k; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { x = v[j]; v[j] = v[j - 1]; v[j - 1] = x } }
                printf "| %s | %s | %d | %.3f | %.3f | %.3f | %.1f |\n", label, name, n, v[int(n / 2) + 1], v[int(0.99 * (n - 1)) + 1], v[n], s
            }
            END { kinds = 0; for (k in kind) { kinds++; only = k }
                  l = ""; for (k = 1; k <= na; k++) l = l " " all[k]; show(kinds > 1 ? "all" : only, l)
                  if (kinds > 1) for (k in kind) show(k, kind[k])
                  printf "flagged genes: %d\n", flagged
                  if (ref != "") printf "largest relative difference of p from the first: %.4f\n", dmax }'
    }
    echo "| build | genes | count | median s | 99% s | largest s | total s |"
    echo "|---|---|---|---|---|---|---|"
    out=$(mktemp -d)
    for run in "mixed 100 1000 $genes 18" "block 100 100 100 19" "banded 100 100 100 19" "factor 100 100 100 19"; do
        name=${run// /-}
        # shellcheck disable=SC2086
        "$build/bench/mvn_large" $run >"$out/$name.this"
        summarise "this" <"$out/$name.this"
        if [ -n "$other" ]; then
            # shellcheck disable=SC2086
            "$other" $run >"$out/$name.other"
            summarise "other" "$out/$name.this" <"$out/$name.other"
        fi
    done
    rm -rf "$out"
    ;;
threads | compressed)
    mb=${2:-1024}
    data=$root/bench/data/parse-$mb
    if [ ! -f "$data/score.txt" ]; then
        mkdir -p "$data"
        "$build/bench/gen_input" "$data" --mb "$mb" --studies 3 --median 15 --spread 0.5 --max 60
    fi
    [ -f "$data/score.txt.gz" ] || gzip -1 -c "$data/score.txt" > "$data/score.txt.gz"
    [ -f "$data/score.txt.bgz" ] || bgzip -@2 -c "$data/score.txt" > "$data/score.txt.bgz"
    cat "$data/score.txt" "$data/score.txt.gz" "$data/score.txt.bgz" >/dev/null
    # One run of each command in turn, $runs times: the medians and the
    # ratio of the medians, measured side by side.
    side_by_side() {
        local label=$1 a=$2 b=$3 ta=() tb=()
        for _ in $(seq "$runs"); do
            ta+=("$(runs=1 median_time bash -c "$a")")
            tb+=("$(runs=1 median_time bash -c "$b")")
        done
        local ma mb_
        ma=$(printf '%s\n' "${ta[@]}" | sort -g | awk '{t[NR]=$1} END {print t[int((NR+1)/2)]}')
        mb_=$(printf '%s\n' "${tb[@]}" | sort -g | awk '{t[NR]=$1} END {print t[int((NR+1)/2)]}')
        printf '| %s | %.2f s | %.2f s | %.2f |\n' "$label" "$ma" "$mb_" "$(ratio "$ma" "$mb_")"
    }
    q="$zarn -nstudy 3 -ofile $data/threads.out"
    if [ "$mode" = compressed ]; then
        echo "| run | A | B | A / B |"
        echo "|---|---|---|---|"
        side_by_side "quadratic, 2 threads: bgzip copy (A), plain (B)" \
            "$q -threads 2 -ifile $data/score.txt.bgz" "$q -threads 2 -ifile $data/score.txt"
        side_by_side "quadratic, 2 threads: gzip copy (A), plain (B)" \
            "$q -threads 2 -ifile $data/score.txt.gz" "$q -threads 2 -ifile $data/score.txt"
        exit 0
    fi
    genome=$root/bench/data/genome-wide
    if [ ! -f "$genome/score.txt" ]; then
        mkdir -p "$genome"
        "$build/bench/gen_input" "$genome" --genes 20000 --studies 3 --median 12 --spread 0.6 --max 60 --seed 11
    fi
    g="$zarn -nstudy 3 -MAC $genome/mac.txt -ifile $genome/score.txt -ofile $genome/threads.out"
    echo "| run | A | B | A / B |"
    echo "|---|---|---|---|"
    side_by_side "quadratic, ${mb} MB: 1 thread (A), 2 threads (B)" \
        "$q -threads 1 -ifile $data/score.txt" "$q -threads 2 -ifile $data/score.txt"
    side_by_side "weighted quadratic, 20000 genes: 1 thread (A), 2 threads (B)" \
        "$g -method wquadratic -weight $genome/weight.txt -threads 1" \
        "$g -method wquadratic -weight $genome/weight.txt -threads 2"
    side_by_side "maximum (-mvn lattice), 20000 genes: 1 thread (A), 2 threads (B)" \
        "$g -method maximum -mvn lattice -threads 1" "$g -method maximum -mvn lattice -threads 2"
    side_by_side "quadratic, 2 threads: bgzip copy (A), plain (B)" \
        "$q -threads 2 -ifile $data/score.txt.bgz" "$q -threads 2 -ifile $data/score.txt"
    side_by_side "quadratic, 2 threads: gzip copy (A), plain (B)" \
        "$q -threads 2 -ifile $data/score.txt.gz" "$q -threads 2 -ifile $data/score.txt"
    ;;
methods)
    genome=$root/bench/data/genome-wide
    if [ ! -f "$genome/score.txt" ]; then
        mkdir -p "$genome"
        "$build/bench/gen_input" "$genome" --genes 20000 --studies 3 --median 12 --spread 0.6 --max 60 --seed 11
    fi
    cat "$genome/score.txt" >/dev/null
    g="$zarn -threads 1 -nstudy 3 -MAC $genome/mac.txt -weight $genome/weight.txt -ifile $genome/score.txt"
    # Each single-method run and the combined run in turn, $runs times; CPU
    # seconds (user and system) of each run on one thread, which the load of
    # a shared machine changes far less than wall time.
    cpu_time() {
        /usr/bin/time -f "%U %S" -o "$genome/cpu" "$@" >/dev/null
        awk '{print $1 + $2}' "$genome/cpu"
    }
    declare -A times
    names="quadratic wquadratic burden skato acat all"
    for _ in $(seq "$runs"); do
        for m in $names; do
            list=$m
            [ "$m" = all ] && list=quadratic,wquadratic,burden,skato,acat
            times[$m]+="$(cpu_time $g -method $list -ofile "$genome/methods.out") "
        done
    done
    median() { printf '%s\n' $1 | sort -g | awk '{t[NR]=$1} END {print t[int((NR+1)/2)]}'; }
    sum=0
    echo "| run (20000 genes, 3 studies, one thread) | median CPU s |"
    echo "|---|---|"
    for m in $names; do
        t=$(median "${times[$m]}")
        [ "$m" != all ] && sum=$(echo "$sum + $t" | bc -l)
        printf '| %s | %.2f |\n' "$m" "$t"
    done
    all=$(median "${times[all]}")
    quad=$(median "${times[quadratic]}")
    printf '| sum of the five single runs | %.2f |\n' "$sum"
    printf 'saving of the combined run: %.2f s; four extra readings, at most the quadratic run each: %.2f s\n' \
        "$(echo "$sum - $all" | bc -l)" "$(echo "4 * $quad" | bc -l)"
    ;;
skato)
    "$build/bench/skato_speed" 50 40 1e-8
    ;;
skato-rare)
    e2e=$root/tests/e2e
    "$build/bench/skato_gene_times" 1 "$e2e/skato_rare_heavy_variant/score.txt" \
        "$e2e/skato_rare_heavy_variant/weight.txt"
    "$build/bench/skato_gene_times" 3 "$e2e/skato_rare_heavy_genes/score.txt" \
        "$e2e/skato_rare_heavy_genes/weight.txt" | tail -n +3
    "$build/bench/skato_gene_times" 3 "$e2e/skato_singleton_linked_genes/score.txt" \
        "$e2e/skato_singleton_linked_genes/weight.txt" | tail -n +3
    ;;
skato-null | skato-singleton)
    genes=${2:-10000}
    other=${3:-}
    shape=()
    [ "$mode" = skato-singleton ] && shape=(--singleton)
    data=$root/bench/data/$mode-$genes
    if [ ! -f "$data/score.txt" ]; then
        mkdir -p "$data"
        "$build/bench/skato_null_genes" "$data" --genes "$genes" --seed 2026 "${shape[@]}"
    fi
    cat "$data/score.txt" >/dev/null
    run_null() {
        local start end
        start=$(date +%s.%N)
        "$1" -threads 1 -nstudy 3 -MAC_LB 1 -MAC "$data/mac.txt" -weight "$data/weight.txt" \
            -ifile "$data/score.txt" -method skato -ofile "$2" >/dev/null
        end=$(date +%s.%N)
        echo "$end - $start" | bc -l
    }
    # The printed p has five significant digits (%.4E), T ten: a p within
    # that rounding of T or 8 T is inside.
    summarize() {
        awk -v seconds="$2" 'NR > 1 && $2 != "NA" {
                n++; T = $2; p = $3
                if (p < T * (1 - 5e-5) || p > 8 * T * (1 + 5e-5)) outside++
                if (p < 0.05) c1++
                if (p < 1e-2) c2++
                if (p < 1e-3) c3++
                if (p < 1e-4) c4++
                if ($4 != 0) flagged++
            }
            NR > 1 && $2 == "NA" { na++ }
            END {
                printf "genes with a result: %d (NA: %d)\n", n, na
                printf "p outside [T, 8 T]: %d\n", outside
                printf "flagged: %d\n", flagged
                printf "| alpha | genes with p < alpha | expected N alpha | binomial s.e. |\n|---|---|---|---|\n"
                split("0.05 0.01 0.001 0.0001", a, " ")
                c[1] = c1; c[2] = c2; c[3] = c3; c[4] = c4
                for (k = 1; k <= 4; k++)
                    printf "| %g | %d | %.1f | %.1f |\n", a[k], c[k], n * a[k], sqrt(n * a[k] * (1 - a[k]))
                printf "run: %.1f s, %.2f ms per gene (one thread)\n", seconds, 1000 * seconds / (n + na)
            }' "$1"
    }
    seconds=$(run_null "$zarn" "$data/skato.out")
    echo "== $zarn"
    summarize "$data/skato.out" "$seconds"
    if [ -n "$other" ]; then
        seconds=$(run_null "$other" "$data/skato.other.out")
        echo "== $other"
        summarize "$data/skato.other.out" "$seconds"
    fi
    ;;
qq)
    n=${2:-1000000}
    data=$root/bench/data/qq-$n
    qq=$build/ZARN-qq
    if [ ! -f "$data/meta.out" ]; then
        mkdir -p "$data"
        # Null p-values with a few signals, in the layout of the SKAT-O file.
        awk -v n="$n" 'BEGIN {
            srand(11); print "Gene_ID\tStatistic\tP-value\tFlag"
            for (i = 1; i <= n; i++) {
                p = rand(); if (i % 100000 == 0) p = p * 1e-9
                printf "GENE%07d\t%.9E\t%.4E\t0\n", i, -log(p), p
            }
        }' > "$data/meta.out"
        gzip -c "$data/meta.out" > "$data/meta.out.gz"
    fi
    echo "results file: $n genes, $(du -h "$data/meta.out" | cut -f1) plain, $(du -h "$data/meta.out.gz" | cut -f1) gzip; median of $runs runs"
    cat_s=$(median_time cat "$data/meta.out")
    awk_s=$(median_time awk 'NR > 1 { s += $3 } END { print s }' "$data/meta.out")
    qq_s=$(median_time "$qq" --out "$data/qq.svg" "$data/meta.out")
    zcat_s=$(median_time gzip -dc "$data/meta.out.gz")
    qqgz_s=$(median_time "$qq" --out "$data/qq.svg" "$data/meta.out.gz")
    echo "| reader | plain s | gzip s |"
    echo "|---|---|---|"
    echo "| cat / gzip -dc | $cat_s | $zcat_s |"
    echo "| awk, p-value column summed | $awk_s | |"
    echo "| ZARN-qq (read, sort, lambda, band, SVG) | $qq_s | $qqgz_s |"
    echo "ZARN-qq / awk: $(ratio "$qq_s" "$awk_s"); SVG $(du -h "$data/qq.svg" | cut -f1)"
    "$qq" --out "$data/qq.svg" "$data/meta.out" | tail -1
    ;;
calibration)
    cohort_setup
    settings=${2:-bin10,bin1,bin02,qnorm,qchisq,qlnorm}
    builds=("$(build_of "$build")")
    [ -n "${3:-}" ] && builds+=("$(build_of "$3")")
    gene_methods=quadratic,maximum,wquadratic,burden,skato,acat
    single_methods=${SINGLE_METHODS:-quadratic,maximum,burden}
    study_dirs=()
    for k in $(seq "$nstudies"); do study_dirs+=("$cohorts/study$k"); done
    echo "cohorts: $cohorts"
    cat "$cohorts/gen.log"
    echo "$reps replicates a setting; -MAC_LB $mac_lb; $threads threads; genes: $gene_methods;" \
        "single variants: $single_methods; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
    for setting in ${settings//,/ }; do
        case $setting in
        bin10) label="binary, prevalence 10%" ;;
        bin1) label="binary, prevalence 1%" ;;
        bin02) label="binary, prevalence 0.2%" ;;
        qnorm) label="quantitative, normal residuals" ;;
        qchisq) label="quantitative, chi-square(1) residuals" ;;
        qlnorm) label="quantitative, log-normal residuals" ;;
        *) echo "unknown setting $setting" >&2; exit 2 ;;
        esac
        b=0
        for bin in "${builds[@]}"; do
            b=$((b + 1))
            res=$cohorts/results/build$b/$setting
            rm -rf "$res"
            mkdir -p "$res"
            chain_study=0 chain_merge=0 chain_zarn=0 genes_wall=0 singles_wall=0
            start=$(date +%s.%N)
            failed=0
            for r in $(seq "$reps"); do
                column=y_${setting}_r$r
                groups=$cohorts/groups.txt chain_methods=$gene_methods
                t0=$(date +%s.%N)
                if run_chain "$bin" "$res/work" "${study_dirs[@]}"; then
                    for m in ${gene_methods//,/ }; do cat "$res/work/meta.$m.out" >>"$res/genes.$m.out"; done
                else
                    failed=$((failed + 1))
                    continue
                fi
                t1=$(date +%s.%N)
                genes_wall=$(echo "$genes_wall + $t1 - $t0" | bc -l)
                groups=$cohorts/singles.txt chain_methods=$single_methods
                if run_chain "$bin" "$res/work" "${study_dirs[@]}"; then
                    for m in ${single_methods//,/ }; do
                        cat "$res/work/meta.$m.out" >>"$res/singles.$m.out"
                    done
                else
                    failed=$((failed + 1))
                fi
                singles_wall=$(echo "$singles_wall + $(date +%s.%N) - $t1" | bc -l)
            done
            rm -rf "$res/work"
            end=$(date +%s.%N)
            echo
            echo "## $label; build $bin"
            printf 'wall %.0f s: ZARN-study %.0f s, ZARN-merge %.0f s, ZARN %.0f s; the genes %.0f s, the single' \
                "$(echo "$end - $start" | bc -l)" "$chain_study" "$chain_merge" "$chain_zarn" "$genes_wall"
            printf ' variants %.0f s (%d replicates; failed chains: %d)\n' "$singles_wall" "$reps" "$failed"
            /usr/bin/python3 "$root/bench/calibration_tables.py" "$res" "$label"
            (cd "$res" && for m in ${gene_methods//,/ }; do ln -sf "genes.$m.out" "$m"; done &&
                "$bin/ZARN-qq" --out qq.svg --max-labels 0 --title "Null genes: $label" \
                    ${gene_methods//,/ } >qq.console && rm -f ${gene_methods//,/ })
            echo "QQ plot: $res/qq.svg"
        done
    done
    echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
    ;;
power)
    cohort_setup
    builds=("$(build_of "$build")")
    [ -n "${2:-}" ] && builds+=("$(build_of "$2")")
    study_dirs=()
    for k in $(seq "$nstudies"); do study_dirs+=("$cohorts/study$k"); done
    echo "cohorts: $cohorts"
    cat "$cohorts/gen.log"
    awk '{print $1}' "$cohorts/causal.txt" >"$cohorts/causal.genes"
    ncausal=$(wc -l <"$cohorts/causal.genes")
    echo "$ncausal causal genes (odds ratio $odds for carriers of their variants below 1%," \
        "prevalence 1%); $power_reps replicates; -MAC_LB $mac_lb; p < 2.5e-6"
    b=0
    for bin in "${builds[@]}"; do
        b=$((b + 1))
        res=$cohorts/results/power$b
        rm -rf "$res"
        mkdir -p "$res"
        chain_study=0 chain_merge=0 chain_zarn=0
        start=$(date +%s.%N)
        for r in $(seq "$power_reps"); do
            column=y_power_r$r groups=$cohorts/groups.txt chain_methods=burden,skato
            for analysis in meta pooled; do
                if [ $analysis = meta ]; then
                    run_chain "$bin" "$res/work" "${study_dirs[@]}" || continue
                else
                    run_chain "$bin" "$res/work" "$cohorts/pooled" || continue
                fi
                # Every gene's p-value, by replicate.
                for m in burden skato; do
                    awk -v r="$r" -F'\t' '$1 != "Gene_ID" { print r "\t" $1 "\t" $3 }' "$res/work/meta.$m.out" \
                        >>"$res/$analysis.$m.txt"
                done
            done
        done
        rm -rf "$res/work"
        end=$(date +%s.%N)
        echo
        echo "## build $bin: wall $(printf '%.0f' "$(echo "$end - $start" | bc -l)") s"
        echo "| method | meta-analysis: causal genes found | pooled: causal genes found | meta / pooled | found by both, by the meta-analysis alone, by the pooled analysis alone | other genes below 2.5e-6, meta / pooled |"
        echo "|---|---|---|---|---|---|"
        for m in burden skato; do
            awk -v list="$cohorts/causal.genes" -v m="$m" -v total="$((ncausal * power_reps))" -F'\t' '
                BEGIN { while ((getline g < list) > 0) causal[g] = 1 }
                FNR == 1 { file++ }
                $3 != "NA" && $3 < 2.5e-6 {
                    if (!($2 in causal)) { other[file]++; next }
                    found[file]++
                    key = $1 "\t" $2
                    if (file == 1) inmeta[key] = 1
                    else if (key in inmeta) both++
                }
                END {
                    printf "| %s | %d of %d | %d of %d | %s | %d, %d, %d | %d / %d |\n", m, found[1], total,
                        found[2], total, found[2] ? sprintf("%.2f", found[1] / found[2]) : "NA", both,
                        found[1] - both, found[2] - both, other[1], other[2]
                }' "$res/meta.$m.txt" "$res/pooled.$m.txt"
        done
    done
    ;;
study)
    make_study study-1 --samples 10000 --genes 20000
    dir=$root/bench/data/study-1
    cat "$dir/study.bed" >/dev/null  # warm the page cache
    echo "$(wc -l <"$dir/study.bim") variants, $(wc -l <"$dir/groups.txt") genes, $(wc -l <"$dir/study.fam") samples;" \
        "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo
    echo "| run | median wall | median CPU (user + system) | median max RSS |"
    echo "|---|---|---|---|"
    compare_runs "ZARN-study --threads 2 (A)" "plink2 --glm --threads 2 (B)" "$(study_command "$dir" 2)" \
        "cd $dir && plink2 --bfile study --pheno pheno.txt --pheno-name y --covar covar.txt \
         --covar-variance-standardize --glm hide-covar --threads 2 --out glm"
    compare_runs "ZARN-study --threads 1 (A)" "ZARN-study --threads 2 (B)" "$(study_command "$dir" 1)" \
        "$(study_command "$dir" 2)"
    # Memory at two sizes each way: a quarter of the genes, half the samples.
    make_study study-genes-5000 --samples 10000 --genes 5000
    make_study study-samples-5000 --samples 5000 --genes 20000
    echo
    echo "| study | variants | .bed | max RSS, ZARN-study --threads 2 |"
    echo "|---|---|---|---|"
    for name in study-genes-5000 study-1 study-samples-5000; do
        d=$root/bench/data/$name
        read -r -a stats <<<"$(run_stats bash -c "$(study_command "$d" 2)")"
        printf '| %s samples, %s genes | %s | %d MB | %s MB |\n' "$(wc -l <"$d/study.fam")" "$(wc -l <"$d/groups.txt")" \
            "$(wc -l <"$d/study.bim")" "$(($(stat -c %s "$d/study.bed") / 1000000))" "${stats[2]}"
    done
    echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
    ;;
study-memory)
    echo "| study | threads | max RSS | the workflow's estimate | estimate / RSS |"
    echo "|---|---|---|---|---|"
    for shape in "1000 10000" "3000 2000" "5000 2000" "5000 10000" "2000 50000"; do
        read -r k n <<<"$shape"
        name=study-memory-k$k-n$n
        dir=$root/bench/data/$name
        if [ ! -f "$dir/study.bed" ]; then
            mkdir -p "$dir"
            "$build/bench/gen_plink" "$dir" --samples "$n" --genes 4 --median "$k" --spread 0 --max "$k" >/dev/null
        fi
        for threads in 1 2 4; do
            read -r -a stats <<<"$(run_stats bash -c "$(study_command "$dir" "$threads")")"
            estimate=$(cd "$root/workflow" && python3 -c "
import os, resources
d = '$dir'
bed = os.path.getsize(d + '/study.bed') / 1e6
samples = sum(1 for _ in open(d + '/study.fam'))
sizes = [len(l.split()) - 1 for l in open(d + '/groups.txt') if l.strip()]
print(resources.study_memory_mb(bed, samples, sizes, $threads))")
            printf '| %s genes of %s variants, %s samples | %s | %s MB | %s MB | %s |\n' 4 "$k" "$n" "$threads" \
                "${stats[2]}" "$estimate" "$(ratio "$estimate" "${stats[2]}")"
        done
    done
    ;;
merge)
    # Three studies of one variant set: the second lacks 2% of the variants,
    # the third 1% and has 1% with A1 and A2 exchanged.
    make_study study-1 --samples 10000 --genes 20000
    make_study study-2 --samples 10000 --genes 20000 --study-seed 2 --drop 0.02
    make_study study-3 --samples 10000 --genes 20000 --study-seed 3 --drop 0.01 --swap 0.01
    data=$root/bench/data
    files="$data/study-1/study.study.gz $data/study-2/study.study.gz $data/study-3/study.study.gz"
    mkdir -p "$data/merge"
    cat $files >/dev/null
    runs=${RUNS:-5}
    # The machine the goal is set for has two cores: on a larger one both
    # commands run on the same two processors.
    pin=""
    [ "$(nproc)" -gt 2 ] && pin="taskset -c 0,1"
    echo "per-study files: $(du -cm $files | tail -1 | cut -f1) MB compressed," \
        "$(zcat $files | wc -c | awk '{printf "%d", $1 / 1e6}') MB of text;" \
        "${pin:+both commands under '$pin', }$runs runs each in turn;" \
        "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo
    echo "| run | median wall | median CPU (user + system) | median max RSS |"
    echo "|---|---|---|---|"
    merge_command() {
        echo "$pin $build/ZARN-merge --study ${files// / --study } --out $data/merge/$1 --threads $2"
    }
    # Each run of ZARN-merge writes its outputs afresh, as a first run does:
    # the previous run's files are removed before it, untimed (replacing a
    # large file by a rename has the file system write the new one out
    # first, and removing one costs the system time of its own).
    compare_runs "ZARN-merge --threads 2 (A)" "zcat of the three files (B)" "$(merge_command m2 2)" \
        "$pin zcat $files >/dev/null" "rm -f $data/merge/m2.*; sync"
    compare_runs "ZARN-merge --threads 1 (A)" "zcat of the three files (B)" "$(merge_command m1 1)" \
        "$pin zcat $files >/dev/null" "rm -f $data/merge/m1.*; sync"
    echo "merged score file: $(($(stat -c %s "$data/merge/m2.score.txt") / 1000000)) MB"
    # Memory at a quarter of the genes.
    make_study merge-small-1 --samples 10000 --genes 5000
    make_study merge-small-2 --samples 10000 --genes 5000 --study-seed 2 --drop 0.02
    make_study merge-small-3 --samples 10000 --genes 5000 --study-seed 3 --drop 0.01 --swap 0.01
    small="$data/merge-small-1/study.study.gz $data/merge-small-2/study.study.gz $data/merge-small-3/study.study.gz"
    read -r -a big <<<"$(run_stats bash -c "$(merge_command m2 2)")"
    read -r -a little <<<"$(run_stats bash -c "$pin $build/ZARN-merge --study ${small// / --study } --out $data/merge/s2 --threads 2")"
    echo
    echo "| studies | max RSS, ZARN-merge --threads 2 |"
    echo "|---|---|"
    echo "| 3 x 5,000 genes | ${little[2]} MB |"
    echo "| 3 x 20,000 genes | ${big[2]} MB |"
    echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
    ;;
*)
    echo "usage: bench/run.sh quadratic [SIZE_MB] | wquadratic | maximum | maximum-accuracy | maximum-genome [N] | maximum-default [N] | maximum-large [N] [OTHER_MVN_LARGE] | scales [OTHER_ZARN] | tail | threads [SIZE_MB] | compressed [SIZE_MB] | methods | skato | skato-rare | skato-null [N] [OTHER_ZARN] | skato-singleton [N] [OTHER_ZARN] | qq [N] | study | study-memory | merge | calibration [SETTINGS] [OTHER_BUILD] | power [OTHER_BUILD]" >&2
    exit 2
    ;;
esac
