#include "ZARN.h"

#include <fast_float/fast_float.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ZARN_utility.h"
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
// Engine of the maximum test (-mvn); shown in the summary only when given.
int mvn_engine = MVN_SUBREGION;
std::string mvn_name;
bool m_mvn = false;

// Loading results: the number of rows of the score file, and per gene block
// (runs of adjacent rows with the same gene ID) its row count and gene ID.
long long ifile_NROW = 0;
int N_GENE = 0;
std::vector<int> Nthresh;
std::vector<std::string> block_geneID;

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

[[noreturn]] void fatal_cannot_open(const std::string &path) {
    std::printf("fail\nError: Cannot open input file '%s'.\n", path.c_str());
    kill_ZARN();
}

[[noreturn]] void fatal_row_shape(const std::string &path, long long line, long long found, long long expected) {
    std::printf("\nError: Row %lld of file '%s' holds %lld tokens where %lld are expected.\n", line, path.c_str(), found,
                expected);
    kill_ZARN();
}

}  // namespace

// ---------------------------------------------------------------------------
// Row reader

RowReader::RowReader(std::string path, bool map_files) : path_(std::move(path)), map_files_(map_files) {}

RowReader::~RowReader() {
    if (map_) ::munmap(map_, map_size_);
    if (fd_ >= 0) ::close(fd_);
}

bool RowReader::open() {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st;
    if (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        return false;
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
    buffer_.resize(1 << 20);
    data_ = buffer_.data();
    return true;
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
        if (auto *nl = static_cast<const char *>(std::memchr(start, '\n', end_ - begin_))) {
            line = {start, static_cast<std::size_t>(nl - start)};
            begin_ += line.size() + 1;
            ++line_;
            release_read_part();
            return true;
        }
        if (eof_) {
            if (begin_ == end_) return false;
            line = {start, end_ - begin_};
            begin_ = end_;
            ++line_;
            return true;
        }
        fill();
    }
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

// Keeps the unfinished line and reads more after it.
void RowReader::fill() {
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    data_ = buffer_.data();
    ssize_t got;
    do {
        got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        std::printf("\nError: Cannot read input file '%s'.\n", path_.c_str());
        kill_ZARN();
    }
    if (got == 0) eof_ = true;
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

void scan_options(int argc, char **argv) {
    for (int i = 1; i < argc; i += 2) {
        const std::string word = argv[i];
        const bool known = word == "-nstudy" || word == "-MAC_LB" || word == "-MAC" || word == "-method" ||
                           word == "-weight" || word == "-ifile" || word == "-ofile" || word == "-mvn";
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
        } else if (word == "-mvn") {
            if (value == "subregion") {
                mvn_engine = MVN_SUBREGION;
            } else if (value == "lattice") {
                mvn_engine = MVN_LATTICE;
            } else {
                std::printf(
                    "\nError: Unknown parameters '%s' for -mvn option. Two possible parameters are subregion and "
                    "lattice.\n",
                    value.c_str());
                kill_ZARN();
            }
            mvn_name = value;
            m_mvn = true;
        } else if (word == "-weight") {
            wtFile = value;
            m_weight = true;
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
    if (m_mvn) std::printf("        -- The engine of the maximum test is '%s'.\n", mvn_name.c_str());
    if (method == METHOD_WQUADRATIC) {
        if (m_weight)
            std::printf("        -- weight information is extracted from file '%s'.\n", wtFile.c_str());
        else
            std::printf("        -- Flat weight is used in weighted quadratic test.\n");
    }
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
    if (!in.open()) fatal_cannot_open(inFile);

    std::string current;
    std::vector<std::pair<long long, long long>> rows;  // (line, tokens) of the open block
    auto close_block = [&]() {
        const long long n = static_cast<long long>(rows.size());
        if (N_STUDY >= 1) {
            const long long expected = score_row_tokens(n);
            for (const auto &row : rows)
                if (row.second != expected) fatal_row_shape(inFile, row.first, row.second, expected);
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
    std::printf("successful\n");
}

// Checks a MAC or weight file against the score file: the same number of
// rows, the same gene ID in every row, two tokens per row, and for weights
// a finite value of at least 0 (the weighted test takes their square roots).
void check_aligned_file(const std::string &path, bool weights) {
    std::printf("\nINPUT FILE: '%s'..........\n", path.c_str());
    RowReader in(path);
    if (!in.open()) fatal_cannot_open(path);

    enum class Fault { none, gene_id, shape, weight } fault = Fault::none;
    long long nrow = 0, bad_line = 0, bad_tokens = 0;
    std::string bad_value;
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
        kill_ZARN();
    }
    switch (fault) {
    case Fault::gene_id:
        std::printf("\nError: The gene IDs do not match between file '%s' and file '%s'\n", inFile.c_str(),
                    path.c_str());
        kill_ZARN();
    case Fault::shape:
        fatal_row_shape(path, bad_line, bad_tokens, 2);
    case Fault::weight:
        std::printf("\nError: Row %lld of file '%s' holds the weight '%s'; weights must be finite and not negative.\n",
                    bad_line, path.c_str(), bad_value.c_str());
        kill_ZARN();
    case Fault::none:
        break;
    }
    std::printf("successful\n");
}

// ---------------------------------------------------------------------------
// Per-gene loop

[[noreturn]] void fatal_output() {
    std::printf("Cannot create output file.\n");
    kill_ZARN();
}

[[noreturn]] void fatal_write_output() {
    std::printf("\nError: Cannot write output file '%s'.\n", outFile.c_str());
    kill_ZARN();
}

// Appends one line to the results file, opening and closing it again so
// that the lines of finished genes survive a later fatal stop.
// The results file is opened without a stream buffer: one open, one write
// and one close per line.
void write_result_file(int flags, const char *text, std::size_t length) {
    const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
    if (fd < 0) fatal_output();
    bool written = true;
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = false;
            break;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 || !written) fatal_write_output();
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
inline bool next_value(const char *&p, const char *end, double &value, bool &present) {
    while (p < end && is_space(*p)) ++p;
    if (p == end) return false;
    const char *start = p;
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
// triangle of cov; geneID takes the gene ID of each row read.
void read_score_block(RowReader &in, int n, double *U, double **cov, std::string &geneID) {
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
        for (int s = 1; s <= N_STUDY; s++) {
            if (!next_value(p, end, value, present)) shape_error();
            if (present) U[i] += value;
            for (int j = 0; j <= i; j++) {
                if (!next_value(p, end, value, present)) shape_error();
                if (present) cov[i][j] += value;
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

void run_genes() {
    std::printf("\n*---------------- START ZARN ----------------*\n");
    std::printf("              %s\n", now_text().c_str());

    RowReader score(inFile), macs(macFile), weights(wtFile);
    if (!score.open()) fatal_cannot_open(inFile);
    if (m_macfile && !macs.open()) fatal_cannot_open(macFile);
    if (m_weight && !weights.open()) fatal_cannot_open(wtFile);

    const std::string header = method == METHOD_QUADRATIC ? "Gene_ID\tStatistic\tP-value\n"
                                                          : "Gene_ID\tStatistic\tP-value\tFlag\n";
    write_result_file(O_TRUNC, header.data(), header.size());

    int flag = 0;
    std::string geneID;
    double T = 0.0, pvalue = 0.0;
    for (int k = 0; k < N_GENE; k++) {
        const int n = Nthresh[k];
        double *U = dvector(0, n - 1);
        int *mac = ivector(0, n - 1);
        double *weight_sq = dvector(0, n - 1);
        double *V0 = dvector(0, n - 1);
        double **cov = dmatrix(0, n - 1, 0, n - 1);
        for (int i = 0; i < n; i++) {
            U[i] = 0.0;
            mac[i] = 0;
            V0[i] = 0.0;
            for (int j = 0; j < n; j++) cov[i][j] = 0.0;
        }

        read_score_block(score, n, U, cov, geneID);
        for (int i = 0; i < n; i++)
            for (int j = i + 1; j < n; j++) cov[i][j] = cov[j][i];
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
            std::printf("\nGene %s Warning: skip due to low MAC.\n", geneID.c_str());
            write_gene_line(geneID, 0.0, NO_RESULT, 0);
        } else {
            // The accuracy code belongs to this gene alone.
            int MVNinform = 0;
            if (m < n) {
                double *U2 = dvector(0, m - 1);
                double *V2 = dvector(0, m - 1);
                double *weight_sq2 = dvector(0, m - 1);
                double **cov2 = dmatrix(0, m - 1, 0, m - 1);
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
                        jj++;
                    }
                    ii++;
                }
                ZARN_metaPval_plus1(method, m, U2, V2, cov2, weight_sq2, &T, &pvalue, &MVNinform, mvn_engine,
                                    static_cast<std::uint64_t>(k));
                free_dvector(U2, 0, m - 1);
                free_dvector(V2, 0, m - 1);
                free_dvector(weight_sq2, 0, m - 1);
                free_dmatrix(cov2, 0, m - 1, 0, m - 1);
            } else {
                ZARN_metaPval_plus1(method, n, U, V0, cov, weight_sq, &T, &pvalue, &MVNinform, mvn_engine,
                                    static_cast<std::uint64_t>(k));
            }
            if (method != METHOD_QUADRATIC) flag = MVNinform != 0 ? 1 : 0;
            if (method == METHOD_MAXIMUM && pvalue != NO_RESULT) T = T * T;
            write_gene_line(geneID, T, pvalue, flag);
            if (flag == 1)
                std::printf("\nGene %s Warning: p-value may not achieve the desired numerical accuracy.\n",
                            geneID.c_str());
        }

        free_dvector(U, 0, n - 1);
        free_ivector(mac, 0, n - 1);
        free_dvector(weight_sq, 0, n - 1);
        free_dvector(V0, 0, n - 1);
        free_dmatrix(cov, 0, n - 1, 0, n - 1);
    }
}

}  // namespace

int ZARN_main(int argc, char **argv) {
    print_banner();
    std::printf("\nZARN started: %s\n", now_text().c_str());
    std::printf("\n*----------------- Loading options...-----------------*\n");
    scan_options(argc, argv);
    print_option_summary();

    std::printf("\n*----------------- Loading data...-----------------*\n");
    load_score_file();
    if (m_macfile) check_aligned_file(macFile, false);
    if (m_weight) check_aligned_file(wtFile, true);
    std::printf("\nDATA SUMMARY:\n");
    std::printf("#GENE = %d\n", N_GENE);
    std::printf("\n");

    run_genes();

    std::printf("\n*----------------- END ZARN -----------------*\n");
    std::printf("              %s", now_text().c_str());
    return 0;
}
