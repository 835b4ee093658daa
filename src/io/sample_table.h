// Phenotype and covariate tables: a header line "FID IID NAME..." and one
// row per sample, fields separated by white space (or by single tabs, when
// the header holds a tab, so that a field may be empty). NA, -9 and an empty
// field are missing. Faults throw FatalError naming the file and row.
#ifndef ZARN_IO_SAMPLE_TABLE_H
#define ZARN_IO_SAMPLE_TABLE_H

#include <map>
#include <string>
#include <utility>
#include <vector>

struct SampleTable {
    std::string path;
    std::vector<std::string> columns;  // the chosen columns, in order
    // (FID, IID) -> the values of the chosen columns, NaN where missing.
    std::map<std::pair<std::string, std::string>, std::vector<double>> rows;
};

// Reads the columns named in wanted (every column after FID and IID when
// wanted is empty), plain or compressed, through the one row reader. A
// header that names two columns alike, a column wanted twice or absent, a
// row of another width than the header, a sample listed twice (naming both
// rows), a value that is not a finite number and a file without a sample
// row are refused.
SampleTable read_sample_table(const std::string &path, const std::vector<std::string> &wanted);

enum class TraitRule { detect, binary, quantitative };

// A phenotype column as the model sees it: 0/1 values for a binary trait,
// the values as given for a quantitative one, NaN where missing.
struct Trait {
    bool binary = false;
    std::vector<double> values;
};

// Decides the trait type and codes the values. Binary when every value
// given is 0 or 1, or 1 or 2 with 0 missing (PLINK's coding, 2 the case);
// rule overrides the detection, and a binary rule refuses other values.
// Missing values (NaN) stay missing.
Trait code_trait(const std::string &name, const std::vector<double> &values, TraitRule rule);

#endif
