// Genes of a per-study file kept in a temporary file of the system's
// temporary folder, in binary, so that a file read once can be gone through
// again in any gene order without its text being read twice or held in
// memory. The numbers are kept as the doubles read, bit for bit.
#ifndef ZARN_IO_STUDY_SPILL_H
#define ZARN_IO_STUDY_SPILL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_descriptor.h"
#include "io/study_file.h"

class StudySpill {
public:
    // Creates the temporary file (in $TMPDIR, else /tmp), already unlinked
    // so that it goes with the process; FatalError when none can be made.
    // extended: the genes are those of a file of format 2, with its
    // further columns.
    explicit StudySpill(bool extended = false);

    // Appends a gene (written as the buffer fills).
    void append(const StudyGene &gene);
    // A gene as append() keeps it, added to the end of bytes, so that a
    // gene can be made ready on another thread; append_encoded() then
    // appends those bytes.
    static void encode(const ParsedGene &gene, bool extended, std::string &bytes);
    bool extended() const { return extended_; }
    void append_encoded(std::string_view id, std::size_t variants, std::string_view bytes);
    // Writes what is buffered; appending is over.
    void finish();

    // The header of the file the genes come from.
    StudyHeader header;

    std::size_t genes() const { return ids_.size(); }
    const std::string &id(std::size_t g) const { return ids_[g]; }
    std::size_t variant_count(std::size_t g) const { return variants_[g]; }
    // Gene g as appended; may be called from several threads at once after
    // finish(). FatalError when the temporary file cannot be read.
    void read(std::size_t g, StudyGene &gene) const;

private:
    void flush();

    bool extended_ = false;
    std::string path_;  // for the error reports
    FileDescriptor fd_;
    std::string buffer_;
    std::uint64_t written_ = 0;
    std::vector<std::string> ids_;
    std::vector<std::uint32_t> variants_;
    std::vector<std::uint64_t> start_;  // gene g is [start_[g], start_[g + 1])
};

#endif
