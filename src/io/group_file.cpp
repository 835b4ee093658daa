/*
 * Turns the lines of a group file or set list into one GroupLine per gene. read_line() parses and
 * checks a single line. next() starts from the line kept in pending_, or reads one, and in the
 * groups format reads on until a line of another gene comes, which stays in pending_ for the next
 * call. A fault met while reading on is kept in fault_ and thrown one call later, after the gene
 * gathered so far has been handed out.
 */
#include "io/group_file.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace {

// Appends the names of a list separated by commas, passing over empty ones
// (a trailing comma, ", " between names).
void add_names(std::string_view list, std::vector<std::string> &names) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        if (!name.empty()) names.emplace_back(name);
        // Needed for the last name: npos + 1 wraps to 0, so remove_prefix would take nothing and
        // the loop would not end.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

bool whole_number(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// Needs more_rows in ascending order of first variant, as next() appends them. With row 10 and
// more_rows {(2, 11)}, variant 1 gives 10 and variant 2 gives 11.
long long GroupLine::row_of(std::size_t k) const {
    // The last line that begins at or before variant k.
    const auto after = std::upper_bound(more_rows.begin(), more_rows.end(), k,
                                        [](std::size_t v, const std::pair<std::size_t, long long> &line) {
                                            return v < line.first;
                                        });
    return after == more_rows.begin() ? row : std::prev(after)->second;
}

GroupReader::GroupReader(const std::string &path, GroupFormat format) : rows_(path), format_(format) {
    if (!rows_.open()) fatal_cannot_open(path, rows_.open_error());
}

bool GroupReader::read_line(GroupLine &line) {
    std::string_view text;
    const char *p, *end;
    std::string_view gene;
    for (;;) {
        if (!rows_.next_row(text)) return false;
        p = text.data(), end = p + text.size();
        gene = next_token(p, end);
        // A header: no gene ID begins with '#'.
        if (started_ || gene.empty() || gene[0] != '#') break;
    }
    // From here on a line that begins with '#' leaves the loop above and is refused by
    // valid_gene_id.
    started_ = true;
    line.row = rows_.line_number();
    // The caller's GroupLine comes back here through the swap in next(), so the lists of an
    // earlier gene must go.
    line.variants.clear();
    line.more_rows.clear();
    if (!valid_gene_id(gene)) fatal_row(path(), line.row, gene_id_fault(gene));
    line.gene.assign(gene);
    if (format_ == GroupFormat::set_list) {
        // The gene's chromosome and position place it in regenie's output;
        // the per-study file takes each variant's from the .bim.
        const std::vector<std::string_view> fields = line_tokens(text);
        if (fields.size() != 4)
            fatal_row(path(), line.row,
                      format_text("%zu fields where a set list has 4: the gene, its chromosome, its position and its "
                                  "variants separated by commas",
                                  fields.size()));
        if (!whole_number(fields[2]))
            fatal_row(path(), line.row, "the position " + quoted_excerpt(fields[2]) + " of gene " + quoted_excerpt(gene) +
                                            " is not a whole number");
        add_names(fields[3], line.variants);
    } else {
        for (std::string_view names = next_token(p, end); !names.empty(); names = next_token(p, end))
            add_names(names, line.variants);
    }
    if (line.variants.empty()) fatal_row(path(), line.row, "the gene " + excerpt(gene) + " lists no variant");
    return true;
}

bool GroupReader::next(GroupLine &group) {
    // fault_ is not cleared, so every further call throws the same fault.
    if (fault_) std::rethrow_exception(fault_);
    if (!have_pending_ && !read_line(pending_)) return false;
    have_pending_ = false;
    std::swap(group, pending_);
    // Adjacent lines of a gene in the groups format are joined below and do not reach this test;
    // in a set list even an adjacent repeat does.
    if (const long long first = seen_.add(group.gene, group.row))
        fatal_row(path(), group.row,
                  gene_again_fault(group.gene, first) + (format_ == GroupFormat::set_list
                                                             ? "; a gene takes one line of a set list"
                                                             : "; the lines of a gene must be adjacent"));
    if (format_ == GroupFormat::set_list) return true;
    // The gene's next lines, as SKAT's SetID files give one variant a line.
    try {
        while (read_line(pending_)) {
            if (pending_.gene != group.gene) {
                have_pending_ = true;
                break;
            }
            // The size before the names are appended is the place of this line's first variant,
            // which row_of() searches for.
            group.more_rows.emplace_back(group.variants.size(), pending_.row);
            for (std::string &name : pending_.variants) group.variants.push_back(std::move(name));
        }
    } catch (const FatalError &) {
        fault_ = std::current_exception();
    }
    return true;
}
