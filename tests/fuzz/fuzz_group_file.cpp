// The group file of ZARN-study: the input is the file. It is read a gene
// at a time to its end or its first refusal, then a ZARN-study run on a
// fixed cohort finds its genes' variants by ID and by CHR:POS:REF:ALT.
#include "app/study_driver.h"
#include "fuzz_cohort.h"
#include "io/group_file.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::enter_sandbox();
    fuzz::write_cohort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::write_file("g.txt", std::string_view(reinterpret_cast<const char *>(data), size));
    try {
        GroupReader groups("g.txt");
        long long last_row = 0;
        for (GroupLine line; groups.next(line);) {
            if (!valid_gene_id(line.gene) || line.variants.empty() || line.row <= last_row) {
                std::fprintf(stderr, "wrong result: a gene line that breaks the rules was accepted\n");
                std::abort();
            }
            last_row = line.row;
        }
    } catch (const FatalError &e) {
        fuzz::check_refusal(e);
    }
    fuzz::run_entry(study_main, "ZARN-study",
                    {"--bfile", "c", "--pheno", "c.pheno", "--pheno-name", size % 2 ? "bt" : "qt", "--groups",
                     "g.txt", "--out", "o", "--threads", "1", "--no-compress"});
    return 0;
}
