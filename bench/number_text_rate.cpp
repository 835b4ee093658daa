// The shortest text of a double, write_number against std::to_chars: the
// count of values whose texts differ, over random bit patterns and random
// significands at the magnitudes write_number works out itself, and the
// nanoseconds per number of each on the numbers of a text file (the
// covariances of a per-study file, say) or on the random values.
//   number_text_rate [COUNT] [FILE]
// COUNT random values of each kind (default 10,000,000).
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "io/number_text.h"

namespace {

double from_bits(std::uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Nanoseconds per number of writing every value with write.
template <class Write>
double ns_per_number(const std::vector<double> &values, Write write) {
    char text[64];
    std::size_t total = 0;
    const auto start = std::chrono::steady_clock::now();
    for (double v : values) total += static_cast<std::size_t>(write(text, v) - text) + static_cast<unsigned char>(text[1]);
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (total == 1) std::puts("");  // keeps the work from being dropped
    return ns / static_cast<double>(values.size());
}

}  // namespace

int main(int argc, char **argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 10000000;
    std::mt19937_64 random(1);
    std::vector<double> values;
    long differ = 0;
    char ours[64], theirs[64];
    for (long i = 0; i < count; ++i) {
        const std::uint64_t binade = 1023 - 20 + random() % 75;
        for (double v : {from_bits(random()), from_bits((random() & (std::uint64_t(1) << 63)) | binade << 52 | (random() >> 12))}) {
            const char *a = write_number(ours, v), *b = std::to_chars(theirs, theirs + sizeof theirs, v).ptr;
            if (a - ours != b - theirs || std::memcmp(ours, theirs, static_cast<std::size_t>(a - ours)) != 0) {
                if (++differ <= 10) std::printf("differ: %.*s, library %.*s\n", int(a - ours), ours, int(b - theirs), theirs);
            }
            if (i < 1000000) values.push_back(v);
        }
    }
    std::printf("%ld random values, %ld written differently\n", 2 * count, differ);
    if (argc > 2) {
        values.clear();
        std::ifstream in(argv[2]);
        std::string word;
        while (in >> word) {
            char *end;
            const double v = std::strtod(word.c_str(), &end);
            if (*end == '\0' && end != word.c_str()) values.push_back(v);
        }
    }
    const double mine = ns_per_number(values, [](char *at, double v) { return write_number(at, v); });
    const double library = ns_per_number(values, [](char *at, double v) { return std::to_chars(at, at + 64, v).ptr; });
    std::printf("%zu numbers%s: write_number %.1f ns, std::to_chars %.1f ns per number\n", values.size(),
                argc > 2 ? " of the file" : " (random)", mine, library);
    return differ ? 1 : 0;
}
