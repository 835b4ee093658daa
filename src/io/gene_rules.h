// What a gene of a per-study file must be, in one place: the reader of
// per-study files (ZARN-merge) refuses a gene that breaks a rule, and
// ZARN-study refuses a group file whose genes would break one, so that it
// never writes a file that ZARN-merge refuses. Each rule is a test and the
// reason of its refusal; the caller names the file and row in its own way.
#ifndef ZARN_IO_GENE_RULES_H
#define ZARN_IO_GENE_RULES_H

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "io/chromosome.h"

// A gene ID is a token (no white space; the readers refuse NUL bytes) that
// does not begin with '#', the mark of the per-study file's header lines and
// of its closing line ##end.
bool valid_gene_id(std::string_view id);
// The reason a gene ID that is not valid is refused.
std::string gene_id_fault(std::string_view id);

// A variant's reference and alternative alleles must differ: a variant of
// one allele has no score.
inline bool valid_alleles(std::string_view ref, std::string_view alt) { return ref != alt; }
std::string allele_fault(std::string_view ref);

// Two variants are one when they have the same chromosome (by the key of
// its name, io/chromosome.h), position and pair of alleles, in either
// orientation (the alleles compared as written). A gene that lists one
// twice would make its scores ambiguous, and the merge would take both for
// one variant. A and B have members chrom, pos, ref and alt.
template <class A, class B>
bool same_variant(const A &a, const B &b) {
    return a.pos == b.pos && same_chromosome(a.chrom, b.chrom) &&
           ((a.ref == b.ref && a.alt == b.alt) || (a.ref == b.alt && a.alt == b.ref));
}

// The place among a gene's earlier variants of the one that v repeats, or
// earlier.size() when v is new to the gene.
template <class Variant>
std::size_t repeated_variant(const std::vector<Variant> &earlier, const Variant &v) {
    for (std::size_t i = 0; i < earlier.size(); ++i)
        if (same_variant(earlier[i], v)) return i;
    return earlier.size();
}

// The reason a gene that lists a variant twice is refused, the variant as
// written the second time.
std::string repeated_variant_fault(std::string_view gene, std::string_view chrom, long long pos, std::string_view ref,
                                   std::string_view alt);

// The gene IDs of a file met so far, each with the row where it was first
// met: a gene takes one run of adjacent rows of a per-study file or of a
// group file, and one line of a set list.
class GeneFirstRows {
public:
    // 0 when id is new (it is kept with row), else the row where it was
    // first met.
    long long add(std::string_view id, long long row);

private:
    std::unordered_map<std::string, long long> rows_;
};

// The reason a gene met again is refused.
std::string gene_again_fault(std::string_view id, long long first_row);

#endif
