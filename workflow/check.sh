#!/bin/bash
# Runs the workflow as the README and the user's guide show it, from a
# folder outside the source tree, and checks its results against whole runs:
#   1. from the bundled score file, two methods in 3 parts (the programs
#      found on PATH): each merged results file equals the whole run's;
#   2. from the bundled studies' genotypes, two methods in 3 parts: the
#      results equal those of the README's three commands run by hand;
#   3. the same with study3 split by chromosome into two PLINK file sets,
#      named in a configuration file of another folder: the same results;
#   4. a part that fails keeps its log, and its last lines reach the terminal;
#   5. the SLURM profile's dry run.
#   workflow/check.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
snakefile=$root/workflow/Snakefile
examples=$root/examples
# The example configurations name ../build; another build folder is given
# on the command line.
bin=()
config=()
if [ "$build" != "$root/build" ]; then
    bin=("bin=$build")
    config=(--config "bin=$build")
fi

# Snakemake with its report kept in FILE, shown when it fails.
run_snakemake() {
    local report=$1
    shift
    if ! snakemake "$@" > "$report" 2>&1; then
        cat "$report" >&2
        return 1
    fi
}

# 1. The score file: the example configuration without bin, the programs on PATH.
mkdir "$work/score" && cd "$work/score"
PATH=$build:$PATH run_snakemake snakemake.txt -s "$snakefile" --configfile "$examples/workflow-score.yaml" \
    --config bin= --cores 2
for method in quadratic wquadratic; do
    (cd "$examples" && "$build/ZARN" -nstudy 3 -MAC_LB 5 -MAC mac.txt -weight weight.txt -ifile score.txt \
        -method $method -ofile "$work/score/whole.$method.out" > /dev/null)
    cmp "whole.$method.out" "meta.$method.out"
done
echo "workflow: the score file in 3 parts, two methods, gives the whole runs' results files"

# 2. The studies, as the README runs them.
mkdir "$work/studies" && cd "$work/studies"
run_snakemake snakemake.txt -s "$snakefile" --configfile "$examples/workflow.yaml" ${config[@]+"${config[@]}"} --cores 2
mkdir by-hand && cd by-hand
for s in study1 study2 study3; do
    "$build/ZARN-study" --bfile "$examples/studies/$s" --pheno "$examples/studies/$s.pheno" \
        --covar "$examples/studies/$s.covar" --groups "$examples/studies/genes.txt" --out $s > /dev/null
done
"$build/ZARN-merge" --study study1.study.gz --study study2.study.gz --study study3.study.gz --out meta > /dev/null
for method in quadratic skato; do
    "$build/ZARN" -nstudy 3 -MAC_LB 5 -MAC meta.mac.txt -weight meta.weight.txt -null meta.null.txt \
        -ifile meta.score.txt -method $method -ofile meta.$method.out > /dev/null
    cmp meta.$method.out ../meta.$method.out
done
echo "workflow: the studies' genotypes in 3 parts give the results of the three commands"

# 3. study3 split by chromosome, in a configuration of its own folder.
mkdir -p "$work/split/data" && cd "$work/split"
python3 - "$examples/studies/study3" data/study3 <<'EOF'
# Writes PREFIX.chr1 and PREFIX.chr2, the variants of each chromosome, and
# PREFIX.head and PREFIX.tail, cut after the first variant (inside GENE1).
import shutil, sys
source, target = sys.argv[1:]
bim = open(source + ".bim").read().splitlines(keepends=True)
samples = sum(1 for _ in open(source + ".fam"))
size = (samples + 3) // 4
bed = open(source + ".bed", "rb").read()
parts = {f"chr{c}": [i for i, line in enumerate(bim) if line.split()[0] == c] for c in ("1", "2")}
parts.update(head=[0], tail=list(range(1, len(bim))))
for name, rows in parts.items():
    with open(f"{target}.{name}.bim", "w") as f:
        f.writelines(bim[i] for i in rows)
    with open(f"{target}.{name}.bed", "wb") as f:
        f.write(bed[:3] + b"".join(bed[3 + i * size : 3 + (i + 1) * size] for i in rows))
    shutil.copy(source + ".fam", f"{target}.{name}.fam")
EOF
ex=$examples/studies
cat > data/split.yaml <<EOF
bin: $build
studies:
  - {name: study1, bfile: $ex/study1, pheno: $ex/study1.pheno, covar: $ex/study1.covar}
  - {name: study2, bfile: $ex/study2, pheno: $ex/study2.pheno, covar: $ex/study2.covar}
  - {name: study3, bfile: [study3.chr1, study3.chr2], pheno: $ex/study3.pheno, covar: $ex/study3.covar}
groups: $ex/genes.txt
pheno_name: disease
covar_name: [age, sex, pc1]
method: [quadratic, skato]
mac_lb: 5
parts: 3
EOF
mkdir run && cd run
run_snakemake snakemake.txt -s "$snakefile" --configfile ../data/split.yaml --cores 2
for method in quadratic skato; do
    cmp meta.$method.out "$work/studies/meta.$method.out"
done
echo "workflow: a study split by chromosome gives the same results"
# Cut inside a gene, the study is refused.
sed 's/study3.chr1, study3.chr2/study3.head, study3.tail/' ../data/split.yaml > ../data/cut.yaml
grep -q "study3.head, study3.tail" ../data/cut.yaml
mkdir ../cut && cd ../cut
if snakemake -s "$snakefile" --configfile ../data/cut.yaml --cores 2 > cut.txt 2>&1; then
    echo "workflow: a study cut inside a gene was joined" >&2
    exit 1
fi
grep -q "gene GENE1 of study study3 is in two parts" cut.txt
echo "workflow: a study cut inside a gene is refused"

# 4. A part that fails: its log stays and its last lines are shown.
mkdir "$work/fail" && cd "$work/fail"
if snakemake -s "$snakefile" --configfile "$examples/workflow-score.yaml" --config nstudy=2 \
    ${bin[@]+"${bin[@]}"} --cores 2 > out.txt 2>&1; then
    echo "workflow: a run with the wrong nstudy succeeded" >&2
    exit 1
fi
log=$(sed -n 's/^analysis_part failed (status 1); the last lines of \(.*\):$/\1/p' out.txt | head -n 1)
error="^Error: Row 1 of file '.*score.txt' holds 16 tokens where 11 are expected.$"
grep -q "$error" out.txt
grep -q "$error" "$log"
echo "workflow: a failing part keeps its log and shows its error"

# 5. The SLURM profile, without SLURM: the dry run.
mkdir "$work/slurm" && cd "$work/slurm"
run_snakemake dry-run.txt -s "$snakefile" --configfile "$examples/workflow.yaml" ${config[@]+"${config[@]}"} \
    --profile "$root/workflow/profiles/slurm" --dry-run
grep -q "^analysis_part  *3 " dry-run.txt
echo "workflow: the SLURM profile's dry run plans the 9 jobs"
