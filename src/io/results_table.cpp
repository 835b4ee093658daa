/*
 * Collects the p-values of a table of genes in memory. The header row fixes which column to read,
 * and each later row that does not repeat the header is walked token by token up to that column.
 * Such a row either counts as missing or adds its p-value, and below the bound its gene ID is kept
 * too. The first faulty row ends the read with an error.
 */
#include "io/results_table.h"

#include <fast_float/fast_float.h>

#include "base/error.h"
#include "io/reader.h"

namespace {

FatalError not_results(const std::string &path, const std::string &why) {
    return FatalError("Error: File '" + path + "' is not a results file of ZARN: " + why + "\n");
}

}  // namespace

ResultsPvalues read_results_pvalues(const std::string &path, double name_below) {
    RowReader rows(path);
    if (!rows.open()) fatal_cannot_open(path, rows.open_error());
    std::string_view row;
    if (!rows.next_row(row)) throw not_results(path, "it is empty (a results file starts with its header).");
    // The view from next_row lasts only until the next call, so the header is copied; names holds
    // views into this copy.
    const std::string header(row);
    const std::vector<std::string_view> names = line_tokens(header);
    std::size_t column = 0;
    while (column < names.size() && names[column] != "P-value") column++;
    if (names.empty() || names[0] != "Gene_ID" || column == names.size())
        throw not_results(path, "its first line does not name the columns Gene_ID and P-value.");

    ResultsPvalues table;
    while (rows.next_row(row)) {
        if (row == header) continue;
        const char *p = row.data(), *end = p + row.size();
        const std::string_view gene = next_token(p, end);
        std::string_view token;
        // The gene ID was token 0, so column further steps reach the wanted token; a row that is
        // too short leaves it empty.
        for (std::size_t c = 1; c <= column; c++) token = next_token(p, end);
        if (token.empty())
            throw FatalError(format_text("Error: Row %lld of file '%s' has no P-value column.\n", rows.line_number(),
                                         path.c_str()));
        if (token == "NA" || token == "NAN" || token == "nan") {
            table.missing++;
            continue;
        }
        double value = 0.0;
        const auto parsed = fast_float::from_chars(token.data(), token.data() + token.size(), value);
        // The range test is negated so that a NaN in another spelling, such as NaN, fails it too.
        if (parsed.ec != std::errc() || parsed.ptr != token.data() + token.size() || !(value >= 0.0 && value <= 1.0))
            throw FatalError(format_text("Error: Row %lld of file '%s' holds the p-value '%s'; p-values are numbers "
                                         "from 0 to 1, NA or NAN.\n",
                                         rows.line_number(), path.c_str(), std::string(token).c_str()));
        table.pvalues.push_back(value);
        if (value < name_below) table.named.emplace_back(value, std::string(gene));
    }
    return table;
}
