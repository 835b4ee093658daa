// Phenotype and covariate tables, as plink2 reads them: a header line
// "FID IID NAME...", "#FID IID NAME...", "IID NAME..." or "#IID NAME..."
// and one row per sample, fields separated by white space (or by single
// tabs, when the first line holds a tab, so that a field may be empty); or
// PLINK 1's table without a header, FID, IID and the values. NA, -9 and an
// empty field are missing. Faults throw FatalError naming the file and row.
#ifndef ZARN_IO_SAMPLE_TABLE_H
#define ZARN_IO_SAMPLE_TABLE_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "io/plink_files.h"

struct SampleTable {
    std::string path;
    // False for a table without an FID column (a header IID... or
    // #IID...): its samples are matched on IID alone.
    bool has_fid = true;
    std::vector<std::string> columns;  // the chosen columns, in order
    // (FID, IID) -> the values of the chosen columns, NaN where missing;
    // the FID is empty in a table without FIDs.
    std::map<std::pair<std::string, std::string>, std::vector<double>> rows;
    // The first samples of the file (at most three), in its order, for
    // the message of a table that matches no sample.
    std::vector<std::pair<std::string, std::string>> first_samples;
};

// Reads the columns named in wanted (every column after the IDs when
// wanted is empty), plain or compressed, through the one row reader. A
// header that begins otherwise or names no column, names two columns alike
// (FID and #FID are one), or names FID after IID, a column wanted twice or
// absent (with, as its fact, the columns that differ from it in case or by
// one edit), a row of another width than the header, a sample listed twice
// (naming both rows), a value that is not a finite number and a file
// without a sample row are refused.
SampleTable read_sample_table(const std::string &path, const std::vector<std::string> &wanted);

// The same for a table without a header line (PLINK 1's): every row is a
// sample's, FID, IID and then the values, whose columns are named by
// position, prefix followed by 1, 2, ... (PHENO1, COVAR1, as plink2 names
// them). A first row that begins as a header does is refused.
SampleTable read_headerless_sample_table(const std::string &path, const std::vector<std::string> &wanted,
                                         const std::string &prefix);

// The table's values of each sample of a .fam (read from fam_path), null
// where the table has none. A table with FIDs is matched on FID and IID;
// one without them on IID alone, and then an IID must name one sample of
// the .fam (a repeated one is refused at its row). A table that shares no
// sample with the .fam is refused, naming the first samples of both.
std::vector<const std::vector<double> *> match_to_fam(const SampleTable &table, const std::string &fam_path,
                                                      const std::vector<FamSample> &fam);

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
