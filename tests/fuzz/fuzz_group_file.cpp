// The group file of ZARN-study: the input is the file. It is read a gene
// at a time, as a group file and as a set list, to its end or its first
// refusal, then a ZARN-study run on a fixed cohort (with --groups or
// --set-list) finds its genes' variants by ID and by CHR:POS:REF:ALT.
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
    for (GroupFormat format : {GroupFormat::groups, GroupFormat::set_list}) {
        try {
            GroupReader groups("g.txt", format);
            long long last_row = 0;
            for (GroupLine line; groups.next(line);) {
                bool rows_rise = line.row > last_row;
                for (std::size_t k = 1; k < line.variants.size(); ++k)
                    rows_rise = rows_rise && line.row_of(k) >= line.row_of(k - 1);
                if (!valid_gene_id(line.gene) || line.variants.empty() || !rows_rise) {
                    std::fprintf(stderr, "wrong result: a gene line that breaks the rules was accepted\n");
                    std::abort();
                }
                last_row = line.row_of(line.variants.size() - 1);
            }
        } catch (const FatalError &e) {
            fuzz::check_refusal(e);
        }
    }
    fuzz::run_entry(study_main, "ZARN-study",
                    {"--bfile", "c", "--pheno", "c.pheno", "--pheno-name", size % 2 ? "bt" : "qt",
                     size % 3 ? "--groups" : "--set-list", "g.txt", "--out", "o", "--threads", "1", "--no-compress"});
    return 0;
}
