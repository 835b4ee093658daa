// Command-line driver: options, input files, the per-gene loop, the results
// file and the console report.
#ifndef ZARN_ZARN_H
#define ZARN_ZARN_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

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
// anywhere (a trailing one included) change nothing. A regular file is
// mapped into memory and read in place (unless map_files is false); anything
// else is read in large blocks. A read error is fatal.
class RowReader {
public:
    explicit RowReader(std::string path, bool map_files = true);
    RowReader(const RowReader &) = delete;
    RowReader &operator=(const RowReader &) = delete;
    ~RowReader();

    const std::string &path() const { return path_; }
    // False when the file cannot be opened for reading (or is a directory).
    bool open();
    // The next row holding a token, without its line end; false at the end.
    // The view stays valid until the next call.
    bool next_row(std::string_view &row);
    // Physical line number (from 1) of the row returned last.
    long long line_number() const { return line_; }

private:
    bool next_line(std::string_view &line);
    void release_read_part();
    void fill();

    std::string path_;
    bool map_files_;
    int fd_ = -1;
    char *map_ = nullptr;
    std::size_t map_size_ = 0, released_ = 0;
    std::vector<char> buffer_;
    const char *data_ = nullptr;
    std::size_t begin_ = 0, end_ = 0;
    bool eof_ = false;
    long long line_ = 0;
};

// The 24-character calendar text of a moment in local time, with its line
// feed: "Tue Dec 15 16:05:07 2026\n".
std::string time_text(std::time_t moment);

#endif
