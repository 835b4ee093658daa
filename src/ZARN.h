// Command-line driver: options, input files, the per-gene loop, the results
// file and the console report.
#ifndef ZARN_ZARN_H
#define ZARN_ZARN_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "decompress.h"

// Runs one analysis from the command line; returns the exit status of a
// complete run (0). Fatal errors end the process with status 1.
int ZARN_main(int argc, char **argv);

// The value of a score, covariance or weight token: the C library's
// floating-point conversion of its leading part (0 without a numeric
// prefix), bit for bit, with a fast exact path for plain decimals.
double token_to_double(std::string_view token);

// The leading decimal integer of a text (optional white space and sign,
// then digits; 0 without digits), saturated to the range of int.
int leading_int(std::string_view text);

// For a run split into `parts` parts (-chunk K/N): the part, from 1, of
// every gene block, given the blocks' row counts. Parts are runs of
// adjacent blocks with about equal estimated work for the method.
std::vector<int> chunk_parts(const std::vector<int> &block_sizes, int n_study, int method, int parts);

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
    // The copy, rewound, once every row has been read; -1 when none was
    // kept. The caller owns the descriptor.
    int take_copy();
    // Whether the open file is a regular file, and its device and inode.
    bool regular() const { return regular_; }
    std::uint64_t device() const { return device_; }
    std::uint64_t inode() const { return inode_; }
    // The next row holding a token, without its line end; false at the end.
    // The view stays valid until the next call.
    bool next_row(std::string_view &row);
    // Physical line number (from 1) of the row returned last.
    long long line_number() const { return line_; }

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
    bool keep_copy_ = false, copy_done_ = false;
    int copy_fd_ = -1;
    char *map_ = nullptr;
    std::size_t map_size_ = 0, released_ = 0;
    std::vector<char> buffer_;
    const char *data_ = nullptr;
    std::size_t begin_ = 0, end_ = 0, searched_ = 0;
    bool eof_ = false;
    long long line_ = 0;
};

// The 24-character calendar text of a moment in local time, with its line
// feed: "Tue Dec 15 16:05:07 2026\n".
std::string time_text(std::time_t moment);

#endif
