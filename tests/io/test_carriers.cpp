// The carriers' field: written and read back, and the fields refused with
// their reasons.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "io/carriers.h"

TEST(Carriers, WrittenFieldsReadBack) {
    CarrierList list;
    list.carriers = {{1, 0.93, 0.36}, {4, -0.0023, 0.4}, {17, 1.9, 0.55}};
    std::string text;
    append_carriers(text, list, true);
    EXPECT_EQ(text, "1:0.93:0.36,4:-0.0023:0.4,17:1.9:0.55");
    CarrierList back;
    std::string fault;
    ASSERT_TRUE(parse_carriers(text, true, 100, back, fault)) << fault;
    ASSERT_EQ(back.carriers.size(), 3u);
    EXPECT_EQ(back.carriers[2].id, 17u);
    EXPECT_EQ(back.carriers[1].gt, -0.0023);
    EXPECT_EQ(back.carriers[0].mu, 0.36);

    CarrierList bins;
    bins.binned = true;
    bins.bins = {{0.5, 0, 1200}, {1.5, 0, 900}};
    text.clear();
    append_carriers(text, bins, false);
    EXPECT_EQ(text, "~0.5:1200,1.5:900");
    ASSERT_TRUE(parse_carriers(text, false, 2100, back, fault)) << fault;
    EXPECT_TRUE(back.binned);
    EXPECT_EQ(back.bins[1].count, 900);
    EXPECT_FALSE(parse_carriers(text, false, 2099, back, fault));
}

TEST(Carriers, RefusedFields) {
    const struct {
        const char *text;
        bool binary;
        const char *fault;
    } cases[] = {
        {"", true, "an empty list of carriers"},
        {"1:0.5", true, "the carrier '1:0.5' is not ID:GT:MU"},
        {"1:0.5:0.2", false, "the carrier '1:0.5:0.2' is not ID:GT"},
        {"2:0.5:0.2,1:0.5:0.2", true, "carrier numbers that are not increasing whole numbers"},
        {"1:0.5:1", true, "a fitted probability that is not a number between 0 and 1"},
        {"1:inf", false, "a carrier's genotype that is not a number"},
        {"~0.5:x", false, "a binned carrier's genotype or count that is not a number"},
        // Counts whose sum is beyond the largest integer: refused, never
        // summed past it.
        {"~0.5:9223372036854775807,1.5:9223372036854775807", false, "more carriers than the study's samples"},
    };
    for (const auto &c : cases) {
        CarrierList list;
        std::string fault;
        EXPECT_FALSE(parse_carriers(c.text, c.binary, LLONG_MAX, list, fault)) << c.text;
        EXPECT_EQ(fault, c.fault) << c.text;
    }
}
