/*
 * Collects the P-value column of a tab-separated results file. The header is cut into fields first
 * to find the column, and the same splitter then cuts the later rows, so one index serves the
 * whole file. A gene's row ends as a stored value, as one more missing gene, or as a FatalError
 * that names the row.
 */
#include "io/results_table.h"

#include <fast_float/fast_float.h>

#include "base/error.h"
#include "io/reader.h"

namespace {

FatalError not_results(const std::string &path, const std::string &why) {
    return FatalError("Error: File '" + path + "' is not a results file of ZARN: " + why + "\n");
}

// The tab-separated fields of a row, without the carriage return of a line
// that ends in CR LF. Fields are split at every tab, so that an empty one
// is seen as such rather than passed over as white space would be.
void split_fields(std::string_view row, std::vector<std::string_view> &fields) {
    if (!row.empty() && row.back() == '\r') row.remove_suffix(1);
    fields.clear();
    for (;;) {
        const std::size_t tab = row.find('\t');
        // With no tab left, substr takes the rest of the row. "a", tab, tab, "b" gives a, an empty
        // field and b, and an empty row gives one empty field, so names[0] and fields[0] always
        // exist.
        fields.push_back(row.substr(0, tab));
        if (tab == std::string_view::npos) return;
        row.remove_prefix(tab + 1);
    }
}

}  // namespace

ResultsPvalues read_results_pvalues(const std::string &path, double name_below) {
    RowReader rows(path);
    if (!rows.open()) fatal_cannot_open(path, rows.open_error());
    std::string_view row;
    if (!rows.next_row(row)) throw not_results(path, "it is empty (a results file starts with its header).");
    // The column names are views into this copy, so they outlast the rows read after it.
    const std::string header(row);
    std::vector<std::string_view> names, fields;
    split_fields(header, names);
    std::size_t column = 0;
    while (column < names.size() && names[column] != "P-value") column++;
    if (names[0] != "Gene_ID" || column == names.size())
        throw not_results(path, "its first line does not name the columns Gene_ID and P-value.");

    ResultsPvalues table;
    while (rows.next_row(row)) {
        if (row == header) continue;
        split_fields(row, fields);
        for (std::size_t f = 0; f < fields.size(); f++)
            if (fields[f].empty())
                throw FatalError(format_text("Error: Field %zu of row %lld of file '%s' is empty; a results file has "
                                             "one tab between fields.\n",
                                             f + 1, rows.line_number(), path.c_str()));
        if (fields.size() <= column)
            throw FatalError(format_text("Error: Row %lld of file '%s' has no P-value column.\n", rows.line_number(),
                                         path.c_str()));
        const std::string_view token = fields[column];
        if (token == "NA" || token == "NAN" || token == "nan") {
            table.missing++;
            continue;
        }
        double value = 0.0;
        const auto parsed = fast_float::from_chars(token.data(), token.data() + token.size(), value);
        // The range test is negated so that a NaN in another spelling fails it too, and the
        // pointer test refuses trailing text, as in 0.5x.
        if (parsed.ec != std::errc() || parsed.ptr != token.data() + token.size() || !(value >= 0.0 && value <= 1.0))
            throw FatalError(format_text("Error: Row %lld of file '%s' holds the p-value '%s'; p-values are numbers "
                                         "from 0 to 1, NA or NAN.\n",
                                         rows.line_number(), path.c_str(), std::string(token).c_str()));
        table.pvalues.push_back(value);
        // The bound itself is excluded: with 0.05, a p-value of 0.05 is stored but not named.
        if (value < name_below) table.named.emplace_back(value, std::string(fields[0]));
    }
    return table;
}
