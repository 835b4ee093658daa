// The per-study file: two files separated by a line "%%". The first is
// read gene by gene, and again as ZARN-merge reads it, in runs of whole
// genes parsed apart into its binary copy (runs of one gene and of a few):
// both readings must refuse a file at the same row with the same message,
// and give the same genes bit for bit. Then a ZARN-merge run lines up the
// two files (the first alone when the second is empty).
#include <cstring>

#include "app/merge_driver.h"
#include "fuzz_common.h"
#include "io/study_file.h"
#include "pipeline/study_copy.h"

namespace {

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "wrong result: %s\n", what);
        std::abort();
    }
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void check_same(const StudyGene &a, const StudyGene &b) {
    check(a.id == b.id && a.variants.size() == b.variants.size(), "the readings give other genes");
    for (std::size_t i = 0; i < a.variants.size(); ++i) {
        const StudyVariant &u = a.variants[i], &v = b.variants[i];
        check(u.chrom == v.chrom && u.pos == v.pos && u.ref == v.ref && u.alt == v.alt &&
                  u.alt_count == v.alt_count && u.n_called == v.n_called && same_bits(u.score, v.score) &&
                  u.cov.size() == i + 1 && v.cov.size() == i + 1,
              "the readings give other variants");
        for (std::size_t k = 0; k <= i; ++k) check(same_bits(u.cov[k], v.cov[k]), "the readings give other covariances");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::enter_sandbox();
    // The binary copies are temporary files: in the sandbox too.
    char here[4096];
    if (!::getcwd(here, sizeof here) || ::setenv("TMPDIR", here, 1) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const auto parts = fuzz::split_parts(data, size, 2);
    fuzz::write_file("a.txt", parts[0]);
    fuzz::write_file("b.txt", parts[1]);

    std::vector<StudyGene> genes;
    std::string refusal;
    try {
        StudyFileReader reader("a.txt");
        for (StudyGene gene; reader.next_gene(gene);) genes.push_back(gene);
    } catch (const FatalError &e) {
        fuzz::check_refusal(e);
        refusal = e.report;
    }
    for (std::size_t run_bytes : {std::size_t(1), std::size_t(200)}) {
        std::string copy_refusal;
        try {
            const auto spill = copy_study("a.txt", 1, run_bytes);
            check(refusal.empty() && spill->genes() == genes.size(), "the readings give other genes");
            StudyGene gene;
            for (std::size_t g = 0; g < genes.size(); ++g) {
                spill->read(g, gene);
                check(spill->id(g) == genes[g].id && spill->variant_count(g) == genes[g].variants.size(),
                      "the copy lists other genes");
                check_same(genes[g], gene);
            }
        } catch (const FatalError &e) {
            copy_refusal = e.report;
        }
        if (copy_refusal != refusal) {
            std::fprintf(stderr, "the readings differ:\n%s\n%s\n", refusal.c_str(), copy_refusal.c_str());
            std::abort();
        }
    }

    std::vector<std::string> words = {"--study", "a.txt", "--out", "m", "--threads", "1"};
    if (!parts[1].empty()) words.insert(words.end(), {"--study", "b.txt"});
    fuzz::run_entry(merge_main, "ZARN-merge", words);
    return 0;
}
