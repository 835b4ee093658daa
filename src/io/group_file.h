// The group file of ZARN-study: one line per gene, its ID and then its
// variants, each by its .bim ID or as CHR:POS:REF:ALT, separated by white
// space. Read through the one row reader (plain or compressed, a file or a
// pipe); faults throw FatalError naming the file and row.
#ifndef ZARN_IO_GROUP_FILE_H
#define ZARN_IO_GROUP_FILE_H

#include <string>
#include <vector>

#include "io/gene_rules.h"
#include "io/reader.h"

struct GroupLine {
    std::string gene;
    std::vector<std::string> variants;  // the names as written
    long long row = 0;                  // the line of the file
};

// The group file, read a gene at a time. The gene ID must be one that a
// per-study file can hold, the gene must name a variant, and a gene takes
// one line (a gene met again is refused naming both rows).
class GroupReader {
public:
    // Opens the file; FatalError when it cannot be read (a folder, say).
    explicit GroupReader(const std::string &path);
    const std::string &path() const { return rows_.path(); }
    // The next gene's line; false after the last.
    bool next(GroupLine &group);

private:
    RowReader rows_;
    GeneFirstRows seen_;
};

#endif
