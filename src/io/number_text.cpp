#include "io/number_text.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace {

using u128 = unsigned __int128;

constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// 10^k for k up to 21, the finest scale of the values taken below.
constexpr int max_scale = 21;
struct PowersOfTen {
    u128 of[max_scale + 1];
    constexpr PowersOfTen() : of() {
        u128 p = 1;
        for (int k = 0; k <= max_scale; ++k, p *= 10) of[k] = p;
    }
};
constexpr PowersOfTen ten;

// Eight digits of x < 10^8, with leading zeros, at at: four pairs worked
// out side by side.
inline void put_eight_digits(char *at, std::uint32_t x) {
    const std::uint32_t high = x / 10000, low = x % 10000;
    std::memcpy(at, digit_pairs + 2 * (high / 100), 2);
    std::memcpy(at + 2, digit_pairs + 2 * (high % 100), 2);
    std::memcpy(at + 4, digit_pairs + 2 * (low / 100), 2);
    std::memcpy(at + 6, digit_pairs + 2 * (low % 100), 2);
}

// Copies size <= 18 bytes in a few moves of fixed size (a call to memcpy
// with a size known only at run time costs more than the digits).
inline void copy_short(char *to, const char *from, std::size_t size) {
    if (size >= 8) {
        std::memcpy(to, from, 8);
        if (size > 16) std::memcpy(to + 8, from + 8, 8);
        std::memcpy(to + size - 8, from + size - 8, 8);
    } else if (size >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + size - 4, from + size - 4, 4);
    } else {
        for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
    }
}

// The shortest text of a double of magnitude 2^-16 to 2^51 whose shortest
// decimal is not a whole number, in exact integer arithmetic: the shortest
// decimal in the interval of the numbers that read back to the value (its
// ends included when the significand is even, as reading rounds ties to
// even), the one nearest the value among several, written as std::to_chars
// writes it (fixed or scientific, whichever is shorter, fixed on a tie).
// Null for every other value, and for the rare ones where the interval's
// ends or a tie between two nearest decide: std::to_chars writes those.
char *put_shortest(char *at, double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const int biased = static_cast<int>(bits >> 52 & 0x7ff);
    const std::uint64_t fraction = bits & ((std::uint64_t(1) << 52) - 1);
    const int binade = biased - 1023;  // value in [2^binade, 2^(binade + 1))
    if ((bits << 1) == 0) {
        if (bits) *at++ = '-';
        *at = '0';
        return at + 1;
    }
    if (biased == 0 || binade < -16 || binade > 50) return nullptr;
    // |value| = m 2^e = V / 2^shift; the interval is V - 2 to V + 2 over
    // 2^shift, its lower half half as wide at a power of two.
    const std::uint64_t m = fraction | std::uint64_t(1) << 52;
    const int shift = 2 - (binade - 52);
    const std::uint64_t V = 4 * m;
    const bool ends_in = (m & 1) == 0;
    const u128 below = (u128(1) << shift) - 1;

    // Decimals of 17 or 18 digits to start with (10^q <= value for
    // q = floor(binade log10 2)), of which the interval holds at least one:
    // n 10^p for n in [n_min, n_max].
    const int q = binade >= 0 ? (binade * 78913) >> 18 : -((-binade * 78913 + (1 << 18) - 1) >> 18);
    const int first_p = q - 16;
    const u128 scale = ten.of[-first_p];
    const u128 x_first = V * scale, x_hi = x_first + 2 * scale, x_lo = x_first - (fraction == 0 ? scale : 2 * scale);
    auto n_max = static_cast<std::uint64_t>(x_hi >> shift);
    if ((x_hi & below) == 0 && !ends_in) --n_max;
    auto n_min = static_cast<std::uint64_t>(x_lo >> shift) + ((x_lo & below) != 0);
    if ((x_lo & below) == 0 && !ends_in) ++n_min;
    if (n_min > n_max) return nullptr;
    // Coarser while the interval holds a multiple of 10^(p + 1); a whole
    // number is left to std::to_chars.
    int p = first_p;
    for (;;) {
        const std::uint64_t a = (n_min + 9) / 10, b = n_max / 10;
        if (a > b) break;
        n_min = a, n_max = b;
        if (++p >= 0) return nullptr;
    }
    // The nearest decimal of that length.
    const u128 x = p == first_p ? x_first : V * ten.of[-p], rest = x & below, half = u128(1) << (shift - 1);
    if (rest == half) return nullptr;
    const std::uint64_t n = static_cast<std::uint64_t>(x >> shift) + (rest > half);
    if (n < n_min || n > n_max) return nullptr;

    // Its digits (n < 10^18), after leading zeros.
    char all[18];
    std::memcpy(all, digit_pairs + 2 * (n / 10000000000000000u), 2);
    put_eight_digits(all + 2, static_cast<std::uint32_t>(n / 100000000 % 100000000));
    put_eight_digits(all + 10, static_cast<std::uint32_t>(n % 100000000));
    // Its digit count from its bit length: 1233 / 4096 is just above
    // log10 2, so the estimate is the count or one less.
    const int estimate = ((64 - __builtin_clzll(n)) * 1233) >> 12;
    const int d = estimate + (n >= static_cast<std::uint64_t>(ten.of[estimate]));
    const char *digits = all + 18 - d;
    const int exponent = d - 1 + p;  // of the first digit

    char *out = at;
    if (bits >> 63) *out++ = '-';
    const int scientific = d + (d > 1) + 2 + (exponent >= 100 || exponent <= -100 ? 3 : 2);
    const int fixed = exponent >= 0 ? d + 1 : d + 1 - exponent;
    if (fixed <= scientific) {
        if (exponent >= 0) {
            const auto whole = static_cast<std::size_t>(exponent + 1), rest_digits = static_cast<std::size_t>(d) - whole;
            copy_short(out, digits, whole);
            out += whole;
            *out++ = '.';
            copy_short(out, digits + whole, rest_digits);
            return out + rest_digits;
        }
        *out++ = '0';
        *out++ = '.';
        for (int z = exponent + 1; z < 0; ++z) *out++ = '0';
        copy_short(out, digits, static_cast<std::size_t>(d));
        return out + d;
    }
    *out++ = digits[0];
    if (d > 1) {
        *out++ = '.';
        copy_short(out, digits + 1, static_cast<std::size_t>(d - 1));
        out += d - 1;
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude >= 100) *out++ = static_cast<char>('0' + magnitude / 100);
    std::memcpy(out, digit_pairs + 2 * (magnitude % 100), 2);
    return out + 2;
}

}  // namespace

char *write_number(char *at, double value) {
    if (char *end = put_shortest(at, value)) return end;
    return std::to_chars(at, at + number_text_room, value).ptr;
}

void append_number(std::string &out, double value) {
    char text[number_text_room];
    out.append(text, write_number(text, value));
}

std::string number_text(double value) {
    std::string out;
    append_number(out, value);
    return out;
}
