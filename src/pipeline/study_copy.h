// The one reading of a per-study file: checked whole into its temporary
// binary copy (io/study_spill.h), on several threads. The reading cuts the
// text into runs of whole genes in file order, the threads parse and check
// them, and the genes go to the copy in file order, so that a damaged file
// is refused at the row and with the message that a reading row by row
// (StudyFileReader::next_gene) gives, for any number of threads.
#ifndef ZARN_PIPELINE_STUDY_COPY_H
#define ZARN_PIPELINE_STUDY_COPY_H

#include <cstddef>
#include <memory>
#include <string>

#include "io/study_spill.h"

// The copy of the file at path, made on `threads` threads (a compressed
// file is also decompressed ahead in threads of its own), the text parsed
// in runs of about run_bytes; FatalError for the first fault of the file.
std::unique_ptr<StudySpill> copy_study(const std::string &path, int threads, std::size_t run_bytes = std::size_t(1) << 20);

#endif
