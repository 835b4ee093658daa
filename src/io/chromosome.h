// Chromosome names as the studies of a consortium write them: `1` and
// `chr1`, `X`, `chrX` and PLINK's `23` name one chromosome. Variants are
// matched across studies, and group-file names against a .bim, by the key
// of their chromosome's name; the names themselves are written as found.
#ifndef ZARN_IO_CHROMOSOME_H
#define ZARN_IO_CHROMOSOME_H

#include <string_view>

// The key of a chromosome name: two names get the same key exactly when
// they name the same chromosome.
//   - A leading `chr`, in any case, is dropped when something follows it.
//   - What is left is compared as written, except that the sex and
//     mitochondrial chromosomes are recognised in any case and by PLINK's
//     numeric codes: `X` and `23`, `Y` and `24`, `XY` and `25` (the
//     pseudo-autosomal region), `M`, `MT` and `26`; their keys are `X`,
//     `Y`, `XY` and `MT`.
// So `chr1`, `CHR1` and `1` share the key `1`; `chrM`, `MT`, `m` and `26`
// share `MT`; `01` and `1`, or `chr_1` and `1`, do not. The key is a view
// of name or of a constant string.
std::string_view chromosome_key(std::string_view name);

// Whether two names name the same chromosome.
inline bool same_chromosome(std::string_view a, std::string_view b) {
    return a == b || chromosome_key(a) == chromosome_key(b);
}

#endif
