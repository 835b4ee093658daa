#include "io/plink_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string_view>

#include "base/error.h"
#include "base/file_descriptor.h"
#include "io/reader.h"

namespace {

[[noreturn]] void refuse_row(const std::string &path, long long row, const std::string &reason) {
    throw FatalError(format_text("Error: %s, row %lld: %s\n", path.c_str(), row, reason.c_str()));
}

// Calls take(fields, row) for every line that is not blank; a line of any
// other number of fields than six is refused.
template <class Take>
void read_six_field_rows(const std::string &path, Take take) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fatal_cannot_open(path, errno);
    std::string line;
    long long row = 0;
    while (std::getline(in, line)) {
        ++row;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::vector<std::string_view> fields = line_tokens(line);
        if (fields.empty()) continue;
        if (fields.size() != 6)
            refuse_row(path, row, format_text("%zu fields where 6 are expected", fields.size()));
        take(fields, row);
    }
}

}  // namespace

std::vector<FamSample> read_fam(const std::string &path) {
    std::vector<FamSample> samples;
    read_six_field_rows(path, [&](const std::vector<std::string_view> &f, long long) {
        samples.push_back({std::string(f[0]), std::string(f[1])});
    });
    if (samples.empty()) throw FatalError("Error: " + path + " lists no sample.\n");
    return samples;
}

std::vector<BimVariant> read_bim(const std::string &path) {
    std::vector<BimVariant> variants;
    read_six_field_rows(path, [&](const std::vector<std::string_view> &f, long long row) {
        BimVariant v;
        v.chrom = std::string(f[0]);
        v.id = std::string(f[1]);
        const std::string_view pos = f[3];
        const auto parsed = std::from_chars(pos.data(), pos.data() + pos.size(), v.pos);
        if (parsed.ec != std::errc() || parsed.ptr != pos.data() + pos.size() || v.pos < 0)
            refuse_row(path, row, "the position '" + std::string(pos) + "' is not a whole number of 0 or more");
        v.a1 = std::string(f[4]);
        v.a2 = std::string(f[5]);
        variants.push_back(std::move(v));
    });
    return variants;
}

BedFile::BedFile(const std::string &path, std::size_t variants, std::size_t samples)
    : path_(path), variants_(variants), samples_(samples), bytes_per_variant_((samples + 3) / 4) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) fatal_cannot_open(path, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) fatal_cannot_open(path, errno ? errno : EISDIR);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > 0) {
        void *map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (map == MAP_FAILED) fatal_cannot_open(path, errno);
        map_ = static_cast<const std::uint8_t *>(map);
        map_size_ = size;
    }
    if (size < 3 || map_[0] != 0x6c || map_[1] != 0x1b) {
        unmap();
        throw FatalError("Error: " + path + ", bytes 1-2: not a PLINK 1 .bed file (its magic number is not 6c 1b).\n");
    }
    if (map_[2] != 0x01) {
        const unsigned mode = map_[2];
        unmap();
        throw FatalError(format_text("Error: %s, byte 3: mode %02x, not the variant-major mode 01 (%s).\n", path.c_str(),
                                     mode, mode == 0 ? "sample-major files are not read" : "unknown mode"));
    }
    const std::uint64_t expected = 3 + static_cast<std::uint64_t>(variants) * bytes_per_variant_;
    if (size != expected) {
        unmap();
        throw FatalError(format_text(
            "Error: %s holds %llu bytes where %zu variants of the .bim and %zu samples of the .fam need %llu.\n",
            path.c_str(), static_cast<unsigned long long>(size), variants, samples,
            static_cast<unsigned long long>(expected)));
    }
    // Genes read their variants in group-file order, not file order.
    ::madvise(const_cast<std::uint8_t *>(map_), map_size_, MADV_RANDOM);
}

BedFile::~BedFile() { unmap(); }

void BedFile::unmap() {
    if (map_) ::munmap(const_cast<std::uint8_t *>(map_), map_size_);
    map_ = nullptr;
}

void BedFile::read_counts(std::size_t v, std::vector<signed char> &counts) const {
    // Two bits a sample, the first sample in the low bits: 00 two copies of
    // A1, 01 missing, 10 one copy, 11 none.
    static constexpr signed char code_count[4] = {2, missing_genotype, 1, 0};
    counts.resize(samples_);
    const std::uint8_t *bytes = map_ + 3 + v * bytes_per_variant_;
    for (std::size_t i = 0; i < samples_; ++i) counts[i] = code_count[(bytes[i / 4] >> (2 * (i % 4))) & 3];
}
