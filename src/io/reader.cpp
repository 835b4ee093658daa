#include "io/reader.h"

#include <fast_float/fast_float.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/error.h"
#include "base/file_io.h"

namespace {

// Files that are not mapped are read in blocks of 1 MB (the buffer grows
// only for a longer row).
constexpr std::size_t READ_BLOCK = std::size_t(1) << 20;
// Pages of a mapped file are handed back 16 MB at a time, keeping the last
// 16 MB read resident.
constexpr std::size_t RELEASE_STEP = std::size_t(1) << 24;

}  // namespace

// ---------------------------------------------------------------------------
// Text conversions

double token_to_double(std::string_view token) {
    // Plain decimal spellings take an exact fast path when it consumes the
    // whole token: the result is then the correctly rounded value, which is
    // what strtod gives. Everything else (a sign other than '-', hex floats,
    // inf and nan spellings, trailing junk) goes to strtod itself.
    const char *first = token.data(), *last = first + token.size();
    const char *digits = (first < last && *first == '-') ? first + 1 : first;
    if (digits < last && ((*digits >= '0' && *digits <= '9') || *digits == '.')) {
        double value;
        auto result = fast_float::from_chars(first, last, value);
        if (result.ec == std::errc() && result.ptr == last) return value;
    }
    std::string copy(token);
    return std::strtod(copy.c_str(), nullptr);
}

int leading_int(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) return static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// Number of tokens in [p, end): the bytes that are not white space and
// follow white space (or begin the range), counted 64 bytes at a time.
long long count_tokens(const char *p, const char *end) {
    long long count = 0;
    bool in_token = false;
#if defined(__SSE2__)
    while (end - p >= 64) {
        const std::uint64_t spaces = std::uint64_t(space_mask16(p)) | std::uint64_t(space_mask16(p + 16)) << 16 |
                                     std::uint64_t(space_mask16(p + 32)) << 32 |
                                     std::uint64_t(space_mask16(p + 48)) << 48;
        const std::uint64_t token_bytes = ~spaces;
        count += popcount64(token_bytes & ~((token_bytes << 1) | (in_token ? 1u : 0u)));
        in_token = token_bytes >> 63;
        p += 64;
    }
#endif
    for (; p < end; ++p) {
        bool space = is_space(*p);
        count += (!space && !in_token);
        in_token = !space;
    }
    return count;
}


// One more fact about the error just printed, as a line on standard error.
// The console report is flushed first so that the two read in order.
namespace {

// A fatal fault of the reading layer.
[[noreturn]] void read_fault(std::string report, std::string fact = std::string()) {
    throw FatalError(std::move(report), std::move(fact));
}

[[noreturn]] void fatal_long_row(const std::string &path, long long line, std::size_t limit) {
    read_fault(format_text("\nError: Row %lld of file '%s' is longer than %zu MB; input files must be text with line feeds.\n",
                           line, path.c_str(), limit >> 20));
}

}  // namespace

[[noreturn]] void fatal_cannot_open(const std::string &path, int error) {
    read_fault(format_text("fail\nError: Cannot open input file '%s'.\n", path.c_str()),
               format_text("Cannot open '%s': %s", path.c_str(), std::strerror(error)));
}

FatalError row_shape_error(const std::string &path, long long line, long long found, long long expected) {
    return FatalError(format_text("\nError: Row %lld of file '%s' holds %lld tokens where %lld are expected.\n", line,
                                  path.c_str(), found, expected));
}

[[noreturn]] void fatal_row(const std::string &path, long long line, const std::string &reason, const std::string &fact) {
    throw FatalError(format_text("Error: %s, row %lld: %s.\n", path.c_str(), line, reason.c_str()), fact);
}

[[noreturn]] void fatal_row_shape(const std::string &path, long long line, long long found, long long expected) {
    throw row_shape_error(path, line, found, expected);
}

namespace {

// The first bytes of a long text that a message shows: about three
// quarters of the bound, ending before a UTF-8 continuation byte.
std::string_view excerpt_head(std::string_view text) {
    std::size_t size = excerpt_bytes * 3 / 4;
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
    return text.substr(0, size);
}

// The text as a message line shows it. A carriage return, vertical tab or
// form feed inside a line (a file with old Mac line ends is one long line)
// would move a terminal's cursor and garble the message: each is written
// as its C escape. No token holds one, so a token shows as it is.
std::string shown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\r') out += "\\r";
        else if (c == '\v') out += "\\v";
        else if (c == '\f') out += "\\f";
        else out += c;
    }
    return out;
}

}  // namespace

std::string excerpt(std::string_view text) {
    if (text.size() <= excerpt_bytes) return shown(text);
    return shown(excerpt_head(text)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string quoted_excerpt(std::string_view text) {
    if (text.size() <= excerpt_bytes) return "'" + shown(text) + "'";
    return "'" + shown(excerpt_head(text)) + "...' (" + std::to_string(text.size()) + " bytes)";
}

std::vector<std::string_view> line_tokens(std::string_view line) {
    std::vector<std::string_view> tokens;
    const char *p = line.data(), *end = p + line.size();
    for (std::string_view t = next_token(p, end); !t.empty(); t = next_token(p, end)) tokens.push_back(t);
    return tokens;
}

bool holds_token(std::string_view line) {
    for (const char c : line)
        if (!is_space(c)) return true;
    return false;
}

[[noreturn]] void fatal_nul(const std::string &path, long long line) {
    read_fault(format_text("\nError: Row %lld of file '%s' holds a NUL byte; input files must be plain text.\n", line,
                           path.c_str()));
}

namespace {

[[noreturn]] void fatal_copy(const std::string &path, int error) {
    read_fault(format_text("\nError: Cannot keep a copy of input file '%s' in the temporary directory '%s'.\n",
                           path.c_str(), temporary_directory().c_str()),
               format_text("Copy of '%s': %s", path.c_str(), std::strerror(error)));
}

// An unlinked temporary file, open for reading and writing: it disappears
// with the process, whatever way the run ends.
int make_temporary_file(const std::string &path) {
    std::string name = temporary_directory() + "/ZARN-input-XXXXXX";
    FileDescriptor fd = unlinked_temporary_file(name);
    if (!fd.valid()) fatal_copy(path, errno);
    return fd.release();
}

}  // namespace

// Significant digits of the number token [p, token_end): the digits of its
// mantissa from the first non-zero one on ("0.00120" has three,
// "6.000000000000006" sixteen). row_end bounds what may be read.
int significant_digits(const char *p, const char *token_end, const char *row_end) {
#if defined(__SSE2__)
    const std::ptrdiff_t length = token_end - p;
    if (length <= 16 && row_end - p >= 16) {
        // One window: masks of the digits, the non-zero digits and an
        // exponent mark within the token.
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const unsigned inside = length == 16 ? 0xFFFFu : (1u << length) - 1u;
        const __m128i offset = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
        const unsigned digit =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(9)), offset)));
        const unsigned zero = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('0'))));
        const unsigned mark = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('e')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('E')))));
        unsigned mantissa = inside;
        if (mark & inside) mantissa = (1u << __builtin_ctz(mark & inside)) - 1u;
        const unsigned nonzero = digit & ~zero & mantissa;
        if (nonzero == 0) return 0;
        return popcount16(digit & mantissa & ~((1u << __builtin_ctz(nonzero)) - 1u));
    }
#endif
    (void)row_end;
    int digits = 0;
    bool leading = true;
    for (; p < token_end; ++p) {
        const char ch = *p;
        if (ch >= '0' && ch <= '9') {
            if (leading && ch == '0') continue;
            leading = false;
            digits++;
        } else if (ch == 'e' || ch == 'E') {
            break;
        }
    }
    return digits;
}

// ---------------------------------------------------------------------------
// Row reader

RowReader::RowReader(std::string path, bool map_files, std::size_t max_line)
    : path_(std::move(path)), map_files_(map_files), max_line_(max_line) {}

RowReader::~RowReader() {
    gzip_.reset();  // its threads read the file
    if (map_) ::munmap(map_, map_size_);
    if (fd_ >= 0) ::close(fd_);
    if (copy_fd_ >= 0) ::close(copy_fd_);
}

bool RowReader::open() {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        open_error_ = errno;
        return false;
    }
    return start_reading();
}

bool RowReader::open_fd(int fd) {
    fd_ = fd;
    return start_reading();
}

bool RowReader::start_reading() {
    struct stat st;
    const bool known = ::fstat(fd_, &st) == 0;
    if (!known || S_ISDIR(st.st_mode)) {
        open_error_ = known ? EISDIR : errno;
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    regular_ = S_ISREG(st.st_mode);
    device_ = static_cast<std::uint64_t>(st.st_dev);
    inode_ = static_cast<std::uint64_t>(st.st_ino);

    // gzip and BGZF files are recognised by their first bytes. They are
    // decompressed as they are read; the first reading keeps the text in a
    // copy, so that the second never decompresses again. (A read error
    // here is met again, and reported, by the reading proper.)
    std::vector<unsigned char> head(16);
    int head_error = 0;
    head.resize(regular_ ? pread_fully(fd_, head.data(), head.size(), 0, head_error)
                         : read_fully(fd_, head.data(), head.size(), head_error));
    compression_ = detect_compression(head.data(), head.size());
    if (keep_copy_ && (!regular_ || compression_ != Compression::none)) copy_fd_ = make_temporary_file(path_);
    if (compression_ != Compression::none) {
        gzip_ = std::make_unique<GzipReader>(fd_, regular_ ? std::vector<unsigned char>{} : head);
        if (threads_ > 1) gzip_->read_ahead(threads_);
        buffer_.resize(std::min<std::size_t>(READ_BLOCK, std::max<std::size_t>(max_line_, 16)));
        data_ = buffer_.data();
        return true;
    }
    if (map_files_ && S_ISREG(st.st_mode) && st.st_size > 0) {
        void *map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd_, 0);
        if (map != MAP_FAILED) {
            map_ = static_cast<char *>(map);
            map_size_ = static_cast<std::size_t>(st.st_size);
            ::madvise(map_, map_size_, MADV_SEQUENTIAL);
            data_ = map_;
            end_ = map_size_;
            eof_ = true;
            return true;
        }
    }
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    buffer_.resize(std::min<std::size_t>(READ_BLOCK, std::max<std::size_t>(max_line_, 16)));
    data_ = buffer_.data();
    // What was read to recognise a stream comes first.
    if (!regular_) {
        if (!head.empty()) {
            std::memcpy(buffer_.data(), head.data(), head.size());
            if (std::memchr(head.data(), '\0', head.size())) fatal_nul(path_, 1);
        }
        end_ = head.size();
    }
    return true;
}

int RowReader::take_copy() {
    if (copy_fd_ < 0 || !copy_done_) return -1;
    const int fd = copy_fd_;
    copy_fd_ = -1;
    if (::lseek(fd, 0, SEEK_SET) != 0) fatal_copy(path_, errno);
    return fd;
}

void RowReader::copy_out(const char *data, std::size_t size) {
    if (copy_fd_ < 0) return;
    if (const int error = write_fully(copy_fd_, data, size)) fatal_copy(path_, error);
}

bool RowReader::next_row(std::string_view &row) {
    while (next_line(row))
        if (holds_token(row)) return true;
    return false;
}

bool RowReader::next_line(std::string_view &line) {
    for (;;) {
        const char *start = data_ + begin_;
        // Bytes after begin_ already searched (a row that spans many reads
        // is searched once, not once per read).
        if (auto *nl = static_cast<const char *>(std::memchr(start + searched_, '\n', end_ - begin_ - searched_))) {
            line = {start, static_cast<std::size_t>(nl - start)};
            begin_ += line.size() + 1;
            searched_ = 0;
            ++line_;
            release_read_part();
            break;
        }
        searched_ = end_ - begin_;
        if (eof_) {
            if (begin_ == end_) {
                // Everything read: the rest of the block goes to the copy.
                if (!copy_done_ && !map_) copy_out(buffer_.data(), end_);
                copy_done_ = true;
                return false;
            }
            line = {start, end_ - begin_};
            begin_ = end_;
            searched_ = 0;
            ++line_;
            break;
        }
        fill();
    }
    // A byte-order mark (UTF-8) before the first row is not part of it.
    if (line_ == 1 && line.size() >= 3 && std::memcmp(line.data(), "\xEF\xBB\xBF", 3) == 0) line.remove_prefix(3);
    if (std::memchr(line.data(), '\0', line.size())) fatal_nul(path_, line_);
    return true;
}

// Pages of a mapped file that lie wholly before the current row are handed
// back now and then, so that the process does not keep the whole file
// resident.
void RowReader::release_read_part() {
    constexpr std::size_t step = RELEASE_STEP;
    if (!map_ || begin_ - released_ < 2 * step) return;
    const std::size_t upto = (begin_ - step) & ~(step - 1);
    ::madvise(map_ + released_, upto - released_, MADV_DONTNEED);
    released_ = upto;
}

void RowReader::release_before(std::uint64_t offset) {
    constexpr std::size_t step = RELEASE_STEP;
    if (!map_ || offset > map_size_ || offset - released_ < 2 * step) return;
    const std::size_t upto = (offset - step) & ~(step - 1);
    if (upto <= released_) return;
    ::madvise(map_ + released_, upto - released_, MADV_DONTNEED);
    released_ = upto;
}

// Keeps the unfinished line and reads more after it. The rows already read
// go to the copy first. A NUL byte stops the run as soon as it arrives, so
// that a stream of them (/dev/zero) is refused at once.
void RowReader::fill() {
    if (begin_ > 0) {
        copy_out(buffer_.data(), begin_);
        base_ += begin_;
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buffer_.size()) {
        if (buffer_.size() >= max_line_) fatal_long_row(path_, line_ + 1, max_line_);
        buffer_.resize(std::min(buffer_.size() * 2, max_line_));
    }
    data_ = buffer_.data();
    ssize_t got;
    if (gzip_) {
        got = gzip_->read(buffer_.data() + end_, buffer_.size() - end_);
        if (got < 0) {
            read_fault(format_text("\nError: Cannot read input file '%s'.\n", path_.c_str()),
                       format_text("Cannot decompress '%s': %s", path_.c_str(), gzip_->error().c_str()));
        }
    } else {
        do {
            got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        } while (got < 0 && errno == EINTR);
    }
    if (got < 0) {
        const int error = errno;
        read_fault(format_text("\nError: Cannot read input file '%s'.\n", path_.c_str()),
                   format_text("Cannot read '%s': %s", path_.c_str(), std::strerror(error)));
    }
    if (got == 0) eof_ = true;
    const char *fresh = buffer_.data() + end_;
    if (const void *nul = std::memchr(fresh, '\0', static_cast<std::size_t>(got))) {
        const char *at = static_cast<const char *>(nul);
        fatal_nul(path_, line_ + 1 + std::count(static_cast<const char *>(buffer_.data() + begin_), at, '\n'));
    }
    end_ += static_cast<std::size_t>(got);
}

