// The carriers' field of the per-study and null files: written and read back,
// its faults refused with their reasons, and negated for a study whose
// alleles are the other way round.
#include "io/carriers.h"

#include <gtest/gtest.h>

// Checks the text form of a carriers' field by running append_carriers, parse_carriers and
// negated_carriers over fixed examples. Lists go out to text, come back as lists and are written
// once more; faulty texts must give false and an exact reason; negation works on the text itself.
// The binary flag decides which numbers an entry has, so writing and reading must be given the
// same one.
TEST(Carriers, WrittenFieldsReadBack) {
    struct Case {
        CarrierList list;
        bool binary;
        std::string text;
    };
    CarrierList listed, binned, none;
    // Longer numbers than the field keeps: 0.987654321 is written as 0.987654 and 0.0123456789 as
    // 0.0123457, six significant digits each.
    listed.carriers = {{1, 0.987654321, 0.0123456789}, {4, -0.0125, 0.5}};
    binned.binned = true;
    binned.bins = {{1, 0.01, 1500}, {2, 0.02, 600}};
    // Without the binary flag the last number of a listed carrier goes, but the middle one of a
    // bin: 1:0.01:1500 becomes 1:1500. The list left at its defaults is written as a single dot,
    // not as an empty text, which the parser refuses.
    const std::vector<Case> cases = {
        {listed, true, "1:0.987654:0.0123457,4:-0.0125:0.5"},
        {listed, false, "1:0.987654,4:-0.0125"},
        {binned, true, "~1:0.01:1500,2:0.02:600"},
        {binned, false, "~1:1500,2:600"},
        {none, true, "."},
    };
    for (const Case &c : cases) {
        std::string text;
        append_carriers(text, c.list, c.binary);
        EXPECT_EQ(text, c.text);
        CarrierList back;
        std::string fault;
        ASSERT_TRUE(parse_carriers(text, c.binary, 10000, back, fault)) << fault;
        EXPECT_EQ(back.binned, c.list.binned);
        EXPECT_EQ(back.carriers.size(), c.list.carriers.size());
        EXPECT_EQ(back.bins.size(), c.list.bins.size());
        // Texts are compared, not numbers, because the rounding has already changed the values:
        // 0.987654 is not the 0.987654321 first given.
        std::string again;
        append_carriers(again, back, c.binary);
        EXPECT_EQ(again, text) << "six digits read and written again";
    }
}

TEST(Carriers, FaultsAreRefused) {
    struct Case {
        std::string text;
        bool binary;
        long long samples;
        std::string fault;
    };
    // The limit on samples holds for listed carriers by their number (3 against 2) and for bins by
    // their counts (11 against 10). In the last case each count alone equals the limit, so only
    // the sum can break it.
    const std::vector<Case> cases = {
        {"", true, 10, "an empty list of carriers"},
        {"~", true, 10, "an empty list of carriers"},
        {"1:0.5", true, 10, "the carrier '1:0.5' is not ID:GT:MU"},
        {"1:0.5:0.2:9", true, 10, "the carrier '1:0.5:0.2:9' is not ID:GT:MU"},
        {"0:0.5:0.2", true, 10, "carrier numbers that are not increasing whole numbers"},
        {"2:0.5:0.2,2:0.5:0.2", true, 10, "carrier numbers that are not increasing whole numbers"},
        {"1:inf:0.2", true, 10, "a carrier's genotype that is not a number"},
        {"1:0.5:0", true, 10, "a fitted probability that is not a number between 0 and 1"},
        {"1:0.5,2:0.5,3:0.5", false, 2, "more carriers than the study's samples"},
        {"~1:0", false, 10, "a binned carrier's genotype or count that is not a number"},
        {"~1:0.5:11", true, 10, "more carriers than the study's samples"},
        // Counts whose sum is beyond the largest integer: refused, never
        // summed past it.
        {"~0.5:9223372036854775807,1.5:9223372036854775807", false, 9223372036854775807LL,
         "more carriers than the study's samples"},
    };
    for (const Case &c : cases) {
        CarrierList list;
        std::string fault;
        EXPECT_FALSE(parse_carriers(c.text, c.binary, c.samples, list, fault)) << c.text;
        EXPECT_EQ(fault, c.fault) << c.text;
    }
}

// Only the genotype changes sign; probabilities and counts stay. A zero stays 0 and does not
// become -0, and negating twice gives the first text again.
TEST(Carriers, NegatedForSwappedAlleles) {
    EXPECT_EQ(negated_carriers("1:0.98:0.1,2:-0.01:0.2"), "1:-0.98:0.1,2:0.01:0.2");
    EXPECT_EQ(negated_carriers("1:0.5,3:0"), "1:-0.5,3:0");
    EXPECT_EQ(negated_carriers("~1:0.01:1500,2:0.02:3"), "~-1:0.01:1500,-2:0.02:3");
    EXPECT_EQ(negated_carriers("."), ".");
    EXPECT_EQ(negated_carriers(negated_carriers("1:0.98:0.1")), "1:0.98:0.1");
}
