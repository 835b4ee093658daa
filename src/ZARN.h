// Command-line driver: options, input files, the per-gene loop, the results
// file and the console report.
#ifndef ZARN_ZARN_H
#define ZARN_ZARN_H

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// Runs one analysis from the command line; returns the exit status of a
// complete run (0). Fatal errors end the process with status 1.
int ZARN_main(int argc, char **argv);

// The value of a score, covariance or weight token: the C library's
// floating-point conversion of its leading part (0 without a numeric
// prefix), bit for bit, with a fast exact path for plain decimals.
double token_to_double(std::string_view token);

// The leading decimal integer of a text (optional white space and sign,
// then digits; 0 without digits), saturated to the range of int.
int leading_int(std::string_view text);

// A missing score or covariance token: first character N or second A.
inline bool is_missing_token(std::string_view token) {
    return (!token.empty() && token[0] == 'N') || (token.size() > 1 && token[1] == 'A');
}

// The 24-character calendar text of a moment in local time, with its line
// feed: "Tue Dec 15 16:05:07 2026\n".
std::string time_text(std::time_t moment);

#endif
