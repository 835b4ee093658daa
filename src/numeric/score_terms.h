// The carriers of a variant as the studies share them: what the null law
// of a score needs beyond its covariance (io/carriers.h reads and writes
// them; stats/calibrated.h takes them). Data only.
#ifndef ZARN_NUMERIC_SCORE_TERMS_H
#define ZARN_NUMERIC_SCORE_TERMS_H

#include <cstdint>
#include <vector>

struct Carrier {
    std::uint32_t id = 0;
    double gt = 0;  // the covariate-adjusted genotype
    double mu = 0;  // the fitted case probability (binary traits)
};

struct CarrierBin {
    double g = 0;  // the genotype value
    double mu = 0;
    long long count = 0;
};

struct CarrierList {
    bool binned = false;
    std::vector<Carrier> carriers;  // when not binned
    std::vector<CarrierBin> bins;   // when binned
    bool empty() const { return carriers.empty() && bins.empty(); }
};

#endif
