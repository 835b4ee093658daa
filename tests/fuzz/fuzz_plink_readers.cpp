// The PLINK 1 readers: a .fam, a .bim and a .bed, separated by lines "%%".
// Each file is read on its own, the variant table is asked for every
// variant, and the genotypes are read whole and by carriers, the two
// compared. When the .fam and .bim are read, a ZARN-study run follows on
// them with the .bed's bytes laid out to their size, a phenotype for
// every sample and genes of three variants by ID.
#include <algorithm>

#include "app/study_driver.h"
#include "fuzz_common.h"
#include "io/plink_files.h"

namespace {

// The .bed of the given size: the magic number, then the input's bytes
// again and again (all 11 codes without any).
std::string fitted_bed(std::string_view bytes, std::size_t size) {
    std::string bed = "\x6c\x1b\x01";
    for (std::size_t i = 0; bed.size() < size; ++i) bed += bytes.empty() ? '\xff' : bytes[i % bytes.size()];
    return bed;
}

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "wrong result: %s\n", what);
        std::abort();
    }
}

void check_table(const BimTable &bim) {
    long long last_line = 0;
    for (std::size_t v = 0; v < bim.size(); ++v) {
        const BimVariant variant = bim.variant(v);
        bool shared = false;
        const long long first = bim.find_id(variant.id, &shared);
        check(first >= 0 && static_cast<std::size_t>(first) <= v && bim.variant(first).id == variant.id,
              "find_id misses a variant's ID");
        const auto all = bim.all_with_id(variant.id);
        check(std::find(all.begin(), all.end(), v) != all.end(), "all_with_id misses a variant");
        check(shared == (all.size() > 1), "a shared ID not marked");
        const auto here = bim.at_position(variant.chrom, variant.pos);
        check(std::find(here.begin(), here.end(), v) != here.end(), "at_position misses a variant");
        const long long line = bim.line_of(v);
        check(line > last_line, "line numbers out of order");
        last_line = line;
    }
}

void check_genotypes(const BedFile &bed) {
    std::vector<signed char> counts, count;
    std::vector<std::uint32_t> place;
    // Every third sample left out, the others in order.
    std::vector<std::int32_t> slot(bed.samples());
    std::int32_t kept = 0;
    for (std::size_t i = 0; i < slot.size(); ++i) slot[i] = i % 3 == 1 ? -1 : kept++;
    for (std::size_t v = 0; v < bed.variants(); ++v) {
        bed.read_counts(v, counts);
        bed.read_carriers(v, slot, place, count);
        std::size_t k = 0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            if (slot[i] < 0 || counts[i] == 0) continue;
            check(k < place.size() && place[k] == static_cast<std::uint32_t>(slot[i]) && count[k] == counts[i],
                  "carriers differ from the counts");
            ++k;
        }
        check(k == place.size(), "more carriers than counts");
    }
    bed.release(0, bed.variants());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::enter_sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const auto parts = fuzz::split_parts(data, size, 3);
    fuzz::write_file("f.fam", parts[0]);
    fuzz::write_file("f.bim", parts[1]);
    fuzz::write_file("f.bed", parts[2]);
    std::vector<FamSample> fam;
    try {
        fam = read_fam("f.fam");
    } catch (const FatalError &e) {
        fuzz::check_refusal(e);
    }
    std::size_t variants = 0;
    bool bim_read = false;
    try {
        const BimTable bim("f.bim");
        check_table(bim);
        variants = bim.size();
        bim_read = true;
    } catch (const FatalError &e) {
        fuzz::check_refusal(e);
    }
    if (fam.empty() || !bim_read) return 0;
    try {
        const BedFile bed("f.bed", variants, fam.size());
        check_genotypes(bed);
    } catch (const FatalError &e) {
        fuzz::check_refusal(e);
    }
    const std::size_t bed_size = 3 + variants * ((fam.size() + 3) / 4);
    if (bed_size > (1u << 20)) return 0;
    fuzz::write_file("r.bed", fitted_bed(parts[2], bed_size));
    {
        const BedFile bed("r.bed", variants, fam.size());
        check_genotypes(bed);
    }

    // A whole run: a trait for every sample (binary for an odd number of
    // samples), and the variants in genes of three by ID.
    fuzz::write_file("r.fam", parts[0]);
    fuzz::write_file("r.bim", parts[1]);
    std::string pheno = "FID IID y\n";
    for (std::size_t i = 0; i < fam.size(); ++i)
        pheno += fam[i].fid + " " + fam[i].iid + " " +
                 (fam.size() % 2 ? std::to_string(i * 5 % 3 == 0) : std::to_string((i * 37 % 23) / 4.0)) + "\n";
    fuzz::write_file("r.pheno", pheno);
    std::string groups;
    {
        const BimTable bim("r.bim");
        for (std::size_t v = 0; v < bim.size(); ++v) {
            if (v % 3 == 0) groups += (v ? "\nG" : "G") + std::to_string(v / 3);
            groups += " " + bim.variant(v).id;
        }
    }
    fuzz::write_file("r.groups", groups + "\n");
    fuzz::run_entry(study_main, "ZARN-study",
                    {"--bfile", "r", "--pheno", "r.pheno", "--groups", "r.groups", "--out", "o", "--threads", "1",
                     "--no-compress"});
    return 0;
}
