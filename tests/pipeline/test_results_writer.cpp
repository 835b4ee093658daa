// The results lines and files: the layout of a line for each kind of
// method, and the lines appended after the header.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "pipeline/results_writer.h"
#include "stats/methods.h"
#include "test_files.h"

// A line is the gene, the statistic with nine decimals and the p-value with four, both with an
// upper-case exponent. The maximum, SKAT-O and weighted quadratic rows add the flag; the quadratic
// row drops it even when it is 1. NO_RESULT as p turns each column after the gene into NA, whereas
// a NaN prints as NAN and leaves the flag readable.
TEST(GeneLine, LayoutForEachKindOfMethod) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int method;
        double T, p;
        int flag;
        const char *line;
    } cases[] = {
        {METHOD_QUADRATIC, 15.64279324, 3.5379e-3, 1, "G\t1.564279324E+01\t3.5379E-03\n"},
        {METHOD_MAXIMUM, 2.0, 0.5, 1, "G\t2.000000000E+00\t5.0000E-01\t1\n"},
        {METHOD_QUADRATIC, 0.0, NO_RESULT, 0, "G\tNA\tNA\n"},
        {METHOD_SKATO, 0.0, NO_RESULT, 1, "G\tNA\tNA\tNA\n"},
        // A NaN prints without the sign its bits may carry.
        {METHOD_WQUADRATIC, -nan, -nan, 1, "G\tNAN\tNAN\t1\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(gene_line(c.method, "G", c.T, c.p, c.flag), c.line);
}

TEST(GeneLine, InfoColumnsAfterTheResults) {
    GeneInfo info;
    info.variants = 4;
    info.mac = 541;
    info.mac_known = true;
    info.studies = 3;
    EXPECT_EQ(gene_line(METHOD_QUADRATIC, "G", 2.0, 0.5, 0, &info), "G\t2.000000000E+00\t5.0000E-01\t4\t541\t3\n");
    EXPECT_EQ(gene_line(METHOD_SKATO, "G", 0.0, NO_RESULT, 0, &info), "G\tNA\tNA\tNA\t4\t541\t3\n");
    // The count stays 541 here, so the NA expected below has to come from mac_known and not from
    // the value of mac.
    info.mac_known = false;
    EXPECT_EQ(gene_line(METHOD_BURDEN, "G", 2.0, 0.5, 1, &info), "G\t2.000000000E+00\t5.0000E-01\t1\t4\tNA\t3\n");
    // The headers must name the same columns in the same order as the lines above: six for the
    // quadratic test with info, seven where a flag is present.
    EXPECT_EQ(results_header(METHOD_QUADRATIC, true), "Gene_ID\tStatistic\tP-value\tN_Variants\tCum_MAC\tN_Studies\n");
    EXPECT_EQ(results_header(METHOD_ACAT, true), "Gene_ID\tStatistic\tP-value\tFlag\tN_Variants\tCum_MAC\tN_Studies\n");
    EXPECT_EQ(results_header(METHOD_ACAT, false), "Gene_ID\tStatistic\tP-value\tFlag\n");
}

// With -null: Flag (the quadratic test's too) and Calibrated after the
// p-value, NA with the other results; N_Calibrated after the -info columns.
TEST(GeneLine, CalibrationColumns) {
    // The first member prints as Calibrated, 1 or 0. The second is printed only when info is given
    // too, so the 2 of `yes` ends the third row but is absent from the first.
    GeneCalibration yes{true, 2}, no{false, 0};
    GeneInfo info;
    info.variants = 4;
    info.mac = 541;
    info.mac_known = true;
    info.studies = 3;
    const struct {
        int method;
        double p;
        int flag;
        const GeneCalibration *calibration;
        const GeneInfo *info;
        const char *line;
    } cases[] = {
        {METHOD_QUADRATIC, 0.5, 1, &yes, nullptr, "G\t2.000000000E+00\t5.0000E-01\t1\t1\n"},
        {METHOD_QUADRATIC, 0.5, 0, &no, nullptr, "G\t2.000000000E+00\t5.0000E-01\t0\t0\n"},
        {METHOD_MAXIMUM, 0.5, 0, &yes, &info, "G\t2.000000000E+00\t5.0000E-01\t0\t1\t4\t541\t3\t2\n"},
        {METHOD_QUADRATIC, NO_RESULT, 0, &no, nullptr, "G\tNA\tNA\tNA\tNA\n"},
        {METHOD_SKATO, NO_RESULT, 0, &yes, &info, "G\tNA\tNA\tNA\tNA\t4\t541\t3\t2\n"},
    };
    // The statistic is 2.0 in every row, so in the NO_RESULT rows it is the p-value alone that
    // turns it into NA.
    for (const auto &c : cases) EXPECT_EQ(gene_line(c.method, "G", 2.0, c.p, c.flag, c.info, c.calibration), c.line);
    EXPECT_EQ(results_header(METHOD_QUADRATIC, false, true), "Gene_ID\tStatistic\tP-value\tFlag\tCalibrated\n");
    EXPECT_EQ(results_header(METHOD_BURDEN, true, true),
              "Gene_ID\tStatistic\tP-value\tFlag\tCalibrated\tN_Variants\tCum_MAC\tN_Studies\tN_Calibrated\n");
}

TEST(ResultsWriter, HeadersThenAppendedLines) {
    const std::filesystem::path dir = fresh_dir("results_writer");
    const std::string a = (dir / "a.out").string(), b = (dir / "b.out").string();
    // Existing contents show that writing the headers replaces a file and does not add to it.
    write_file(a, "old contents\n");
    ResultsWriter writer({METHOD_QUADRATIC, METHOD_BURDEN}, {a, b});
    writer.write_headers();
    // The index picks the file by its place in the lists given to the constructor, so b must keep
    // only its header.
    writer.append(0, "G1\t1\t2\n");
    writer.append(0, "G2\t3\t4\n");
    // The writer is still alive here, so appended lines must be readable in the file once append
    // returns.
    EXPECT_EQ(read_file(a), "Gene_ID\tStatistic\tP-value\nG1\t1\t2\nG2\t3\t4\n");
    EXPECT_EQ(read_file(b), "Gene_ID\tStatistic\tP-value\tFlag\n");
    // A file that cannot be created is reported with its reason.
    ResultsWriter nowhere({METHOD_QUADRATIC}, {(dir / "missing" / "r.out").string()});
    try {
        // The constructor ran outside the try, so the missing directory may only be reported when
        // the headers are written.
        nowhere.write_headers();
        ADD_FAILURE();
    } catch (const FatalError &error) {
        EXPECT_EQ(error.report, "Cannot create output file.\n");
        EXPECT_NE(error.fact.find("No such file or directory"), std::string::npos) << error.fact;
    }
    std::filesystem::remove_all(dir);
}
