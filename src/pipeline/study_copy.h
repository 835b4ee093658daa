// The one reading of a per-study file: checked whole into its temporary
// binary copy (io/study_spill.h), on several threads. The reading cuts the
// text into runs of whole genes in file order, the threads parse and check
// them, and the genes go to the copy in file order, so that a damaged file
// is refused at the row and with the message that a reading row by row
// (StudyFileReader::next_gene) gives, for any number of threads.
#ifndef ZARN_PIPELINE_STUDY_COPY_H
#define ZARN_PIPELINE_STUDY_COPY_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "io/study_file.h"
#include "io/study_spill.h"

// The text is parsed in runs of about this many bytes of whole genes.
inline constexpr std::size_t study_run_bytes = std::size_t(1) << 20;

// The copy of the file at path, made on `threads` threads (a compressed
// file is also decompressed ahead in threads of its own), the text parsed
// in runs of about run_bytes; FatalError for the first fault of the file.
// take_header, when given, gets the file's header before its rows are read,
// so that a study refused by its header costs no reading of its rows.
std::unique_ptr<StudySpill> copy_study(const std::string &path, int threads, std::size_t run_bytes = study_run_bytes,
                                       const std::function<void(const StudyHeader &)> &take_header = nullptr);

#endif
