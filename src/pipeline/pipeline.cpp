#include "pipeline/pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "stats/combined_tests.h"
#include "base/error.h"
#include "base/progress.h"
#include "numeric/utility.h"

// Estimated cost of a gene block of n rows, in nanoseconds of one core:
// reading its tokens, and each test's cubic work.
double gene_cost(double n, int n_study, int method) {
    return gene_cost(n, n_study, std::vector<int>{method});
}

double gene_cost(double n, int n_study, const std::vector<int> &methods) {
    // Nanoseconds per n^3: an LU inversion; an eigen-decomposition with
    // Davies' algorithm; eight of them with a one-dimensional integral; a
    // multivariate normal integration, the least predictable.
    double cubic = 0.0;
    for (int method : methods)
        cubic += method == METHOD_QUADRATIC || method == METHOD_BURDEN ? 0.4
                 : method == METHOD_WQUADRATIC || method == METHOD_ACAT ? 5.0
                 : method == METHOD_SKATO                                ? 50.0
                                                                         : 100.0;
    return 10.0 * n * (1.0 + std::max(n_study, 0) * (1.0 + n)) + cubic * n * n * n;
}

std::vector<int> chunk_parts(const std::vector<int> &block_sizes, int n_study, int method, int parts) {
    return chunk_parts(block_sizes, n_study, std::vector<int>{method}, parts);
}

std::vector<int> chunk_parts(const std::vector<int> &block_sizes, int n_study, const std::vector<int> &methods,
                             int parts) {
    auto cost = [&](double n) { return gene_cost(n, n_study, methods); };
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

[[noreturn]] void fatal_output(const std::string &path, int error) {
    throw FatalError("Cannot create output file.\n", format_text("Cannot create '%s': %s", path.c_str(), std::strerror(error)));
}

[[noreturn]] void fatal_write_output(const std::string &path, int error) {
    throw FatalError(format_text("\nError: Cannot write output file '%s'.\n", path.c_str()),
                     format_text("Cannot write '%s': %s", path.c_str(), std::strerror(error)));
}

namespace {

// The gene phase of one run, over the settings and gene blocks handed down.
struct GenePhase {
    const RunSettings &settings;
    const GenePlan &plan;
    // The methods of this pass and their results files, in order.
    std::vector<int> methods;
    std::vector<std::string> out_files;

    GenePhase(const RunSettings &s, const GenePlan &p) : settings(s), plan(p) {
        methods = settings.methods.empty() ? std::vector<int>{settings.method} : settings.methods;
        out_files = settings.outFiles.empty() ? std::vector<std::string>{settings.outFile} : settings.outFiles;
    }

    // Appends one line to the results file, opening and closing it again so
    // that the lines of finished genes survive a later fatal stop.
    // The results file is opened without a stream buffer: one open, one write
    // and one close per line.
    void write_result_file(std::size_t r, int flags, const char *text, std::size_t length) {
        const std::string &path = out_files[r];
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
        if (fd < 0) fatal_output(path, errno);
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
        if (error != 0) fatal_write_output(path, error);
    }

    void append_result_line(std::size_t r, const std::string &lines) {
        write_result_file(r, O_APPEND, lines.data(), lines.size());
    }

    // The next row of an input file during the gene phase. The files were
    // checked while loading; a file that no longer matches is reported.
    template <typename Rows>
    std::string_view gene_phase_row(Rows &in) {
        std::string_view row;
        if (!in.next_row(row)) throw FatalError("\nError: File '" + in.path() + "' ended before its last row was read.\n");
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
        const long long expected = score_row_tokens(n, settings.N_STUDY);
        for (int i = 0; i < n; i++) {
            const std::string_view row = gene_phase_row(in);
            const char *p = row.data(), *end = p + row.size();
            geneID.assign(next_token(p, end));
            if (settings.N_STUDY < 1) continue;
            auto shape_error = [&]() {
                throw FatalError("\nError: Row " + std::to_string(in.line_number()) + " of file '" + settings.inFile +
                                 "' holds " + std::to_string(count_tokens(row.data(), end)) + " tokens where " +
                                 std::to_string(expected) + " are expected.\n");
            };
            double value;
            bool present;
            const char *start;
            for (int s = 1; s <= settings.N_STUDY; s++) {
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
    static std::string gene_line(int method, const std::string &geneID, double T, double pvalue, int flag) {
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
            if (mac[i] >= settings.MAC_LB && !(cov[i][i] <= 0.0)) kept.push_back(i);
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
        std::string before, after;
        // One results line per method, in the order of the results files.
        std::vector<std::string> lines;
        bool has_fault = false;
        FatalError fault;
    };
    static GeneOutput fault_output(FatalError error) {
        GeneOutput out;
        out.has_fault = true;
        out.fault = std::move(error);
        return out;
    }

    // Reads gene block k from the inputs (positioned at its first rows) and
    // runs the test on it.
    template <typename Rows>
    GeneOutput analyse_gene(int k, int n, Rows &score, Rows *macs, Rows *weights) {
        GeneOutput out;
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
        } catch (const FatalError &fault) {
            release();
            return fault_output(fault);
        }
        for (int i = 0; i < n; i++)
            for (int j = i + 1; j < n; j++) {
                cov[i][j] = cov[j][i];
                abs_sum[i][j] = abs_sum[j][i];
            }
        CovPrecision precision;
        precision.abs_sum = abs_sum;
        precision.relative = covariance_rounding(digits, settings.N_STUDY);
        for (int i = 0; i < n; i++) V0[i] = cov[i][i];
        if (!weights)
            for (int i = 0; i < n; i++) weight_sq[i] = 1.0;

        int m = 0;
        for (int i = 0; i < n; i++)
            if (mac[i] >= settings.MAC_LB) m++;

        auto no_result_lines = [&]() {
            for (int method : methods) out.lines.push_back(gene_line(method, geneID, 0.0, NO_RESULT, 0));
        };
        if (m == 0) {
            out.before = "\nGene " + geneID + " Warning: skip due to low MAC.\n";
            no_result_lines();
        } else if (!retained_values_finite(n, U, cov, mac)) {
            // One bad gene costs its own line only: NA, and a warning.
            no_result_lines();
            out.after = "\nGene " + geneID + " Warning: skip due to non-finite scores or covariances.\n";
        } else {
            // The variants at or above the MAC bound.
            double *U2 = U, *V2 = V0, *weight_sq2 = weight_sq, **cov2 = cov;
            CovPrecision precision2 = precision;
            if (m < n) {
                U2 = dvector(0, m - 1);
                V2 = dvector(0, m - 1);
                weight_sq2 = dvector(0, m - 1);
                cov2 = dmatrix(0, m - 1, 0, m - 1);
                precision2.abs_sum = dmatrix(0, m - 1, 0, m - 1);
                int ii = 0;
                for (int i = 0; i < n; i++) {
                    if (mac[i] < settings.MAC_LB) continue;
                    U2[ii] = U[i];
                    V2[ii] = V0[i];
                    weight_sq2[ii] = weight_sq[i];
                    int jj = 0;
                    for (int j = 0; j < n; j++) {
                        if (mac[j] < settings.MAC_LB) continue;
                        cov2[ii][jj] = cov[i][j];
                        precision2.abs_sum[ii][jj] = abs_sum[i][j];
                        jj++;
                    }
                    ii++;
                }
            }
            // Results shared between the tests of one pass: ACAT-O combines
            // the burden and weighted quadratic p-values.
            bool have_burden = false, have_skat = false;
            GeneTestResult burden, skat;
            auto classic = [&](int method) {
                // The accuracy code belongs to this gene alone.
                int MVNinform = 0;
                GeneTestResult r;
                ZARN_metaPval_plus1(method, m, U2, V2, cov2, weight_sq2, &r.statistic, &r.pvalue, &MVNinform,
                                    settings.mvn_engine, static_cast<std::uint64_t>(k), &precision2);
                if (method != METHOD_QUADRATIC) r.flag = MVNinform != 0 ? 1 : 0;
                if (method == METHOD_MAXIMUM && r.pvalue != NO_RESULT) r.statistic = r.statistic * r.statistic;
                return r;
            };
            auto burden_result = [&]() {
                if (!have_burden) burden = burden_test(m, U2, cov2, weight_sq2);
                have_burden = true;
                return burden;
            };
            auto skat_result = [&]() {
                if (!have_skat) skat = classic(METHOD_WQUADRATIC);
                have_skat = true;
                return skat;
            };
            bool flagged = false;
            for (int method : methods) {
                GeneTestResult r;
                if (method == METHOD_WQUADRATIC)
                    r = skat_result();
                else if (method == METHOD_BURDEN)
                    r = burden_result();
                else if (method == METHOD_SKATO)
                    r = skato_test(m, U2, cov2, weight_sq2);
                else if (method == METHOD_ACAT) {
                    const GeneTestResult b = burden_result(), q = skat_result();
                    r = acat_test(m, U2, cov2, weight_sq2, b, q.pvalue, q.flag);
                } else
                    r = classic(method);
                // A statistic or p-value that is not finite (from finite
                // values whose products overflow) is never shown as accurate.
                if (method != METHOD_QUADRATIC && r.pvalue != NO_RESULT &&
                    !(std::isfinite(r.statistic) && std::isfinite(r.pvalue)))
                    r.flag = 1;
                out.lines.push_back(gene_line(method, geneID, r.statistic, r.pvalue, r.flag));
                flagged = flagged || (method != METHOD_QUADRATIC && r.flag == 1);
            }
            if (flagged)
                out.after = "\nGene " + geneID + " Warning: p-value may not achieve the desired numerical accuracy.\n";
            if (m < n) {
                free_dmatrix(precision2.abs_sum, 0, m - 1, 0, m - 1);
                free_dvector(U2, 0, m - 1);
                free_dvector(V2, 0, m - 1);
                free_dvector(weight_sq2, 0, m - 1);
                free_dmatrix(cov2, 0, m - 1, 0, m - 1);
            }
        }
        release();
        return out;
    }

    // Prints a gene's console text and appends its line to the results file;
    // a fault stops the run here, after the lines of all earlier genes.
    void emit_gene(const GeneOutput &out, Progress &progress) {
        if (out.has_fault) {
            progress.clear();
            throw out.fault;
        }
        if (!out.before.empty()) {
            progress.clear();
            std::fputs(out.before.c_str(), stdout);
        }
        for (std::size_t r = 0; r < out.lines.size(); r++) append_result_line(r, out.lines[r]);
        if (!out.after.empty()) {
            progress.clear();
            std::fputs(out.after.c_str(), stdout);
        }
    }

    // The same for a batch of adjacent genes, whose lines go to the results
    // file in one write: every line before a fault is on disk before the stop.
    void emit_batch(const std::vector<GeneOutput> &outs, Progress &progress) {
        std::vector<std::string> lines(out_files.size());
        auto write_lines = [&]() {
            for (std::size_t r = 0; r < lines.size(); r++)
                if (!lines[r].empty()) append_result_line(r, lines[r]);
        };
        for (const GeneOutput &out : outs) {
            if (out.has_fault) {
                write_lines();
                emit_gene(out, progress);
            }
            if (!out.before.empty()) {
                progress.clear();
                std::fputs(out.before.c_str(), stdout);
            }
            for (std::size_t r = 0; r < out.lines.size(); r++) lines[r] += out.lines[r];
            if (!out.after.empty()) {
                progress.clear();
                std::fputs(out.after.c_str(), stdout);
            }
        }
        write_lines();
    }


    // A gene for the workers: its block, its rows, and where its text lies
    // in each input (from the block's first row to the next block's).
    struct Job {
        int k = 0, n = 0;
        BlockStart score{}, mac{}, weight{};
        std::uint64_t score_end = 0, mac_end = 0, weight_end = 0;
    };

    // Where the workers find an input's text: mapped in memory, or in a
    // copy that they read with pread, while it may still be being written.
    struct Source {
        const std::string *path = nullptr;
        std::string_view text;
        int fd = -1;
    };

    // Workers that analyse batches of adjacent genes (about a millisecond of
    // work each), and the writer (the calling thread) that emits the batches
    // in gene order, so that the output is the same whatever the number of
    // threads. Genes are added in order; a batch is handed out once it is
    // full and its text is readable. Memory stays bounded whatever the
    // number of genes: while the writer runs, by a window of 32 batches per
    // worker ahead of it (wide, because a gene's cost can be far above its
    // estimate, as with the maximum test, and a narrow window leaves the
    // other workers idle behind it); before it starts, by the bytes of
    // output held.
    class Workers {
    public:
        Workers(GenePhase &phase, int threads, Source score, Source mac, Source weight, std::size_t hold_bytes)
            : phase_(phase), score_(score), mac_(mac), weight_(weight), hold_bytes_(hold_bytes),
              window_(32 * static_cast<std::size_t>(threads)) {
            for (int t = 0; t < threads; t++)
                pool_.emplace_back([this]() {
                    try {
                        work();
                    } catch (...) {
                        // Outside a batch (storage that runs out while
                        // handing one out): the writer reports it next.
                        std::lock_guard<std::mutex> guard(lock_);
                        if (!escaped_) escaped_ = std::make_unique<FatalError>(fatal_error_of(std::current_exception()));
                        stop_ = true;
                    }
                    batch_done_.notify_all();
                });
        }
        Workers(const Workers &) = delete;
        Workers &operator=(const Workers &) = delete;
        ~Workers() { finish(); }

        // Appends a gene. Text before `readable` in the inputs read from
        // copies is there to be read.
        void add(const Job &job, const TextMarks &readable) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                jobs_.push_back(job);
                readable_.score = std::max(readable_.score, readable.score);
                readable_.mac = std::max(readable_.mac, readable.mac);
                readable_.weight = std::max(readable_.weight, readable.weight);
                work_ += gene_cost(job.n, phase_.settings.N_STUDY, phase_.methods);
                if (work_ >= 1e6 || added() - batch_start_.back() >= 256) cut();
                publish();
            }
            more_work_.notify_all();
        }

        // Every gene is added; all of the text is readable.
        void close() {
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (added() != batch_start_.back()) cut();
                readable_ = TextMarks();
                closed_ = true;
                publish();
            }
            more_work_.notify_all();
        }

        // Emits the batches in gene order as they are done; after close().
        // release(marks) is called with where the first gene of each batch
        // still to come starts, when everything before it has been emitted.
        template <typename Release>
        void write(Progress &progress, Release release) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                writing_ = true;
            }
            more_work_.notify_all();
            const std::size_t batches = batch_start_.size() - 1;
            for (std::size_t idx = 0; idx < batches; idx++) {
                std::vector<GeneOutput> outs;
                {
                    std::unique_lock<std::mutex> guard(lock_);
                    batch_done_.wait(guard, [&] { return done_.count(idx) != 0 || escaped_; });
                    if (done_.count(idx) == 0) throw *escaped_;
                    auto it = done_.find(idx);
                    outs = std::move(it->second);
                    done_.erase(it);
                    held_ -= output_bytes(outs);
                    emitted_ = idx + 1;
                }
                more_work_.notify_all();
                progress.update(static_cast<long long>(batch_start_[idx]));
                phase_.emit_batch(outs, progress);
                if (idx + 1 < batches) release(batch_first_[idx + 1]);
            }
        }

    private:
        std::size_t added() const { return dropped_ + jobs_.size(); }
        const Job &job_at(std::size_t i) const { return jobs_[i - dropped_]; }

        // The open batch ends after the last gene added.
        void cut() {
            const Job &first = job_at(batch_start_.back());
            batch_first_.push_back(TextMarks{first.score.offset, first.mac.offset, first.weight.offset});
            batch_start_.push_back(added());
            work_ = 0.0;
        }

        // Batches that are cut and whose text is readable are handed out.
        void publish() {
            auto readable = [&](const Job &job) {
                return job.score_end <= readable_.score && job.mac_end <= readable_.mac &&
                       job.weight_end <= readable_.weight;
            };
            while (published_ + 1 < batch_start_.size() && readable(job_at(batch_start_[published_ + 1] - 1)))
                ++published_;
        }

        bool admitted(std::size_t idx) const { return writing_ ? idx < emitted_ + window_ : held_ < hold_bytes_; }

        static std::size_t output_bytes(const std::vector<GeneOutput> &outs) {
            std::size_t bytes = 0;
            for (const GeneOutput &out : outs) {
                bytes += sizeof(GeneOutput) + out.before.size() + out.after.size() + out.fault.report.size();
                for (const std::string &line : out.lines) bytes += sizeof(std::string) + line.size();
            }
            return bytes;
        }

        // The text [from, to) of an input: in place when mapped, else read
        // from its copy into buffer.
        static std::string_view text_of(const Source &source, std::uint64_t from, std::uint64_t to, std::string &buffer) {
            if (source.fd < 0) return source.text.substr(from, to - from);
            buffer.resize(to - from);
            std::size_t got = 0;
            while (got < buffer.size()) {
                const ssize_t n = ::pread(source.fd, &buffer[got], buffer.size() - got, static_cast<off_t>(from + got));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) throw FatalError("\nError: Cannot read input file '" + *source.path + "'.\n");
                got += static_cast<std::size_t>(n);
            }
            return buffer;
        }

        void work() {
            std::string score_buffer, mac_buffer, weight_buffer;
            for (;;) {
                std::size_t idx;
                std::vector<Job> jobs;
                {
                    std::unique_lock<std::mutex> guard(lock_);
                    more_work_.wait(guard, [&] {
                        return stop_ || (next_ < published_ && admitted(next_)) ||
                               (closed_ && next_ + 1 >= batch_start_.size());
                    });
                    if (stop_ || next_ >= published_) return;
                    idx = next_++;
                    for (std::size_t i = batch_start_[idx]; i < batch_start_[idx + 1]; i++) jobs.push_back(job_at(i));
                    // Batches are handed out in order: the genes before the
                    // next one are done with.
                    while (dropped_ < batch_start_[next_]) {
                        jobs_.pop_front();
                        ++dropped_;
                    }
                }
                std::vector<GeneOutput> outs;
                try {
                    // The batch's text is read at once from each input.
                    const Job &first = jobs.front(), &last = jobs.back();
                    const bool macs = mac_.path != nullptr, weights = weight_.path != nullptr;
                    const std::string_view score_text = text_of(score_, first.score.offset, last.score_end, score_buffer);
                    const std::string_view mac_text =
                        macs ? text_of(mac_, first.mac.offset, last.mac_end, mac_buffer) : std::string_view();
                    const std::string_view weight_text =
                        weights ? text_of(weight_, first.weight.offset, last.weight_end, weight_buffer) : std::string_view();
                    auto block = [](std::string_view text, std::uint64_t base, std::uint64_t from, std::uint64_t to) {
                        return text.substr(from - base, to - from);
                    };
                    for (const Job &job : jobs) {
                        BlockRows s(*score_.path, block(score_text, first.score.offset, job.score.offset, job.score_end),
                                    job.score.line);
                        BlockRows m = macs ? BlockRows(*mac_.path, block(mac_text, first.mac.offset, job.mac.offset, job.mac_end),
                                                       job.mac.line)
                                           : s;
                        BlockRows w = weights ? BlockRows(*weight_.path,
                                                          block(weight_text, first.weight.offset, job.weight.offset, job.weight_end),
                                                          job.weight.line)
                                              : s;
                        outs.push_back(phase_.analyse_gene(job.k, job.n, s, macs ? &m : nullptr, weights ? &w : nullptr));
                        if (outs.back().has_fault) break;
                    }
                } catch (...) {
                    // A fault (a numeric error, storage that runs out) is
                    // reported in gene order, after the genes before it, and
                    // never before the end of a check that still runs.
                    outs.push_back(fault_output(fatal_error_of(std::current_exception())));
                }
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    held_ += output_bytes(outs);
                    done_[idx] = std::move(outs);
                }
                batch_done_.notify_one();
            }
        }

        // Stops the workers after their current batch (a fatal stop that
        // unwinds, as in the fuzzing build, or the end of the run).
        void finish() {
            {
                std::lock_guard<std::mutex> guard(lock_);
                stop_ = true;
            }
            more_work_.notify_all();
            for (auto &t : pool_)
                if (t.joinable()) t.join();
        }

        GenePhase &phase_;
        Source score_, mac_, weight_;
        std::size_t hold_bytes_, window_;
        std::mutex lock_;
        std::condition_variable more_work_, batch_done_;
        // The genes added and not yet handed out, after the first dropped_.
        std::deque<Job> jobs_;
        std::size_t dropped_ = 0;
        // Where each batch's first gene starts in the inputs.
        std::vector<TextMarks> batch_first_;
        // Batches: [batch_start_[b], batch_start_[b + 1]) of jobs_; the last
        // entry starts the open batch.
        std::vector<std::size_t> batch_start_{0};
        double work_ = 0.0;
        TextMarks readable_{0, 0, 0};
        std::size_t published_ = 0, next_ = 0, emitted_ = 0, held_ = 0;
        bool closed_ = false, writing_ = false, stop_ = false;
        std::map<std::size_t, std::vector<GeneOutput>> done_;
        std::unique_ptr<FatalError> escaped_;
        std::vector<std::thread> pool_;
    };

    // The genes of this run's part, analysed by `threads` workers that read
    // their own gene blocks from the mapped inputs.
    void run_genes_threaded(const std::vector<int> &todo, int threads, RowReader &score, RowReader *macs,
                            RowReader *weights, Progress &progress) {
        auto source = [](const RowReader *in) {
            Source s;
            if (in) {
                s.path = &in->path();
                s.text = in->mapped();
            }
            return s;
        };
        Workers workers(*this, threads, source(&score), source(macs), source(weights), 0);
        auto end_of = [](const RowReader *in, const std::vector<BlockStart> &starts, int k) {
            return k + 1 < static_cast<int>(starts.size()) ? starts[k + 1].offset : in->mapped().size();
        };
        for (const int k : todo) {
            Job job;
            job.k = k;
            job.n = plan.Nthresh[k];
            job.score = plan.score_starts[k];
            job.score_end = end_of(&score, plan.score_starts, k);
            if (macs) {
                job.mac = plan.mac_starts[k];
                job.mac_end = end_of(macs, plan.mac_starts, k);
            }
            if (weights) {
                job.weight = plan.weight_starts[k];
                job.weight_end = end_of(weights, plan.weight_starts, k);
            }
            workers.add(job, TextMarks());
        }
        workers.close();
        // Pages wholly before the genes still in work are handed back.
        workers.write(progress, [&](const TextMarks &next) {
            score.release_before(next.score);
            if (macs) macs->release_before(next.mac);
            if (weights) weights->release_before(next.weight);
        });
    }

    // The genes fed by the checking pass: all of them, in gene order.
    void run_fed(Workers &workers) {
        write_headers();
        Progress progress(static_cast<long long>(plan.N_GENE));
        workers.write(progress, [](const TextMarks &) {});
    }

    void write_headers() {
        for (std::size_t r = 0; r < methods.size(); r++) {
            const std::string header = methods[r] == METHOD_QUADRATIC ? "Gene_ID\tStatistic\tP-value\n"
                                                                      : "Gene_ID\tStatistic\tP-value\tFlag\n";
            write_result_file(r, O_TRUNC, header.data(), header.size());
        }
    }

    void run(RowReader &score, RowReader *macs, RowReader *weights) {
        write_headers();

        const std::vector<int> part = chunk_parts(plan.Nthresh, settings.N_STUDY, methods, settings.chunk_n);
        std::vector<int> todo;
        for (int k = 0; k < plan.N_GENE; k++)
            if (part[k] == settings.chunk_k) todo.push_back(k);
        // The progress line (standard error, on a terminal only) is cleared
        // before anything goes to the console.
        Progress progress(static_cast<long long>(todo.size()));

        // Several workers read their gene blocks where they stand, which needs
        // every input in memory (mapped) and its block starts.
        const bool mapped = score.mapped().size() > 0 && (!settings.m_macfile || macs->mapped().size() > 0) &&
                            (!settings.m_weight || weights->mapped().size() > 0) &&
                            plan.score_starts.size() == static_cast<std::size_t>(plan.N_GENE) &&
                            (!settings.m_macfile || plan.mac_starts.size() == plan.score_starts.size()) &&
                            (!settings.m_weight || plan.weight_starts.size() == plan.score_starts.size());
        if (settings.n_threads > 1 && todo.size() > 1 && mapped) {
            run_genes_threaded(todo, settings.n_threads, score, macs, weights,
                               progress);
            return;
        }

        long long done = 0;
        for (int k = 0; k < plan.N_GENE; k++) {
            const int n = plan.Nthresh[k];
            if (part[k] != settings.chunk_k) {
                // Another part's gene: its rows are passed over unread.
                try {
                    for (int i = 0; i < n; i++) {
                        gene_phase_row(score);
                        if (settings.m_macfile) gene_phase_row(*macs);
                        if (settings.m_weight) gene_phase_row(*weights);
                    }
                } catch (const FatalError &fault) {
                    emit_gene(fault_output(fault), progress);
                }
                continue;
            }
            progress.update(done++);
            emit_gene(analyse_gene(k, n, score, macs, weights), progress);
        }
    }

};

}  // namespace

struct GeneFeed::State {
    GenePhase phase;
    // Descriptors of the feed's own: the readers rewind and hand on their copies.
    int fds[3] = {-1, -1, -1};
    std::unique_ptr<GenePhase::Workers> workers;
    GenePhase::Job pending;
    bool has_pending = false, ended = false;
    State(const RunSettings &settings, const GenePlan &plan) : phase(settings, plan) {}
    ~State() {
        workers.reset();
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

GeneFeed::GeneFeed(const RunSettings &settings, const GenePlan &plan, int score_copy, FeedInput macs,
                   FeedInput weights, std::size_t hold_bytes)
    : state_(std::make_unique<State>(settings, plan)) {
    State &s = *state_;
    auto source = [&](const std::string &path, int copy, std::string_view text, int &fd) {
        GenePhase::Source source;
        source.path = &path;
        if (copy >= 0) {
            fd = ::fcntl(copy, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot read the copy of '" + path + "'");
            source.fd = fd;
        } else {
            source.text = text;
        }
        return source;
    };
    const GenePhase::Source score = source(settings.inFile, score_copy, std::string_view(), s.fds[0]);
    const GenePhase::Source mac =
        settings.m_macfile ? source(settings.macFile, macs.copy_fd, macs.text, s.fds[1]) : GenePhase::Source();
    const GenePhase::Source weight =
        settings.m_weight ? source(settings.wtFile, weights.copy_fd, weights.text, s.fds[2]) : GenePhase::Source();
    s.workers = std::make_unique<GenePhase::Workers>(s.phase, std::max(settings.n_threads, 1), score, mac, weight,
                                                     hold_bytes);
}

GeneFeed::~GeneFeed() = default;

void GeneFeed::add_block(int k, int n, const BlockStart &score, const BlockStart &mac, const BlockStart &weight,
                         const TextMarks &readable) {
    State &s = *state_;
    // A block's text ends where the next one starts.
    if (s.has_pending) {
        s.pending.score_end = score.offset;
        s.pending.mac_end = mac.offset;
        s.pending.weight_end = weight.offset;
        s.workers->add(s.pending, readable);
    }
    s.pending = GenePhase::Job{};
    s.pending.k = k;
    s.pending.n = n;
    s.pending.score = score;
    s.pending.mac = mac;
    s.pending.weight = weight;
    s.has_pending = true;
}

void GeneFeed::end(const TextMarks &sizes) {
    State &s = *state_;
    if (s.has_pending) {
        s.pending.score_end = sizes.score;
        s.pending.mac_end = sizes.mac;
        s.pending.weight_end = sizes.weight;
        s.workers->add(s.pending, TextMarks());
        s.has_pending = false;
    }
    s.workers->close();
    s.ended = true;
}

void run_gene_phase(const RunSettings &settings, const GenePlan &plan, RowReader &score, RowReader *macs,
                    RowReader *weights, GeneFeed *feed) {
    if (feed && feed->state_->ended) {
        feed->state_->phase.run_fed(*feed->state_->workers);
        return;
    }
    GenePhase(settings, plan).run(score, macs, weights);
}
