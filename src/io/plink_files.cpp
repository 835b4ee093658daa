#include "io/plink_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/file_descriptor.h"
#include "io/chromosome.h"
#include "io/reader.h"

namespace {

// Calls take(fields, row) for every row that holds a token, with its six
// fields and its line number; a row of any other number of fields is
// refused.
template <class Take>
void read_six_field_rows(const std::string &path, Take take) {
    RowReader in(path);
    if (!in.open()) fatal_cannot_open(path, in.open_error());
    std::string_view fields[6];
    for (std::string_view row; in.next_row(row);) {
        const char *p = row.data(), *end = p + row.size();
        std::size_t found = 0;
        while (found < 6 && !(fields[found] = next_token(p, end)).empty()) ++found;
        if (found < 6 || skip_token(p, end))
            fatal_row(path, in.line_number(),
                      format_text("%lld fields where 6 are expected", count_tokens(row.data(), end)));
        take(fields, in.line_number());
    }
}

// What a file that is not a regular one is, as a message names it.
const char *file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

}  // namespace

std::vector<FamSample> read_fam(const std::string &path) {
    std::vector<FamSample> samples;
    // The row of each sample, by FID and IID joined by a tab (which no
    // field holds).
    std::unordered_map<std::string, long long> rows;
    read_six_field_rows(path, [&](const std::string_view *f, long long row) {
        std::string key(f[0]);
        (key += '\t') += f[1];
        const auto added = rows.emplace(std::move(key), row);
        if (!added.second)
            fatal_row(path, row,
                      "the sample " + excerpt(f[0]) + " " + excerpt(f[1]) + " is listed twice (first at row " +
                          std::to_string(added.first->second) + ")");
        samples.push_back({std::string(f[0]), std::string(f[1]), row});
    });
    if (samples.empty()) throw FatalError("Error: " + path + " lists no sample.\n");
    return samples;
}

BimTable::BimTable(const std::string &path) {
    read_six_field_rows(path, [&](const std::string_view *f, long long row) {
        long long pos = 0;
        const std::string_view text = f[3];
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), pos);
        if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || pos < 0)
            fatal_row(path, row, "the position " + quoted_excerpt(text) + " is not a whole number of 0 or more");
        if (pos_.size() >= UINT32_MAX - 1) fatal_row(path, row, "more variants than this program can index");
        // Rows after blank lines: where the line numbers leave the count.
        if (row != line_of(pos_.size())) line_steps_.emplace_back(pos_.size(), row);
        start_.push_back(text_.size());
        for (int k : {0, 1, 4, 5}) (text_ += f[k]) += '\t';
        pos_.push_back(pos);
    });
    start_.push_back(text_.size());
    text_.shrink_to_fit();
    start_.shrink_to_fit();
    pos_.shrink_to_fit();

    std::size_t slots = 16;
    while (slots < 2 * pos_.size()) slots *= 2;
    by_id_.assign(slots, 0);
    shared_id_.assign(pos_.size(), false);
    for (std::size_t v = 0; v < pos_.size(); ++v) {
        const std::string_view id = field(v, 1);
        // The first of the variants that share an ID keeps it, marked as
        // shared.
        for (std::uint64_t at = id_hash(id) & (slots - 1);; at = (at + 1) & (slots - 1)) {
            if (by_id_[at] == 0) {
                by_id_[at] = static_cast<std::uint32_t>(v + 1);
                break;
            }
            if (field(by_id_[at] - 1, 1) == id) {
                shared_id_[by_id_[at] - 1] = true;
                break;
            }
        }
    }
    // By the key of the chromosome's name, so that a group file that writes
    // chromosomes otherwise than the .bim (`1` for `chr1`) finds them. The
    // names are few and the variants many: the variants are put in the order
    // of their names' keys by counting, then each chromosome's by position,
    // with no more memory than the index itself.
    std::unordered_map<std::string_view, std::uint32_t> name_rank;
    std::vector<std::string_view> names;
    for (std::size_t v = 0; v < pos_.size(); ++v)
        if (name_rank.emplace(field(v, 0), 0).second) names.push_back(field(v, 0));
    std::sort(names.begin(), names.end(),
              [](std::string_view a, std::string_view b) { return chromosome_key(a) < chromosome_key(b); });
    std::vector<std::size_t> first(names.size() + 1, 0);
    for (std::size_t n = 0, rank = 0; n < names.size(); ++n) {
        if (n > 0 && chromosome_key(names[n]) != chromosome_key(names[n - 1])) ++rank;
        name_rank[names[n]] = static_cast<std::uint32_t>(rank);
    }
    for (std::size_t v = 0; v < pos_.size(); ++v) ++first[name_rank[field(v, 0)] + 1];
    for (std::size_t r = 1; r < first.size(); ++r) first[r] += first[r - 1];
    by_position_.resize(pos_.size());
    std::vector<std::size_t> next(first.begin(), first.end() - 1);
    for (std::size_t v = 0; v < pos_.size(); ++v) by_position_[next[name_rank[field(v, 0)]]++] = static_cast<std::uint32_t>(v);
    for (std::size_t r = 0; r + 1 < first.size(); ++r)
        std::sort(by_position_.begin() + static_cast<std::ptrdiff_t>(first[r]),
                  by_position_.begin() + static_cast<std::ptrdiff_t>(first[r + 1]),
                  [&](std::uint32_t a, std::uint32_t b) { return pos_[a] != pos_[b] ? pos_[a] < pos_[b] : a < b; });
}

// Steps over f tabs from the variant's start. The view points into text_, so it is valid only
// while the table lives, and v is not checked.
std::string_view BimTable::field(std::size_t v, int f) const {
    std::size_t from = start_[v];
    for (int k = 0; k < f; ++k) from = text_.find('\t', from) + 1;
    return std::string_view(text_).substr(from, text_.find('\t', from) - from);
}

// FNV-1a.
std::uint64_t BimTable::id_hash(std::string_view id) const {
    std::uint64_t h = 1469598103934665603ULL;
    // Without the cast a byte above 127 could sign-extend and flip the upper bits of h. The
    // product wraps modulo 2^64.
    for (char c : id) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    return h;
}

BimVariant BimTable::variant(std::size_t v) const {
    BimVariant out;
    out.chrom = std::string(field(v, 0));
    out.id = std::string(field(v, 1));
    out.pos = pos_[v];
    out.a1 = std::string(field(v, 2));
    out.a2 = std::string(field(v, 3));
    return out;
}

long long BimTable::find_id(std::string_view id, bool *shared) const {
    if (shared) *shared = false;
    const std::size_t mask = by_id_.size() - 1;
    for (std::uint64_t at = id_hash(id) & mask; by_id_[at] != 0; at = (at + 1) & mask) {
        const std::size_t v = by_id_[at] - 1;
        if (field(v, 1) != id) continue;
        if (shared) *shared = shared_id_[v];
        return static_cast<long long>(v);
    }
    return -1;
}

std::vector<std::size_t> BimTable::all_with_id(std::string_view id) const {
    std::vector<std::size_t> found;
    const long long first = find_id(id);
    if (first < 0) return found;
    found.push_back(static_cast<std::size_t>(first));
    if (!shared_id_[static_cast<std::size_t>(first)]) return found;
    for (std::size_t v = static_cast<std::size_t>(first) + 1; v < pos_.size(); ++v)
        if (field(v, 1) == id) found.push_back(v);
    return found;
}

long long BimTable::line_of(std::size_t v) const {
    // The last step at or before v: the lines run on one by one from it.
    auto step = std::upper_bound(line_steps_.begin(), line_steps_.end(), v,
                                 [](std::size_t at, const std::pair<std::size_t, long long> &s) { return at < s.first; });
    if (step == line_steps_.begin()) return static_cast<long long>(v) + 1;
    --step;
    return step->second + static_cast<long long>(v - step->first);
}

std::vector<std::size_t> BimTable::at_position(std::string_view chrom, long long pos) const {
    const std::string_view key = chromosome_key(chrom);
    const auto first = std::lower_bound(by_position_.begin(), by_position_.end(), 0, [&](std::uint32_t v, int) {
        const int c = chromosome_key(field(v, 0)).compare(key);
        return c != 0 ? c < 0 : pos_[v] < pos;
    });
    std::vector<std::size_t> found;
    for (auto it = first; it != by_position_.end() && pos_[*it] == pos && chromosome_key(field(*it, 0)) == key; ++it)
        found.push_back(*it);
    return found;
}

BedFile::BedFile(const std::string &path, std::size_t variants, std::size_t samples)
    : path_(path), variants_(variants), samples_(samples), bytes_per_variant_((samples + 3) / 4) {
    // The genotypes are mapped, which needs a regular file. Opened without
    // waiting, a FIFO without a writer (or a device) cannot block the run
    // before it is refused.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) fatal_cannot_open(path, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fatal_cannot_open(path, errno);
    if (!S_ISREG(info.st_mode))
        throw FatalError("Error: " + path + " is " + file_kind(info.st_mode) +
                         ", not a regular file: the genotypes are memory-mapped, which needs a regular file.\n");
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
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
    // The byte 0xD8 is 11 01 10 00 in bits, read from the right: its four samples get 2, 1,
    // missing and 0.
    for (std::size_t i = 0; i < samples_; ++i) counts[i] = code_count[(bytes[i / 4] >> (2 * (i % 4))) & 3];
}

void BedFile::read_carriers(std::size_t v, const std::vector<std::int32_t> &slot, std::vector<std::uint32_t> &place,
                            std::vector<signed char> &count) const {
    static constexpr signed char code_count[4] = {2, missing_genotype, 1, 0};
    place.clear();
    count.clear();
    const std::uint8_t *bytes = map_ + 3 + v * bytes_per_variant_;
    const auto take = [&](std::size_t sample, unsigned code) {
        const std::int32_t at = slot[sample];
        if (at < 0) return;
        place.push_back(static_cast<std::uint32_t>(at));
        count.push_back(code_count[code]);
    };
    // Eight bytes hold 32 samples; the code 11 (no A1) is the common one.
    const std::size_t words = samples_ / 32;
    for (std::size_t w = 0; w < words; ++w) {
        const std::uint8_t *b = bytes + 8 * w;
        std::uint64_t word = 0;
        // Assembled from the last byte down, so the first sample lands in the lowest bits whatever
        // the byte order of the machine.
        for (int k = 7; k >= 0; --k) word = (word << 8) | b[k];
        // One bit, the low one of its pair, for every code other than 11.
        std::uint64_t other = ~word;
        // After the inversion 11 becomes 00 and the other codes keep at least one set bit; the
        // shift folds the high bit onto the low one. The mask drops the high positions, where bits
        // of the neighbouring pair arrive.
        other = (other | (other >> 1)) & 0x5555555555555555ULL;
        while (other) {
            const unsigned bit = static_cast<unsigned>(__builtin_ctzll(other));
            // Clears the lowest set bit, so the loop runs once per sample found, in ascending
            // order.
            other &= other - 1;
            take(32 * w + bit / 2, static_cast<unsigned>(word >> bit) & 3);
        }
    }
    // The samples past the last full word, such as 64 to 69 of 70, go singly, since an eight-byte
    // read could run beyond this variant's bytes. Padding bits in the last byte are not looked at.
    for (std::size_t i = 32 * words; i < samples_; ++i) {
        const unsigned code = (bytes[i / 4] >> (2 * (i % 4))) & 3;
        if (code != 3) take(i, code);
    }
}

void BedFile::release(std::size_t first, std::size_t last) const {
    if (!map_ || first >= last) return;
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Whole pages around the variants' bytes: a neighbour still at work
    // only maps its page again.
    const std::size_t from = (3 + first * bytes_per_variant_) / page * page;
    // With 4096-byte pages and 250 bytes a variant, variants [100, 200) lie in bytes 25003 to
    // 50003, widened to 24576 to 53248. The minimum keeps the end within the mapping.
    const std::size_t to = std::min(map_size_, (3 + last * bytes_per_variant_ + page - 1) / page * page);
    if (from < to) ::madvise(const_cast<std::uint8_t *>(map_) + from, to - from, MADV_DONTNEED);
}
