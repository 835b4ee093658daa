#include "ZARN.h"

#include <fast_float/fast_float.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ZARN_utility.h"
#include "progress.h"
#include "utility.h"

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

std::string time_text(std::time_t moment) {
    static const char *const weekday[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const month[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    localtime_r(&moment, &t);
    char text[64];
    std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", weekday[t.tm_wday % 7], month[t.tm_mon % 12],
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 1900 + t.tm_year);
    return text;
}

namespace {

// ---------------------------------------------------------------------------
// Run settings, set by the option scan

int N_STUDY = 1;
int MAC_LB = 0;
int method = METHOD_QUADRATIC;
std::string inFile = "score.txt";
std::string outFile = "meta.out";
std::string macFile;
std::string wtFile;
std::string method_name;
bool m_mac = false;
bool m_macfile = false;
bool m_method = false;
bool m_weight = false;
// Split runs (-chunk K/N): only the genes of part chunk_k of chunk_n.
int chunk_k = 1, chunk_n = 1;
std::string chunk_name;
bool m_chunk = false;

// Loading results: the number of rows of the score file, and per gene block
// (runs of adjacent rows with the same gene ID) its row count and gene ID.
long long ifile_NROW = 0;
int N_GENE = 0;
std::vector<int> Nthresh;
std::vector<std::string> block_geneID;

// Copies of the input files that are not regular files (pipes, FIFOs),
// made while checking them, for the gene phase to read; -1 when none.
int score_copy = -1, mac_copy = -1, weight_copy = -1;

// The input files as checked, by device and inode, so that the results
// file can never replace one of them.
struct InputIdentity {
    std::uint64_t device, inode;
    std::string path;
};
std::vector<InputIdentity> input_identities;

void close_copy(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Back to the state at program start, so that a run inside a longer-lived
// process (the fuzz targets) starts from the defaults.
void reset_run_settings() {
    N_STUDY = 1;
    MAC_LB = 0;
    method = METHOD_QUADRATIC;
    inFile = "score.txt";
    outFile = "meta.out";
    macFile.clear();
    wtFile.clear();
    method_name.clear();
    m_mac = m_macfile = m_method = m_weight = false;
    chunk_k = chunk_n = 1;
    chunk_name.clear();
    m_chunk = false;
    ifile_NROW = 0;
    N_GENE = 0;
    Nthresh.clear();
    block_geneID.clear();
    close_copy(score_copy);
    close_copy(mac_copy);
    close_copy(weight_copy);
    input_identities.clear();
}

std::string now_text() { return time_text(std::time(nullptr)); }

// ---------------------------------------------------------------------------
// Tokens and rows

// Space, tab, line feed, vertical tab, form feed, carriage return.
struct SpaceTable {
    bool is[256] = {};
    constexpr SpaceTable() : is{} {
        is[static_cast<unsigned char>(' ')] = is[static_cast<unsigned char>('\t')] = true;
        is[static_cast<unsigned char>('\n')] = is[static_cast<unsigned char>('\v')] = true;
        is[static_cast<unsigned char>('\f')] = is[static_cast<unsigned char>('\r')] = true;
    }
};
constexpr SpaceTable space_table;

inline bool is_space(char c) { return space_table.is[static_cast<unsigned char>(c)]; }

#if defined(__SSE2__)
// Bit k set when byte k of the 16 at p is white space.
inline unsigned space_mask16(const char *p) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    // Tab to carriage return are the codes 9..13: (c - 9) <= 4 unsigned.
    const __m128i shifted = _mm_sub_epi8(bytes, _mm_set1_epi8(9));
    const __m128i controls = _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(4)), shifted);
    const __m128i blanks = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(' '));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(controls, blanks)));
}
#endif

// Moves p to the first byte of [p, end) that is white space (or to end).
inline void skip_token_chars(const char *&p, const char *end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        const unsigned mask = space_mask16(p);
        if (mask) {
            p += __builtin_ctz(mask);
            return;
        }
        p += 16;
    }
#endif
    while (p < end && !is_space(*p)) ++p;
}

#if defined(__SSE2__)
// The usual case of a token within the next 16 bytes: one load finds both
// its start and its end. Returns false when the window does not settle it.
inline bool token_in_window(const char *&p, const char *end, const char *&start) {
    if (end - p < 16) return false;
    const unsigned spaces = space_mask16(p);
    const unsigned lead = static_cast<unsigned>(__builtin_ctz(~spaces));  // 16 when all are spaces
    if (lead == 16) return false;
    start = p + lead;
    const unsigned after = spaces >> lead;
    if (after) {
        p = start + __builtin_ctz(after);
    } else {
        p += 16;
        skip_token_chars(p, end);
    }
    return true;
}
#endif

// Returns the next token of [p, end) and moves p past it; empty at the end.
inline std::string_view next_token(const char *&p, const char *end) {
    const char *start;
#if defined(__SSE2__)
    if (token_in_window(p, end, start)) return {start, static_cast<std::size_t>(p - start)};
#endif
    while (p < end && is_space(*p)) ++p;
    start = p;
    skip_token_chars(p, end);
    return {start, static_cast<std::size_t>(p - start)};
}

// Moves p past the next token without returning it; false at the end.
inline bool skip_token(const char *&p, const char *end) {
#if defined(__SSE2__)
    const char *start;
    if (token_in_window(p, end, start)) return true;
#endif
    while (p < end && is_space(*p)) ++p;
    if (p == end) return false;
    skip_token_chars(p, end);
    return true;
}

// Bits set in a 16-bit mask, without relying on a population-count
// instruction that the baseline instruction set lacks.
inline int popcount16(unsigned v) {
    v = v - ((v >> 1) & 0x5555u);
    v = (v & 0x3333u) + ((v >> 2) & 0x3333u);
    v = (v + (v >> 4)) & 0x0F0Fu;
    return static_cast<int>((v + (v >> 8)) & 0x1Fu);
}

// Bits set in a 64-bit mask (SWAR, as above).
inline int popcount64(std::uint64_t v) {
    v = v - ((v >> 1) & 0x5555555555555555ull);
    v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<int>((v * 0x0101010101010101ull) >> 56);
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
__attribute__((format(printf, 1, 2))) void note(const char *format, ...) {
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

[[noreturn]] void fatal_cannot_open(const std::string &path, int error) {
    std::printf("fail\nError: Cannot open input file '%s'.\n", path.c_str());
    note("Cannot open '%s': %s", path.c_str(), std::strerror(error));
    kill_ZARN();
}

[[noreturn]] void fatal_row_shape(const std::string &path, long long line, long long found, long long expected) {
    std::printf("\nError: Row %lld of file '%s' holds %lld tokens where %lld are expected.\n", line, path.c_str(), found,
                expected);
    kill_ZARN();
}

[[noreturn]] void fatal_nul(const std::string &path, long long line) {
    std::printf("\nError: Row %lld of file '%s' holds a NUL byte; input files must be plain text.\n", line,
                path.c_str());
    kill_ZARN();
}

[[noreturn]] void fatal_long_row(const std::string &path, long long line, std::size_t limit) {
    std::printf("\nError: Row %lld of file '%s' is longer than %zu MB; input files must be text with line feeds.\n",
                line, path.c_str(), limit >> 20);
    kill_ZARN();
}

// The directory for copies of inputs that cannot be read twice.
std::string temporary_directory() {
    const char *dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

[[noreturn]] void fatal_copy(const std::string &path, int error) {
    std::printf("\nError: Cannot keep a copy of input file '%s' in the temporary directory '%s'.\n", path.c_str(),
                temporary_directory().c_str());
    note("Copy of '%s': %s", path.c_str(), std::strerror(error));
    kill_ZARN();
}

// An unlinked temporary file, open for reading and writing: it disappears
// with the process, whatever way the run ends.
int make_temporary_file(const std::string &path) {
    std::string name = temporary_directory() + "/ZARN-input-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) fatal_copy(path, errno);
    ::unlink(name.c_str());
    return fd;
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
    // copy, so that the second never decompresses again.
    std::vector<unsigned char> head(16);
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = regular_ ? ::pread(fd_, head.data() + got, head.size() - got, static_cast<off_t>(got))
                                   : ::read(fd_, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    head.resize(got);
    compression_ = detect_compression(head.data(), head.size());
    if (keep_copy_ && (!regular_ || compression_ != Compression::none)) copy_fd_ = make_temporary_file(path_);
    if (compression_ != Compression::none) {
        gzip_ = std::make_unique<GzipReader>(fd_, regular_ ? std::vector<unsigned char>{} : head);
        buffer_.resize(std::min<std::size_t>(std::size_t(1) << 20, std::max<std::size_t>(max_line_, 16)));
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
    buffer_.resize(std::min<std::size_t>(std::size_t(1) << 20, std::max<std::size_t>(max_line_, 16)));
    data_ = buffer_.data();
    // What was read to recognise a stream comes first.
    if (!regular_) {
        std::memcpy(buffer_.data(), head.data(), head.size());
        if (std::memchr(head.data(), '\0', head.size())) fatal_nul(path_, 1);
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
    while (size > 0) {
        const ssize_t n = ::write(copy_fd_, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fatal_copy(path_, n < 0 ? errno : ENOSPC);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

bool RowReader::next_row(std::string_view &row) {
    while (next_line(row)) {
        const char *p = row.data(), *end = p + row.size();
        while (p < end && is_space(*p)) ++p;
        if (p < end) return true;
    }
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
    constexpr std::size_t step = std::size_t(1) << 24;
    if (!map_ || begin_ - released_ < 2 * step) return;
    const std::size_t upto = (begin_ - step) & ~(step - 1);
    ::madvise(map_ + released_, upto - released_, MADV_DONTNEED);
    released_ = upto;
}

// Keeps the unfinished line and reads more after it. The rows already read
// go to the copy first. A NUL byte stops the run as soon as it arrives, so
// that a stream of them (/dev/zero) is refused at once.
void RowReader::fill() {
    if (begin_ > 0) {
        copy_out(buffer_.data(), begin_);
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
            std::printf("\nError: Cannot read input file '%s'.\n", path_.c_str());
            note("Cannot decompress '%s': %s", path_.c_str(), gzip_->error().c_str());
            kill_ZARN();
        }
    } else {
        do {
            got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        } while (got < 0 && errno == EINTR);
    }
    if (got < 0) {
        const int error = errno;
        std::printf("\nError: Cannot read input file '%s'.\n", path_.c_str());
        note("Cannot read '%s': %s", path_.c_str(), std::strerror(error));
        kill_ZARN();
    }
    if (got == 0) eof_ = true;
    const char *fresh = buffer_.data() + end_;
    if (const void *nul = std::memchr(fresh, '\0', static_cast<std::size_t>(got))) {
        const char *at = static_cast<const char *>(nul);
        fatal_nul(path_, line_ + 1 + std::count(static_cast<const char *>(buffer_.data() + begin_), at, '\n'));
    }
    end_ += static_cast<std::size_t>(got);
}

namespace {

// ---------------------------------------------------------------------------
// Command line

void print_banner() {
    std::printf("\n");
    std::printf("@-----------------------------------------------------------@\n");
    std::printf("|      ZARN       |      v3.0     |       19/March/2013     |\n");
    std::printf("-------------------------------------------------------------\n");
    std::printf("|               For documentation & citation                |\n");
    std::printf("|          https://zarn-meta.github.io/zarn/docs/           |\n");
    std::printf("@-----------------------------------------------------------@\n");
    std::printf("\n");
}

}  // namespace

std::vector<int> chunk_parts(const std::vector<int> &block_sizes, int n_study, int method, int parts) {
    // Estimated cost of a gene block of n rows, in nanoseconds of one core:
    // reading its tokens, and the test's cubic work (an LU inversion, an
    // eigen-decomposition with Davies' algorithm, or a multivariate normal
    // integration, the last the least predictable).
    const double cubic = method == METHOD_QUADRATIC ? 0.4 : method == METHOD_WQUADRATIC ? 5.0 : 100.0;
    auto cost = [&](double n) { return 10.0 * n * (1.0 + std::max(n_study, 0) * (1.0 + n)) + cubic * n * n * n; };
    double total = 0.0;
    for (int n : block_sizes) total += cost(n);
    std::vector<int> part(block_sizes.size(), 1);
    double before = 0.0;
    for (std::size_t k = 0; k < block_sizes.size(); k++) {
        const double w = cost(block_sizes[k]);
        // The part whose share of the total holds the middle of this block.
        const double middle = total > 0.0 ? (before + 0.5 * w) / total : 0.0;
        part[k] = std::min(parts, 1 + static_cast<int>(middle * parts));
        before += w;
    }
    return part;
}

namespace {

// K/N with 1 <= K <= N, both plain decimal numbers within the range of int.
bool parse_chunk(const std::string &text, int &k, int &n) {
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) return false;
    auto number = [](const std::string &t, int &out) {
        if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) return false;
        out = std::stoi(t);
        return true;
    };
    return number(text.substr(0, slash), k) && number(text.substr(slash + 1), n) && k >= 1 && k <= n;
}

void scan_options(int argc, char **argv) {
    for (int i = 1; i < argc; i += 2) {
        const std::string word = argv[i];
        const bool known = word == "-nstudy" || word == "-MAC_LB" || word == "-MAC" || word == "-method" ||
                           word == "-weight" || word == "-ifile" || word == "-ofile" || word == "-chunk";
        if (!known) {
            std::printf("\nError: Unknown command line option '%s'.\n", word.c_str());
            kill_ZARN();
        }
        if (i + 1 >= argc) {
            std::printf("\nError: Command line option '%s' needs a value.\n", word.c_str());
            kill_ZARN();
        }
        const std::string value = argv[i + 1];
        if (word == "-nstudy") {
            N_STUDY = leading_int(value);
        } else if (word == "-MAC_LB") {
            MAC_LB = leading_int(value);
            m_mac = true;
        } else if (word == "-MAC") {
            macFile = value;
            m_macfile = true;
        } else if (word == "-method") {
            if (value == "quadratic") {
                method = METHOD_QUADRATIC;
            } else if (value == "maximum") {
                method = METHOD_MAXIMUM;
            } else if (value == "wquadratic") {
                method = METHOD_WQUADRATIC;
            } else {
                std::printf(
                    "fail\nError: Unknown parameters '%s' for -method option. Three possible parameters are "
                    "quadratic, maximum, and wquadratic.\n",
                    value.c_str());
                kill_ZARN();
            }
            method_name = value;
            m_method = true;
        } else if (word == "-weight") {
            wtFile = value;
            m_weight = true;
        } else if (word == "-chunk") {
            if (!parse_chunk(value, chunk_k, chunk_n)) {
                std::printf("\nError: Unknown parameters '%s' for -chunk option. The parameter is K/N, part K of N "
                            "parts, with 1 <= K <= N.\n",
                            value.c_str());
                kill_ZARN();
            }
            chunk_name = value;
            m_chunk = true;
        } else if (word == "-ifile") {
            inFile = value;
        } else {
            outFile = value;
        }
    }
    if (MAC_LB > 0 && !m_macfile) {
        std::printf("\nError: MAC information not provided.\n");
        kill_ZARN();
    }
    if (m_weight && method != METHOD_WQUADRATIC) {
        std::printf("Warning: Weight file is not required for the method you specified.\n");
        m_weight = false;
    }
}

void print_option_summary() {
    std::printf("OPTIONS:\n");
    if (m_mac)
        std::printf("        -- The MAC lower bound is %d.\n", MAC_LB);
    else
        std::printf("        -- No MAC lower bound is applied.\n");
    if (m_macfile) std::printf("        -- MAC information is extracted from file '%s'.\n", macFile.c_str());
    if (m_method)
        std::printf("        -- The method to combine score statistics is '%s'.\n", method_name.c_str());
    else
        std::printf("        -- The method to combine score statistics is 'quadratic'.\n");
    if (method == METHOD_WQUADRATIC) {
        if (m_weight)
            std::printf("        -- weight information is extracted from file '%s'.\n", wtFile.c_str());
        else
            std::printf("        -- Flat weight is used in weighted quadratic test.\n");
    }
    if (m_chunk) std::printf("        -- Only the genes of part %d of %d are analysed.\n", chunk_k, chunk_n);
    std::printf("        -- Meta results are written to file '%s'.\n", outFile.c_str());
    std::printf("\n");
}

// ---------------------------------------------------------------------------
// Loading and checking the input files

// Tokens of a score-file row of a gene block of n rows.
long long score_row_tokens(long long n) { return 1 + static_cast<long long>(N_STUDY) * (1 + n); }

// Reads the score file once: gene IDs, gene blocks, and the token count of
// every row, so that a malformed row stops the run before any result is
// written. With fewer than one study only the gene IDs are used.
void load_score_file() {
    std::printf("\nINPUT FILE: '%s'..........\n", inFile.c_str());
    RowReader in(inFile);
    in.keep_copy();
    if (!in.open()) fatal_cannot_open(inFile, in.open_error());
    if (in.regular()) input_identities.push_back({in.device(), in.inode(), inFile});

    std::string current;
    std::vector<std::pair<long long, long long>> rows;  // (line, tokens) of the open block
    auto close_block = [&]() {
        const long long n = static_cast<long long>(rows.size());
        if (N_STUDY >= 1) {
            const long long expected = score_row_tokens(n);
            for (const auto &row : rows)
                if (row.second != expected) {
                    std::printf("\nError: Row %lld of file '%s' holds %lld tokens where %lld are expected.\n",
                                row.first, inFile.c_str(), row.second, expected);
                    note("Gene '%s' has a block of n = %lld rows; with N_STUDY = %d each of its rows holds "
                         "1 + %d x (1 + %lld) = %lld tokens.",
                         current.c_str(), n, N_STUDY, N_STUDY, n, expected);
                    kill_ZARN();
                }
        }
        Nthresh.push_back(static_cast<int>(n));
        block_geneID.push_back(current);
        rows.clear();
    };

    std::string_view row;
    while (in.next_row(row)) {
        const char *p = row.data(), *end = p + row.size();
        const std::string_view id = next_token(p, end);
        if (!rows.empty() && id != std::string_view(current)) close_block();
        if (rows.empty()) current.assign(id);
        rows.emplace_back(in.line_number(), 1 + count_tokens(p, end));
        ++ifile_NROW;
    }
    if (!rows.empty()) close_block();
    N_GENE = static_cast<int>(Nthresh.size());
    score_copy = in.take_copy();
    std::printf("successful\n");
}

// Checks a MAC or weight file against the score file: the same number of
// rows, the same gene ID in every row, two tokens per row, and for weights
// a finite value of at least 0 (the weighted test takes their square roots).
void check_aligned_file(const std::string &path, bool weights, int &copy) {
    std::printf("\nINPUT FILE: '%s'..........\n", path.c_str());
    RowReader in(path);
    in.keep_copy();
    if (!in.open()) fatal_cannot_open(path, in.open_error());
    if (in.regular()) input_identities.push_back({in.device(), in.inode(), path});

    enum class Fault { none, gene_id, shape, weight } fault = Fault::none;
    long long nrow = 0, bad_line = 0, bad_tokens = 0, bad_row = 0;
    std::string bad_value, bad_id;
    std::size_t block = 0;
    int within = 0;
    std::string_view row;
    while (in.next_row(row)) {
        if (nrow < ifile_NROW && fault == Fault::none) {
            const char *p = row.data(), *end = p + row.size();
            const std::string_view id = next_token(p, end);
            const char *rest = p;
            const long long tokens = 1 + count_tokens(p, end);
            bad_line = in.line_number();
            if (id != std::string_view(block_geneID[block])) {
                fault = Fault::gene_id;
                bad_row = nrow + 1;
                bad_id.assign(id);
            } else if (tokens != 2) {
                fault = Fault::shape;
                bad_tokens = tokens;
            } else if (weights) {
                const std::string_view value = next_token(rest, end);
                const double w = token_to_double(value);
                if (!(w >= 0.0) || std::isinf(w)) {
                    fault = Fault::weight;
                    bad_value.assign(value);
                }
            }
            if (++within == Nthresh[block]) {
                ++block;
                within = 0;
            }
        }
        ++nrow;
    }
    if (nrow != ifile_NROW) {
        std::printf("\nError: The number of rows does not match between file '%s' and file '%s'\n", inFile.c_str(),
                    path.c_str());
        note("File '%s' has %lld rows; file '%s' has %lld rows.", inFile.c_str(), ifile_NROW, path.c_str(), nrow);
        kill_ZARN();
    }
    switch (fault) {
    case Fault::gene_id: {
        // The gene ID that the score file gives for the same row.
        std::size_t b = 0;
        long long before = 0;
        while (before + Nthresh[b] < bad_row) before += Nthresh[b++];
        std::printf("\nError: The gene IDs do not match between file '%s' and file '%s'\n", inFile.c_str(),
                    path.c_str());
        note("Row %lld (line %lld of '%s'): gene ID '%s' in file '%s', '%s' in file '%s'.", bad_row, bad_line,
             path.c_str(), block_geneID[b].c_str(), inFile.c_str(), bad_id.c_str(), path.c_str());
        kill_ZARN();
    }
    case Fault::shape:
        fatal_row_shape(path, bad_line, bad_tokens, 2);
    case Fault::weight:
        std::printf("\nError: Row %lld of file '%s' holds the weight '%s'; weights must be finite and not negative.\n",
                    bad_line, path.c_str(), bad_value.c_str());
        kill_ZARN();
    case Fault::none:
        break;
    }
    copy = in.take_copy();
    std::printf("successful\n");
}

// ---------------------------------------------------------------------------
// Per-gene loop

[[noreturn]] void fatal_output(int error) {
    std::printf("Cannot create output file.\n");
    note("Cannot create '%s': %s", outFile.c_str(), std::strerror(error));
    kill_ZARN();
}

[[noreturn]] void fatal_write_output(int error) {
    std::printf("\nError: Cannot write output file '%s'.\n", outFile.c_str());
    note("Cannot write '%s': %s", outFile.c_str(), std::strerror(error));
    kill_ZARN();
}

// The results file must not be one of the input files (the same path, a
// link to it, or the same file by another name): creating it would empty
// the input. Files are compared by device and inode.
void refuse_input_as_output() {
    struct stat st;
    if (::stat(outFile.c_str(), &st) != 0) return;
    for (const auto &input : input_identities) {
        if (input.device == static_cast<std::uint64_t>(st.st_dev) && input.inode == static_cast<std::uint64_t>(st.st_ino)) {
            std::printf("\nError: The results file '%s' is the input file '%s'; it is left as it is.\n", outFile.c_str(),
                        input.path.c_str());
            kill_ZARN();
        }
    }
}

// Appends one line to the results file, opening and closing it again so
// that the lines of finished genes survive a later fatal stop.
// The results file is opened without a stream buffer: one open, one write
// and one close per line.
void write_result_file(int flags, const char *text, std::size_t length) {
    const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
    if (fd < 0) fatal_output(errno);
    int error = 0;
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) fatal_write_output(error);
}

void append_result_line(const char *line, std::size_t length) { write_result_file(O_APPEND, line, length); }

// The next row of an input file during the gene phase. The files were
// checked while loading; a file that no longer matches is reported.
std::string_view gene_phase_row(RowReader &in) {
    std::string_view row;
    if (!in.next_row(row)) {
        std::printf("\nError: File '%s' ended before its last row was read.\n", in.path().c_str());
        kill_ZARN();
    }
    return row;
}

// The next score or covariance token of a row, moving p past it; false at
// the end of the row. present is false for a missing token.
inline bool next_value(const char *&p, const char *end, double &value, bool &present, const char *&start) {
    while (p < end && is_space(*p)) ++p;
    if (p == end) return false;
    start = p;
    // A plain decimal is converted where it stands: the conversion finds its
    // end, and the token ends there when white space follows.
    const char *digits = *p == '-' ? p + 1 : p;
    if (digits < end && ((*digits >= '0' && *digits <= '9') || *digits == '.') && !(p + 1 < end && p[1] == 'A')) {
        auto result = fast_float::from_chars(p, end, value);
        if (result.ec == std::errc() && (result.ptr == end || is_space(*result.ptr))) {
            p = result.ptr;
            present = true;
            return true;
        }
    }
    skip_token_chars(p, end);
    const std::string_view token(start, static_cast<std::size_t>(p - start));
    present = !is_missing_token(token);
    if (present) value = token_to_double(token);
    return true;
}

// Moves p past the next k tokens; false when fewer remain. p must not stand
// inside a token.
inline bool skip_tokens(const char *&p, const char *end, long long k) {
#if defined(__SSE2__)
    bool in_token = false;
    while (k > 0 && end - p >= 16) {
        const unsigned token_bytes = ~space_mask16(p) & 0xFFFFu;
        unsigned starts = token_bytes & ~((token_bytes << 1) | (in_token ? 1u : 0u));
        const int found = popcount16(starts);
        if (found >= k) {
            // The k-th token starts in this window: move to it, then past it.
            for (long long c = 1; c < k; c++) starts &= starts - 1;
            p += __builtin_ctz(starts);
            skip_token_chars(p, end);
            return true;
        }
        k -= found;
        in_token = (token_bytes >> 15) & 1u;
        p += 16;
    }
    // Finish a token that runs across the last window.
    if (in_token) skip_token_chars(p, end);
#endif
    for (; k > 0; k--)
        if (!skip_token(p, end)) return false;
    return true;
}

// Reads gene block rows i = 0..n-1 into the score sums U and the lower
// triangle of cov; geneID takes the gene ID of each row read. abs_sum
// collects the sums of the magnitudes of the covariance tokens, and digits
// the most significant digits any of them had.
void read_score_block(RowReader &in, int n, double *U, double **cov, double **abs_sum, int &digits,
                      std::string &geneID) {
    const long long expected = score_row_tokens(n);
    for (int i = 0; i < n; i++) {
        const std::string_view row = gene_phase_row(in);
        const char *p = row.data(), *end = p + row.size();
        geneID.assign(next_token(p, end));
        if (N_STUDY < 1) continue;
        auto shape_error = [&]() {
            fatal_row_shape(inFile, in.line_number(), count_tokens(row.data(), end), expected);
        };
        double value;
        bool present;
        const char *start;
        for (int s = 1; s <= N_STUDY; s++) {
            if (!next_value(p, end, value, present, start)) shape_error();
            if (present) U[i] += value;
            for (int j = 0; j <= i; j++) {
                if (!next_value(p, end, value, present, start)) shape_error();
                if (present) {
                    cov[i][j] += value;
                    abs_sum[i][j] += std::fabs(value);
                    if (value != 0.0) digits = std::max(digits, significant_digits(start, p, end));
                }
            }
            // Entries above the diagonal are replaced by their mirror images.
            if (!skip_tokens(p, end, n - i - 1)) shape_error();
        }
        if (skip_token(p, end)) shape_error();
    }
}

// Second token of each of the n next rows of a MAC or weight file.
template <typename Store>
void read_aligned_values(RowReader &in, int n, Store store) {
    for (int i = 0; i < n; i++) {
        const std::string_view row = gene_phase_row(in);
        const char *p = row.data(), *end = p + row.size();
        skip_token(p, end);
        store(i, next_token(p, end));
    }
}

void write_gene_line(const std::string &geneID, double T, double pvalue, int flag) {
    // A NaN prints as NAN, never with the sign its bits may carry.
    if (std::isnan(T)) T = std::fabs(T);
    if (std::isnan(pvalue)) pvalue = std::fabs(pvalue);
    char numbers[128];
    int length;
    if (method == METHOD_QUADRATIC) {
        if (pvalue == NO_RESULT)
            length = std::snprintf(numbers, sizeof numbers, "\tNA\tNA\n");
        else
            length = std::snprintf(numbers, sizeof numbers, "\t%.9E\t%.4E\n", T, pvalue);
    } else {
        if (pvalue == NO_RESULT)
            length = std::snprintf(numbers, sizeof numbers, "\tNA\tNA\tNA\n");
        else
            length = std::snprintf(numbers, sizeof numbers, "\t%.9E\t%.4E\t%d\n", T, pvalue, flag);
    }
    std::string line = geneID;
    line.append(numbers, static_cast<std::size_t>(length));
    append_result_line(line.data(), line.size());
}

// Whether the scores and covariances of the variants that the test would
// retain (those passing the MAC bound with a variance that is positive or
// not a number) are all finite. A NaN or infinite value (a `nan` or `inf`
// token, or sums that overflow) has no meaningful p-value and would reach
// the matrix routines, whose singular-matrix stop would end the run.
bool retained_values_finite(int n, const double *U, double *const *cov, const int *mac) {
    std::vector<int> kept;
    for (int i = 0; i < n; i++)
        if (mac[i] >= MAC_LB && !(cov[i][i] <= 0.0)) kept.push_back(i);
    for (int i : kept) {
        if (!std::isfinite(U[i])) return false;
        for (int j : kept)
            if (!std::isfinite(cov[i][j])) return false;
    }
    return true;
}

void run_genes() {
    std::printf("\n*---------------- START ZARN ----------------*\n");
    std::printf("              %s\n", now_text().c_str());

    // Inputs that could not be read twice are read from their copies.
    auto open_input = [](RowReader &in, int &copy) {
        if (copy < 0) return in.open();
        const int fd = copy;
        copy = -1;
        return in.open_fd(fd);
    };
    RowReader score(inFile), macs(macFile), weights(wtFile);
    if (!open_input(score, score_copy)) fatal_cannot_open(inFile, score.open_error());
    if (m_macfile && !open_input(macs, mac_copy)) fatal_cannot_open(macFile, macs.open_error());
    if (m_weight && !open_input(weights, weight_copy)) fatal_cannot_open(wtFile, weights.open_error());
    refuse_input_as_output();

    const std::string header = method == METHOD_QUADRATIC ? "Gene_ID\tStatistic\tP-value\n"
                                                          : "Gene_ID\tStatistic\tP-value\tFlag\n";
    write_result_file(O_TRUNC, header.data(), header.size());

    int flag = 0;
    std::string geneID;
    double T = 0.0, pvalue = 0.0;
    const std::vector<int> part = chunk_parts(Nthresh, N_STUDY, method, chunk_n);
    // The progress line (standard error, on a terminal only) is cleared
    // before anything goes to the console.
    Progress progress(static_cast<long long>(std::count(part.begin(), part.end(), chunk_k)));
    long long done = 0;
    for (int k = 0; k < N_GENE; k++) {
        const int n = Nthresh[k];
        if (part[k] == chunk_k) progress.update(done++);
        if (part[k] != chunk_k) {
            // Another part's gene: its rows are passed over unread.
            for (int i = 0; i < n; i++) {
                gene_phase_row(score);
                if (m_macfile) gene_phase_row(macs);
                if (m_weight) gene_phase_row(weights);
            }
            continue;
        }
        double *U = dvector(0, n - 1);
        int *mac = ivector(0, n - 1);
        double *weight_sq = dvector(0, n - 1);
        double *V0 = dvector(0, n - 1);
        double **cov = dmatrix(0, n - 1, 0, n - 1);
        double **abs_sum = dmatrix(0, n - 1, 0, n - 1);
        for (int i = 0; i < n; i++) {
            U[i] = 0.0;
            mac[i] = 0;
            V0[i] = 0.0;
            for (int j = 0; j < n; j++) cov[i][j] = abs_sum[i][j] = 0.0;
        }

        int digits = 0;
        read_score_block(score, n, U, cov, abs_sum, digits, geneID);
        for (int i = 0; i < n; i++)
            for (int j = i + 1; j < n; j++) {
                cov[i][j] = cov[j][i];
                abs_sum[i][j] = abs_sum[j][i];
            }
        CovPrecision precision;
        precision.abs_sum = abs_sum;
        precision.relative = covariance_rounding(digits, N_STUDY);
        for (int i = 0; i < n; i++) V0[i] = cov[i][i];

        if (m_macfile) read_aligned_values(macs, n, [&](int i, std::string_view t) { mac[i] = leading_int(t); });
        if (m_weight)
            read_aligned_values(weights, n, [&](int i, std::string_view t) { weight_sq[i] = token_to_double(t); });
        else
            for (int i = 0; i < n; i++) weight_sq[i] = 1.0;

        int m = 0;
        for (int i = 0; i < n; i++)
            if (mac[i] >= MAC_LB) m++;

        if (m == 0) {
            progress.clear();
            std::printf("\nGene %s Warning: skip due to low MAC.\n", geneID.c_str());
            write_gene_line(geneID, 0.0, NO_RESULT, 0);
        } else if (!retained_values_finite(n, U, cov, mac)) {
            // One bad gene costs its own line only: NA, and a warning.
            write_gene_line(geneID, 0.0, NO_RESULT, 0);
            progress.clear();
            std::printf("\nGene %s Warning: skip due to non-finite scores or covariances.\n", geneID.c_str());
        } else {
            // The accuracy code belongs to this gene alone.
            int MVNinform = 0;
            if (m < n) {
                double *U2 = dvector(0, m - 1);
                double *V2 = dvector(0, m - 1);
                double *weight_sq2 = dvector(0, m - 1);
                double **cov2 = dmatrix(0, m - 1, 0, m - 1);
                double **abs_sum2 = dmatrix(0, m - 1, 0, m - 1);
                int ii = 0;
                for (int i = 0; i < n; i++) {
                    if (mac[i] < MAC_LB) continue;
                    U2[ii] = U[i];
                    V2[ii] = V0[i];
                    weight_sq2[ii] = weight_sq[i];
                    int jj = 0;
                    for (int j = 0; j < n; j++) {
                        if (mac[j] < MAC_LB) continue;
                        cov2[ii][jj] = cov[i][j];
                        abs_sum2[ii][jj] = abs_sum[i][j];
                        jj++;
                    }
                    ii++;
                }
                CovPrecision precision2 = precision;
                precision2.abs_sum = abs_sum2;
                ZARN_metaPval_plus1(method, m, U2, V2, cov2, weight_sq2, &T, &pvalue, &MVNinform, &precision2);
                free_dmatrix(abs_sum2, 0, m - 1, 0, m - 1);
                free_dvector(U2, 0, m - 1);
                free_dvector(V2, 0, m - 1);
                free_dvector(weight_sq2, 0, m - 1);
                free_dmatrix(cov2, 0, m - 1, 0, m - 1);
            } else {
                ZARN_metaPval_plus1(method, n, U, V0, cov, weight_sq, &T, &pvalue, &MVNinform, &precision);
            }
            if (method != METHOD_QUADRATIC) flag = MVNinform != 0 ? 1 : 0;
            if (method == METHOD_MAXIMUM && pvalue != NO_RESULT) T = T * T;
            // A statistic or p-value that is not finite (from finite values
            // whose products overflow) is never shown as accurate.
            if (method != METHOD_QUADRATIC && pvalue != NO_RESULT && !(std::isfinite(T) && std::isfinite(pvalue)))
                flag = 1;
            write_gene_line(geneID, T, pvalue, flag);
            if (flag == 1) {
                progress.clear();
                std::printf("\nGene %s Warning: p-value may not achieve the desired numerical accuracy.\n",
                            geneID.c_str());
            }
        }

        free_dvector(U, 0, n - 1);
        free_ivector(mac, 0, n - 1);
        free_dvector(weight_sq, 0, n - 1);
        free_dvector(V0, 0, n - 1);
        free_dmatrix(cov, 0, n - 1, 0, n - 1);
        free_dmatrix(abs_sum, 0, n - 1, 0, n - 1);
    }
}

}  // namespace

namespace {

void print_usage() {
    std::printf(
        "Usage: ZARN [option value]...\n"
        "Gene-level meta-analysis of score statistics and their covariances.\n"
        "\n"
        "Options (each followed by its value; the last occurrence wins):\n"
        "  -nstudy N       number of studies in each score-file row (default 1)\n"
        "  -MAC_LB N       keep variants whose minor allele count is at least N (default 0; above 0 needs -MAC)\n"
        "  -MAC file       minor allele counts, one row per score-file row (default none: every count is 0)\n"
        "  -method name    quadratic, maximum or wquadratic (default quadratic)\n"
        "  -weight file    variant weights for wquadratic, one row per score-file row (default none: flat weights)\n"
        "  -ifile file     the score file (default score.txt)\n"
        "  -ofile file     the results file, replaced when the analysis starts (default meta.out)\n"
        "  -chunk K/N      analyse only part K of N parts of the genes, for runs split over a cluster (default 1/1)\n"
        "\n"
        "Alone on the command line: --help, -h or -help prints this text, --version the version.\n"
        "Without any option the defaults stand and score.txt is analysed.\n"
        "\n"
        "Example:\n"
        "  ZARN -nstudy 3 -MAC_LB 5 -MAC mac.txt -method wquadratic -weight weight.txt -ifile score.txt -ofile meta.out\n");
}

int run(int argc, char **argv) {
    if (argc == 2) {
        const std::string_view word = argv[1];
        if (word == "--help" || word == "-h" || word == "-help") {
            print_usage();
            return 0;
        }
        if (word == "--version") {
            std::printf("ZARN 3.0 (19/March/2013)\n");
            return 0;
        }
    }
    print_banner();
    std::printf("\nZARN started: %s\n", now_text().c_str());
    std::printf("\n*----------------- Loading options...-----------------*\n");
    scan_options(argc, argv);
    print_option_summary();

    std::printf("\n*----------------- Loading data...-----------------*\n");
    load_score_file();
    if (m_macfile) check_aligned_file(macFile, false, mac_copy);
    if (m_weight) check_aligned_file(wtFile, true, weight_copy);
    std::printf("\nDATA SUMMARY:\n");
    std::printf("#GENE = %d\n", N_GENE);
    std::printf("\n");

    run_genes();

    std::printf("\n*----------------- END ZARN -----------------*\n");
    std::printf("              %s", now_text().c_str());
    return 0;
}

}  // namespace

int ZARN_main(int argc, char **argv) {
    // The console report is line buffered, so that a log written to a file
    // shows how far a run came when it is killed.
    std::setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
    reset_run_settings();
    int status;
    try {
        status = run(argc, argv);
    } catch (const std::bad_alloc &) {
        // Storage that the standard containers cannot get (a row of an
        // endless line, say) ends the run like any other fatal error.
        std::printf("\nError: Not enough memory to go on.\n");
        kill_ZARN();
    } catch (const std::exception &error) {
        std::printf("\nError: %s.\n", error.what());
        kill_ZARN();
    }
    // A console report that could not be written (a full disk, a closed
    // stream) is a failed run.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "ZARN: Cannot write the console report: %s\n", std::strerror(errno));
        return 1;
    }
    return status;
}
