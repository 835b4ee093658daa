// The reading of a per-study file on threads into its binary copy: the
// genes and the refusals are those of a reading row by row, for any number
// of threads, any size of the runs the text is cut into, and plain, gzip and
// BGZF files whose blocks cut genes and rows.
#include "pipeline/study_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"
#include "gzip_writer.h"
#include "io/study_file.h"
#include "test_files.h"

namespace {

const std::string header_text =
    "##fileformat=ZARN-study-1\n##samples=50\n##trait=binary\n##covariates=\n##null_model=\n"
    "#GENE\tCHR\tPOS\tREF\tALT\tALT_COUNT\tN_CALLED\tSCORE\tCOV\n";

// The rows of gene g: 1 to 40 variants, one gene far longer than the small
// runs and blocks below, blank and CRLF lines among them.
std::string gene_rows(int g) {
    const int size = g == 7 ? 120 : 1 + (g * 7) % 40;
    std::string text;
    for (int i = 0; i < size; ++i) {
        text += "G" + std::to_string(g) + "\t" + std::to_string(1 + g % 3) + "\t" + std::to_string(1000 * g + i) +
                "\tA\tC\t" + std::to_string(i % 9) + "\t50\t" + std::to_string(0.1 * (g - i));
        for (int c = 0; c <= i; ++c) text += "\t" + std::to_string((g + 1) * (c + 1) / 7.0);
        text += g % 5 == 2 && i == 0 ? "\r\n\n" : "\n";
    }
    return text;
}

std::string study_text(int genes) {
    std::string text = header_text;
    for (int g = 0; g < genes; ++g) text += gene_rows(g);
    return text + "##end\n";
}

// The genes as a reading row by row gives them, or its refusal.
struct Reading {
    std::vector<StudyGene> genes;
    std::string refusal;
};

Reading read_by_rows(const std::string &path) {
    Reading reading;
    try {
        StudyFileReader reader(path);
        StudyGene gene;
        while (reader.next_gene(gene)) reading.genes.push_back(gene);
    } catch (const FatalError &error) {
        reading.refusal = error.report;
    }
    return reading;
}

Reading read_by_copy(const std::string &path, int threads, std::size_t run_bytes) {
    Reading reading;
    try {
        const auto spill = copy_study(path, threads, run_bytes);
        for (std::size_t g = 0; g < spill->genes(); ++g) {
            reading.genes.emplace_back();
            spill->read(g, reading.genes.back());
        }
    } catch (const FatalError &error) {
        reading.refusal = error.report;
    }
    return reading;
}

bool same_genes(const std::vector<StudyGene> &a, const std::vector<StudyGene> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t g = 0; g < a.size(); ++g) {
        if (a[g].id != b[g].id || a[g].first_row != b[g].first_row || a[g].variants.size() != b[g].variants.size())
            return false;
        for (std::size_t i = 0; i < a[g].variants.size(); ++i) {
            const StudyVariant &x = a[g].variants[i], &y = b[g].variants[i];
            if (x.chrom != y.chrom || x.pos != y.pos || x.ref != y.ref || x.alt != y.alt ||
                x.alt_count != y.alt_count || x.n_called != y.n_called ||
                std::memcmp(&x.score, &y.score, sizeof x.score) != 0 || x.cov.size() != y.cov.size() ||
                std::memcmp(x.cov.data(), y.cov.data(), x.cov.size() * sizeof(double)) != 0)
                return false;
        }
    }
    return true;
}

// Every way of reading the file at path gives what the reading row by row
// gives.
void expect_as_by_rows(const std::string &path, const std::string &what) {
    const Reading expected = read_by_rows(path);
    for (int threads : {1, 2, 4})
        for (std::size_t run_bytes : {std::size_t(1), std::size_t(700), std::size_t(1) << 20}) {
            const Reading got = read_by_copy(path, threads, run_bytes);
            EXPECT_EQ(got.refusal, expected.refusal) << what << ", " << threads << " threads, runs of " << run_bytes;
            if (expected.refusal.empty()) {
                EXPECT_TRUE(same_genes(got.genes, expected.genes))
                    << what << ", " << threads << " threads, runs of " << run_bytes;
            }
        }
}

// The text with its line `line` (from 1) replaced.
std::string with_line(const std::string &text, int line, const std::string &replacement) {
    std::size_t start = 0;
    for (int l = 1; l < line; ++l) start = text.find('\n', start) + 1;
    return text.substr(0, start) + replacement + text.substr(text.find('\n', start));
}

// The line of the first row of gene g.
int first_line(const std::string &text, int g) {
    const std::size_t at = text.find("\nG" + std::to_string(g) + "\t") + 1;
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
}

}  // namespace

TEST(StudyCopy, GenesAsReadRowByRowPlainOrCompressed) {
    const auto dir = fresh_dir("copy-genes");
    const std::string text = study_text(30);
    write_file(dir / "s.txt", text);
    write_file(dir / "s.gz", gzip_writer::gzip(text, 5000));
    // Blocks of 333 bytes: rows and genes cut across many blocks.
    write_file(dir / "s.bgz", gzip_writer::bgzf(text, 333));
    for (const char *name : {"s.txt", "s.gz", "s.bgz"}) {
        ASSERT_EQ(read_by_rows((dir / name).string()).genes.size(), 30u);
        expect_as_by_rows((dir / name).string(), name);
    }
    std::filesystem::remove_all(dir);
}

// Faults anywhere in the file, alone or two at once, so that the one whose
// row comes first must win whatever run or thread meets it first.
TEST(StudyCopy, RefusesAsReadRowByRow) {
    const auto dir = fresh_dir("copy-refusals");
    const std::string text = study_text(30);
    const int g3 = first_line(text, 3), g12 = first_line(text, 12), g25 = first_line(text, 25);
    const std::string bad_number = "G12\t1\t1\tA\tC\t0\t50\t1x\t1";
    const std::string again = "G3\t1\t5\tA\tC\t0\t50\t1\t1";  // gene 3 listed again
    struct Case {
        const char *what;
        std::string text;
    };
    std::vector<Case> cases = {
        {"a bad score in a first row", with_line(text, g12, bad_number)},
        {"a bad covariance in a later row", with_line(text, g12 + 1, "G12\t1\t2\tA\tC\t0\t50\t1\t1\tx")},
        {"too few columns in the first gene", with_line(text, g3 - 1, "G2\t1\t1")},
        {"a gene listed again", with_line(text, g25, again)},
        {"a gene listed again, a bad later row", with_line(with_line(text, g25, again), g25 + 1, "G3\t1\t9")},
        {"a bad first row of a gene listed again", with_line(text, g25, again + "\t7")},
        {"a bad row before a header line", with_line(with_line(text, g12, bad_number), g25, "##samples=3")},
        {"a header line before a bad row", with_line(with_line(text, g25, bad_number), g12, "##samples=3")},
        {"a row after the end", text + "G99\t1\t1\tA\tC\t0\t50\t1\t1\n"},
        {"a bad row, then cut short", with_line(text, g25, bad_number).substr(0, text.rfind("##end"))},
        {"cut short", text.substr(0, text.rfind("##end"))},
        {"a NUL byte after a bad row", with_line(with_line(text, g12, bad_number), g25, std::string("G25\t\0", 5))},
        {"a NUL byte before a bad row", with_line(with_line(text, g25, bad_number), g12, std::string("G\0", 2))},
        {"the same variant twice", with_line(text, g12 + 1, "G12\t1\t12000\tC\tA\t0\t50\t1\t1\t1")},
    };
    for (const Case &c : cases) {
        write_file(dir / "s.txt", c.text);
        ASSERT_FALSE(read_by_rows((dir / "s.txt").string()).refusal.empty()) << c.what;
        expect_as_by_rows((dir / "s.txt").string(), c.what);
        write_file(dir / "s.bgz", gzip_writer::bgzf(c.text, 333));
        expect_as_by_rows((dir / "s.bgz").string(), std::string(c.what) + ", BGZF");
    }
    // Compressed data cut short, or damaged, after many genes.
    const std::string blocks = gzip_writer::bgzf(text, 333);
    write_file(dir / "cut.bgz", blocks.substr(0, blocks.size() * 2 / 3));
    expect_as_by_rows((dir / "cut.bgz").string(), "BGZF cut short");
    std::string damaged = blocks;
    damaged[damaged.size() / 2] ^= 0x55;
    write_file(dir / "damaged.bgz", damaged);
    expect_as_by_rows((dir / "damaged.bgz").string(), "BGZF damaged");
    std::filesystem::remove_all(dir);
}
