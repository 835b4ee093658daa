// Reading the p-values of results files of any method.
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "gzip_writer.h"
#include "io/results_table.h"
#include "test_files.h"

// Three layouts go through the same reader, so what is checked is that columns are found by their
// header names and not by a fixed count. Exact equality of doubles is meant: each expected literal
// spells the same number as the file's text.
TEST(ReadResultsPvalues, AnyMethodAnyColumnsPlainOrCompressed) {
    const auto dir = fresh_dir("results-table");
    // With -info columns, an NA gene, a repeated header, p = 0 and 1.
    const std::string text = "Gene_ID\tStatistic\tP-value\tFlag\tN_Variants\tCum_MAC\tN_Studies\n"
                             "A\t1.0\t3.5379E-03\t0\t4\t541\t3\n"
                             "B\tNA\tNA\tNA\t0\t0\t0\n"
                             "Gene_ID\tStatistic\tP-value\tFlag\tN_Variants\tCum_MAC\tN_Studies\n"
                             "C\t9.9\t1.0000E-09\t0\t1\tNA\t1\n"
                             "D\t0\t0.0000E+00\t1\t1\tNA\t1\n"
                             "E\t0\t1.0000E+00\t0\t1\tNA\t1\n";
    write_file(dir / "r.out", text);
    // The same text compressed must give the same result, so one set of expectations serves both
    // names.
    write_file(dir / "r.out.gz", gzip_writer::gzip(text));
    for (const char *name : {"r.out", "r.out.gz"}) {
        // The second argument bounds which genes are kept by name: at 1e-6, C (1e-9) and D (0)
        // qualify, while A (3.5379e-3) and E (1) only add to the list of p-values.
        const ResultsPvalues t = read_results_pvalues((dir / name).string(), 1e-6);
        EXPECT_EQ(t.pvalues, (std::vector<double>{3.5379e-3, 1e-9, 0.0, 1.0})) << name;
        // Only B counts as missing. The header repeated in the middle adds neither a p-value nor a
        // missing one.
        EXPECT_EQ(t.missing, 1);
        ASSERT_EQ(t.named.size(), 2u);
        EXPECT_EQ(t.named[0].second, "C");
        EXPECT_EQ(t.named[1].second, "D");
    }
    // The quadratic test's layout, without a Flag.
    write_file(dir / "q.out", "Gene_ID\tStatistic\tP-value\nG\t1\t0.5\nH\tNA\tNA\n");
    const ResultsPvalues q = read_results_pvalues((dir / "q.out").string(), 2.5e-6);
    EXPECT_EQ(q.pvalues, std::vector<double>{0.5});
    EXPECT_EQ(q.missing, 1);
    // Lines ended by CR LF, as an editor may leave them.
    write_file(dir / "crlf.out", "Gene_ID\tStatistic\tP-value\tFlag\r\nG\t1\t0.25\t0\r\nH\tNA\tNA\tNA\r\n");
    // The carriage return ends up on Flag, the last column, in the header and in both rows, and
    // must disturb neither the column search nor the NA of H.
    const ResultsPvalues crlf = read_results_pvalues((dir / "crlf.out").string(), 2.5e-6);
    EXPECT_EQ(crlf.pvalues, std::vector<double>{0.25});
    EXPECT_EQ(crlf.missing, 1);
}

TEST(ReadResultsPvalues, RefusesWhatIsNoResultsFile) {
    const auto dir = fresh_dir("results-table-bad");
    // The report is a fragment to be found in the message, as the full text also holds a path that
    // differs between machines.
    struct Case {
        const char *text, *report;
    } cases[] = {
        {"", "is not a results file of ZARN: it is empty"},
        {"GENE U C\nG 1 2\n", "its first line does not name the columns Gene_ID and P-value"},
        {"Gene_ID\tStatistic\tP-value\nG\t1\n", "Row 2 of file"},
        {"Gene_ID\tStatistic\tP-value\nG\t1\t1.5\n", "holds the p-value '1.5'"},
        {"Gene_ID\tStatistic\tP-value\nG\t1\t-0.1\n", "holds the p-value '-0.1'"},
        {"Gene_ID\tStatistic\tP-value\nG\t1\t0.5x\n", "holds the p-value '0.5x'"},
        // Fields are split at tabs: an empty P-value is not the next field.
        {"Gene_ID\tStatistic\tP-value\tFlag\nX\t1\t\t0\n", "Field 3 of row 2 of file"},
        {"Gene_ID\tStatistic\tP-value\nX\t1\t0.5\t\n", "Field 4 of row 2 of file"},
        {"Gene_ID\tStatistic\tP-value\n\t1\t0.5\n", "Field 1 of row 2 of file"},
        {"Gene_ID Statistic P-value\nG 1 0.5\n", "its first line does not name the columns Gene_ID and P-value"},
    };
    for (const Case &c : cases) {
        write_file(dir / "bad.out", c.text);
        try {
            read_results_pvalues((dir / "bad.out").string(), 1e-6);
            // Reached only when the reader returns normally; the failure is recorded and the loop
            // goes on to the remaining cases.
            ADD_FAILURE() << c.text;
        } catch (const FatalError &error) {
            EXPECT_NE(error.report.find(c.report), std::string::npos) << error.report;
        }
    }
    // A path with no file behind it ends in the same exception type as bad contents.
    EXPECT_THROW(read_results_pvalues((dir / "none.out").string(), 1e-6), FatalError);
}
