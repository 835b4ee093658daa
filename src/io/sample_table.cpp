/*
 * Loads chosen columns of a per-sample table and codes a column of values as a trait.
 * read_sample_table takes its layout from the first row with content (separator, field count,
 * index of each chosen column) and holds later rows to it. Missing entries become NaN there;
 * code_trait skips NaN when it judges the values and keeps it in the result.
 */
#include "io/sample_table.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <string_view>

#include "base/error.h"
#include "io/reader.h"

namespace {

constexpr double missing = std::numeric_limits<double>::quiet_NaN();

// With tabs, every tab separates two fields, so a, tab, tab, b gives three fields, the middle one
// empty; otherwise a run of white space is one separator and no field is empty. The fields are
// views into the text of line.
std::vector<std::string_view> split(std::string_view line, bool tabs) {
    std::vector<std::string_view> fields;
    if (tabs) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
            if (tab == std::string_view::npos) break;
            start = tab + 1;
        }
        return fields;
    }
    return line_tokens(line);
}

}  // namespace

SampleTable read_sample_table(const std::string &path, const std::vector<std::string> &wanted) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fatal_cannot_open(path, errno);
    SampleTable table;
    table.path = path;
    auto refuse = [&](long long row, const std::string &reason) {
        throw FatalError(format_text("Error: %s, row %lld: %s\n", path.c_str(), row, reason.c_str()));
    };
    std::string line;
    long long row = 0;
    bool tabs = false;
    std::vector<std::size_t> chosen;  // field index of each chosen column
    std::size_t width = 0;
    while (std::getline(in, line)) {
        ++row;
        // getline leaves the carriage return of a CRLF line end in place; in a tabbed row it would
        // stick to the last field.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!holds_token(line)) continue;
        if (width == 0) {
            tabs = line.find('\t') != std::string::npos;
            const std::vector<std::string_view> header = split(line, tabs);
            if (header.size() < 3 || header[0] != "FID" || header[1] != "IID")
                refuse(row, "the header must begin with FID and IID and name at least one column");
            width = header.size();
            if (wanted.empty()) {
                for (std::size_t j = 2; j < header.size(); ++j) {
                    chosen.push_back(j);
                    table.columns.emplace_back(header[j]);
                }
            }
            for (const std::string &name : wanted) {
                // The search starts at 2, so the two leading ID fields are never matched.
                std::size_t j = 2;
                while (j < header.size() && header[j] != name) ++j;
                if (j == header.size()) refuse(row, "no column is named '" + name + "'");
                chosen.push_back(j);
                table.columns.push_back(name);
            }
            continue;
        }
        const std::vector<std::string_view> fields = split(line, tabs);
        if (fields.size() != width)
            refuse(row, format_text("%zu fields where the header names %zu", fields.size(), width));
        std::vector<double> values;
        for (std::size_t j : chosen) {
            const std::string_view text = fields[j];
            if (text.empty() || text == "NA" || text == "-9") {
                values.push_back(missing);
                continue;
            }
            double value = 0;
            const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
            // from_chars also reads inf and nan, which isfinite turns away. values has one entry
            // for each chosen column already done, so its size is the index of the current one.
            if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || !std::isfinite(value))
                refuse(row, "the value '" + std::string(text) + "' of column " + table.columns[values.size()] +
                                " is not a number");
            values.push_back(value);
        }
        auto key = std::make_pair(std::string(fields[0]), std::string(fields[1]));
        // key is copied into the map, not moved, so the message can still name the sample when
        // emplace finds it already there.
        if (!table.rows.emplace(key, std::move(values)).second)
            refuse(row, "the sample " + key.first + " " + key.second + " is listed twice");
    }
    if (width == 0) throw FatalError("Error: " + path + " is empty: its header line is missing.\n");
    return table;
}

Trait code_trait(const std::string &name, const std::vector<double> &values, TraitRule rule) {
    // Both flags hold for a column of only 0 and 1; the 0/1 coding then wins and 0 stays a value.
    // Once a 2 occurs only plink can hold, and 0, 1, 2 become NaN, 0, 1.
    bool zero_one = true, plink = true;
    for (double v : values) {
        if (std::isnan(v)) continue;
        zero_one = zero_one && (v == 0 || v == 1);
        plink = plink && (v == 0 || v == 1 || v == 2);
    }
    Trait trait;
    trait.values = values;
    if (rule == TraitRule::quantitative) return trait;
    if (rule == TraitRule::binary && !zero_one && !plink)
        throw FatalError("Error: The phenotype " + name +
                         " is declared binary but holds values other than 0/1 or PLINK's 1/2 coding.\n");
    // Under detection, one value such as 1.5 clears both flags and the trait stays quantitative.
    if (!zero_one && !plink) return trait;
    trait.binary = true;
    if (!zero_one)
        // PLINK's coding: 1 control, 2 case, 0 missing.
        for (double &v : trait.values)
            if (!std::isnan(v)) v = v == 0 ? missing : v - 1;
    return trait;
}
