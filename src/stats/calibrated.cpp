#include "stats/calibrated.h"

CalibratedResult calibrated_test(int, const CalibratedGene &, const GeneTestResult &uncalibrated, int, std::uint64_t) {
    CalibratedResult r;
    r.result = uncalibrated;
    return r;
}
