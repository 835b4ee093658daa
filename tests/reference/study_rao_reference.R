# Reference score statistics of the study cohort (study_cohort/, written by
# study_cohort.py) from R's glm and anova(..., test = "Rao"), for the tests
# of ZARN-study in tests/app/test_study.cpp.
#
# For each trait, qt (least squares, family gaussian) and bt (logistic,
# family binomial), the null model is y ~ age + sex + pc1 over the samples
# with the trait and every covariate (matched by FID and IID; NA, -9 and
# empty fields are missing). The genotypes are read from cohort.bed here
# (the .bim's A1 allele counted) and a missing call is replaced by the
# variant's mean over the samples of the analysis, as ZARN-study does. For
# every gene of groups.txt, and for every variant alone, the model with the
# variants' columns added is compared with the null model by
#
#     anova(fit0, fit1, test = "Rao", dispersion = phi)
#
# with phi = RSS / (n - p) of the null fit for least squares and 1 for the
# logistic model. anova's Rao column is the score sum of squares on the
# deviance scale (the regression of the null fit's working residuals on the
# larger design, weighted by its working weights); its test divides it by
# the dispersion, so the score statistic U'V^-1U is Rao / phi, and the p-value
# is anova's Pr(>Chi) on anova's degrees of freedom (the columns that are not
# aliased: a monomorphic variant adds none). Only the larger model's design
# and rank enter the Rao statistic, so its fit may warn of fitted
# probabilities of 0 or 1 (a rare variant carried by cases only); those
# warnings are muffled.
#
# glm's weights are those of the last iteration's start, so the logistic null
# model is refitted from its own coefficients until they stop changing, and
# its score X'(y - mu) is checked to vanish.
#
# Output lines (numbers with 17 significant digits):
#   TRAIT model N P PHI
#   TRAIT gene GENE DF STATISTIC P_VALUE
#   TRAIT variant ID DF STATISTIC P_VALUE
#
# Needs R (Debian's r-base-core); run from the top of the source tree:
#   Rscript tests/reference/study_rao_reference.R > tests/reference/study_rao_reference.txt

dir <- file.path("tests", "reference", "study_cohort")
fam <- read.table(file.path(dir, "cohort.fam"), colClasses = "character")
bim <- read.table(file.path(dir, "cohort.bim"), colClasses = "character")
n_all <- nrow(fam)

# The .bed, variant-major: two bits a sample, low bits first; 00 two copies
# of A1, 10 one, 11 none, 01 missing.
bytes_per_variant <- (n_all + 3) %/% 4
raw <- readBin(file.path(dir, "cohort.bed"), "raw", 3 + nrow(bim) * bytes_per_variant)
stopifnot(identical(raw[1:3], as.raw(c(0x6c, 0x1b, 0x01))))
codes <- as.integer(raw[-(1:3)])
dosage <- matrix(NA_real_, n_all, nrow(bim), dimnames = list(NULL, bim$V2))
for (v in seq_len(nrow(bim))) {
  block <- codes[(v - 1) * bytes_per_variant + seq_len(bytes_per_variant)]
  two_bits <- as.vector(rbind(block %% 4, (block %/% 4) %% 4, (block %/% 16) %% 4, block %/% 64))[seq_len(n_all)]
  dosage[, v] <- c(2, NA, 1, 0)[two_bits + 1]
}

read_samples <- function(path) {
  t <- read.table(path, header = TRUE, na.strings = c("NA", "-9", ""), colClasses = c(FID = "character", IID = "character"))
  rownames(t) <- paste(t$FID, t$IID)
  t[paste(fam$V1, fam$V2), ]
}
pheno <- read_samples(file.path(dir, "pheno.txt"))
covar <- read_samples(file.path(dir, "covar.txt"))

# Group-file variants: by .bim ID, else CHR:POS:REF:ALT in either orientation.
find_variant <- function(name) {
  if (name %in% bim$V2) return(name)
  p <- strsplit(name, ":")[[1]]
  hit <- bim$V1 == p[1] & bim$V4 == p[2] & ((bim$V6 == p[3] & bim$V5 == p[4]) | (bim$V5 == p[3] & bim$V6 == p[4]))
  stopifnot(sum(hit) == 1)
  bim$V2[hit]
}
groups <- lapply(strsplit(readLines(file.path(dir, "groups.txt")), "[ \t]+"),
                 function(w) list(gene = w[1], variants = vapply(w[-1], find_variant, "")))

number <- function(x) sprintf("%.17g", x)

reference <- function(trait, family) {
  used <- !is.na(pheno[[trait]]) & complete.cases(covar[, c("age", "sex", "pc1")])
  data <- data.frame(y = pheno[[trait]][used], covar[used, c("age", "sex", "pc1")])
  g <- dosage[used, , drop = FALSE]
  for (v in seq_len(ncol(g))) g[is.na(g[, v]), v] <- mean(g[, v], na.rm = TRUE)
  control <- glm.control(epsilon = 1e-14, maxit = 100)
  fit0 <- glm(y ~ age + sex + pc1, family = family, data = data, control = control)
  if (family$family == "binomial")
    for (refit in 1:3) fit0 <- glm(y ~ age + sex + pc1, family = family, data = data, control = control,
                                  start = coef(fit0))
  stopifnot(fit0$converged)
  x0 <- model.matrix(fit0)
  stopifnot(max(abs(crossprod(x0, data$y - fitted(fit0)))) < 1e-9 * sqrt(sum(x0^2)))
  phi <- if (family$family == "gaussian") sum(residuals(fit0, "response")^2) / fit0$df.residual else 1
  cat(trait, " model ", nrow(data), " ", ncol(x0), " ", number(phi), "\n", sep = "")
  rao <- function(columns) {
    data_g <- cbind(data, g[, columns, drop = FALSE])
    formula <- as.formula(paste("y ~ age + sex + pc1 +", paste0("`", columns, "`", collapse = " + ")))
    fit1 <- withCallingHandlers(glm(formula, family = family, data = data_g, control = control),
                                warning = function(w) invokeRestart("muffleWarning"))
    a <- anova(fit0, fit1, test = "Rao", dispersion = phi)
    c(a$Df[2], a$Rao[2] / phi, a[["Pr(>Chi)"]][2])
  }
  for (gene in groups) {
    r <- rao(gene$variants)
    cat(trait, " gene ", gene$gene, " ", r[1], " ", number(r[2]), " ", number(r[3]), "\n", sep = "")
  }
  for (gene in groups) for (v in gene$variants) {
    if (length(unique(g[, v])) < 2) next
    r <- rao(v)
    cat(trait, " variant ", v, " ", r[1], " ", number(r[2]), " ", number(r[3]), "\n", sep = "")
  }
}

cat("# Written by tests/reference/study_rao_reference.R (", R.version.string, ")\n", sep = "")
cat("# trait model n p phi | trait gene|variant name df statistic p_value\n")
reference("qt", gaussian())
reference("bt", binomial())
