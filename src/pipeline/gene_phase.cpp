#include "pipeline/gene_phase.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/progress.h"
#include "pipeline/gene_analysis.h"
#include "pipeline/results_writer.h"

namespace {

// The gene phase of one run, over the settings and gene blocks handed down.
class GenePhase {
public:
    GenePhase(const RunSettings &settings, const GenePlan &plan)
        : settings_(settings), plan_(plan), analysis_(settings, plan),
          results_(run_methods(settings), run_results_files(settings), settings.info, settings.m_null) {}

    const GeneAnalysis &analysis() const { return analysis_; }

    void run(RowReader &score, const AlignedRows<RowReader> &aligned);
    // The genes fed by the checking pass: all of them, in gene order.
    void run_fed(Workers &workers);

private:
    void emit_gene(const GeneOutput &out, Progress &progress);
    void emit_batch(const std::vector<GeneOutput> &outs, Progress &progress);
    bool run_threaded(const std::vector<int> &todo, RowReader &score, const AlignedRows<RowReader> &aligned,
                      Progress &progress);
    void run_in_order(const std::vector<int> &part, RowReader &score, const AlignedRows<RowReader> &aligned,
                      Progress &progress);

    const RunSettings &settings_;
    const GenePlan &plan_;
    GeneAnalysis analysis_;
    ResultsWriter results_;
};

// Prints a gene's console text and appends its lines to the results files;
// a fault stops the run here, after the lines of all earlier genes. The
// progress line (standard error, on a terminal only) is cleared before
// anything goes to the console.
void GenePhase::emit_gene(const GeneOutput &out, Progress &progress) {
    if (out.has_fault) {
        progress.clear();
        throw out.fault;
    }
    if (!out.before.empty()) {
        progress.clear();
        std::fputs(out.before.c_str(), stdout);
    }
    for (std::size_t r = 0; r < out.lines.size(); r++) results_.append(r, out.lines[r]);
    if (!out.after.empty()) {
        progress.clear();
        std::fputs(out.after.c_str(), stdout);
    }
}

// The same for a batch of adjacent genes, whose lines go to each results
// file in one write: every line before a fault is on disk before the stop.
void GenePhase::emit_batch(const std::vector<GeneOutput> &outs, Progress &progress) {
    std::vector<std::string> lines(results_.file_count());
    auto write_lines = [&]() {
        for (std::size_t r = 0; r < lines.size(); r++)
            if (!lines[r].empty()) results_.append(r, lines[r]);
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

// The genes of this run's part, analysed by workers that read their own
// gene blocks from the mapped inputs; at most one worker per gene. False,
// with nothing done, when not one worker thread can be started.
bool GenePhase::run_threaded(const std::vector<int> &todo, RowReader &score, const AlignedRows<RowReader> &aligned,
                             Progress &progress) {
    auto source = [](const RowReader *in) {
        TextSource s;
        if (in) {
            s.path = &in->path();
            s.text = in->mapped();
        }
        return s;
    };
    PerAligned<TextSource> aligned_sources;
    for (std::size_t a = 0; a < ALIGNED_KINDS; a++) aligned_sources[a] = source(aligned[a]);
    std::unique_ptr<Workers> started;
    try {
        const int threads = static_cast<int>(std::min<std::size_t>(settings_.n_threads, todo.size()));
        started = std::make_unique<Workers>(analysis_, threads, source(&score), aligned_sources, 0);
    } catch (const std::system_error &) {
        return false;
    }
    Workers &workers = *started;
    auto end_of = [](const RowReader *in, const std::vector<BlockStart> &starts, int k) {
        return k + 1 < static_cast<int>(starts.size()) ? starts[k + 1].offset : in->mapped().size();
    };
    for (const int k : todo) {
        GeneJob job;
        job.k = k;
        job.n = plan_.Nthresh[k];
        job.score = plan_.score_starts[k];
        job.score_end = end_of(&score, plan_.score_starts, k);
        for (std::size_t a = 0; a < ALIGNED_KINDS; a++) {
            if (!aligned[a]) continue;
            job.aligned[a] = plan_.aligned[a].starts[k];
            job.aligned_end[a] = end_of(aligned[a], plan_.aligned[a].starts, k);
        }
        workers.add_gene(job, TextMarks());
    }
    workers.close_intake();
    // Pages wholly before the genes still in work are handed back.
    workers.emit_in_order(
        progress, [&](const std::vector<GeneOutput> &outs) { emit_batch(outs, progress); },
        [&](const TextMarks &next) {
            score.release_before(next.score);
            for (std::size_t a = 0; a < ALIGNED_KINDS; a++)
                if (aligned[a]) aligned[a]->release_before(next.aligned[a]);
        });
    return true;
}

// One thread: every gene block in file order, another part's genes passed
// over unread.
void GenePhase::run_in_order(const std::vector<int> &part, RowReader &score, const AlignedRows<RowReader> &aligned,
                             Progress &progress) {
    long long done = 0;
    for (int k = 0; k < plan_.N_GENE; k++) {
        const int n = plan_.Nthresh[k];
        if (part[k] != settings_.chunk_k) {
            try {
                for (int i = 0; i < n; i++) {
                    gene_phase_row(score);
                    for (RowReader *in : aligned)
                        if (in) gene_phase_row(*in);
                }
            } catch (const FatalError &fault) {
                emit_gene(fault_output(fault), progress);
            }
            continue;
        }
        progress.update(done++);
        emit_gene(analysis_.analyse(k, n, score, aligned), progress);
    }
}

void GenePhase::run(RowReader &score, const AlignedRows<RowReader> &aligned) {
    results_.write_headers();
    const std::vector<int> part = chunk_parts(plan_.Nthresh, settings_.N_STUDY, analysis_.methods(), settings_.chunk_n);
    std::vector<int> todo;
    for (int k = 0; k < plan_.N_GENE; k++)
        if (part[k] == settings_.chunk_k) todo.push_back(k);
    Progress progress(static_cast<long long>(todo.size()));

    // Several workers read their gene blocks where they stand, which needs
    // every input in memory (mapped) and its block starts.
    bool mapped = score.mapped().size() > 0 && plan_.score_starts.size() == static_cast<std::size_t>(plan_.N_GENE);
    for (std::size_t a = 0; a < ALIGNED_KINDS; a++)
        mapped = mapped && (!aligned[a] || (aligned[a]->mapped().size() > 0 &&
                                            plan_.aligned[a].starts.size() == plan_.score_starts.size()));
    if (settings_.n_threads > 1 && todo.size() > 1 && mapped && run_threaded(todo, score, aligned, progress))
        return;
    run_in_order(part, score, aligned, progress);
}

void GenePhase::run_fed(Workers &workers) {
    results_.write_headers();
    Progress progress(static_cast<long long>(plan_.N_GENE));
    workers.emit_in_order(
        progress, [&](const std::vector<GeneOutput> &outs) { emit_batch(outs, progress); }, [](const TextMarks &) {});
}

}  // namespace

struct GeneFeed::State {
    GenePhase phase;
    // Descriptors of the feed's own: the readers rewind and hand on their copies.
    FileDescriptor score_fd;
    PerAligned<FileDescriptor> aligned_fds;
    std::unique_ptr<Workers> workers;
    GeneJob pending;
    bool has_pending = false, passed = false;
    State(const RunSettings &settings, const GenePlan &plan) : phase(settings, plan) {}
    // The workers stop before the descriptors they read are closed.
    ~State() { workers.reset(); }
};

GeneFeed::GeneFeed(const RunSettings &settings, const GenePlan &plan, int score_copy,
                   const PerAligned<FeedInput> &aligned, std::size_t hold_bytes)
    : state_(std::make_unique<State>(settings, plan)) {
    State &s = *state_;
    auto source = [&](const std::string &path, int copy, std::string_view text, FileDescriptor &fd) {
        TextSource source;
        source.path = &path;
        if (copy >= 0) {
            fd.reset(::fcntl(copy, F_DUPFD_CLOEXEC, 0));
            if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "Cannot read the copy of '" + path + "'");
            source.fd = fd.get();
        } else {
            source.text = text;
        }
        return source;
    };
    const TextSource score = source(settings.inFile, score_copy, std::string_view(), s.score_fd);
    PerAligned<TextSource> sources;
    for (std::size_t a = 0; a < ALIGNED_KINDS; a++)
        if (aligned_used(settings, a))
            sources[a] = source(aligned_path(settings, a), aligned[a].copy_fd, aligned[a].text, s.aligned_fds[a]);
    s.workers = std::make_unique<Workers>(s.phase.analysis(), std::max(settings.n_threads, 1), score, sources,
                                          hold_bytes);
}

GeneFeed::~GeneFeed() = default;

void GeneFeed::add_block(int k, int n, const BlockStart &score, const PerAligned<BlockStart> &aligned,
                         const TextMarks &readable) {
    State &s = *state_;
    // A block's text ends where the next one starts.
    if (s.has_pending) {
        s.pending.score_end = score.offset;
        for (std::size_t a = 0; a < ALIGNED_KINDS; a++) s.pending.aligned_end[a] = aligned[a].offset;
        s.workers->add_gene(s.pending, readable);
    }
    s.pending = GeneJob{};
    s.pending.k = k;
    s.pending.n = n;
    s.pending.score = score;
    s.pending.aligned = aligned;
    s.has_pending = true;
}

void GeneFeed::check_passed(const TextMarks &sizes) {
    State &s = *state_;
    if (s.has_pending) {
        s.pending.score_end = sizes.score;
        s.pending.aligned_end = sizes.aligned;
        s.workers->add_gene(s.pending, TextMarks());
        s.has_pending = false;
    }
    s.workers->close_intake();
    s.passed = true;
}

void run_gene_phase(const RunSettings &settings, const GenePlan &plan, RowReader &score,
                    const AlignedRows<RowReader> &aligned, GeneFeed *feed) {
    if (feed && feed->state_->passed) {
        feed->state_->phase.run_fed(*feed->state_->workers);
        return;
    }
    GenePhase(settings, plan).run(score, aligned);
}
