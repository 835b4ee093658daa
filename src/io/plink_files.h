// PLINK 1 binary genotypes: the sample table (.fam), the variant table
// (.bim) and the genotype matrix (.bed, variant-major), memory-mapped so
// that a study of any size is read without loading it whole. Every fault
// throws FatalError naming the file and the row or byte.
#ifndef ZARN_IO_PLINK_FILES_H
#define ZARN_IO_PLINK_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FamSample {
    std::string fid, iid;
};

struct BimVariant {
    std::string chrom, id;
    long long pos = 0;
    // A1 is the allele counted (the alternative allele as plink2 --make-bed
    // writes it); A2 the reference.
    std::string a1, a2;
};

// The samples of a .fam file: six fields a row (FID IID father mother sex
// phenotype); only the IDs are kept.
std::vector<FamSample> read_fam(const std::string &path);

// The variants of a .bim file: six fields a row (chromosome, ID, cM,
// position, A1, A2).
std::vector<BimVariant> read_bim(const std::string &path);

// A genotype missing in the .bed.
inline constexpr signed char missing_genotype = -1;

class BedFile {
public:
    // Maps the file and checks its magic, its mode and its size against the
    // numbers of variants and samples.
    BedFile(const std::string &path, std::size_t variants, std::size_t samples);
    BedFile(const BedFile &) = delete;
    BedFile &operator=(const BedFile &) = delete;
    ~BedFile();

    std::size_t variants() const { return variants_; }
    std::size_t samples() const { return samples_; }
    // The A1 counts (0, 1, 2, or missing_genotype) of variant v, one per
    // sample of the .fam.
    void read_counts(std::size_t v, std::vector<signed char> &counts) const;

private:
    void unmap();

    std::string path_;
    std::size_t variants_, samples_, bytes_per_variant_;
    const std::uint8_t *map_ = nullptr;
    std::size_t map_size_ = 0;
};

#endif
