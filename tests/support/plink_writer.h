// Small PLINK 1 binary file sets written by the tests from known genotypes.
#ifndef ZARN_TESTS_PLINK_WRITER_H
#define ZARN_TESTS_PLINK_WRITER_H

#include <string>
#include <vector>

#include "test_files.h"

// The .bed bytes of genotypes given per variant as A1 counts (0, 1, 2; -1
// missing), variant-major.
inline std::string bed_bytes(const std::vector<std::vector<int>> &genotypes) {
    std::string bytes = {'\x6c', '\x1b', '\x01'};
    for (const std::vector<int> &variant : genotypes) {
        std::string block((variant.size() + 3) / 4, '\0');
        for (std::size_t i = 0; i < variant.size(); ++i) {
            const int code = variant[i] == 2 ? 0 : variant[i] == 1 ? 2 : variant[i] == 0 ? 3 : 1;
            block[i / 4] = static_cast<char>(block[i / 4] | (code << (2 * (i % 4))));
        }
        bytes += block;
    }
    return bytes;
}

// Writes PREFIX.bed/.bim/.fam: samples named F<i> I<i>, variants given as
// .bim rows without the trailing newline.
inline void write_plink_set(const std::filesystem::path &prefix, const std::vector<std::string> &bim_rows,
                            const std::vector<std::vector<int>> &genotypes, std::size_t samples) {
    std::string fam, bim;
    for (std::size_t i = 0; i < samples; ++i)
        fam += "F" + std::to_string(i) + " I" + std::to_string(i) + " 0 0 0 -9\n";
    for (const std::string &row : bim_rows) bim += row + "\n";
    write_file(prefix.string() + ".fam", fam);
    write_file(prefix.string() + ".bim", bim);
    write_file(prefix.string() + ".bed", bed_bytes(genotypes));
}

#endif
