// The gene phase alone, driven by settings and gene blocks handed to it as
// the checking pass would: the same results file for any number of workers
// and for a run split into parts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/gene_phase.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// A score file of one study: gene k has 1 + k % 4 variants with covariance
// 2 on the diagonal and 0.5 elsewhere; and its gene blocks.
struct Fixture {
    fs::path dir;
    GenePlan plan;

    explicit Fixture(int genes) {
        dir = fs::temp_directory_path() / ("zarn_pipeline_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::string text;
        long long line = 0;
        for (int k = 0; k < genes; k++) {
            const int n = 1 + k % 4;
            const std::string id = "G" + std::to_string(k);
            plan.Nthresh.push_back(n);
            plan.block_geneID.push_back(id);
            plan.score_starts.push_back({text.size(), line + 1});
            for (int i = 0; i < n; i++) {
                text += id + " " + std::to_string(0.3 * (k % 7) - 0.9 + 0.25 * i);
                for (int j = 0; j < n; j++) text += i == j ? " 2" : " 0.5";
                text += "\n";
                ++line;
            }
        }
        plan.N_GENE = genes;
        plan.ifile_NROW = line;
        std::ofstream(dir / "score.txt", std::ios::binary) << text;
    }
    ~Fixture() { fs::remove_all(dir); }

    // The results file of the gene phase with these settings.
    std::string run(RunSettings settings) {
        settings.inFile = (dir / "score.txt").string();
        settings.outFile = (dir / "out.txt").string();
        RowReader score(settings.inFile);
        EXPECT_TRUE(score.open());
        run_gene_phase(settings, plan, score);
        return read_file(dir / "out.txt");
    }
};

}  // namespace

// All six methods in one pass: every results file the same for any number
// of workers, and equal to the run of its method alone.
TEST(GenePhase, SeveralMethodsInOnePass) {
    Fixture f(12);
    const std::vector<int> methods = {METHOD_QUADRATIC, METHOD_MAXIMUM, METHOD_WQUADRATIC,
                                      METHOD_BURDEN,    METHOD_SKATO,   METHOD_ACAT};
    RunSettings settings;
    settings.methods = methods;
    for (std::size_t r = 0; r < methods.size(); r++)
        settings.outFiles.push_back((f.dir / ("out" + std::to_string(r) + ".txt")).string());
    auto files = [&]() {
        std::vector<std::string> texts;
        for (const std::string &path : settings.outFiles) texts.push_back(read_file(path));
        return texts;
    };
    f.run(settings);
    const std::vector<std::string> one = files();
    settings.n_threads = 3;
    f.run(settings);
    EXPECT_EQ(files(), one);
    for (std::size_t r = 0; r < methods.size(); r++) {
        RunSettings alone;
        alone.method = methods[r];
        EXPECT_EQ(f.run(alone), one[r]) << methods[r];
    }
}

TEST(GenePhase, SameResultsForAnyWorkersAndParts) {
    Fixture f(40);
    for (int method : {METHOD_QUADRATIC, METHOD_MAXIMUM, METHOD_WQUADRATIC}) {
        RunSettings settings;
        settings.method = method;
        const std::string whole = f.run(settings);
        EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 41) << method;
        for (int threads : {2, 3, 8}) {
            settings.n_threads = threads;
            EXPECT_EQ(f.run(settings), whole) << method << " " << threads;
        }
        // Parts concatenated without their repeated headers.
        std::string joined;
        for (int k = 1; k <= 3; k++) {
            settings.chunk_k = k;
            settings.chunk_n = 3;
            const std::string part = f.run(settings);
            joined += k == 1 ? part : part.substr(part.find('\n') + 1);
        }
        EXPECT_EQ(joined, whole) << method;
    }
}

// The gene phase fed by a checking pass that is still writing the copy:
// the workers may read only what is written, and the results, held until
// the check ends (however little may be held), are those of a run that
// waits. A check that fails ends the feed without writing anything.
TEST(GeneFeed, SameResultsAsARunThatWaits) {
    // Batches of at most 256 genes: several are handed out during the feed.
    Fixture f(1000);
    const std::string text = read_file(f.dir / "score.txt");
    for (const int method : std::vector<int>{METHOD_QUADRATIC, METHOD_BURDEN}) {
        RunSettings settings;
        settings.method = method;
        const std::string whole = f.run(settings);
        settings.inFile = (f.dir / "score.txt").string();
        settings.outFile = (f.dir / "fed.txt").string();
        for (const std::size_t hold : {std::size_t(0), std::size_t(1), std::size_t(64) << 20}) {
            for (int threads : {2, 8}) {
                settings.n_threads = threads;
                const fs::path copy = f.dir / "copy.txt";
                std::FILE *out = std::fopen(copy.c_str(), "wb");
                ASSERT_NE(out, nullptr);
                const int fd = ::open(copy.c_str(), O_RDONLY);
                ASSERT_GE(fd, 0);
                {
                    GeneFeed feed(settings, f.plan, fd, {}, hold);
                    // When block k is checked, the copy ends within the
                    // block before it: that one is not yet to be read.
                    std::size_t written = 0;
                    for (int k = 0; k < f.plan.N_GENE; k++) {
                        const std::size_t copied = k == 0 ? 0 : f.plan.score_starts[k - 1].offset + 1;
                        std::fwrite(text.data() + written, 1, copied - written, out);
                        std::fflush(out);
                        written = copied;
                        feed.add_block(k, f.plan.Nthresh[k], f.plan.score_starts[k], {}, TextMarks{copied});
                    }
                    std::fwrite(text.data() + written, 1, text.size() - written, out);
                    std::fclose(out);
                    feed.check_passed(TextMarks{text.size()});
                    RowReader score(settings.inFile);
                    ASSERT_TRUE(score.open());
                    run_gene_phase(settings, f.plan, score, {}, &feed);
                }
                ::close(fd);
                EXPECT_EQ(read_file(settings.outFile), whole) << method << " " << hold << " " << threads;
            }
        }
        // The check fails half way: the workers stop, nothing is written.
        fs::remove(settings.outFile);
        const int fd = ::open((f.dir / "score.txt").c_str(), O_RDONLY);
        {
            GeneFeed feed(settings, f.plan, fd);
            for (int k = 0; k < f.plan.N_GENE / 2; k++)
                feed.add_block(k, f.plan.Nthresh[k], f.plan.score_starts[k], {}, TextMarks{text.size()});
        }
        ::close(fd);
        EXPECT_FALSE(fs::exists(settings.outFile));
    }
}
