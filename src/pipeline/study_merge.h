// The studies lined up into the analysis input: per-study files merged into
// one score file with the studies side by side, a MAC file and a weight
// file. Variants are matched by chromosome (the key of its name, so that
// `chr1` is `1`), position and allele pair; a study with the alleles
// swapped has its scores and covariances turned to the first study's
// orientation.
#ifndef ZARN_PIPELINE_STUDY_MERGE_H
#define ZARN_PIPELINE_STUDY_MERGE_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/output_file.h"
#include "io/study_file.h"

// The variant weights written to the weight file.
struct WeightRule {
    bool beta = true;  // false: flat weights 1
    double a = 1, b = 25;
};

// Density of the Beta(a, b) distribution at maf.
double beta_density(double maf, double a, double b);

// The weight-file value of a variant with the pooled minor allele count mac
// among the given number of called alleles: the square of its Beta density
// at the pooled minor allele frequency, because the weighted quadratic test
// takes Q = sum_i w_i U_i^2 and the Beta weights multiply the scores; 1 for
// flat weights.
double variant_weight(long long mac, long long alleles, const WeightRule &rule);

struct MergedVariant {
    std::string chrom;
    long long pos = 0;
    std::string ref, alt;
};

// One gene lined up over the studies.
struct MergedGene {
    std::string id;
    // The union of the studies' variants, by position, then alleles; the
    // alleles in the orientation of the first study that has the variant,
    // the chromosome spelled as the first study of the gene on that
    // chromosome spells it.
    std::vector<MergedVariant> variants;
    // Per study and merged variant: the study's index of that variant (-1
    // when it lacks it) and +1, or -1 where its alleles are swapped.
    std::vector<std::vector<int>> index;
    std::vector<std::vector<int>> sign;
    // Pooled over the studies: alternative alleles in the merged
    // orientation, and called alleles (twice the called samples).
    std::vector<long long> alt_alleles, called_alleles;
};

// Lines up one gene. studies[s] is null when study s lacks the gene;
// names[s] names the study in the reports. Each variant that meets a
// variant of an earlier study at the same position with alleles matching in
// neither orientation is kept apart and reported through report, both
// variants with the merged spelling of their chromosome.
MergedGene align_gene(const std::string &id, const std::vector<const StudyGene *> &studies,
                      const std::vector<std::string> &names, const std::function<void(const std::string &)> &report);

// The score file's text of a batch of genes, written in place: room is
// made at its end without being filled first (the rows take a gigabyte for
// a genome), then the text is ended where the rows end.
class MergedText {
public:
    // Room for `size` more bytes after the text; valid until the next call.
    char *room(std::size_t size);
    // Ends the text at `end`, within the room last made.
    void end_at(const char *end) { size_ = static_cast<std::size_t>(end - data_.get()); }
    std::string_view view() const { return {data_.get(), size_}; }
    std::size_t capacity() const { return capacity_; }
    void clear() { size_ = 0; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0, capacity_ = 0;
};

// The merged gene's rows of the score file (every study's score and full
// covariance row, NA where a study lacks a variant), of the MAC file and of
// the weight file.
void append_merged_rows(const MergedGene &gene, const std::vector<const StudyGene *> &studies,
                        const WeightRule &rule, MergedText &score, std::string &mac, std::string &weight);

// The merged gene's rows of the null file (PREFIX.null.txt): per study its
// field for each merged variant: NA where the study lacks it, N for a study
// whose scores are taken as normal, else "SHIFT|CARRIERS" in the merged
// orientation (io/carriers.h). normal[s] is true for such a study.
void append_null_rows(const MergedGene &gene, const std::vector<const StudyGene *> &studies,
                      const std::vector<bool> &normal, std::string &text);

// The null file's header: per study, its trait and, for a quantitative one,
// its residuals' law; a study without the law of its scores (format 1, or
// residuals near normal) is "normal".
std::string null_file_header(const std::vector<const StudyHeader *> &headers);

// Whether the alleles are one base each and each other's complement (A/T,
// C/G, in either case): a strand flip would leave the pair as it is, so the
// alleles alone cannot tell a study on the other strand. They are matched
// as written, as every variant is.
bool palindromic(std::string_view ref, std::string_view alt);

// What one study brought to the merge, over its genes.
struct StudyMatches {
    long long variants = 0;   // the study's variants
    long long matched = 0;    // of those, in a merged variant that another study has too
    long long swapped = 0;    // of those, with REF and ALT the other way round from the merged variant
    // Of the others, those at a position (chromosome and position) where
    // another study has a variant this study lacks: alleles that fit in
    // neither orientation. The rest are the study's own.
    long long unmatched = 0;
    long long genes = 0;      // the genes the study has
    long long genes_unmatched = 0;  // of those, the genes where none of its variants is matched
};

// Adds a merged gene's counts to each study's (counts holds one per study).
void add_matches(const MergedGene &gene, std::vector<StudyMatches> &counts);

struct MergeSummary {
    long long genes = 0, variants = 0, kept_apart = 0;
    std::vector<StudyMatches> studies;  // one per study
    std::vector<std::string> traits;    // each study's trait, as its header gives it
    // The palindromic merged variants, and their list: a line each, "  GENE
    // CHR:POS:REF:ALT in studies 1,3", in the merged order.
    long long palindromic = 0;
    std::string palindromes;
    // Studies whose files give the law of their scores (format 2), and those
    // of binary traits that do not (format 1).
    long long with_law = 0, binary_without_law = 0;
};

// Merges the per-study files at paths into the three outputs. Genes come in
// the order of the first study that has them, then those only later studies
// have. Each file is read once, checked whole, into a temporary binary copy
// (on up to `threads` threads, one file each); the genes are then merged in
// batches on the threads and written in that order, so that memory holds
// the genes at work, whatever the files' sizes and gene orders, and the
// outputs are the same for any number of threads.
// Refused (FatalError naming both files) before a gene is written: a study
// of another trait type than the first study's (at its header, unless
// allow_mixed_traits), and a study that repeats an earlier one: the same
// header and the same first gene.
// With null (not null), the null file is written too when a study gives the
// law of its scores; summary.with_law says whether one did (the caller
// then keeps the file).
MergeSummary merge_studies(const std::vector<std::string> &paths, const WeightRule &rule, OutputFile &score,
                           OutputFile &mac, OutputFile &weight,
                           const std::function<void(const std::string &)> &report, int threads = 1,
                           bool allow_mixed_traits = false, OutputFile *null = nullptr);

#endif
