/*
 * Keeps encoded genes in a temporary file so that they can be read back by index, in any order,
 * while only ids, variant counts and byte offsets stay in memory. Genes are turned into bytes
 * either by append or by encode followed by append_encoded, then gathered in a buffer that is
 * written out in large pieces. finish must come after the last gene and before the first read,
 * because read looks only in the file. Writer and reader share one field order and one extended
 * setting, with no tags in the bytes to reveal a mismatch.
 */
#include "io/study_spill.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/file_io.h"

namespace {

// Copies the value's own memory, so T must be trivially copyable and the bytes suit only a reader
// with the same type sizes and byte order.
template <class T>
void put(std::string &out, const T &value) {
    out.append(reinterpret_cast<const char *>(&value), sizeof value);
}

// The length goes first, as the text has no terminator: "chr1" takes 4 + 4 = 8 bytes.
void put_text(std::string &out, std::string_view text) {
    put(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

// A gene's bytes: its variant count and first row, then per variant its
// texts, numbers and covariances (cov_of(i) the first of variant i's i + 1).
template <class Variants, class Covariances>
void put_gene(std::string &out, const Variants &variants, long long first_row, bool extended, Covariances cov_of) {
    put(out, static_cast<std::uint32_t>(variants.size()));
    put(out, first_row);
    for (std::size_t i = 0; i < variants.size(); ++i) {
        const auto &v = variants[i];
        put_text(out, v.chrom);
        put_text(out, v.ref);
        put_text(out, v.alt);
        put(out, v.pos);
        put(out, v.alt_count);
        put(out, v.n_called);
        put(out, v.score);
        // The count is not stored, since the reader derives i + 1 from the variant's place.
        out.append(reinterpret_cast<const char *>(cov_of(i)), (i + 1) * sizeof(double));
        // The further columns of format 2.
        if (!extended) continue;
        put(out, v.case_alt_count);
        put(out, v.control_alt_count);
        put(out, v.p);
        put(out, v.var_adj);
        put(out, v.shift);
        put_text(out, v.carriers);
    }
}

// Reads back what put wrote, in the same order.
class Cursor {
public:
    explicit Cursor(const char *bytes) : at_(bytes) {}
    template <class T>
    T get() {
        T value;
        // Fields follow texts of any length and may be unaligned, hence memcpy and not a cast
        // pointer.
        std::memcpy(&value, at_, sizeof value);
        at_ += sizeof value;
        return value;
    }
    std::string text() {
        const auto size = get<std::uint32_t>();
        std::string out(at_, size);
        at_ += size;
        return out;
    }
    void doubles(std::vector<double> &out, std::size_t n) {
        out.resize(n);
        std::memcpy(out.data(), at_, n * sizeof(double));
        at_ += n * sizeof(double);
    }

private:
    const char *at_;
};

constexpr std::size_t flush_bytes = 1 << 20;

}  // namespace

StudySpill::StudySpill(bool extended) : extended_(extended) {
    const std::string folder = temporary_directory();
    path_ = folder + "/zarn-merge-XXXXXX";
    fd_ = unlinked_temporary_file(path_);
    if (!fd_.valid())
        throw FatalError(
            format_text("Error: Cannot create a temporary file in '%s' (%s).\n", folder.c_str(), std::strerror(errno)));
    // start_ holds one entry more than there are genes: after genes of 100 and 50 bytes it is 0,
    // 100, 150.
    start_.push_back(0);
}

void StudySpill::append(const StudyGene &gene) {
    // Checked before encoding, which would otherwise read past the end of a short cov.
    for (std::size_t i = 0; i < gene.variants.size(); ++i)
        if (gene.variants[i].cov.size() != i + 1)
            throw FatalError(format_text("Error: Gene '%s', variant %zu: %zu covariances where %zu are expected.\n",
                                         gene.id.c_str(), i + 1, gene.variants[i].cov.size(), i + 1));
    std::string bytes;
    put_gene(bytes, gene.variants, gene.first_row, extended_, [&](std::size_t i) { return gene.variants[i].cov.data(); });
    append_encoded(gene.id, gene.variants.size(), bytes);
}

// Adds to bytes without clearing it, and uses the packed triangle: variant 3 starts at 3 * 4 / 2 =
// 6 and takes numbers 6 to 9. extended must equal the setting of the spill that receives the
// bytes.
void StudySpill::encode(const ParsedGene &gene, bool extended, std::string &bytes) {
    put_gene(bytes, gene.variants, gene.first_row, extended,
             [&](std::size_t i) { return gene.cov.data() + i * (i + 1) / 2; });
}

void StudySpill::append_encoded(std::string_view id, std::size_t variants, std::string_view bytes) {
    ids_.emplace_back(id);
    variants_.push_back(static_cast<std::uint32_t>(variants));
    buffer_.append(bytes.data(), bytes.size());
    // The end of this gene in the file, counting bytes still in the buffer, is also the start of
    // the next.
    start_.push_back(written_ + buffer_.size());
    if (buffer_.size() >= flush_bytes) flush();
}

void StudySpill::finish() {
    flush();
    // Swapping with an empty string releases the buffer's memory, which clear() would normally
    // keep.
    std::string().swap(buffer_);
}

void StudySpill::flush() {
    if (const int error = write_fully(fd_.get(), buffer_.data(), buffer_.size()))
        throw FatalError(format_text("Error: Cannot write the temporary file '%s' (%s).\n", path_.c_str(),
                                     std::strerror(error)));
    // Moves on together with the emptying of the buffer, so their sum, from which offsets are
    // made, is unchanged.
    written_ += buffer_.size();
    buffer_.clear();
}

void StudySpill::read(std::size_t g, StudyGene &gene) const {
    // Each thread's buffer keeps its size from gene to gene: the largest
    // gene's, never filled but by the reads.
    static thread_local std::vector<char> bytes;
    const std::size_t size = start_[g + 1] - start_[g];
    if (bytes.size() < size) bytes.resize(size);
    int error = 0;
    if (pread_fully(fd_.get(), bytes.data(), size, start_[g], error) != size)
        throw FatalError(format_text("Error: Cannot read the temporary file '%s'.\n", path_.c_str()));
    Cursor in(bytes.data());
    gene.id = ids_[g];
    gene.variants.resize(in.get<std::uint32_t>());
    gene.first_row = in.get<long long>();
    for (std::size_t i = 0; i < gene.variants.size(); ++i) {
        StudyVariant &v = gene.variants[i];
        v.chrom = in.text();
        v.ref = in.text();
        v.alt = in.text();
        v.pos = in.get<long long>();
        v.alt_count = in.get<long long>();
        v.n_called = in.get<long long>();
        v.score = in.get<double>();
        in.doubles(v.cov, i + 1);
        // Without the further columns, those fields of v keep what they held before the call.
        if (!extended_) continue;
        v.case_alt_count = in.get<long long>();
        v.control_alt_count = in.get<long long>();
        v.p = in.get<double>();
        v.var_adj = in.get<double>();
        v.shift = in.get<double>();
        v.carriers = in.text();
    }
}
