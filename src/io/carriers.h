// The carriers of a variant as a per-study file (format ZARN-study-2) and
// the merge's null file give them: what a study shares of the null law of
// its scores beyond their covariance. A study's score of variant j is
// sum_i g_ij (y_i - mu_i) / phi; under the null its law is that of the same
// sum with y drawn from the fitted model, and of any combination of a
// gene's scores likewise. The carriers (the samples with a non-zero
// genotype) make the law's shape; the other samples' terms, each of the
// order of the allele frequency, make a normal part whose variance follows
// from the covariance (Dey, Schmidt, Abecasis and Lee 2017).
//
// The field:
//   .                          no carrier
//   ID:GT:MU,ID:GT:MU,...      binary trait: each carrier's number within
//                              the gene (from 1, the same sample the same
//                              number in every variant of the gene; in
//                              increasing order), its covariate-adjusted
//                              genotype and its fitted case probability
//   ID:GT,...                  quantitative trait (the residuals' law is
//                              the study's)
//   ~G:MU:COUNT,...            more carriers than a list holds: the
//   ~G:COUNT,...               carriers binned by genotype value (and by
//                              fitted probability), each taken as carrying
//                              this variant alone, with GT = G - shift
#ifndef ZARN_IO_CARRIERS_H
#define ZARN_IO_CARRIERS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "numeric/score_terms.h"

// Carriers listed one by one at most; a variant with more is binned.
inline constexpr std::size_t carrier_list_limit = 2000;

// Bins of fitted probabilities of a binned variant: equal steps of
// logit(mu) over its carriers' range.
inline constexpr int carrier_mu_bins = 64;

// Appends the field for a list (binary: with the fitted probabilities).
void append_carriers(std::string &text, const CarrierList &list, bool binary);

// Parses a field; false with the reason in fault (for the caller's row
// message) when it is not one. Numbers must be finite, fitted
// probabilities strictly between 0 and 1, counts positive, numbers
// increasing; at most `samples` carriers.
bool parse_carriers(std::string_view text, bool binary, long long samples, CarrierList &list, std::string &fault);

// A quantitative study's residual law, as the per-study file's header and
// the null file's study line give it: comma-separated E:M, a point of the
// standardised residuals' law and its mass (io/study_file.h says which).
// Parsing checks at least two points, finite numbers, positive masses
// summing to 1, and mean 0 and variance 1 under them, each to 1e-6.
inline constexpr std::size_t residual_law_most_points = 4096;
void append_residual_law(std::string &text, const std::vector<double> &points, const std::vector<double> &masses);
bool parse_residual_law(std::string_view text, std::vector<double> &points, std::vector<double> &masses,
                        std::string &fault);

// The field with every adjusted genotype (and binned genotype value)
// negated: the carriers of a variant whose alleles a study has the other
// way round, whose score is the negated one.
std::string negated_carriers(std::string_view text);

#endif
