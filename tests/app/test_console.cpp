// The fixed parts of the console report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/console.h"

// Fixes the zone to UTC before calling time_text, so the expected strings hold on a machine in any
// zone.
TEST(TimeText, HasTheFixedCalendarLayout) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(time_text(0), "Thu Jan  1 00:00:00 1970\n");
    EXPECT_EQ(time_text(1797350707), "Tue Dec 15 16:05:07 2026\n");
    EXPECT_EQ(time_text(1772672523), "Thu Mar  5 01:02:03 2026\n");
}

