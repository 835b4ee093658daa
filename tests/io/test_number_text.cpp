// The shortest text of a double: write_number gives, byte for byte, what
// std::to_chars gives, on the classes of values where its own arithmetic
// could go wrong (ends of binades, decimals of every length and their
// neighbours, ties) and on random ones; and its longest texts fit its room.
#include "io/number_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

std::string library_text(double v) {
    char text[64];
    return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
}

double from_bits(std::uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// v, its neighbours and its negative.
void add_around(std::vector<double> &values, double v) {
    for (double w : {v, std::nextafter(v, 0.0), std::nextafter(v, HUGE_VAL), std::nextafter(std::nextafter(v, HUGE_VAL), HUGE_VAL)}) {
        values.push_back(w);
        values.push_back(-w);
    }
}

}  // namespace

TEST(NumberText, SameTextAsTheLibrary) {
    std::mt19937_64 random(3);
    std::vector<double> values = {0.0, -0.0, HUGE_VAL, -HUGE_VAL, std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::max(), 0.1, 0.3, 2.0 / 3, 1e-5, 1e15, 123456.0};
    // Powers of two (where the interval below is half as wide) and of ten,
    // across and beyond the magnitudes worked out exactly.
    for (int k = -40; k <= 70; ++k) add_around(values, std::ldexp(1.0, k));
    for (int k = -25; k <= 25; ++k) add_around(values, std::pow(10.0, k));
    // Whole numbers, halves, eighths and tenths: short decimals, whole
    // numbers and ties.
    for (int k = 0; k < 3000; ++k)
        for (double v : {double(k), k + 0.5, k / 8.0, k / 10.0, k * 1e-4, k * 1e11 + 0.25}) add_around(values, v);
    // Decimals of 1 to 17 digits at many scales, and their neighbours.
    for (int i = 0; i < 30000; ++i) {
        const int digits = 1 + static_cast<int>(random() % 17);
        const std::uint64_t n = random() % 100000000000000000u % static_cast<std::uint64_t>(std::pow(10.0, digits));
        const std::string text = std::to_string(n) + "e" + std::to_string(static_cast<int>(random() % 44) - 26);
        add_around(values, std::strtod(text.c_str(), nullptr));
    }
    // Random values: any bits, and any significand at the magnitudes worked
    // out exactly.
    for (int i = 0; i < 100000; ++i) {
        values.push_back(from_bits(random()));
        const std::uint64_t binade = 1023 - 20 + random() % 75;
        values.push_back(from_bits((random() & (std::uint64_t(1) << 63)) | binade << 52 | (random() >> 12)));
    }
    int differ = 0;
    for (double v : values) {
        char text[number_text_room];
        const std::string ours(text, write_number(text, v)), theirs = library_text(v);
        if (ours != theirs && ++differ <= 10) ADD_FAILURE() << ours << " where the library writes " << theirs;
    }
    EXPECT_EQ(differ, 0) << "of " << values.size();
}

TEST(NumberText, LongestTextsFitTheRoom) {
    for (double v : {-2.2250738585072014e-308, -1.7976931348623157e308, -4.9406564584124654e-324,
                     -1.2345678901234567e-100, -123456789012345680000.0, -0.00012345678901234567}) {
        char text[number_text_room];
        const char *end = write_number(text, v);
        EXPECT_EQ(std::string(static_cast<const char *>(text), end), library_text(v));
        EXPECT_EQ(number_text(v), library_text(v));
    }
    EXPECT_EQ(number_text(-2.2250738585072014e-308).size(), number_text_room);
}
