#include "ZARN.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cerrno>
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
// Where each gene block starts in each input, recorded while checking.
struct BlockStart {
    std::uint64_t offset;
    long long line;
};
std::vector<BlockStart> score_starts, mac_starts, weight_starts;

// Worker threads of the gene phase (-threads N): by default the CPUs the
// process may use.
int n_threads = 1;

// Split runs (-chunk K/N): only the genes of part chunk_k of chunk_n.
int chunk_k = 1, chunk_n = 1;
std::string chunk_name;
bool m_chunk = false;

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

// The CPUs this process may run on.
int available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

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
    mvn_engine = MVN_SUBREGION;
    mvn_name.clear();
    m_mvn = false;
    n_threads = available_cpus();
    score_starts.clear();
    mac_starts.clear();
    weight_starts.clear();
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

}  // namespace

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

// Estimated cost of a gene block of n rows, in nanoseconds of one core:
// reading its tokens, and the test's cubic work (an LU inversion, an
// eigen-decomposition with Davies' algorithm, or a multivariate normal
// integration, the last the least predictable).
double gene_cost(double n, int n_study, int method) {
    const double cubic = method == METHOD_QUADRATIC ? 0.4 : method == METHOD_WQUADRATIC ? 5.0 : 100.0;
    return 10.0 * n * (1.0 + std::max(n_study, 0) * (1.0 + n)) + cubic * n * n * n;
}

std::vector<int> chunk_parts(const std::vector<int> &block_sizes, int n_study, int method, int parts) {
    auto cost = [&](double n) { return gene_cost(n, n_study, method); };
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
                           word == "-weight" || word == "-ifile" || word == "-ofile" || word == "-chunk" ||
                           word == "-threads" || word == "-mvn";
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
        } else if (word == "-threads") {
            const std::size_t digits = value.find_first_not_of("0123456789");
            if (value.empty() || digits != std::string::npos || value.size() > 4 || std::stoi(value) < 1) {
                std::printf("\nError: Unknown parameters '%s' for -threads option. The parameter is the number of "
                            "threads, from 1 to 9999.\n",
                            value.c_str());
                kill_ZARN();
            }
            n_threads = std::stoi(value);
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
    if (m_mvn) std::printf("        -- The engine of the maximum test is '%s'.\n", mvn_name.c_str());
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

// The score file's checking pass split over threads at line boundaries,
// for a large file read in place: each thread collects the gene blocks of
// its stretch (first row, row count, least and most tokens per row), and
// the stretches are joined in order. The outcome, errors included, is that
// of the single reading. False when the file is not read in place or is too
// small for the split to pay.
bool check_score_file_in_parallel(const RowReader &in, int threads) {
    const std::string_view text = in.mapped();
    if (threads < 2 || text.size() < (std::size_t(4) << 20)) return false;
    struct Block {
        std::string id;
        std::uint64_t offset;
        long long line, rows, least, most;
    };
    struct Stretch {
        std::size_t begin, end;
        long long lines = 0, nul_line = 0;  // local line numbers, from 1
        std::vector<Block> blocks;
    };
    const int parts = threads;
    std::vector<Stretch> stretches(parts);
    std::size_t at = 0;
    for (int t = 0; t < parts; t++) {
        stretches[t].begin = at;
        std::size_t cut = text.size() * static_cast<std::size_t>(t + 1) / parts;
        if (t + 1 < parts) {
            const std::size_t nl = cut < text.size() ? text.find('\n', cut) : std::string_view::npos;
            cut = nl == std::string_view::npos ? text.size() : nl + 1;
        }
        cut = std::max(cut, at);
        stretches[t].end = at = cut;
    }
    auto scan = [&](Stretch &s) {
        const char *p = text.data() + s.begin, *stop = text.data() + s.end;
        // A byte-order mark before the first row is not part of it.
        if (s.begin == 0 && text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") p += 3;
        while (p < stop) {
            const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(stop - p)));
            const char *row_end = nl ? nl : stop;
            ++s.lines;
            if (!s.nul_line && std::memchr(p, '\0', static_cast<std::size_t>(row_end - p))) s.nul_line = s.lines;
            const char *q = p;
            const std::string_view id = next_token(q, row_end);
            if (!id.empty()) {
                const long long tokens = 1 + count_tokens(q, row_end);
                if (s.blocks.empty() || id != std::string_view(s.blocks.back().id))
                    s.blocks.push_back({std::string(id), static_cast<std::uint64_t>(id.data() - text.data()), s.lines,
                                        0, tokens, tokens});
                Block &b = s.blocks.back();
                b.rows++;
                b.least = std::min(b.least, tokens);
                b.most = std::max(b.most, tokens);
            }
            p = row_end + 1;
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < parts; t++) pool.emplace_back(scan, std::ref(stretches[t]));
    scan(stretches[0]);
    for (auto &t : pool) t.join();

    // Join the stretches: a block cut by a stretch boundary is one block.
    std::vector<Block> blocks;
    long long base = 0, nul_line = 0;
    for (Stretch &s : stretches) {
        if (s.nul_line && !nul_line) nul_line = base + s.nul_line;
        for (Block &b : s.blocks) {
            b.line += base;
            if (!blocks.empty() && blocks.back().id == b.id) {
                Block &last = blocks.back();
                last.rows += b.rows;
                last.least = std::min(last.least, b.least);
                last.most = std::max(last.most, b.most);
            } else {
                blocks.push_back(std::move(b));
            }
        }
        base += s.lines;
    }

    // The single reading reports a malformed block when the next block's
    // first row is read (or at the end), and a NUL byte when its row is
    // read: whichever comes first.
    for (std::size_t k = 0; k < blocks.size() && N_STUDY >= 1; k++) {
        const Block &b = blocks[k];
        const long long expected = score_row_tokens(b.rows);
        if (b.least == expected && b.most == expected) continue;
        const long long reported_at = k + 1 < blocks.size() ? blocks[k + 1].line : LLONG_MAX;
        if (nul_line && nul_line <= reported_at) break;
        // The first row of the block with another count, read again.
        const char *p = text.data() + b.offset, *stop = text.data() + text.size();
        long long line = b.line;
        for (; p < stop; ++line) {
            const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(stop - p)));
            const char *row_end = nl ? nl : stop;
            const char *q = p;
            if (!next_token(q, row_end).empty()) {
                const long long tokens = 1 + count_tokens(q, row_end);
                if (tokens != expected) {
                    std::printf("\nError: Row %lld of file '%s' holds %lld tokens where %lld are expected.\n", line,
                                inFile.c_str(), tokens, expected);
                    note("Gene '%s' has a block of n = %lld rows; with N_STUDY = %d each of its rows holds "
                         "1 + %d x (1 + %lld) = %lld tokens.",
                         b.id.c_str(), b.rows, N_STUDY, N_STUDY, b.rows, expected);
                    kill_ZARN();
                }
            }
            p = row_end + 1;
        }
    }
    if (nul_line) fatal_nul(inFile, nul_line);

    for (const Block &b : blocks) {
        Nthresh.push_back(static_cast<int>(b.rows));
        block_geneID.push_back(b.id);
        score_starts.push_back({b.offset, b.line});
        ifile_NROW += b.rows;
    }
    N_GENE = static_cast<int>(Nthresh.size());
    return true;
}

// Reads the score file once: gene IDs, gene blocks, and the token count of
// every row, so that a malformed row stops the run before any result is
// written. With fewer than one study only the gene IDs are used.
void load_score_file() {
    std::printf("\nINPUT FILE: '%s'..........\n", inFile.c_str());
    RowReader in(inFile);
    in.keep_copy();
    in.set_threads(n_threads);
    if (!in.open()) fatal_cannot_open(inFile, in.open_error());
    if (in.regular()) input_identities.push_back({in.device(), in.inode(), inFile});
    if (check_score_file_in_parallel(in, n_threads)) {
        std::printf("successful\n");
        return;
    }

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
        if (rows.empty()) {
            current.assign(id);
            score_starts.push_back({in.offset_of(row.data()), in.line_number()});
        }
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
void check_aligned_file(const std::string &path, bool weights, int &copy, std::vector<BlockStart> &starts) {
    std::printf("\nINPUT FILE: '%s'..........\n", path.c_str());
    RowReader in(path);
    in.keep_copy();
    in.set_threads(n_threads);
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
            if (within == 0) starts.push_back({in.offset_of(row.data()), in.line_number()});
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
struct GeneFault {
    std::string message;
};

template <typename Rows>
std::string_view gene_phase_row(Rows &in) {
    std::string_view row;
    if (!in.next_row(row)) throw GeneFault{"\nError: File '" + in.path() + "' ended before its last row was read.\n"};
    return row;
}

// Rows of one gene block, read where they stand in the mapped text of an
// input: the rows a RowReader gives, from the block's first row on.
class BlockRows {
public:
    BlockRows(const std::string &path, std::string_view text, long long first_line)
        : path_(&path), p_(text.data()), end_(text.data() + text.size()), line_(first_line - 1) {}
    const std::string &path() const { return *path_; }
    long long line_number() const { return line_; }
    bool next_row(std::string_view &row) {
        while (p_ < end_) {
            const char *nl = static_cast<const char *>(std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_)));
            const char *stop = nl ? nl : end_;
            row = std::string_view(p_, static_cast<std::size_t>(stop - p_));
            p_ = nl ? nl + 1 : end_;
            ++line_;
            const char *q = row.data(), *e = q + row.size();
            if (!next_token(q, e).empty()) return true;
        }
        return false;
    }

private:
    const std::string *path_;
    const char *p_, *end_;
    long long line_;
};

// Reads gene block rows i = 0..n-1 into the score sums U and the lower
// triangle of cov; geneID takes the gene ID of each row read. abs_sum
// collects the sums of the magnitudes of the covariance tokens, and digits
// the most significant digits any of them had.
template <typename Rows>
void read_score_block(Rows &in, int n, double *U, double **cov, double **abs_sum, int &digits, std::string &geneID) {
    const long long expected = score_row_tokens(n);
    for (int i = 0; i < n; i++) {
        const std::string_view row = gene_phase_row(in);
        const char *p = row.data(), *end = p + row.size();
        geneID.assign(next_token(p, end));
        if (N_STUDY < 1) continue;
        auto shape_error = [&]() {
            throw GeneFault{"\nError: Row " + std::to_string(in.line_number()) + " of file '" + inFile + "' holds " +
                            std::to_string(count_tokens(row.data(), end)) + " tokens where " +
                            std::to_string(expected) + " are expected.\n"};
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
template <typename Rows, typename Store>
void read_aligned_values(Rows &in, int n, Store store) {
    for (int i = 0; i < n; i++) {
        const std::string_view row = gene_phase_row(in);
        const char *p = row.data(), *end = p + row.size();
        skip_token(p, end);
        store(i, next_token(p, end));
    }
}

// The results line of a gene.
std::string gene_line(const std::string &geneID, double T, double pvalue, int flag) {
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
    return line;
}

// A gene that retains a score or covariance that is not finite (a nan or inf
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

// What one gene gives, for the writer to emit in gene order: console text
// printed before its results line, the line, console text after it; or the
// fault that stops the run at this gene.
struct GeneOutput {
    std::string before, line, after, fault, numeric_error;
    bool has_fault = false;
};

// Reads gene block k from the inputs (positioned at its first rows) and
// runs the test on it.
template <typename Rows>
GeneOutput analyse_gene(int k, Rows &score, Rows *macs, Rows *weights) {
    GeneOutput out;
    const int n = Nthresh[k];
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
    auto release = [&]() {
        free_dvector(U, 0, n - 1);
        free_ivector(mac, 0, n - 1);
        free_dvector(weight_sq, 0, n - 1);
        free_dvector(V0, 0, n - 1);
        free_dmatrix(cov, 0, n - 1, 0, n - 1);
        free_dmatrix(abs_sum, 0, n - 1, 0, n - 1);
    };

    std::string geneID;
    int digits = 0;
    try {
        read_score_block(score, n, U, cov, abs_sum, digits, geneID);
        if (macs) read_aligned_values(*macs, n, [&](int i, std::string_view t) { mac[i] = leading_int(t); });
        if (weights)
            read_aligned_values(*weights, n, [&](int i, std::string_view t) { weight_sq[i] = token_to_double(t); });
    } catch (const GeneFault &fault) {
        release();
        out.fault = fault.message;
        out.has_fault = true;
        return out;
    }
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++) {
            cov[i][j] = cov[j][i];
            abs_sum[i][j] = abs_sum[j][i];
        }
    CovPrecision precision;
    precision.abs_sum = abs_sum;
    precision.relative = covariance_rounding(digits, N_STUDY);
    for (int i = 0; i < n; i++) V0[i] = cov[i][i];
    if (!weights)
        for (int i = 0; i < n; i++) weight_sq[i] = 1.0;

    int m = 0;
    for (int i = 0; i < n; i++)
        if (mac[i] >= MAC_LB) m++;

    if (m == 0) {
        out.before = "\nGene " + geneID + " Warning: skip due to low MAC.\n";
        out.line = gene_line(geneID, 0.0, NO_RESULT, 0);
    } else if (!retained_values_finite(n, U, cov, mac)) {
        // One bad gene costs its own line only: NA, and a warning.
        out.line = gene_line(geneID, 0.0, NO_RESULT, 0);
        out.after = "\nGene " + geneID + " Warning: skip due to non-finite scores or covariances.\n";
    } else {
        // The accuracy code belongs to this gene alone.
        int MVNinform = 0, flag = 0;
        double T = 0.0, pvalue = 0.0;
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
            ZARN_metaPval_plus1(method, m, U2, V2, cov2, weight_sq2, &T, &pvalue, &MVNinform, mvn_engine,
                                static_cast<std::uint64_t>(k), &precision2);
            free_dmatrix(abs_sum2, 0, m - 1, 0, m - 1);
            free_dvector(U2, 0, m - 1);
            free_dvector(V2, 0, m - 1);
            free_dvector(weight_sq2, 0, m - 1);
            free_dmatrix(cov2, 0, m - 1, 0, m - 1);
        } else {
            ZARN_metaPval_plus1(method, n, U, V0, cov, weight_sq, &T, &pvalue, &MVNinform, mvn_engine,
                                static_cast<std::uint64_t>(k), &precision);
        }
        if (method != METHOD_QUADRATIC) flag = MVNinform != 0 ? 1 : 0;
        if (method == METHOD_MAXIMUM && pvalue != NO_RESULT) T = T * T;
        // A statistic or p-value that is not finite (from finite values
        // whose products overflow) is never shown as accurate.
        if (method != METHOD_QUADRATIC && pvalue != NO_RESULT && !(std::isfinite(T) && std::isfinite(pvalue)))
            flag = 1;
        out.line = gene_line(geneID, T, pvalue, flag);
        if (flag == 1)
            out.after = "\nGene " + geneID + " Warning: p-value may not achieve the desired numerical accuracy.\n";
    }
    release();
    return out;
}

// Prints a gene's console text and appends its line to the results file;
// a fault stops the run here, after the lines of all earlier genes.
void emit_gene(const GeneOutput &out, Progress &progress) {
    if (out.has_fault) {
        progress.clear();
        if (!out.numeric_error.empty()) nrerror(out.numeric_error.c_str());
        std::fputs(out.fault.c_str(), stdout);
        kill_ZARN();
    }
    if (!out.before.empty()) {
        progress.clear();
        std::fputs(out.before.c_str(), stdout);
    }
    append_result_line(out.line.data(), out.line.size());
    if (!out.after.empty()) {
        progress.clear();
        std::fputs(out.after.c_str(), stdout);
    }
}

// The same for a batch of adjacent genes, whose lines go to the results
// file in one write: every line before a fault is on disk before the stop.
void emit_batch(const std::vector<GeneOutput> &outs, Progress &progress) {
    std::string lines;
    for (const GeneOutput &out : outs) {
        if (out.has_fault) {
            if (!lines.empty()) append_result_line(lines.data(), lines.size());
            emit_gene(out, progress);
        }
        if (!out.before.empty()) {
            progress.clear();
            std::fputs(out.before.c_str(), stdout);
        }
        lines += out.line;
        if (!out.after.empty()) {
            progress.clear();
            std::fputs(out.after.c_str(), stdout);
        }
    }
    if (!lines.empty()) append_result_line(lines.data(), lines.size());
}


// The genes of this run's part, analysed by `threads` workers that read
// their own gene blocks from the mapped inputs, a batch of adjacent genes
// (about a millisecond of work) at a time. The writer (this thread) emits
// the batches in gene order through a window of a few batches per worker, so
// that the output is the same whatever the number of threads and the memory
// stays bounded whatever the number of genes.
void run_genes_threaded(const std::vector<int> &todo, int threads, RowReader &score, RowReader *macs,
                        RowReader *weights, Progress &progress) {
    auto block_text = [](const RowReader &in, const std::vector<BlockStart> &starts, int k) {
        const std::string_view text = in.mapped();
        const std::uint64_t from = starts[k].offset;
        const std::uint64_t to = k + 1 < static_cast<int>(starts.size()) ? starts[k + 1].offset : text.size();
        return text.substr(from, to - from);
    };
    // Batches: [batch_start[b], batch_start[b + 1]) of todo.
    std::vector<std::size_t> batch_start{0};
    double work = 0.0;
    for (std::size_t i = 0; i < todo.size(); i++) {
        work += gene_cost(Nthresh[todo[i]], N_STUDY, method);
        if (work >= 1e6 || i + 1 - batch_start.back() >= 256) {
            batch_start.push_back(i + 1);
            work = 0.0;
        }
    }
    if (batch_start.back() != todo.size()) batch_start.push_back(todo.size());
    const std::size_t batches = batch_start.size() - 1;

    const std::size_t window = 4 * static_cast<std::size_t>(threads);
    std::vector<std::vector<GeneOutput>> slots(window);
    std::vector<char> ready(window, 0);
    std::mutex lock;
    std::condition_variable slot_ready, slot_free;
    std::size_t emitted = 0;
    std::atomic<std::size_t> next{0};
    // Set when the writer leaves early (a fatal stop that unwinds, as in the
    // fuzzing build): the workers finish their batch and return.
    bool stop = false;

    auto work_batches = [&]() {
        for (;;) {
            const std::size_t idx = next.fetch_add(1);
            if (idx >= batches) return;
            {
                std::unique_lock<std::mutex> guard(lock);
                slot_free.wait(guard, [&] { return stop || idx < emitted + window; });
                if (stop) return;
            }
            std::vector<GeneOutput> outs;
            for (std::size_t i = batch_start[idx]; i < batch_start[idx + 1]; i++) {
                const int k = todo[i];
                BlockRows s(inFile, block_text(score, score_starts, k), score_starts[k].line);
                BlockRows m = macs ? BlockRows(macFile, block_text(*macs, mac_starts, k), mac_starts[k].line) : s;
                BlockRows w =
                    weights ? BlockRows(wtFile, block_text(*weights, weight_starts, k), weight_starts[k].line) : s;
                try {
                    outs.push_back(analyse_gene(k, s, macs ? &m : nullptr, weights ? &w : nullptr));
                } catch (const DeferredNumericError &error) {
                    // The gene's storage is not released: the run ends here.
                    GeneOutput out;
                    out.has_fault = true;
                    out.numeric_error = error.text;
                    outs.push_back(std::move(out));
                }
                if (outs.back().has_fault) break;
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                slots[idx % window] = std::move(outs);
                ready[idx % window] = 1;
            }
            slot_ready.notify_one();
        }
    };
    // Storage that runs out in a worker ends the run like any fatal error.
    auto worker = [&]() {
        defer_numeric_errors = true;
        try {
            work_batches();
        } catch (const std::bad_alloc &) {
            std::printf("\nError: Not enough memory to go on.\n");
            kill_ZARN();
        } catch (const std::exception &error) {
            std::printf("\nError: %s.\n", error.what());
            kill_ZARN();
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) pool.emplace_back(worker);
    auto finish = [&]() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stop = true;
        }
        slot_free.notify_all();
        for (auto &t : pool)
            if (t.joinable()) t.join();
    };
    try {
        for (std::size_t idx = 0; idx < batches; idx++) {
            std::vector<GeneOutput> outs;
            {
                std::unique_lock<std::mutex> guard(lock);
                slot_ready.wait(guard, [&] { return ready[idx % window] != 0; });
                outs = std::move(slots[idx % window]);
                ready[idx % window] = 0;
                emitted = idx + 1;
            }
            slot_free.notify_all();
            progress.update(static_cast<long long>(batch_start[idx]));
            emit_batch(outs, progress);
            // Pages wholly before the genes still in work are handed back.
            if (idx + 1 < batches) {
                const int k = todo[batch_start[idx + 1]];
                score.release_before(score_starts[k].offset);
                if (macs) macs->release_before(mac_starts[k].offset);
                if (weights) weights->release_before(weight_starts[k].offset);
            }
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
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

    const std::vector<int> part = chunk_parts(Nthresh, N_STUDY, method, chunk_n);
    std::vector<int> todo;
    for (int k = 0; k < N_GENE; k++)
        if (part[k] == chunk_k) todo.push_back(k);
    // The progress line (standard error, on a terminal only) is cleared
    // before anything goes to the console.
    Progress progress(static_cast<long long>(todo.size()));

    // Several workers read their gene blocks where they stand, which needs
    // every input in memory (mapped) and its block starts.
    const bool mapped = score.mapped().size() > 0 && (!m_macfile || macs.mapped().size() > 0) &&
                        (!m_weight || weights.mapped().size() > 0) &&
                        score_starts.size() == static_cast<std::size_t>(N_GENE) &&
                        (!m_macfile || mac_starts.size() == score_starts.size()) &&
                        (!m_weight || weight_starts.size() == score_starts.size());
    if (n_threads > 1 && todo.size() > 1 && mapped) {
        run_genes_threaded(todo, n_threads, score, m_macfile ? &macs : nullptr, m_weight ? &weights : nullptr,
                           progress);
        return;
    }

    long long done = 0;
    for (int k = 0; k < N_GENE; k++) {
        const int n = Nthresh[k];
        if (part[k] != chunk_k) {
            // Another part's gene: its rows are passed over unread.
            try {
                for (int i = 0; i < n; i++) {
                    gene_phase_row(score);
                    if (m_macfile) gene_phase_row(macs);
                    if (m_weight) gene_phase_row(weights);
                }
            } catch (const GeneFault &fault) {
                GeneOutput out;
                out.fault = fault.message;
                out.has_fault = true;
                emit_gene(out, progress);
            }
            continue;
        }
        progress.update(done++);
        emit_gene(analyse_gene(k, score, m_macfile ? &macs : nullptr, m_weight ? &weights : nullptr), progress);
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
        "  -mvn engine     maximum test: subregion (subregion cubature up to 20 variables) or lattice (default\n"
        "                  subregion)\n"
        "  -threads N      worker threads (default: the CPUs the process may use); the output is the same for any N\n"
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
    if (m_macfile) check_aligned_file(macFile, false, mac_copy, mac_starts);
    if (m_weight) check_aligned_file(wtFile, true, weight_copy, weight_starts);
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
