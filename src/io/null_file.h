// The null file that ZARN-merge writes beside the score file (ZARN's
// -null): what each study gives of the null law of its scores, aligned row
// by row with the score file.
//
//   ##fileformat=ZARN-null-1
//   ##study=1,binary                    one line per study, in study order:
//   ##study=2,quantitative,law=e_1,...  normal, binary, or quantitative with
//   ##study=3,normal                    its residuals' law, E:M points
//   #GENE STUDY_1 ... STUDY_K
//
// then per score-file row the gene ID and per study a field: NA where the
// study lacks the variant, N where its score is taken as normal, else
// SHIFT|CARRIERS (io/carriers.h). Other ## lines of the header are passed
// over, as in the per-study files.
#ifndef ZARN_IO_NULL_FILE_H
#define ZARN_IO_NULL_FILE_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "numeric/score_terms.h"

inline constexpr const char *null_file_format = "ZARN-null-1";

// One study as the header describes it.
struct NullStudy {
    enum Kind { normal, binary, quantitative } kind = normal;
    // A quantitative study's law: the means of the equal-mass bins of its
    // standardised residuals, as its per-study file gives them.
    std::vector<double> law, mass;
};

// The header of a null file, read a row at a time; every fault throws
// FatalError naming the file and row.
class NullHeader {
public:
    // A file for a score file of `studies` studies (-nstudy).
    NullHeader(std::string path, int studies) : path_(std::move(path)), expected_(studies) {}

    // Takes the next row (line `line` of the file): true when it belongs to
    // the header, false for the first row after the column line.
    bool take(std::string_view row, long long line);
    // The file ended: a header without its column line throws.
    void end_of_file() const;
    bool complete() const { return complete_; }
    const std::vector<NullStudy> &studies() const { return studies_; }

private:
    std::string path_;
    int expected_;
    bool started_ = false, complete_ = false;
    std::vector<NullStudy> studies_;
};

// A row's field for one study.
struct NullField {
    enum What { absent, normal, carriers } what = absent;
    double shift = 0;
    CarrierList list;
};

// Parses a field for a study of this kind; false with the reason in fault.
// A normal study gives N or NA; the others N, NA or SHIFT|CARRIERS with a
// finite shift and carriers of their kind.
bool parse_null_field(std::string_view text, NullStudy::Kind kind, NullField &field, std::string &fault);

// The error of a row whose field for study `study` (from 1) is not one.
FatalError null_field_error(const std::string &path, long long line, int study, std::string_view text,
                            const std::string &fault);

#endif
