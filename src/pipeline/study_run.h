// One study's run: genotypes, phenotype and covariates in; the null model
// fitted once; per gene of the group file, the scores and covariance of its
// variants written to the per-study file.
#ifndef ZARN_PIPELINE_STUDY_RUN_H
#define ZARN_PIPELINE_STUDY_RUN_H

#include <string>
#include <vector>

#include "io/sample_table.h"

struct StudyRunOptions {
    std::string bfile, pheno, pheno_name, covar, groups;
    std::vector<std::string> covar_names;  // empty: every column of covar
    TraitRule trait = TraitRule::detect;
    // A quantitative phenotype replaced by its rank-based inverse normal
    // transform over the samples used.
    bool rint = false;
    // Tables without a header line (PLINK 1's): columns PHENO1..., COVAR1...
    bool no_header = false;
    // groups is a regenie set list (GENE CHR POS VARIANTS), not a group file.
    bool set_list = false;
    std::string study_path;  // the per-study file written
    int threads = 1;         // the file is the same for any number
};

struct StudyRunSummary {
    long long samples_used = 0, samples_left_out = 0;
    long long genes_written = 0, genes_without_variants = 0;
    long long variants_written = 0, variants_not_found = 0, variants_swapped = 0;
    bool binary = false;
    // The per-study file's format, the cases and controls (binary), the
    // residuals' moments (quantitative).
    int format_version = 1;
    long long cases = 0, controls = 0;
    double skewness = 0, excess_kurtosis = 0;
    // The lines of the log: the null model's fit, the samples left out, the
    // variants not found and the genes left out.
    std::string log;
};

// Runs the study; FatalError for every fault, with no file written.
StudyRunSummary run_study(const StudyRunOptions &options);

#endif
