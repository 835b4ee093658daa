#include "pipeline/results_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "stats/methods.h"

std::string gene_line(int method, const std::string &geneID, double T, double pvalue, int flag) {
    // A NaN prints as NAN, never with the sign its bits may carry.
    if (std::isnan(T)) T = std::fabs(T);
    if (std::isnan(pvalue)) pvalue = std::fabs(pvalue);
    char numbers[128];
    int length;
    if (method == METHOD_QUADRATIC) {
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

void ResultsWriter::write_headers() const {
    for (std::size_t r = 0; r < methods_.size(); r++) {
        const std::string header = methods_[r] == METHOD_QUADRATIC ? "Gene_ID\tStatistic\tP-value\n"
                                                                    : "Gene_ID\tStatistic\tP-value\tFlag\n";
        write_file(r, O_TRUNC, header.data(), header.size());
    }
}

void ResultsWriter::append(std::size_t r, const std::string &text) const {
    write_file(r, O_APPEND, text.data(), text.size());
}

// The file is opened without a stream buffer: one open, one write and one
// close per call.
void ResultsWriter::write_file(std::size_t r, int flags, const char *text, std::size_t length) const {
    const std::string &path = files_[r];
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
    if (fd < 0) throw output_error(path, errno);
    int error = 0;
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) throw write_output_error(path, error);
}
