// The group file of ZARN-study: per gene its ID and then its variants,
// each by its .bim ID or as CHR:POS:REF:ALT, separated by white space or
// commas; the lines of a gene follow each other (one line per gene, or one
// per variant, as SKAT's SetID files have them). Or regenie's set list: a
// line per gene, GENE CHR POS VARIANTS, the variants separated by commas.
// Lines that begin with '#' before the first gene are a header, passed
// over. Read through the one row reader (plain or compressed, a file or a
// pipe); faults throw FatalError naming the file and row.
#ifndef ZARN_IO_GROUP_FILE_H
#define ZARN_IO_GROUP_FILE_H

#include <cstddef>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "io/gene_rules.h"
#include "io/reader.h"

struct GroupLine {
    std::string gene;
    std::vector<std::string> variants;  // the names as written
    long long row = 0;                  // the gene's first line of the file
    // The gene's lines after its first: (its first variant, its line).
    std::vector<std::pair<std::size_t, long long>> more_rows;
    // The line of the file that names variant k.
    long long row_of(std::size_t k) const;
};

enum class GroupFormat { groups, set_list };

// The group file, read a gene at a time. The gene ID must be one that a
// per-study file can hold, every line must name a variant, and a gene
// takes one run of adjacent lines (one line of a set list): a gene met
// again is refused naming both rows.
class GroupReader {
public:
    // Opens the file; FatalError when it cannot be read (a folder, say).
    explicit GroupReader(const std::string &path, GroupFormat format = GroupFormat::groups);
    const std::string &path() const { return rows_.path(); }
    // The next gene; false after the last. A fault of a line after the
    // gene's is thrown by the next call, so that faults come in file order.
    bool next(GroupLine &group);

private:
    // The next line of the file into line; false at the end.
    bool read_line(GroupLine &line);

    RowReader rows_;
    GroupFormat format_;
    GeneFirstRows seen_;
    bool started_ = false;  // a gene has been read: '#' lines are no header
    // The line after the gene returned last, or the fault of reading it.
    GroupLine pending_;
    bool have_pending_ = false;
    std::exception_ptr fault_;
};

#endif
