// The one way a run fails: what each kind of fatal error prints, where, and
// the exit status.
#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <stdexcept>

#include "base/error.h"

TEST(KillZarnDeathTest, PrintsTheClosingLineAndExitsWithOne) {
    EXPECT_EXIT(
        {
            std::printf("before");
            kill_ZARN();
        },
        testing::ExitedWithCode(1), "");
}

TEST(StopRunDeathTest, AStopPrintsItsReportThenTheFactOnStandardError) {
    // The report goes to standard output (not matched here); the fact alone
    // reaches standard error.
    EXPECT_EXIT(stop_run(FatalError("\nError: Something.\n", "The fact.")), testing::ExitedWithCode(1),
                "^The fact\\.\n$");
    EXPECT_EXIT(stop_run(FatalError("\nError: Something.\n")), testing::ExitedWithCode(1), "^$");
}

TEST(StopRunDeathTest, ANumericErrorPrintsThreeLinesOnStandardError) {
    EXPECT_EXIT(stop_run(numeric_error("Sigmatrix in ludcmp")), testing::ExitedWithCode(1),
                "^Numerical Recipes run-time error\\.\\.\\.\nSigmatrix in ludcmp\n\\.\\.\\.now exiting to system\\.\\.\\.\n$");
}

TEST(FatalErrorOf, MapsWhatEscapesARunToItsReport) {
    auto of = [](auto thrown) {
        try {
            throw thrown;
        } catch (...) {
            return fatal_error_of(std::current_exception());
        }
    };
    const FatalError same = of(FatalError("\nError: x.\n", "fact"));
    EXPECT_EQ(same.report, "\nError: x.\n");
    EXPECT_EQ(same.fact, "fact");
    EXPECT_EQ(of(std::bad_alloc()).report, "\nError: Not enough memory to go on.\n");
    EXPECT_EQ(of(std::runtime_error("Cannot do it")).report, "\nError: Cannot do it.\n");
    EXPECT_EQ(of(numeric_error("text")).kind, FatalError::Kind::numeric);
}

TEST(FormatText, FormatsLikePrintf) {
    EXPECT_EQ(format_text("%s has %lld rows", "file", 12LL), "file has 12 rows");
    EXPECT_EQ(format_text("%s", std::string(1000, 'x').c_str()).size(), 1000u);
}
