#!/bin/sh
# Single-variant reference statistics of the study cohort (study_cohort/,
# written by study_cohort.py) from plink2's linear regression (Debian's
# plink2, --glm), for the tests of ZARN-study in tests/app/test_study.cpp.
#
# plink2 fits, for each variant, qt ~ 1 + age + sex + pc1 + g by least
# squares over the samples with qt, every covariate and the variant's call,
# and prints the Wald t of g with 6 significant digits. ZARN-study's score
# statistic of one variant is S = U^2 / V with the null model's dispersion
# phi0 = RSS0 / (n - p) (p = 4 columns: the intercept and three covariates).
# With g~ the genotypes with the null design projected out and r0 the null
# residuals, U = g~'r0 / phi0 and V = g~'g~ / phi0, so
#
#     S = (g~'r0)^2 / (g~'g~ phi0) = (RSS0 - RSS1) / phi0,
#
# because adding g lowers the residual sum of squares by
# RSS0 - RSS1 = (g~'r0)^2 / g~'g~. The Wald statistic of the full fit is
# t^2 = (RSS0 - RSS1) / (RSS1 / (n - p - 1)). Writing D = RSS0 - RSS1 = S phi0
# = S RSS0 / (n - p):
#
#     t^2 = (n - p - 1) S / (n - p - S),   S = (n - p) t^2 / (n - p - 1 + t^2).
#
# The second form converts plink2's t. It holds only where plink2 and
# ZARN-study use the same samples: variants without a missing call among
# them (OBS_CT = n; plink2 leaves a sample without a call out, ZARN-study
# imputes it). Rounding t to 6 digits moves S by at most 1e-5 relative
# (dS/S = 2 (dt/t) (n - p - 1) / (n - p - 1 + t^2)).
#
# Output lines: ID OBS_CT T_STAT S (S with 17 significant digits); variants
# plink2 gives no t (monomorphic) are left out.
#
# Run from the top of the source tree:
#   sh tests/reference/study_plink2_reference.sh > tests/reference/study_plink2_reference.txt
set -e
dir=tests/reference/study_cohort
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
plink2 --bfile "$dir/cohort" --pheno "$dir/pheno.txt" --pheno-name qt --covar "$dir/covar.txt" \
    --covar-name age,sex,pc1 --glm hide-covar --threads 1 --out "$work/glm" >/dev/null
echo "# Written by tests/reference/study_plink2_reference.sh ($(plink2 --version))"
echo "# id obs_ct t_stat score_statistic; p = 4"
awk -v p=4 '
    NR == 1 { for (c = 1; c <= NF; c++) col[$c] = c; next }
    $col["T_STAT"] != "NA" {
        n = $col["OBS_CT"]; t = $col["T_STAT"]
        printf "%s %d %s %.17g\n", $col["ID"], n, t, (n - p) * t * t / (n - p - 1 + t * t)
    }' "$work/glm.qt.glm.linear"
