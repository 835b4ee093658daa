#include "io/number_text.h"

#include <charconv>

void append_number(std::string &out, double value) {
    // 32 characters hold any shortest form of a double (sign, 17 digits,
    // point, exponent).
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

std::string number_text(double value) {
    std::string out;
    append_number(out, value);
    return out;
}
