// The phenotype and covariate tables: a line of column names, the
// phenotype table and the covariate table, separated by lines "%%". The
// phenotype table is read for the columns named (all of them when none is
// named), the covariate table with and without a header, and every column
// is coded as a trait by each rule; then a ZARN-study run on a fixed cohort
// reads both tables (one input in five with --no-header), the first name as
// the phenotype and the others as the covariates.
#include <cmath>

#include "app/study_driver.h"
#include "fuzz_cohort.h"
#include "io/reader.h"
#include "io/sample_table.h"

namespace {

std::vector<std::string> names_of(std::string_view line) {
    std::vector<std::string> names;
    const char *p = line.data(), *end = p + line.size();
    for (std::string_view t = next_token(p, end); !t.empty(); t = next_token(p, end)) names.emplace_back(t);
    return names;
}

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "wrong result: %s\n", what);
        std::abort();
    }
}

void code_columns(const SampleTable &table) {
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
        std::vector<double> values;
        for (const auto &row : table.rows) {
            check(row.second.size() == table.columns.size(), "a row of another width than the columns");
            const double v = row.second[c];
            check(std::isnan(v) || std::isfinite(v), "a value that is not finite");
            values.push_back(v);
        }
        for (TraitRule rule : {TraitRule::detect, TraitRule::binary, TraitRule::quantitative}) {
            try {
                const Trait trait = code_trait(table.columns[c], values, rule);
                check(trait.values.size() == values.size(), "a trait of another size");
                if (trait.binary)
                    for (double v : trait.values) check(std::isnan(v) || v == 0 || v == 1, "a binary value not 0/1");
            } catch (const FatalError &e) {
                fuzz::check_refusal(e);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::enter_sandbox();
    fuzz::write_cohort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const auto parts = fuzz::split_parts(data, size, 3);
    const std::vector<std::string> names = names_of(parts[0]);
    fuzz::write_file("p.txt", parts[1]);
    fuzz::write_file("q.txt", parts[2]);
    for (const auto &wanted : {names, std::vector<std::string>()}) {
        try {
            code_columns(read_sample_table("p.txt", wanted));
        } catch (const FatalError &e) {
            fuzz::check_refusal(e);
        }
    }
    try {
        code_columns(read_sample_table("q.txt", {}));
    } catch (const FatalError &e) {
        fuzz::check_refusal(e);
    }
    try {
        code_columns(read_headerless_sample_table("q.txt", {}, "COVAR"));
    } catch (const FatalError &e) {
        fuzz::check_refusal(e);
    }

    std::vector<std::string> words = {"--bfile", "c", "--pheno", "p.txt", "--groups", "c.groups",
                                      "--out", "o", "--threads", "1", "--no-compress"};
    if (!names.empty()) {
        words.insert(words.end(), {"--pheno-name", names[0]});
        std::string covariates;
        for (std::size_t k = 1; k < names.size(); ++k) covariates += (k > 1 ? "," : "") + names[k];
        if (!covariates.empty()) words.insert(words.end(), {"--covar-name", covariates});
    }
    if (!parts[2].empty()) words.insert(words.end(), {"--covar", "q.txt"});
    if (size % 5 == 0) words.push_back("--no-header");
    fuzz::run_entry(study_main, "ZARN-study", words);
    return 0;
}
