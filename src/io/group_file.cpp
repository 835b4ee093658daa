#include "io/group_file.h"

#include <string_view>

GroupReader::GroupReader(const std::string &path) : rows_(path) {
    if (!rows_.open()) fatal_cannot_open(path, rows_.open_error());
}

bool GroupReader::next(GroupLine &group) {
    std::string_view line;
    if (!rows_.next_row(line)) return false;
    group.row = rows_.line_number();
    group.variants.clear();
    const char *p = line.data(), *end = p + line.size();
    const std::string_view gene = next_token(p, end);
    if (!valid_gene_id(gene)) fatal_row(path(), group.row, gene_id_fault(gene));
    group.gene.assign(gene);
    for (std::string_view name = next_token(p, end); !name.empty(); name = next_token(p, end))
        group.variants.emplace_back(name);
    if (group.variants.empty()) fatal_row(path(), group.row, "the gene " + excerpt(gene) + " lists no variant");
    if (const long long first = seen_.add(gene, group.row))
        fatal_row(path(), group.row, gene_again_fault(gene, first) + "; a gene takes one line of the group file");
    return true;
}
