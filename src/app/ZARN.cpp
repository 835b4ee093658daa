#include "app/ZARN.h"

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
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.h"
#include "stats/ZARN_utility.h"
#include "pipeline/gene_phase.h"
#include "base/progress.h"
#include "numeric/utility.h"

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

RunSettings settings;
GenePlan plan;
// The gene phase begun during the score file's check, if it was.
std::unique_ptr<GeneFeed> feed;
std::string method_name;
bool m_mac = false;
bool m_method = false;
std::string chunk_name;
bool m_chunk = false;
std::string mvn_name;
bool m_mvn = false;

// The input files as checked, by device and inode, so that the results
// file can never replace one of them.
struct InputIdentity {
    std::uint64_t device, inode;
    std::string path;
};
std::vector<InputIdentity> input_identities;

// Checks a MAC or weight file against the score file: the same number of
// rows, the same gene ID in every row, two tokens per row, and for weights
// a finite value of at least 0 (the weighted test takes their square roots).
// The check may run in step with the score file's, a gene block at a time,
// so that the gene phase can start early; what it meets then is held until
// its turn, after the score file's check, and reported as the check of the
// file on its own would report it.
class AlignedCheck {
public:
    AlignedCheck(const std::string &path, bool weights, std::vector<BlockStart> &starts)
        : path_(path), weights_(weights), starts_(starts), in_(path) {
        in_.keep_copy();
        in_.set_threads(settings.n_threads);
    }

    // Opens the file ahead of its turn; false when it cannot be (its check
    // then waits for its turn, which reports why).
    bool open_early() {
        try {
            opened_ = in_.open();
        } catch (const FatalError &) {
            opened_ = false;
        }
        return opened_;
    }

    const RowReader &reader() const { return in_; }

    // Reads the rows of the score file's gene block just checked (n rows,
    // the last block of the plan), faults held. False once the file has
    // met a fault or its end: the check cannot keep in step any more.
    bool step(int n) {
        if (stopped_) return false;
        try {
            std::string_view row;
            for (int i = 0; i < n && !stopped_; i++) {
                if (!in_.next_row(row)) {
                    stopped_ = true;
                    break;
                }
                check_row(row);
                if (fault_ != Fault::none) stopped_ = true;
            }
        } catch (const FatalError &fault) {
            held_ = std::make_unique<FatalError>(fault);
            stopped_ = true;
        } catch (const std::bad_alloc &) {
            held_ = std::make_unique<FatalError>(out_of_memory());
            stopped_ = true;
        }
        return !stopped_;
    }

    // The file's turn: the rest of its rows, and its report.
    void finish(int &copy) {
        std::printf("\nINPUT FILE: '%s'..........\n", path_.c_str());
        if (!opened_ && !in_.open()) fatal_cannot_open(path_, in_.open_error());
        if (in_.regular()) input_identities.push_back({in_.device(), in_.inode(), path_});
        if (held_) throw *held_;
        std::string_view row;
        while (in_.next_row(row)) check_row(row);
        if (nrow_ != plan.ifile_NROW) {
            throw FatalError(format_text("\nError: The number of rows does not match between file '%s' and file '%s'\n",
                        settings.inFile.c_str(), path_.c_str()), format_text("File '%s' has %lld rows; file '%s' has %lld rows.", settings.inFile.c_str(), plan.ifile_NROW,
                 path_.c_str(), nrow_));
        }
        switch (fault_) {
        case Fault::gene_id: {
            // The gene ID that the score file gives for the same row.
            std::size_t b = 0;
            long long before = 0;
            while (before + plan.Nthresh[b] < bad_row_) before += plan.Nthresh[b++];
            throw FatalError(format_text("\nError: The gene IDs do not match between file '%s' and file '%s'\n",
                        settings.inFile.c_str(), path_.c_str()), format_text("Row %lld (line %lld of '%s'): gene ID '%s' in file '%s', '%s' in file '%s'.", bad_row_, bad_line_,
                 path_.c_str(), plan.block_geneID[b].c_str(), settings.inFile.c_str(), bad_id_.c_str(), path_.c_str()));
        }
        case Fault::shape:
            fatal_row_shape(path_, bad_line_, bad_tokens_, 2);
        case Fault::weight:
            throw FatalError(format_text("\nError: Row %lld of file '%s' holds the weight '%s'; weights must be finite and not negative.\n",
                        bad_line_, path_.c_str(), bad_value_.c_str()));
        case Fault::none:
            break;
        }
        copy = in_.take_copy();
        std::printf("successful\n");
    }

private:
    // One row: within the score file's rows and before the first fault it
    // is checked against the score file's gene blocks; every row is counted.
    void check_row(std::string_view row) {
        if (nrow_ < plan.ifile_NROW && fault_ == Fault::none) {
            if (within_ == 0) starts_.push_back({in_.offset_of(row.data()), in_.line_number()});
            const char *p = row.data(), *end = p + row.size();
            const std::string_view id = next_token(p, end);
            const char *rest = p;
            const long long tokens = 1 + count_tokens(p, end);
            bad_line_ = in_.line_number();
            if (id != std::string_view(plan.block_geneID[block_])) {
                fault_ = Fault::gene_id;
                bad_row_ = nrow_ + 1;
                bad_id_.assign(id);
            } else if (tokens != 2) {
                fault_ = Fault::shape;
                bad_tokens_ = tokens;
            } else if (weights_) {
                const std::string_view value = next_token(rest, end);
                const double w = token_to_double(value);
                if (!(w >= 0.0) || std::isinf(w)) {
                    fault_ = Fault::weight;
                    bad_value_.assign(value);
                }
            }
            if (++within_ == plan.Nthresh[block_]) {
                ++block_;
                within_ = 0;
            }
        }
        ++nrow_;
    }

    std::string path_;
    bool weights_;
    std::vector<BlockStart> &starts_;
    RowReader in_;
    bool opened_ = false, stopped_ = false;
    std::unique_ptr<FatalError> held_;
    enum class Fault { none, gene_id, shape, weight } fault_ = Fault::none;
    long long nrow_ = 0, bad_line_ = 0, bad_tokens_ = 0, bad_row_ = 0;
    std::string bad_value_, bad_id_;
    std::size_t block_ = 0;
    int within_ = 0;
};

// The MAC and weight files' checks, when they run in step with the score
// file's (kept for their mapped texts while the gene phase runs).
std::unique_ptr<AlignedCheck> mac_check, weight_check;
// The sizes of the texts, for the gene phase begun early.
TextMarks feed_sizes;

// Where the gene phase may read an input's text while its check runs.
std::uint64_t readable_mark(const AlignedCheck *check) {
    if (!check) return UINT64_MAX;
    const RowReader &in = check->reader();
    return in.copy_descriptor() >= 0 ? in.copied_through() : UINT64_MAX;
}

FeedInput feed_input(const AlignedCheck *check) {
    FeedInput input;
    if (check) {
        input.copy_fd = check->reader().copy_descriptor();
        input.text = check->reader().mapped();
    }
    return input;
}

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
    feed.reset();
    mac_check.reset();
    weight_check.reset();
    feed_sizes = TextMarks();
    close_copy(plan.score_copy);
    close_copy(plan.mac_copy);
    close_copy(plan.weight_copy);
    settings = RunSettings{};
    settings.n_threads = available_cpus();
    plan = GenePlan{};
    method_name.clear();
    m_mac = m_method = false;
    chunk_name.clear();
    m_chunk = false;
    mvn_name.clear();
    m_mvn = false;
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

// Method names as the command line gives them, with their codes.
constexpr std::pair<const char *, int> method_names[] = {
    {"quadratic", METHOD_QUADRATIC}, {"maximum", METHOD_MAXIMUM}, {"wquadratic", METHOD_WQUADRATIC},
    {"burden", METHOD_BURDEN},       {"skato", METHOD_SKATO},     {"acat", METHOD_ACAT}};

// The code of a method's name, -1 for none; and the name of a code.
int method_code(const std::string &name) {
    for (const auto &entry : method_names)
        if (name == entry.first) return entry.second;
    return -1;
}

const char *method_text(int code) {
    for (const auto &entry : method_names)
        if (code == entry.second) return entry.first;
    return "";
}

// Whether a method of the run weighs its variants (the weight file).
bool uses_weights() {
    for (int method : settings.methods)
        if (method != METHOD_QUADRATIC && method != METHOD_MAXIMUM) return true;
    return false;
}

// The results file of each method: -ofile itself for one method; for
// several, the method's name inserted before the extension of -ofile's file
// name (meta.out: meta.quadratic.out, ...), or appended when it has none.
std::vector<std::string> results_files(const std::string &out, const std::vector<int> &methods) {
    if (methods.size() == 1) return {out};
    const std::size_t slash = out.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = out.rfind('.');
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string::npos || dot <= base) dot = out.size();
    std::vector<std::string> files;
    for (int method : methods) files.push_back(out.substr(0, dot) + "." + method_text(method) + out.substr(dot));
    return files;
}

void scan_options(int argc, char **argv) {
    for (int i = 1; i < argc; i += 2) {
        const std::string word = argv[i];
        const bool known = word == "-nstudy" || word == "-MAC_LB" || word == "-MAC" || word == "-method" ||
                           word == "-weight" || word == "-ifile" || word == "-ofile" || word == "-chunk" ||
                           word == "-threads" || word == "-mvn";
        if (!known) {
            throw FatalError(format_text("\nError: Unknown command line option '%s'.\n", word.c_str()));
        }
        if (i + 1 >= argc) {
            throw FatalError(format_text("\nError: Command line option '%s' needs a value.\n", word.c_str()));
        }
        const std::string value = argv[i + 1];
        if (word == "-nstudy") {
            settings.N_STUDY = leading_int(value);
        } else if (word == "-MAC_LB") {
            settings.MAC_LB = leading_int(value);
            m_mac = true;
        } else if (word == "-MAC") {
            settings.macFile = value;
            settings.m_macfile = true;
        } else if (word == "-method") {
            // One method, or several separated by commas, each once.
            settings.methods.clear();
            std::size_t from = 0;
            std::string repeated;
            for (;;) {
                const std::size_t comma = value.find(',', from);
                const std::string name = value.substr(from, comma == std::string::npos ? comma : comma - from);
                const int code = method_code(name);
                if (code < 0 || std::find(settings.methods.begin(), settings.methods.end(), code) !=
                                    settings.methods.end()) {
                    if (code >= 0) repeated = name;
                    settings.methods.clear();
                    break;
                }
                settings.methods.push_back(code);
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
            if (settings.methods.empty()) {
                throw FatalError(
                    format_text("fail\nError: Unknown parameters '%s' for -method option. Three possible parameters "
                                "are quadratic, maximum, and wquadratic.\n",
                                value.c_str()),
                    !repeated.empty()
                        ? format_text("The method '%s' is named twice.", repeated.c_str())
                        : std::string("The methods burden, skato and acat are available too, and several methods may "
                                      "be named separated by commas, as in quadratic,burden,skato."));
            }
            settings.method = settings.methods.front();
            method_name = value;
            m_method = true;
        } else if (word == "-mvn") {
            if (value == "subregion") {
                settings.mvn_engine = MVN_SUBREGION;
            } else if (value == "lattice") {
                settings.mvn_engine = MVN_LATTICE;
            } else {
                throw FatalError(format_text(
                    "\nError: Unknown parameters '%s' for -mvn option. Two possible parameters are subregion and "
                    "lattice.\n",
                    value.c_str()));
            }
            mvn_name = value;
            m_mvn = true;
        } else if (word == "-weight") {
            settings.wtFile = value;
            settings.m_weight = true;
        } else if (word == "-threads") {
            const std::size_t digits = value.find_first_not_of("0123456789");
            if (value.empty() || digits != std::string::npos || value.size() > 4 || std::stoi(value) < 1) {
                throw FatalError(format_text("\nError: Unknown parameters '%s' for -threads option. The parameter is the number of "
                            "threads, from 1 to 9999.\n",
                            value.c_str()));
            }
            settings.n_threads = std::stoi(value);
        } else if (word == "-chunk") {
            if (!parse_chunk(value, settings.chunk_k, settings.chunk_n)) {
                throw FatalError(format_text("\nError: Unknown parameters '%s' for -chunk option. The parameter is K/N, part K of N "
                            "parts, with 1 <= K <= N.\n",
                            value.c_str()));
            }
            chunk_name = value;
            m_chunk = true;
        } else if (word == "-ifile") {
            settings.inFile = value;
        } else {
            settings.outFile = value;
        }
    }
    if (settings.methods.empty()) settings.methods.push_back(settings.method);
    settings.outFiles = results_files(settings.outFile, settings.methods);
    if (settings.MAC_LB > 0 && !settings.m_macfile) {
        throw FatalError(format_text("\nError: MAC information not provided.\n"));
    }
    if (settings.m_weight && !uses_weights()) {
        std::printf("Warning: Weight file is not required for the method you specified.\n");
        settings.m_weight = false;
    }
}

void print_option_summary() {
    std::printf("OPTIONS:\n");
    if (m_mac)
        std::printf("        -- The MAC lower bound is %d.\n", settings.MAC_LB);
    else
        std::printf("        -- No MAC lower bound is applied.\n");
    if (settings.m_macfile) std::printf("        -- MAC information is extracted from file '%s'.\n", settings.macFile.c_str());
    if (m_method)
        std::printf("        -- The method to combine score statistics is '%s'.\n", method_name.c_str());
    else
        std::printf("        -- The method to combine score statistics is 'quadratic'.\n");
    if (m_mvn) std::printf("        -- The engine of the maximum test is '%s'.\n", mvn_name.c_str());
    if (uses_weights()) {
        if (settings.m_weight)
            std::printf("        -- weight information is extracted from file '%s'.\n", settings.wtFile.c_str());
        else
            std::printf("        -- Flat weight is used in weighted quadratic test.\n");
    }
    if (m_chunk) std::printf("        -- Only the genes of part %d of %d are analysed.\n", settings.chunk_k, settings.chunk_n);
    for (const std::string &file : settings.outFiles)
        std::printf("        -- Meta results are written to file '%s'.\n", file.c_str());
    std::printf("\n");
}

// ---------------------------------------------------------------------------
// Loading and checking the input files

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
    for (std::size_t k = 0; k < blocks.size() && settings.N_STUDY >= 1; k++) {
        const Block &b = blocks[k];
        const long long expected = score_row_tokens(b.rows, settings.N_STUDY);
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
                    throw FatalError(format_text("\nError: Row %lld of file '%s' holds %lld tokens where %lld are expected.\n", line,
                                settings.inFile.c_str(), tokens, expected), format_text("Gene '%s' has a block of n = %lld rows; with N_STUDY = %d each of its rows holds "
                         "1 + %d x (1 + %lld) = %lld tokens.",
                         b.id.c_str(), b.rows, settings.N_STUDY, settings.N_STUDY, b.rows, expected));
                }
            }
            p = row_end + 1;
        }
    }
    if (nul_line) fatal_nul(settings.inFile, nul_line);

    for (const Block &b : blocks) {
        plan.Nthresh.push_back(static_cast<int>(b.rows));
        plan.block_geneID.push_back(b.id);
        plan.score_starts.push_back({b.offset, b.line});
        plan.ifile_NROW += b.rows;
    }
    plan.N_GENE = static_cast<int>(plan.Nthresh.size());
    return true;
}

// Starts the gene phase during the score file's check, when that check runs
// in one thread through the file's copy (compressed, or a pipe) for a run of
// the whole file. The MAC and weight files, if any, must be regular files
// (a FIFO opened ahead of its turn could wait for a writer that waits for
// the score file to be read): their checks then run in step.
void start_feed(const RowReader &in) {
    if (settings.n_threads < 2 || in.copy_descriptor() < 0 || settings.chunk_n != 1) return;
    auto open_early = [](const std::string &path, bool weights, std::vector<BlockStart> &starts) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unique_ptr<AlignedCheck>();
        auto check = std::make_unique<AlignedCheck>(path, weights, starts);
        if (!check->open_early()) check.reset();
        return check;
    };
    if (settings.m_macfile && !(mac_check = open_early(settings.macFile, false, plan.mac_starts))) return;
    if (settings.m_weight && !(weight_check = open_early(settings.wtFile, true, plan.weight_starts))) {
        mac_check.reset();
        return;
    }
    try {
        feed = std::make_unique<GeneFeed>(settings, plan, in.copy_descriptor(), feed_input(mac_check.get()),
                                          feed_input(weight_check.get()));
    } catch (const std::system_error &) {
        // No descriptor for the workers: the run waits for the checks.
        mac_check.reset();
        weight_check.reset();
    }
}

// Reads the score file once: gene IDs, gene blocks, and the token count of
// every row, so that a malformed row stops the run before any result is
// written. With fewer than one study only the gene IDs are used.
void load_score_file() {
    std::printf("\nINPUT FILE: '%s'..........\n", settings.inFile.c_str());
    RowReader in(settings.inFile);
    in.keep_copy();
    in.set_threads(settings.n_threads);
    if (!in.open()) fatal_cannot_open(settings.inFile, in.open_error());
    if (in.regular()) input_identities.push_back({in.device(), in.inode(), settings.inFile});
    if (check_score_file_in_parallel(in, settings.n_threads)) {
        std::printf("successful\n");
        return;
    }
    start_feed(in);
    bool feeding = feed != nullptr;

    std::string current;
    std::vector<std::pair<long long, long long>> rows;  // (line, tokens) of the open block
    auto close_block = [&]() {
        const long long n = static_cast<long long>(rows.size());
        if (settings.N_STUDY >= 1) {
            const long long expected = score_row_tokens(n, settings.N_STUDY);
            for (const auto &row : rows)
                if (row.second != expected) {
                    throw FatalError(format_text("\nError: Row %lld of file '%s' holds %lld tokens where %lld are expected.\n",
                                row.first, settings.inFile.c_str(), row.second, expected), format_text("Gene '%s' has a block of n = %lld rows; with N_STUDY = %d each of its rows holds "
                         "1 + %d x (1 + %lld) = %lld tokens.",
                         current.c_str(), n, settings.N_STUDY, settings.N_STUDY, n, expected));
                }
        }
        plan.Nthresh.push_back(static_cast<int>(n));
        plan.block_geneID.push_back(current);
        if (feeding) {
            // The other files' rows of the block, checked in step; a fault
            // there ends the feeding, and the run at its turn.
            const int k = static_cast<int>(plan.Nthresh.size()) - 1;
            if ((!mac_check || mac_check->step(static_cast<int>(n))) &&
                (!weight_check || weight_check->step(static_cast<int>(n))))
                feed->add_block(k, static_cast<int>(n), plan.score_starts.back(),
                                mac_check ? plan.mac_starts[k] : BlockStart{},
                                weight_check ? plan.weight_starts[k] : BlockStart{},
                                TextMarks{in.copied_through(), readable_mark(mac_check.get()),
                                          readable_mark(weight_check.get())});
            else
                feeding = false;
        }
        rows.clear();
    };

    std::string_view row;
    while (in.next_row(row)) {
        const char *p = row.data(), *end = p + row.size();
        const std::string_view id = next_token(p, end);
        if (!rows.empty() && id != std::string_view(current)) close_block();
        if (rows.empty()) {
            current.assign(id);
            plan.score_starts.push_back({in.offset_of(row.data()), in.line_number()});
        }
        rows.emplace_back(in.line_number(), 1 + count_tokens(p, end));
        ++plan.ifile_NROW;
    }
    if (!rows.empty()) close_block();
    plan.N_GENE = static_cast<int>(plan.Nthresh.size());
    if (!feeding) feed.reset();
    feed_sizes.score = in.copied_through();
    plan.score_copy = in.take_copy();
    std::printf("successful\n");
}

// The results file must not be one of the input files (the same path, a
// link to it, or the same file by another name): creating it would empty
// the input. Files are compared by device and inode.
void refuse_input_as_output() {
    for (const std::string &file : settings.outFiles) {
        struct stat st;
        if (::stat(file.c_str(), &st) != 0) continue;
        for (const auto &input : input_identities) {
            if (input.device == static_cast<std::uint64_t>(st.st_dev) &&
                input.inode == static_cast<std::uint64_t>(st.st_ino)) {
                throw FatalError(format_text("\nError: The results file '%s' is the input file '%s'; it is left as it is.\n",
                            file.c_str(), input.path.c_str()));
            }
        }
    }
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
    RowReader score(settings.inFile), macs(settings.macFile), weights(settings.wtFile);
    if (!open_input(score, plan.score_copy)) fatal_cannot_open(settings.inFile, score.open_error());
    if (settings.m_macfile && !open_input(macs, plan.mac_copy)) fatal_cannot_open(settings.macFile, macs.open_error());
    if (settings.m_weight && !open_input(weights, plan.weight_copy)) fatal_cannot_open(settings.wtFile, weights.open_error());
    refuse_input_as_output();

    run_gene_phase(settings, plan, score, settings.m_macfile ? &macs : nullptr,
                   settings.m_weight ? &weights : nullptr, feed.get());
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
        "  -method name    quadratic, maximum, wquadratic, burden, skato or acat (default quadratic); several\n"
        "                  separated by commas are run in one pass, each to its own results file\n"
        "  -weight file    variant weights for wquadratic, burden, skato and acat, one row per score-file row\n"
        "                  (default none: flat weights)\n"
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
    if (settings.m_macfile) {
        if (!mac_check) mac_check = std::make_unique<AlignedCheck>(settings.macFile, false, plan.mac_starts);
        mac_check->finish(plan.mac_copy);
        feed_sizes.mac = mac_check->reader().copied_through();
    }
    if (settings.m_weight) {
        if (!weight_check) weight_check = std::make_unique<AlignedCheck>(settings.wtFile, true, plan.weight_starts);
        weight_check->finish(plan.weight_copy);
        feed_sizes.weight = weight_check->reader().copied_through();
    }
    if (feed) feed->check_passed(feed_sizes);
    std::printf("\nDATA SUMMARY:\n");
    std::printf("#GENE = %d\n", plan.N_GENE);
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
    int status = 1;
    stop_on_exceptions([&]() { status = run(argc, argv); });
    feed.reset();
    mac_check.reset();
    weight_check.reset();
    // A console report that could not be written (a full disk, a closed
    // stream) is a failed run.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "ZARN: Cannot write the console report: %s\n", std::strerror(errno));
        return 1;
    }
    return status;
}
