// A small fixed cohort for the targets that fuzz one input of ZARN-study:
// 48 samples FAM001 ID001 .. FAM048 ID048 (as the study fixture names its
// first ones), twelve variants on two chromosomes (two of them sharing the
// ID "."), mostly rare genotypes, and a phenotype and group file to go
// with them.
#ifndef ZARN_FUZZ_COHORT_H
#define ZARN_FUZZ_COHORT_H

#include <cstdint>
#include <string>

#include "fuzz_common.h"

namespace fuzz {

inline constexpr int cohort_samples = 48;

inline void write_cohort() {
    std::string fam, pheno = "FID IID qt bt\n";
    for (int i = 1; i <= cohort_samples; ++i) {
        char id[64];
        std::snprintf(id, sizeof id, "FAM%03d ID%03d", i, i);
        fam += std::string(id) + " 0 0 " + std::to_string(1 + i % 2) + " -9\n";
        // A quantitative trait, and a binary one in PLINK's 1/2 coding.
        pheno += std::string(id) + " " + std::to_string((i * 37 % 23) / 4.0 - 2.5) + " " +
                 (i % 7 == 3 ? "NA" : std::to_string(1 + (i * 5 % 3 == 0))) + "\n";
    }
    write_file("c.fam", fam);
    write_file("c.pheno", pheno);
    write_file("c.bim",
               "1 rs1 0 100 A C\n1 rs2 0 200 G T\n1 rs3 0 300 C G\n1 . 0 400 T A\n1 rs5 0 400 T G\n"
               "1 rs6 0 600 A G\n2 rs7 0 100 C T\n2 . 0 150 G A\n2 rs9 0 900 AT A\n2 rs10 0 950 A ACG\n"
               "2 rs11 0 990 T C\n2 rs12 0 999 G C\n");
    // Two bits a sample; mostly 11 (no copy of A1), now and then one or two
    // copies or a missing call, and one variant without a carrier.
    std::string bed = "\x6c\x1b\x01";
    std::uint32_t state = 12345;
    for (int v = 0; v < 12; ++v) {
        for (int byte = 0; byte < cohort_samples / 4; ++byte) {
            unsigned value = 0;
            for (int k = 0; k < 4; ++k) {
                state = state * 1103515245u + 12345u;
                const unsigned r = (state >> 16) % 16;
                const unsigned code = v == 5 || r < 11 ? 3 : r < 14 ? 2 : r < 15 ? 0 : 1;
                value |= code << (2 * k);
            }
            bed += static_cast<char>(value);
        }
    }
    write_file("c.bed", bed);
    write_file("c.groups", "G1 rs1 rs2 rs3\nG2 1:400:T:A rs5 rs6\nG3 rs7 2:150:A:G rs9\nG4 rs10 rs11 rs12 rs1\n");
}

}  // namespace fuzz

#endif
