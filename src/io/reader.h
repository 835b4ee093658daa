// The reading layer: input files as rows and tokens, read in place when
// they are regular files and decompressed when they are gzip or BGZF; exact
// conversion of number tokens; the missing-token rule. A fault throws
// FatalError with the text it is reported by.
#ifndef ZARN_READER_H
#define ZARN_READER_H

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fast_float/fast_float.h>

#include "base/error.h"
#include "io/decompress.h"

// The value of a score, covariance or weight token: the C library's
// floating-point conversion of its leading part (0 without a numeric
// prefix), bit for bit, with a fast exact path for plain decimals.
double token_to_double(std::string_view token);

// The leading decimal integer of a text (optional white space and sign,
// then digits; 0 without digits), saturated to the range of int.
int leading_int(std::string_view text);

// Significant digits of the number token [p, token_end): the digits of its
// mantissa from the first non-zero one on. row_end (at or after token_end)
// bounds what may be read.
int significant_digits(const char *p, const char *token_end, const char *row_end);

// A missing score or covariance token: first character N or second A.
inline bool is_missing_token(std::string_view token) {
    return (!token.empty() && token[0] == 'N') || (token.size() > 1 && token[1] == 'A');
}

// Sequential reader of the rows of a text file. Rows end at line feeds;
// rows holding only white space are passed over, so that empty lines
// anywhere (a trailing one included) change nothing. A byte-order mark at
// the start of the file is skipped; a NUL byte is a fatal error naming the
// file and row. A regular file is mapped into memory and read in place
// (unless map_files is false); anything else is read in large blocks, and a
// row longer than max_line bytes is a fatal error. A read error is fatal.
class RowReader {
public:
    // Rows of a file that is not mapped may not grow beyond this.
    static constexpr std::size_t default_max_line = std::size_t(1) << 30;

    explicit RowReader(std::string path, bool map_files = true, std::size_t max_line = default_max_line);
    RowReader(const RowReader &) = delete;
    RowReader &operator=(const RowReader &) = delete;
    ~RowReader();

    const std::string &path() const { return path_; }
    // False when the file cannot be opened for reading (or is a directory);
    // open_error() then gives the system's error code.
    bool open();
    int open_error() const { return open_error_; }
    // Reads an already open file (taking over the descriptor) under the
    // name given at construction.
    bool open_fd(int fd);
    // Keeps a copy of what is read in an unlinked temporary file when the
    // file is not a regular one (a pipe, a FIFO, a terminal) or is
    // compressed (gzip, BGZF), so that it can be read a second time without
    // reading or decompressing it again; call before open().
    void keep_copy() { keep_copy_ = true; }
    // The threads the reader may use (1 by default): with more than one, a
    // compressed file is decompressed ahead while its rows are read, by one
    // thread of its own, or by several for the blocks of a BGZF file. The
    // rows, the copy and the errors are the same. Call before open().
    void set_threads(int threads) { threads_ = threads; }
    // The copy, rewound, once every row has been read; -1 when none was
    // kept. The caller owns the descriptor.
    int take_copy();
    // The copy while it is being written (-1 when none is kept), and how much
    // of the text it holds: every byte before copied_through() is in it, so
    // another thread may read that part with pread while the rows are read.
    int copy_descriptor() const { return copy_fd_; }
    std::uint64_t copied_through() const { return copy_done_ ? base_ + end_ : base_; }
    // Whether the open file is a regular file, and its device and inode.
    bool regular() const { return regular_; }
    std::uint64_t device() const { return device_; }
    std::uint64_t inode() const { return inode_; }
    // The next row holding a token, without its line end; false at the end.
    // The view stays valid until the next call.
    bool next_row(std::string_view &row);
    // Physical line number (from 1) of the row returned last.
    long long line_number() const { return line_; }
    // The whole text when the file is read in place (mapped), else empty.
    std::string_view mapped() const { return map_ ? std::string_view(map_, map_size_) : std::string_view(); }
    // Hands back the mapped pages that lie wholly before offset.
    void release_before(std::uint64_t offset);
    // Position in the text (the file, or its decompressed copy) of a byte
    // of the row returned last.
    std::uint64_t offset_of(const char *p) const {
        return map_ ? static_cast<std::uint64_t>(p - map_) : base_ + static_cast<std::uint64_t>(p - buffer_.data());
    }

private:
    bool start_reading();
    bool next_line(std::string_view &line);
    void release_read_part();
    void fill();
    void copy_out(const char *data, std::size_t size);

    std::string path_;
    bool map_files_;
    std::size_t max_line_;
    int fd_ = -1;
    int open_error_ = 0;
    bool regular_ = false;
    std::uint64_t device_ = 0, inode_ = 0;
    Compression compression_ = Compression::none;
    std::unique_ptr<GzipReader> gzip_;
    int threads_ = 1;
    bool keep_copy_ = false, copy_done_ = false;
    int copy_fd_ = -1;
    char *map_ = nullptr;
    std::size_t map_size_ = 0, released_ = 0;
    std::vector<char> buffer_;
    const char *data_ = nullptr;
    std::size_t begin_ = 0, end_ = 0, searched_ = 0;
    std::uint64_t base_ = 0;  // position in the text of buffer_[0]
    bool eof_ = false;
    long long line_ = 0;
};

// Fatal faults of the reading layer, each with its message: they throw
// FatalError (base/error.h).
[[noreturn]] void fatal_cannot_open(const std::string &path, int error);
[[noreturn]] void fatal_nul(const std::string &path, long long line);
[[noreturn]] void fatal_row_shape(const std::string &path, long long line, long long found, long long expected);

// The refusal of a row of an input that ZARN-study reads (the PLINK files,
// the sample tables, the group file): "Error: F, row R: reason.", with a
// fact for standard error when there is one.
[[noreturn]] void fatal_row(const std::string &path, long long line, const std::string &reason,
                            const std::string &fact = std::string());

// A text of the input (a token, a row) as a message shows it: whole up to
// excerpt_bytes, else its first bytes (not cutting a UTF-8 character),
// "..." and its length, so that a message stays short whatever the input
// holds; a carriage return, vertical tab or form feed in it is shown as
// \r, \v or \f, so that it cannot garble the message's line.
inline constexpr std::size_t excerpt_bytes = 80;
std::string excerpt(std::string_view text);
// The same in single quotes: 'text', or 'first bytes...' (N bytes).
std::string quoted_excerpt(std::string_view text);

// ---------------------------------------------------------------------------
// Rows of a text in memory

// Rows are lines split at line feeds (the last may lack one); a row holds a
// token when it has a byte that is not white space. Every reader passes over
// rows without a token, so that empty lines anywhere change nothing.
bool holds_token(std::string_view line);

// The whitespace-separated tokens of a line, in order.
std::vector<std::string_view> line_tokens(std::string_view line);

// The line that starts at p, without its line feed; p moves past it.
inline std::string_view take_line(const char *&p, const char *end) {
    const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char *stop = nl ? nl : end;
    const std::string_view line(p, static_cast<std::size_t>(stop - p));
    p = nl ? nl + 1 : end;
    return line;
}

// The rows that a RowReader gives, read where they stand in a text held in
// memory (a gene block's text, say), numbered on from first_line.
class TextRows {
public:
    TextRows(const std::string &path, std::string_view text, long long first_line)
        : path_(&path), p_(text.data()), end_(text.data() + text.size()), line_(first_line - 1) {}
    const std::string &path() const { return *path_; }
    long long line_number() const { return line_; }
    bool next_row(std::string_view &row) {
        while (p_ < end_) {
            row = take_line(p_, end_);
            ++line_;
            if (holds_token(row)) return true;
        }
        return false;
    }

private:
    const std::string *path_;
    const char *p_, *end_;
    long long line_;
};

// Number of tokens in [p, end).
long long count_tokens(const char *p, const char *end);

// The error of a row with another number of tokens than its file's layout
// asks for.
FatalError row_shape_error(const std::string &path, long long line, long long found, long long expected);

// ---------------------------------------------------------------------------
// Token scanning, inline for the readers' inner loops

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

#endif
