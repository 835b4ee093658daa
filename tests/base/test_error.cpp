// The one way a run fails: what each kind of fatal error prints, where, and
// the exit status.
#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <stdexcept>

#include <unistd.h>

#include "base/error.h"

TEST(KillZarnDeathTest, PrintsTheClosingLineAndExitsWithOne) {
    // The block runs in a child process whose standard error alone is matched. The empty pattern
    // accepts any text there, so the exit status decides.
    EXPECT_EXIT(
        {
            std::printf("before");
            kill_ZARN();
        },
        testing::ExitedWithCode(1), "");
}

TEST(StopRunDeathTest, AStopPrintsItsReportThenTheFactOnStandardError) {
    // The report goes to standard output (not matched here) and, standard
    // error being another file, without its layout to standard error, with
    // the fact after it.
    EXPECT_EXIT(stop_run(FatalError("\nError: Something.\n", "The fact.")), testing::ExitedWithCode(1),
                "^Error: Something\\.\nThe fact\\.\n$");
    // Without a fact nothing follows the report, and the "fail" line ahead of "Error:" does not
    // reach standard error.
    EXPECT_EXIT(stop_run(FatalError("fail\nError: Something.\n")), testing::ExitedWithCode(1), "^Error: Something\\.\n$");
}

TEST(StopRunDeathTest, OneFileForBothStreamsGetsTheReportOnce) {
    // The dup2 happens in the child, so the test's own standard output is untouched. Both streams
    // then end in the pipe being matched, which shows the full layout with its blank lines and the
    // closing line.
    EXPECT_EXIT(
        {
            ::dup2(2, 1);
            stop_run(FatalError("\nError: Something.\n", "The fact."));
        },
        testing::ExitedWithCode(1), "^\nError: Something\\.\nThe fact\\.\n\nZARN was stopped due to error\\(s\\) listed above\\.\n\n$");
}

TEST(StandaloneReport, DropsTheConsoleLayout) {
    EXPECT_EQ(standalone_report("fail\nError: Cannot open input file 'x'.\n"), "Error: Cannot open input file 'x'.\n");
    EXPECT_EQ(standalone_report("\nError: MAC information not provided.\n"), "Error: MAC information not provided.\n");
    // A text with no "Error:" line is kept, and its missing final line feed is added.
    EXPECT_EQ(standalone_report("Cannot create output file."), "Cannot create output file.\n");
}

TEST(StopRunDeathTest, ANumericErrorPrintsThreeLinesOnStandardError) {
    EXPECT_EXIT(stop_run(numeric_error("Sigmatrix in ludcmp")), testing::ExitedWithCode(1),
                "^Numerical Recipes run-time error\\.\\.\\.\nSigmatrix in ludcmp\n\\.\\.\\.now exiting to system\\.\\.\\.\n$");
}

TEST(FatalErrorOf, MapsWhatEscapesARunToItsReport) {
    // The argument is rethrown with its own type, and current_exception() must be called inside
    // the handler, while the exception is still being handled.
    auto of = [](auto thrown) {
        try {
            throw thrown;
        } catch (...) {
            return fatal_error_of(std::current_exception());
        }
    };
    // A FatalError passes through unchanged; for the standard exceptions below a report is built,
    // with the what() text of the runtime_error between "Error: " and a full stop.
    const FatalError same = of(FatalError("\nError: x.\n", "fact"));
    EXPECT_EQ(same.report, "\nError: x.\n");
    EXPECT_EQ(same.fact, "fact");
    EXPECT_EQ(of(std::bad_alloc()).report, "\nError: Not enough memory to go on.\n");
    EXPECT_EQ(of(std::runtime_error("Cannot do it")).report, "\nError: Cannot do it.\n");
    EXPECT_EQ(of(numeric_error("text")).kind, FatalError::Kind::numeric);
}

TEST(FormatText, FormatsLikePrintf) {
    EXPECT_EQ(format_text("%s has %lld rows", "file", 12LL), "file has 12 rows");
    // A long result must come back whole, its size not counting a terminating NUL.
    EXPECT_EQ(format_text("%s", std::string(1000, 'x').c_str()).size(), 1000u);
}
