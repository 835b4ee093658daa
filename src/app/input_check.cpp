#include "app/input_check.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"
#include "io/reader.h"
#include "pipeline/aligned_inputs.h"

namespace {

// A score file from this size on, read in place, is checked by several
// threads: below it the threads cost more than they save.
constexpr std::size_t PARALLEL_CHECK_BYTES = std::size_t(4) << 20;

// A score-file row whose token count does not fit its gene block.
FatalError block_shape_error(const RunSettings &settings, long long line, long long tokens, const std::string &gene,
                             long long rows) {
    const long long expected = score_row_tokens(rows, settings.N_STUDY);
    FatalError error = row_shape_error(settings.inFile, line, tokens, expected);
    error.fact = format_text("Gene '%s' has a block of n = %lld rows; with N_STUDY = %d each of its rows holds "
                             "1 + %d x (1 + %lld) = %lld tokens.",
                             gene.c_str(), rows, settings.N_STUDY, settings.N_STUDY, rows, expected);
    return error;
}

}  // namespace

// Checks an aligned file against the score file: the same number of rows
// after its header, the same gene ID in every row, and what its kind's rule
// asks of a row. The check may run in step with the score file's, a gene
// block at a time, so that the gene phase can start early; what it meets
// then is held until its turn, after the score file's check, and reported
// as the check of the file on its own would report it.
class AlignedCheck {
public:
    AlignedCheck(Run &run, std::size_t kind)
        : run_(run), path_(aligned_path(run.options.settings, kind)), plan_(run.plan.aligned[kind]),
          rule_(aligned_rule(kind, path_, run.options.settings, run.plan)), in_(path_) {
        in_.keep_copy();
        in_.set_threads(run.options.settings.n_threads);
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
            for (int i = 0; i < n && !stopped_;) {
                if (!in_.next_row(row)) {
                    stopped_ = true;
                    break;
                }
                if (check_row(row)) i++;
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
    void finish() {
        std::printf("\nINPUT FILE: '%s'..........\n", path_.c_str());
        if (!opened_ && !in_.open()) fatal_cannot_open(path_, in_.open_error());
        if (in_.regular()) run_.input_identities.push_back({in_.device(), in_.inode(), path_});
        if (held_) throw *held_;
        std::string_view row;
        while (in_.next_row(row)) check_row(row);
        if (in_header_) rule_->end_of_file();
        if (nrow_ != run_.plan.ifile_NROW) {
            throw FatalError(format_text("\nError: The number of rows does not match between file '%s' and file '%s'\n",
                        run_.options.settings.inFile.c_str(), path_.c_str()), format_text("File '%s' has %lld rows; file '%s' has %lld rows.", run_.options.settings.inFile.c_str(), run_.plan.ifile_NROW,
                 path_.c_str(), nrow_));
        }
        switch (fault_) {
        case Fault::gene_id: {
            // The gene ID that the score file gives for the same row.
            std::size_t b = 0;
            long long before = 0;
            while (before + run_.plan.Nthresh[b] < bad_row_) before += run_.plan.Nthresh[b++];
            throw FatalError(format_text("\nError: The gene IDs do not match between file '%s' and file '%s'\n",
                        run_.options.settings.inFile.c_str(), path_.c_str()), format_text("Row %lld (line %lld of '%s'): gene ID '%s' in file '%s', '%s' in file '%s'.", bad_row_, bad_line_,
                 path_.c_str(), run_.plan.block_geneID[b].c_str(), run_.options.settings.inFile.c_str(), bad_id_.c_str(), path_.c_str()));
        }
        case Fault::shape:
            fatal_row_shape(path_, bad_line_, bad_tokens_, rule_->tokens());
        case Fault::value:
            throw bad_value_;
        case Fault::none:
            break;
        }
        plan_.copy.reset(in_.take_copy());
        std::printf("successful\n");
    }

private:
    // One row: the header's, or an aligned row. Within the score file's
    // rows and before the first fault an aligned row is checked against the
    // score file's gene blocks; every one is counted. True for an aligned
    // row.
    bool check_row(std::string_view row) {
        if (in_header_) {
            if (rule_->header_row(row, in_.line_number())) {
                ++plan_.header_rows;
                return false;
            }
            in_header_ = false;
        }
        if (nrow_ < run_.plan.ifile_NROW && fault_ == Fault::none) {
            if (within_ == 0) plan_.starts.push_back({in_.offset_of(row.data()), in_.line_number()});
            const char *p = row.data(), *end = p + row.size();
            const std::string_view id = next_token(p, end);
            const char *rest = p;
            const long long tokens = 1 + count_tokens(p, end);
            bad_line_ = in_.line_number();
            if (id != std::string_view(run_.plan.block_geneID[block_])) {
                fault_ = Fault::gene_id;
                bad_row_ = nrow_ + 1;
                bad_id_.assign(id);
            } else if (tokens != rule_->tokens()) {
                fault_ = Fault::shape;
                bad_tokens_ = tokens;
            } else if (!rule_->values(std::string_view(rest, static_cast<std::size_t>(end - rest)), bad_line_,
                                      bad_value_)) {
                fault_ = Fault::value;
            }
            if (++within_ == run_.plan.Nthresh[block_]) {
                ++block_;
                within_ = 0;
            }
        }
        ++nrow_;
        return true;
    }

    Run &run_;
    std::string path_;
    AlignedPlan &plan_;
    std::unique_ptr<AlignedRule> rule_;
    RowReader in_;
    bool opened_ = false, stopped_ = false, in_header_ = true;
    std::unique_ptr<FatalError> held_;
    enum class Fault { none, gene_id, shape, value } fault_ = Fault::none;
    long long nrow_ = 0, bad_line_ = 0, bad_tokens_ = 0, bad_row_ = 0;
    std::string bad_id_;
    FatalError bad_value_;
    std::size_t block_ = 0;
    int within_ = 0;
};

namespace {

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


}  // namespace

Run::Run() = default;

Run::~Run() {
    feed.reset();
    for (auto &check : aligned_checks) check.reset();
}

namespace {

// A gene block as the parallel check finds it.
struct ScannedBlock {
    std::string id;
    std::uint64_t offset;
    long long line, rows, least, most;
};

// Stretches of a text for `parts` threads, cut after line feeds.
struct Stretch {
    std::size_t begin, end;
    long long lines = 0, nul_line = 0;  // local line numbers, from 1
    std::vector<ScannedBlock> blocks;
};

std::vector<Stretch> cut_stretches(std::string_view text, int parts) {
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
    return stretches;
}

// The gene blocks of one stretch: first row, row count, least and most
// tokens per row; and its first line with a NUL byte.
void scan_stretch(std::string_view text, Stretch &s) {
    const char *p = text.data() + s.begin, *stop = text.data() + s.end;
    // A byte-order mark before the first row is not part of it.
    if (s.begin == 0 && text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") p += 3;
    while (p < stop) {
        const std::string_view line = take_line(p, stop);
        ++s.lines;
        if (!s.nul_line && std::memchr(line.data(), '\0', line.size())) s.nul_line = s.lines;
        const char *q = line.data(), *row_end = q + line.size();
        const std::string_view id = next_token(q, row_end);
        if (id.empty()) continue;
        const long long tokens = 1 + count_tokens(q, row_end);
        if (s.blocks.empty() || id != std::string_view(s.blocks.back().id))
            s.blocks.push_back(
                {std::string(id), static_cast<std::uint64_t>(id.data() - text.data()), s.lines, 0, tokens, tokens});
        ScannedBlock &b = s.blocks.back();
        b.rows++;
        b.least = std::min(b.least, tokens);
        b.most = std::max(b.most, tokens);
    }
}

// Joins the stretches in order: a block cut by a stretch boundary is one
// block. nul_line receives the first line with a NUL byte (0 for none).
std::vector<ScannedBlock> join_stretches(std::vector<Stretch> &stretches, long long &nul_line) {
    std::vector<ScannedBlock> blocks;
    long long base = 0;
    nul_line = 0;
    for (Stretch &s : stretches) {
        if (s.nul_line && !nul_line) nul_line = base + s.nul_line;
        for (ScannedBlock &b : s.blocks) {
            b.line += base;
            if (!blocks.empty() && blocks.back().id == b.id) {
                ScannedBlock &last = blocks.back();
                last.rows += b.rows;
                last.least = std::min(last.least, b.least);
                last.most = std::max(last.most, b.most);
            } else {
                blocks.push_back(std::move(b));
            }
        }
        base += s.lines;
    }
    return blocks;
}

// Reports what the single reading would report first: a malformed block
// when the next block's first row is read (or at the end), a NUL byte when
// its row is read.
void report_first_fault(const RunSettings &settings, std::string_view text, const std::vector<ScannedBlock> &blocks,
                        long long nul_line) {
    for (std::size_t k = 0; k < blocks.size() && settings.N_STUDY >= 1; k++) {
        const ScannedBlock &b = blocks[k];
        const long long expected = score_row_tokens(b.rows, settings.N_STUDY);
        if (b.least == expected && b.most == expected) continue;
        const long long reported_at = k + 1 < blocks.size() ? blocks[k + 1].line : LLONG_MAX;
        if (nul_line && nul_line <= reported_at) break;
        // The first row of the block with another count, read again.
        const char *p = text.data() + b.offset, *stop = text.data() + text.size();
        for (long long line = b.line; p < stop; ++line) {
            const std::string_view row = take_line(p, stop);
            const char *q = row.data(), *row_end = q + row.size();
            if (next_token(q, row_end).empty()) continue;
            const long long tokens = 1 + count_tokens(q, row_end);
            if (tokens != expected) throw block_shape_error(settings, line, tokens, b.id, b.rows);
        }
    }
    if (nul_line) fatal_nul(settings.inFile, nul_line);
}

// The score file's checking pass split over threads at line boundaries,
// for a large file read in place: each thread collects the gene blocks of
// its stretch, and the stretches are joined in order. The outcome, errors
// included, is that of the single reading. False when the file is not read
// in place or is too small for the split to pay.
bool check_score_file_in_parallel(Run &run, const RowReader &in, int threads) {
    const std::string_view text = in.mapped();
    if (threads < 2 || text.size() < PARALLEL_CHECK_BYTES) return false;
    std::vector<Stretch> stretches = cut_stretches(text, threads);
    std::vector<std::thread> pool;
    int t = 1;
    try {
        for (; t < threads; t++) pool.emplace_back(scan_stretch, text, std::ref(stretches[t]));
    } catch (const std::system_error &) {
        // No more threads to be had: the stretches left are scanned here.
    }
    for (int rest = t; rest < threads; rest++) scan_stretch(text, stretches[rest]);
    scan_stretch(text, stretches[0]);
    for (auto &thread : pool) thread.join();
    long long nul_line;
    const std::vector<ScannedBlock> blocks = join_stretches(stretches, nul_line);
    report_first_fault(run.options.settings, text, blocks, nul_line);

    GenePlan &plan = run.plan;
    for (const ScannedBlock &b : blocks) {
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
// the whole file. The aligned files, if any, must be regular files (a FIFO
// opened ahead of its turn could wait for a writer that waits for the score
// file to be read): their checks then run in step.
void start_feed(Run &run, const RowReader &in) {
    RunSettings &settings = run.options.settings;
    auto &checks = run.aligned_checks;
    if (settings.n_threads < 2 || in.copy_descriptor() < 0 || settings.chunk_n != 1) return;
    for (std::size_t a = 0; a < ALIGNED_KINDS; a++) {
        if (!aligned_used(settings, a)) continue;
        struct stat st;
        const std::string &path = aligned_path(settings, a);
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            checks[a] = std::make_unique<AlignedCheck>(run, a);
            if (checks[a]->open_early()) continue;
        }
        for (auto &check : checks) check.reset();
        return;
    }
    PerAligned<FeedInput> inputs;
    for (std::size_t a = 0; a < ALIGNED_KINDS; a++) inputs[a] = feed_input(checks[a].get());
    try {
        run.feed = std::make_unique<GeneFeed>(settings, run.plan, in.copy_descriptor(), inputs);
    } catch (const std::system_error &) {
        // No descriptor for the workers: the run waits for the checks.
        for (auto &check : checks) check.reset();
    }
}

}  // namespace

// The score file is read once: gene IDs, gene blocks, and the token count
// of every row. With fewer than one study only the gene IDs are used.
void check_score_file(Run &run) {
    RunSettings &settings = run.options.settings;
    GenePlan &plan = run.plan;
    auto &checks = run.aligned_checks;
    auto &feed = run.feed;
    std::printf("\nINPUT FILE: '%s'..........\n", settings.inFile.c_str());
    RowReader in(settings.inFile);
    in.keep_copy();
    in.set_threads(settings.n_threads);
    if (!in.open()) fatal_cannot_open(settings.inFile, in.open_error());
    if (in.regular()) run.input_identities.push_back({in.device(), in.inode(), settings.inFile});
    if (check_score_file_in_parallel(run, in, settings.n_threads)) {
        std::printf("successful\n");
        return;
    }
    start_feed(run, in);
    bool feeding = feed != nullptr;

    std::string current;
    std::vector<std::pair<long long, long long>> rows;  // (line, tokens) of the open block
    auto close_block = [&]() {
        const long long n = static_cast<long long>(rows.size());
        if (settings.N_STUDY >= 1) {
            const long long expected = score_row_tokens(n, settings.N_STUDY);
            for (const auto &row : rows)
                if (row.second != expected) {
                    throw block_shape_error(settings, row.first, row.second, current, n);
                }
        }
        plan.Nthresh.push_back(static_cast<int>(n));
        plan.block_geneID.push_back(current);
        if (feeding) {
            // The other files' rows of the block, checked in step; a fault
            // there ends the feeding, and the run at its turn.
            const int k = static_cast<int>(plan.Nthresh.size()) - 1;
            PerAligned<BlockStart> starts{};
            TextMarks readable{in.copied_through()};
            for (std::size_t a = 0; a < ALIGNED_KINDS && feeding; a++) {
                if (!checks[a]) continue;
                feeding = checks[a]->step(static_cast<int>(n));
                if (!feeding) break;
                starts[a] = plan.aligned[a].starts[k];
                readable.aligned[a] = readable_mark(checks[a].get());
            }
            if (feeding) feed->add_block(k, static_cast<int>(n), plan.score_starts.back(), starts, readable);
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
    run.feed_sizes.score = in.copied_through();
    plan.score_copy.reset(in.take_copy());
    std::printf("successful\n");
}

void check_aligned_files(Run &run) {
    const RunSettings &settings = run.options.settings;
    for (std::size_t a = 0; a < ALIGNED_KINDS; a++) {
        if (!aligned_used(settings, a)) continue;
        auto &check = run.aligned_checks[a];
        if (!check) check = std::make_unique<AlignedCheck>(run, a);
        check->finish();
        run.feed_sizes.aligned[a] = check->reader().copied_through();
    }
    if (run.feed) run.feed->check_passed(run.feed_sizes);
}

// Files are compared by device and inode. The console streams count as
// well: results written into the file that receives the console report
// would garble both. A terminal or a device such as /dev/null may be
// shared, since nothing there can be lost.
void refuse_input_as_output(const Run &run) {
    const RunSettings &settings = run.options.settings;
    struct Console {
        int fd;
        const char *name;
    };
    for (const std::string &file : settings.outFiles) {
        struct stat st;
        if (::stat(file.c_str(), &st) != 0) continue;
        for (const auto &input : run.input_identities) {
            if (input.device == static_cast<std::uint64_t>(st.st_dev) &&
                input.inode == static_cast<std::uint64_t>(st.st_ino)) {
                throw FatalError(format_text("\nError: The results file '%s' is the input file '%s'; it is left as it is.\n",
                            file.c_str(), input.path.c_str()));
            }
        }
        for (const Console &console : {Console{1, "standard output"}, Console{2, "standard error"}}) {
            struct stat cs;
            if (::fstat(console.fd, &cs) == 0 && cs.st_dev == st.st_dev && cs.st_ino == st.st_ino &&
                !S_ISCHR(cs.st_mode))
                throw FatalError(format_text("\nError: The results file '%s' is the console's %s; it is left as it is.\n",
                                             file.c_str(), console.name));
        }
    }
}
