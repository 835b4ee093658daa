#include "io/sample_table.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "io/reader.h"

namespace {

constexpr double missing = std::numeric_limits<double>::quiet_NaN();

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
    RowReader in(path);
    if (!in.open()) fatal_cannot_open(path, in.open_error());
    SampleTable table;
    table.path = path;
    const auto refuse = [&](long long row, const std::string &reason) { fatal_row(path, row, reason); };
    bool tabs = false;
    std::vector<std::size_t> chosen;  // field index of each chosen column
    std::size_t width = 0;
    // The row of each sample, by FID and IID joined by a line feed (which
    // no field holds).
    std::unordered_map<std::string, long long> first_rows;
    for (std::string_view line; in.next_row(line);) {
        const long long row = in.line_number();
        // The tokens end at a carriage return anyway; split at tabs, a field
        // would keep it.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (width == 0) {
            tabs = line.find('\t') != std::string_view::npos;
            const std::vector<std::string_view> header = split(line, tabs);
            if (header.size() < 3 || header[0] != "FID" || header[1] != "IID")
                refuse(row, "the header must begin with FID and IID and name at least one column");
            width = header.size();
            // A name given to two columns would leave the choice of either
            // to chance.
            std::unordered_map<std::string_view, std::size_t> named;
            for (std::size_t j = 0; j < header.size(); ++j) {
                const auto added = named.emplace(header[j], j);
                if (!added.second)
                    refuse(row, "the header names two columns " + quoted_excerpt(header[j]) +
                                    format_text(" (columns %zu and %zu)", added.first->second + 1, j + 1));
            }
            if (wanted.empty()) {
                for (std::size_t j = 2; j < header.size(); ++j) {
                    chosen.push_back(j);
                    table.columns.emplace_back(header[j]);
                }
            }
            for (std::size_t k = 0; k < wanted.size(); ++k) {
                const std::string &name = wanted[k];
                for (std::size_t e = 0; e < k; ++e)
                    if (wanted[e] == name)
                        throw FatalError("Error: The column " + quoted_excerpt(name) + " of " + path +
                                         " is chosen twice.\n");
                std::size_t j = 2;
                while (j < header.size() && header[j] != name) ++j;
                if (j == header.size()) refuse(row, "no column is named " + quoted_excerpt(name));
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
            if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || !std::isfinite(value))
                refuse(row, "the value " + quoted_excerpt(text) + " of column " + excerpt(table.columns[values.size()]) +
                                " is not a number");
            values.push_back(value);
        }
        std::string key(fields[0]);
        (key += '\n') += fields[1];
        const auto first = first_rows.emplace(std::move(key), row);
        if (!first.second)
            refuse(row, "the sample " + excerpt(fields[0]) + " " + excerpt(fields[1]) +
                            " is listed twice (first at row " + std::to_string(first.first->second) + ")");
        table.rows.emplace(std::make_pair(std::string(fields[0]), std::string(fields[1])), std::move(values));
    }
    if (width == 0) throw FatalError("Error: " + path + " is empty: its header line is missing.\n");
    if (table.rows.empty()) throw FatalError("Error: " + path + " lists no sample: it holds its header line only.\n");
    return table;
}

Trait code_trait(const std::string &name, const std::vector<double> &values, TraitRule rule) {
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
        throw FatalError("Error: The phenotype " + excerpt(name) +
                         " is declared binary but holds values other than 0/1 or PLINK's 1/2 coding.\n");
    if (!zero_one && !plink) return trait;
    trait.binary = true;
    if (!zero_one)
        // PLINK's coding: 1 control, 2 case, 0 missing.
        for (double &v : trait.values)
            if (!std::isnan(v)) v = v == 0 ? missing : v - 1;
    return trait;
}
