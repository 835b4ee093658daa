/*
 * Tests a gene ID, remembers the row where each was first met, and words refusals as fragments to
 * follow a caller's file and row.
 */
#include "io/gene_rules.h"

#include "io/reader.h"

bool valid_gene_id(std::string_view id) { return !id.empty() && id[0] != '#'; }

std::string gene_id_fault(std::string_view id) {
    return "the gene ID " + quoted_excerpt(id) + " begins with '#', which marks the header lines of a per-study file";
}

std::string allele_fault(std::string_view ref) {
    return "the reference and alternative alleles are the same, " + quoted_excerpt(ref);
}

std::string repeated_variant_fault(std::string_view gene, std::string_view chrom, long long pos, std::string_view ref,
                                   std::string_view alt) {
    return "gene " + quoted_excerpt(gene) + " lists the variant " + excerpt(chrom) + ":" + std::to_string(pos) + ":" +
           excerpt(ref) + ":" + excerpt(alt) + " twice";
}

long long GeneFirstRows::add(std::string_view id, long long row) {
    // emplace leaves an existing entry alone, so later meetings still report the first row:
    // add("G1", 5) returns 0, then add("G1", 9) returns 5. Since 0 means new, rows must count from
    // 1.
    const auto added = rows_.emplace(std::string(id), row);
    return added.second ? 0 : added.first->second;
}

std::string gene_again_fault(std::string_view id, long long first_row) {
    return "gene " + quoted_excerpt(id) + " is listed again (first at row " + std::to_string(first_row) + ")";
}
