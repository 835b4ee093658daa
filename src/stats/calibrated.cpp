#include "stats/calibrated.h"

// (The calibrated tests are being written; until then every method answers
// as the uncalibrated test would, which the pipeline's plumbing is built
// and tested against.)
CalibratedResult calibrated_test(int, const CalibratedGene &, int, std::uint64_t) {
    CalibratedResult r;
    r.result.pvalue = NO_RESULT;
    return r;
}
