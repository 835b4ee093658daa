// The results files of a run, one per method: the header, and the lines of
// the genes appended as they are emitted.
#ifndef ZARN_PIPELINE_RESULTS_WRITER_H
#define ZARN_PIPELINE_RESULTS_WRITER_H

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_descriptor.h"

// What the columns of -info yes say of a gene: the variants the tests used
// (at or above the MAC bound, with a variance that is positive or not a
// number), the sum of their minor allele counts (known only with a MAC
// file), and the studies that gave a score, not missing, for one of them.
struct GeneInfo {
    int variants = 0;
    long long mac = 0;
    bool mac_known = false;
    int studies = 0;
};

// What the columns of -null say of a gene: whether its test used the
// studies' null law (Calibrated), and with -info the variants the tests
// used that have carriers in a binary or quantitative study (N_Calibrated).
struct GeneCalibration {
    bool calibrated = false;
    int variants = 0;
};

// The header of the results file of a method, with the columns of -info
// and of -null.
std::string results_header(int method, bool info, bool null = false);

// The results line of a gene for a method: the gene ID, the statistic and
// the p-value (and the Flag column but for the quadratic test; with -null,
// for every method, then Calibrated); NA columns for a gene without a
// result; then, when info is given, its columns (and with -null
// N_Calibrated).
std::string gene_line(int method, const std::string &geneID, double T, double pvalue, int flag,
                      const GeneInfo *info = nullptr, const GeneCalibration *calibration = nullptr);

// A results file that is not a regular file (a FIFO, a terminal) is kept
// open from its header to the end of the run: closed after the header, a
// FIFO's reader would see the end of its data. A regular file is opened and
// closed again for every write, so that the lines of finished genes survive
// a later fatal stop; a write that fails (a full disk) is taken back
// whole, so the file always ends in a whole line. No termination signal
// acts during a write (base/termination.h).
class ResultsWriter {
public:
    ResultsWriter(std::vector<int> methods, std::vector<std::string> files, bool info = false, bool null = false)
        : methods_(std::move(methods)), files_(std::move(files)), info_(info), null_(null), kept_(files_.size()) {}

    std::size_t file_count() const { return files_.size(); }
    // Creates (or empties) each file with the header of its method.
    void write_headers();
    // Appends text (whole lines) to results file r.
    void append(std::size_t r, const std::string &text);

private:
    void write_file(std::size_t r, int flags, const char *text, std::size_t length);

    std::vector<int> methods_;
    std::vector<std::string> files_;
    bool info_, null_;
    std::vector<FileDescriptor> kept_;
};

// The errors of a results file that cannot be created or written.
FatalError output_error(const std::string &path, int error);
FatalError write_output_error(const std::string &path, int error);

#endif
