// PLINK 1 binary genotypes: the sample table (.fam), the variant table
// (.bim) and the genotype matrix (.bed, variant-major), memory-mapped so
// that a study of any size is read without loading it whole. Every fault
// throws FatalError naming the file and the row or byte.
#ifndef ZARN_IO_PLINK_FILES_H
#define ZARN_IO_PLINK_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct FamSample {
    std::string fid, iid;
    long long row = 0;  // the line of the file, for messages
};

struct BimVariant {
    std::string chrom, id;
    long long pos = 0;
    // A1 is the allele counted (the alternative allele as plink2 --make-bed
    // writes it); A2 the reference.
    std::string a1, a2;
};

// The samples of a .fam file: six fields a row (FID IID father mother sex
// phenotype); only the IDs are kept. A sample (FID and IID) listed twice is
// refused, naming both rows, as is a file without a sample.
std::vector<FamSample> read_fam(const std::string &path);

// The variants of a .bim file: six fields a row (chromosome, ID, cM,
// position, A1, A2), held in about 50 bytes a variant with their text
// (more while the table is built), and found by ID or by position.
class BimTable {
public:
    explicit BimTable(const std::string &path);

    std::size_t size() const { return pos_.size(); }
    BimVariant variant(std::size_t v) const;
    // The first variant of the file with this ID, or -1; shared, when
    // given, tells whether later variants carry the ID too (as "." IDs
    // often are).
    long long find_id(std::string_view id, bool *shared = nullptr) const;
    // Every variant with this ID, in file order (a scan of the table beyond
    // the first when the ID is shared: for messages).
    std::vector<std::size_t> all_with_id(std::string_view id) const;
    // The line of the file (from 1) that holds variant v.
    long long line_of(std::size_t v) const;
    // The variants at this chromosome and position, in file order; the
    // chromosome is matched by the key of its name (io/chromosome.h).
    std::vector<std::size_t> at_position(std::string_view chrom, long long pos) const;

private:
    // Field f (0 chromosome, 1 ID, 2 A1, 3 A2) of variant v.
    std::string_view field(std::size_t v, int f) const;
    std::uint64_t id_hash(std::string_view id) const;

    // Per variant, "CHR\tID\tA1\tA2\t" one after another in text_.
    std::string text_;
    std::vector<std::uint64_t> start_;
    std::vector<long long> pos_;
    // Open addressing on the ID: variant + 1, 0 for an empty slot.
    std::vector<std::uint32_t> by_id_;
    // The variants ordered by the key of the chromosome's name, then
    // position, then file order.
    std::vector<std::uint32_t> by_position_;
    // Per variant, whether later variants carry its ID (set on the first).
    std::vector<bool> shared_id_;
    // (variant, line) where the lines do not run on one a variant from the
    // step before (after blank lines).
    std::vector<std::pair<std::size_t, long long>> line_steps_;
};

// A genotype missing in the .bed.
inline constexpr signed char missing_genotype = -1;

class BedFile {
public:
    // Maps the file and checks its magic, its mode and its size against the
    // numbers of variants and samples. Anything but a regular file (a FIFO,
    // a device, a directory) is refused without waiting for it.
    BedFile(const std::string &path, std::size_t variants, std::size_t samples);
    BedFile(const BedFile &) = delete;
    BedFile &operator=(const BedFile &) = delete;
    ~BedFile();

    std::size_t variants() const { return variants_; }
    std::size_t samples() const { return samples_; }
    // The A1 counts (0, 1, 2, or missing_genotype) of variant v, one per
    // sample of the .fam.
    void read_counts(std::size_t v, std::vector<signed char> &counts) const;
    // The samples of variant v that carry A1 or whose call is missing, among
    // those kept: slot[i] is the place of .fam sample i among the samples
    // kept, or -1 for one left out (one entry per .fam sample). Fills place
    // with their slots in .fam order and count with their A1 counts (1, 2,
    // or missing_genotype). Skips the samples without A1 a word of 32
    // samples at a time, so that a rare variant costs little more than the
    // scan of its bytes.
    void read_carriers(std::size_t v, const std::vector<std::int32_t> &slot, std::vector<std::uint32_t> &place,
                       std::vector<signed char> &count) const;
    // Hands back the memory pages that hold variants [first, last): a
    // later read maps them from the file again. Keeps the resident size of
    // a run to the genes at work rather than the whole file.
    void release(std::size_t first, std::size_t last) const;

private:
    void unmap();

    std::string path_;
    std::size_t variants_, samples_, bytes_per_variant_;
    const std::uint8_t *map_ = nullptr;
    std::size_t map_size_ = 0;
};

#endif
