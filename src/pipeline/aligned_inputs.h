// What the checking pass asks of each kind of input aligned with the score
// file, beyond what every one of them must give (as many rows as the score
// file, the score file's gene ID in every row): the header before its rows,
// the tokens of a row and what its values must be.
#ifndef ZARN_PIPELINE_ALIGNED_INPUTS_H
#define ZARN_PIPELINE_ALIGNED_INPUTS_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pipeline/plan.h"

class AlignedRule {
public:
    virtual ~AlignedRule() = default;
    // Whether the row at `line` belongs to the header before the aligned
    // rows; asked of the rows in order until it says no. A header that is
    // not valid throws FatalError.
    virtual bool header_row(std::string_view row, long long line);
    // The file has ended: a header that never ended throws.
    virtual void end_of_file();
    // Tokens of every row, the gene ID included.
    virtual long long tokens() const = 0;
    // The values of a row (after its gene ID) that has the right gene ID
    // and number of tokens; false with the error that reports them.
    virtual bool values(std::string_view rest, long long line, FatalError &fault) const;
};

// What the calibrated tests take of the studies that the null file's header
// describes. The one place where a quantitative study's law points become
// its law object.
std::vector<StudyLawKind> study_law_kinds(const std::vector<NullStudy> &studies);

// The rule of an aligned input of this kind (AlignedKind) at `path`. What a
// header tells the gene phase goes into the plan.
std::unique_ptr<AlignedRule> aligned_rule(std::size_t kind, const std::string &path, const RunSettings &settings,
                                          GenePlan &plan);

#endif
