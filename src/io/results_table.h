// The p-values of a results file of ZARN, of any method, with or without
// the columns of -info, plain or compressed, to plot or summarise them.
#ifndef ZARN_IO_RESULTS_TABLE_H
#define ZARN_IO_RESULTS_TABLE_H

#include <string>
#include <utility>
#include <vector>

struct ResultsPvalues {
    // The p-values of the genes that have one, in file order.
    std::vector<double> pvalues;
    // The gene IDs of those with a p-value below the bound asked for, with
    // their p-values, in file order.
    std::vector<std::pair<double, std::string>> named;
    // Genes whose p-value is NA or NAN.
    long long missing = 0;
};

// Reads a results file, whose fields are separated by tabs: its header
// names the columns (Gene_ID first, and a P-value column); every other row
// gives a gene. A row equal to the header (parts concatenated with their
// headers) is passed over. A p-value must be a number from 0 to 1, NA or
// NAN; anything else, an empty field, a row without the column, a file
// without a header or that cannot be read is a FatalError.
ResultsPvalues read_results_pvalues(const std::string &path, double name_below);

#endif
