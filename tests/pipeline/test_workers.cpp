// The worker threads and their reorder window, driven by a per-gene work of
// the test's own: genes reach the writer in order, and each as soon as it
// and the genes before it are done, not when its whole batch is.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/workers.h"

namespace {

// Genes of one row each, "G<k>"; the slow gene waits until the writer has
// emitted every gene before it. A writer that held the genes of a batch
// until the whole batch is done would never release it: the wait ends
// after a generous time so that such a build fails instead of hanging.
class LatchedWork : public GeneWork {
public:
    explicit LatchedWork(std::size_t slow) : slow_(slow) {}

    // Every gene costs the same: batches close at their largest number of
    // genes, and the slow gene has fast genes on both sides in its batch.
    double cost(int) const override { return 1.0; }

    GeneOutput analyse_text(int k, int, TextRows &score, const AlignedRows<TextRows> &) const override {
        GeneOutput out;
        out.lines.push_back(std::string(gene_phase_row(score)) + "\n");
        if (static_cast<std::size_t>(k) == slow_) {
            std::unique_lock<std::mutex> lock(lock_);
            released_ = changed_.wait_for(lock, std::chrono::minutes(2), [&] { return emitted_ >= slow_; });
        }
        return out;
    }

    // The writer has emitted these genes.
    void emitted(std::size_t genes) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            emitted_ += genes;
        }
        changed_.notify_all();
    }
    bool released() const {
        std::lock_guard<std::mutex> guard(lock_);
        return released_;
    }

private:
    const std::size_t slow_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    mutable std::size_t emitted_ = 0;
    mutable bool released_ = false;
};

}  // namespace

// The slow gene in the first batch, after 100 fast genes, and in the
// second: on one worker or several, the genes before it are emitted while
// it is still at work, and every gene is emitted once, in order.
TEST(Workers, EmitFinishedGenesBeforeTheRestOfTheirBatch) {
    const std::size_t genes = 600;
    std::string text;
    std::vector<GeneJob> jobs;
    for (std::size_t k = 0; k < genes; k++) {
        GeneJob job;
        job.k = static_cast<int>(k);
        job.n = 1;
        job.score = {text.size(), static_cast<long long>(k) + 1};
        text += "G" + std::to_string(k) + "\n";
        job.score_end = text.size();
        jobs.push_back(job);
    }
    const std::string path = "score.txt";
    TextSource score;
    score.path = &path;
    score.text = text;
    for (const std::size_t slow : {std::size_t(100), std::size_t(300)})
        for (const int threads : {1, 2, 4}) {
            LatchedWork work(slow);
            std::string emitted;
            {
                Workers workers(work, threads, score, {}, 0);
                for (const GeneJob &job : jobs) workers.add_gene(job, TextMarks());
                workers.close_intake();
                Progress progress(static_cast<long long>(genes), stderr, 0);
                workers.emit_in_order(
                    progress,
                    [&](const std::vector<GeneOutput> &outs) {
                        for (const GeneOutput &out : outs) emitted += out.lines.at(0);
                        work.emitted(outs.size());
                    },
                    [](const TextMarks &) {});
            }
            ASSERT_TRUE(work.released()) << "gene " << slow << ", " << threads
                                         << " workers: the genes before the slow one were not emitted while it was "
                                            "at work";
            EXPECT_EQ(emitted, text) << "gene " << slow << ", " << threads << " workers";
        }
}
