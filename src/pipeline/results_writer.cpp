/*
 * Builds the header and gene lines of the results files and writes them to disk. Header and line
 * choose their columns by the same tests on the method, -info and -null, so they agree only when
 * both get the same settings. The headers go out before any append, since their O_TRUNC would
 * empty a regular file that already holds genes. Both kinds of write end in write_file, which
 * throws on failure.
 */
#include "pipeline/results_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/file_io.h"
#include "base/termination.h"
#include "stats/methods.h"

std::string results_header(int method, bool info, bool null) {
    // With -null the quadratic test has a Flag column too, so Calibrated is the fifth column for
    // every method.
    std::string header = method == METHOD_QUADRATIC && !null ? "Gene_ID\tStatistic\tP-value" : "Gene_ID\tStatistic\tP-value\tFlag";
    if (null) header += "\tCalibrated";
    if (info) header += "\tN_Variants\tCum_MAC\tN_Studies";
    if (info && null) header += "\tN_Calibrated";
    return header + "\n";
}

std::string gene_line(int method, const std::string &geneID, double T, double pvalue, int flag, const GeneInfo *info,
                      const GeneCalibration *calibration) {
    // A NaN prints as NAN, never with the sign its bits may carry.
    if (std::isnan(T)) T = std::fabs(T);
    if (std::isnan(pvalue)) pvalue = std::fabs(pvalue);
    // The longest text is 44 characters: 17 for the statistic, 12 for the p-value, 11 for the
    // flag, three tabs and the newline. So length is never a truncated count.
    char numbers[128];
    int length;
    if (method == METHOD_QUADRATIC && !calibration) {
        if (pvalue == NO_RESULT)
            length = std::snprintf(numbers, sizeof numbers, "\tNA\tNA\n");
        else
            length = std::snprintf(numbers, sizeof numbers, "\t%.9E\t%.4E\n", T, pvalue);
    } else {
        if (pvalue == NO_RESULT)
            length = std::snprintf(numbers, sizeof numbers, "\tNA\tNA\tNA\n");
        else
            length = std::snprintf(numbers, sizeof numbers, "\t%.9E\t%.4E\t%d\n", T, pvalue, flag);
    }
    std::string line = geneID;
    line.append(numbers, static_cast<std::size_t>(length));
    // Calibrated is a column of the result: NA with the others.
    if (calibration) {
        // The line already ends in a newline; it comes off so that further columns can follow, and
        // goes back after them.
        line.pop_back();
        line += pvalue == NO_RESULT ? "\tNA\n" : calibration->calibrated ? "\t1\n" : "\t0\n";
    }
    if (info) {
        line.pop_back();
        // With 3 variants, an unknown MAC and 2 studies the columns are 3, NA and 2.
        const std::string mac = info->mac_known ? std::to_string(info->mac) : "NA";
        line += "\t" + std::to_string(info->variants) + "\t" + mac + "\t" + std::to_string(info->studies);
        if (calibration) line += "\t" + std::to_string(calibration->variants);
        line += "\n";
    }
    return line;
}

FatalError output_error(const std::string &path, int error) {
    return FatalError("Cannot create output file.\n",
                      format_text("Cannot create '%s': %s", path.c_str(), std::strerror(error)));
}

FatalError write_output_error(const std::string &path, int error) {
    return FatalError(format_text("\nError: Cannot write output file '%s'.\n", path.c_str()),
                      format_text("Cannot write '%s': %s", path.c_str(), std::strerror(error)));
}

void ResultsWriter::write_headers() {
    for (std::size_t r = 0; r < methods_.size(); r++) {
        const std::string header = results_header(methods_[r], info_, null_);
        write_file(r, O_TRUNC, header.data(), header.size());
    }
}

void ResultsWriter::append(std::size_t r, const std::string &text) { write_file(r, O_APPEND, text.data(), text.size()); }

void ResultsWriter::write_file(std::size_t r, int flags, const char *text, std::size_t length) {
    // Declared before the descriptor, so it is destroyed after it and also covers the closing.
    const WriteGuard guard;
    const std::string &path = files_[r];
    FileDescriptor opened;
    if (!kept_[r].valid()) {
        opened.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666));
        if (!opened.valid()) throw output_error(path, errno);
    }
    const int fd = kept_[r].valid() ? kept_[r].get() : opened.get();
    struct stat st;
    // If fstat fails the file counts as not regular: it is kept open and never truncated.
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Where this write starts in a regular file (opened for appending).
    const off_t start = regular ? st.st_size : -1;
    int error = write_fully(fd, text, length);
    // A failed write is taken back whole (if even that fails, the error
    // below still stops the run).
    bool taken_back = error != 0 && start >= 0 && ::ftruncate(fd, start) == 0;
    if (opened.valid()) {
        if (!regular && error == 0) {
            // From here on later writes reuse this descriptor, and their open flags have no
            // effect.
            kept_[r] = std::move(opened);
        } else if (::close(opened.release()) != 0 && error == 0) {
            // Closing can report a write error that came late. errno is saved before truncate can
            // change it, and the truncation goes by path because the descriptor is gone.
            error = errno;
            taken_back = start >= 0 && ::truncate(path.c_str(), start) == 0;
        }
    }
    (void)taken_back;
    if (error != 0) throw write_output_error(path, error);
}
