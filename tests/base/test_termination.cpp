// Termination signals held back during a write: the signal still ends the
// process, with its own default action, but only when the write is done.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "base/termination.h"

TEST(WriteGuardDeathTest, ASignalDuringAWriteActsWhenTheWriteEnds) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        EXPECT_EXIT(
            {
                hold_termination_during_writes();
                {
                    const WriteGuard outer;
                    const WriteGuard inner;
                    ::raise(sig);
                    std::fputs("still writing\n", stderr);
                }
                std::fputs("after the write\n", stderr);
                std::_Exit(0);
            },
            testing::KilledBySignal(sig), "^still writing\n$");
    }
}

TEST(WriteGuardDeathTest, OutsideAWriteASignalActsAtOnce) {
    EXPECT_EXIT(
        {
            hold_termination_during_writes();
            ::raise(SIGTERM);
            std::fputs("went on\n", stderr);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM), "^$");
}
