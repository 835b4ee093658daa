/*
 * Turns phenotype and covariate tables into values by sample, joins them to the samples of a .fam
 * and codes a trait column. Both public readers go through read_table, where the first line
 * settles the separator, the width and the chosen columns, and every sample row is then held to
 * them. match_to_fam looks the .fam samples up in the resulting table and returns pointers into
 * it, so the table must outlive the result. code_trait works on a plain column of values and
 * shares with the reader the convention that NaN means missing.
 */
#include "io/sample_table.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "io/reader.h"
#include "io/suggestion.h"

namespace {

// A field that parses to NaN or infinity is refused in read_table, so a NaN among a table's values
// can only mean missing.
constexpr double missing = std::numeric_limits<double>::quiet_NaN();

// The fields are views into line and last no longer than its text.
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

// The words that begin a header line: FID or #FID (then IID), IID, #IID.
bool header_word(std::string_view word) { return word == "FID" || word == "#FID" || word == "IID" || word == "#IID"; }

// A sample as messages show it: "FID IID", or "IID" in a table without FIDs.
std::string sample_text(std::string_view fid, std::string_view iid, bool has_fid) {
    return has_fid ? excerpt(fid) + " " + excerpt(iid) : excerpt(iid);
}

// prefix empty: the first line is the header; else every line is a
// sample's, its columns named prefix1, prefix2, ...
SampleTable read_table(const std::string &path, const std::vector<std::string> &wanted, const std::string &prefix) {
    RowReader in(path);
    if (!in.open()) fatal_cannot_open(path, in.open_error());
    SampleTable table;
    table.path = path;
    const bool header = prefix.empty();
    const auto refuse = [&](long long row, const std::string &reason) { fatal_row(path, row, reason); };
    bool tabs = false;
    std::vector<std::size_t> chosen;  // field index of each chosen column
    std::size_t width = 0, ids = 2;   // fields a row, of which the IDs
    // The row of each sample, by FID and IID joined by a line feed (which
    // no field holds).
    std::unordered_map<std::string, long long> first_rows;
    for (std::string_view line; in.next_row(line);) {
        const long long row = in.line_number();
        // The tokens end at a carriage return anyway; split at tabs, a field
        // would keep it.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A width of 0 marks the first row, and names is never empty once the checks below are
        // passed. A header row stops at the continue that ends this block, whereas the first row
        // of a headerless table goes on to be read as a sample as well.
        if (width == 0) {
            // Only the first line decides. If it holds a tab, a later row without one comes out as
            // a single field and fails the width test, as the width is at least 2.
            tabs = line.find('\t') != std::string_view::npos;
            std::vector<std::string_view> names = split(line, tabs);
            // Declared outside the branch that fills it because names holds views of these strings
            // until the columns are chosen. All are pushed before the first view is taken, since a
            // growing vector moves its strings.
            std::vector<std::string> positional;
            if (header) {
                const std::string_view first = names[0];
                if (first == "IID" || first == "#IID") {
                    table.has_fid = false;
                    ids = 1;
                } else if (!((first == "FID" || first == "#FID") && names.size() > 1 && names[1] == "IID")) {
                    ids = 0;
                }
                if (ids == 0 || names.size() <= ids)
                    refuse(row, std::string("the header must begin with FID and IID (or #FID and IID, IID, #IID) and "
                                            "name at least one column") +
                                    (header_word(first) ? "" : "; a table without a header line needs --no-header"));
                // #FID is FID and #IID is IID.
                if (first[0] == '#') names[0].remove_prefix(1);
            } else {
                if (header_word(names[0]))
                    refuse(row, "the row begins as a header line does, with " + quoted_excerpt(names[0]) +
                                    ", but the table is read without one (--no-header)");
                if (names.size() < 3)
                    refuse(row, format_text("%zu fields where FID, IID and at least one value are needed", names.size()));
                // With the prefix PHENO, a row of five fields gives PHENO1, PHENO2 and PHENO3 for
                // the fields at index 2, 3 and 4.
                for (std::size_t j = 2; j < names.size(); ++j) positional.push_back(prefix + std::to_string(j - 1));
                names = {"FID", "IID"};
                for (const std::string &name : positional) names.emplace_back(name);
            }
            width = names.size();
            // A name given to two columns would leave the choice of either
            // to chance.
            std::unordered_map<std::string_view, std::size_t> named;
            // The ID columns are in the map too, so a value column called IID is refused like any
            // other repeated name. By now names[0] has lost its '#', which makes #FID clash with a
            // later FID.
            for (std::size_t j = 0; j < names.size(); ++j) {
                const auto added = named.emplace(names[j], j);
                if (!added.second)
                    refuse(row, "the header names two columns " + quoted_excerpt(names[j]) +
                                    format_text(" (columns %zu and %zu)", added.first->second + 1, j + 1));
            }
            // In plink2's tables FID comes first; a column FID after IID
            // would be read as values.
            if (!table.has_fid && named.count("FID"))
                refuse(row, format_text("the header names FID in column %zu, after IID; FID comes first "
                                        "(FID IID NAME...)",
                                        named["FID"] + 1));
            if (wanted.empty()) {
                for (std::size_t j = ids; j < names.size(); ++j) {
                    chosen.push_back(j);
                    table.columns.emplace_back(names[j]);
                }
            }
            // The chosen columns keep the order of wanted, not of the file: for a header FID IID A
            // B and wanted B, A, chosen becomes 3, 2.
            for (std::size_t k = 0; k < wanted.size(); ++k) {
                const std::string &name = wanted[k];
                // This fault lies in the request rather than in the file, so the message gives no
                // row.
                for (std::size_t e = 0; e < k; ++e)
                    if (wanted[e] == name)
                        throw FatalError("Error: The column " + quoted_excerpt(name) + " of " + path +
                                         " is chosen twice.\n");
                // The search starts after the IDs, so asking for FID or IID as a value column ends
                // as a name not found.
                std::size_t j = ids;
                while (j < names.size() && names[j] != name) ++j;
                if (j == names.size()) {
                    // The columns it may have meant (--pheno-name count for
                    // a column COUNT).
                    const std::vector<std::string> columns(names.begin() + static_cast<std::ptrdiff_t>(ids), names.end());
                    fatal_row(path, row,
                              "no column is named " + quoted_excerpt(name) +
                                  (header                  ? ""
                                   : positional.size() == 1 ? " (its one column is " + positional[0] + ")"
                                                            : " (its columns are " + positional.front() + " to " +
                                                                  positional.back() + ")"),
                              did_you_mean(name, columns));
                }
                chosen.push_back(j);
                table.columns.push_back(name);
            }
            if (header) continue;
        }
        const std::vector<std::string_view> fields = split(line, tabs);
        if (fields.size() != width)
            refuse(row, format_text(header ? "%zu fields where the header names %zu" : "%zu fields where row 1 holds %zu",
                                    fields.size(), width));
        std::vector<double> values;
        // values grows in step with table.columns, which is why values.size() is the index of the
        // column at fault in the message below.
        for (std::size_t j : chosen) {
            const std::string_view text = fields[j];
            // The text is compared, not the number: -9 is missing, but -9.0 is read as the value
            // minus nine.
            if (text.empty() || text == "NA" || text == "-9") {
                values.push_back(missing);
                continue;
            }
            double value = 0;
            // std::from_chars accepts no leading plus sign, so +1.5 is refused as not a number.
            const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
            if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || !std::isfinite(value))
                refuse(row, "the value " + quoted_excerpt(text) + " of column " + excerpt(table.columns[values.size()]) +
                                " is not a number");
            values.push_back(value);
        }
        // ids is 1 without an FID column and 2 with one, so ids - 1 is the IID's field in both
        // cases.
        const std::string_view fid = table.has_fid ? fields[0] : std::string_view(), iid = fields[ids - 1];
        // Without the separator, FID A with IID BC and FID AB with IID C would give the same key.
        std::string key(fid);
        (key += '\n') += iid;
        const auto first = first_rows.emplace(std::move(key), row);
        if (!first.second)
            refuse(row, "the sample " + sample_text(fid, iid, table.has_fid) + " is listed twice (first at row " +
                            std::to_string(first.first->second) + ")");
        // rows is sorted by ID, so the order of the file has to be noted separately.
        if (table.first_samples.size() < 3) table.first_samples.emplace_back(fid, iid);
        // This emplace always inserts, because first_rows has already refused a repeated sample.
        table.rows.emplace(std::make_pair(std::string(fid), std::string(iid)), std::move(values));
    }
    if (width == 0) throw FatalError("Error: " + path + " is empty: its header line is missing.\n");
    // Only a table with a header can get here, since the first row of a headerless one is itself a
    // sample.
    if (table.rows.empty()) throw FatalError("Error: " + path + " lists no sample: it holds its header line only.\n");
    return table;
}

}  // namespace

// The empty prefix is what tells read_table to expect a header.
SampleTable read_sample_table(const std::string &path, const std::vector<std::string> &wanted) {
    return read_table(path, wanted, "");
}

// prefix must not be empty, or read_table would take the first sample's row for a header.
SampleTable read_headerless_sample_table(const std::string &path, const std::vector<std::string> &wanted,
                                         const std::string &prefix) {
    return read_table(path, wanted, prefix);
}

// The result has one entry per .fam sample, in the order of fam. Its pointers lead into
// table.rows, so they hold only while the table exists and those rows stay in place.
std::vector<const std::vector<double> *> match_to_fam(const SampleTable &table, const std::string &fam_path,
                                                      const std::vector<FamSample> &fam) {
    const bool has_fid = table.has_fid;
    // The .fam sample of each IID (the first, for a table with FIDs).
    std::unordered_map<std::string_view, std::size_t> by_iid;
    // Used in two ways. For a table without FIDs it runs before the matching and refuses a
    // repeated IID; for one with FIDs it runs only after the matching has failed, to explain why,
    // and emplace then quietly keeps the first sample of each IID.
    const auto index_iids = [&] {
        for (std::size_t i = 0; i < fam.size(); ++i) {
            const auto added = by_iid.emplace(fam[i].iid, i);
            // On IID alone, two samples of one IID would take one row's
            // values.
            if (!added.second && !has_fid)
                fatal_row(fam_path, fam[i].row,
                          "the IID " + excerpt(fam[i].iid) + " is that of row " +
                              std::to_string(fam[added.first->second].row) + " as well; " + table.path +
                              " has no FID column, so its samples are matched on IID alone, and an IID must then name "
                              "one sample");
        }
    };
    // Indexing the whole .fam first means that a repeated IID is refused even when the table does
    // not list it.
    if (!has_fid) index_iids();
    std::vector<const std::vector<double> *> values(fam.size(), nullptr);
    // One match is enough. Samples found on one side only are no fault: a .fam sample without a
    // row keeps its null, and a row without a .fam sample is left unused.
    bool shared = false;
    std::pair<std::string, std::string> key;
    for (std::size_t i = 0; i < fam.size(); ++i) {
        // read_table stores an empty FID for a table without that column, so the key must have an
        // empty one too, whatever the .fam gives.
        key.first = has_fid ? fam[i].fid : std::string();
        key.second = fam[i].iid;
        const auto row = table.rows.find(key);
        if (row == table.rows.end()) continue;
        values[i] = &row->second;
        shared = true;
    }
    if (shared) return values;

    std::string report = "Error: None of the samples of " + table.path + " is in " + fam_path +
                         (has_fid ? " (samples are matched by FID and IID).\n"
                                  : " (samples are matched by IID, as " + table.path + " has no FID column).\n");
    report += "First samples of " + table.path + ":";
    for (std::size_t k = 0; k < table.first_samples.size(); ++k)
        report += (k ? ", " : " ") + sample_text(table.first_samples[k].first, table.first_samples[k].second, has_fid);
    report += ".\nFirst samples of " + fam_path + ":";
    for (std::size_t k = 0; k < fam.size() && k < 3; ++k)
        report += (k ? ", " : " ") + sample_text(fam[k].fid, fam[k].iid, has_fid);
    report += ".\n";
    // Tables and .fam files of one study written with other FIDs (0 for
    // none, as plink2 writes them, or the IID again, as plink 1.9 does).
    if (has_fid) index_iids();
    // One example is enough, so the loop stops at the first row, in the order of FID and then IID,
    // whose IID the .fam also has.
    if (has_fid)
        for (const auto &row : table.rows) {
            const auto same = by_iid.find(row.first.second);
            if (same == by_iid.end()) continue;
            const FamSample &sample = fam[same->second];
            report += "Their IIDs are in " + fam_path + " with other FIDs, as " +
                      sample_text(row.first.first, row.first.second, true) + " is " +
                      sample_text(sample.fid, sample.iid, true) + format_text(" (row %lld)", sample.row) +
                      "; a table without an FID column (a header IID NAME... or #IID NAME...) is matched on IID "
                      "alone.\n";
            break;
        }
    throw FatalError(report);
}

// One pass finds which codings still fit, and 0/1 wins when both do. So 0, 1 stays as it is, with
// 0 a real value; 1, 2 becomes 0, 1; and 0, 1, 2 becomes NaN, 0, 1. A column of 1s alone counts as
// 0/1 and stays 1. A column with no value at all fits both codings and is binary unless the rule
// is quantitative.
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
    // Only the detect rule gets here: quantitative has returned by now, and binary has thrown on
    // such values.
    if (!zero_one && !plink) return trait;
    trait.binary = true;
    if (!zero_one)
        // PLINK's coding: 1 control, 2 case, 0 missing.
        for (double &v : trait.values)
            if (!std::isnan(v)) v = v == 0 ? missing : v - 1;
    return trait;
}
