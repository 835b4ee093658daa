// Numbers as text that reads back to the same value: the shortest decimal
// form that converts back to the same double bit for bit.
#ifndef ZARN_IO_NUMBER_TEXT_H
#define ZARN_IO_NUMBER_TEXT_H

#include <cstddef>
#include <string>

// The longest text write_number gives: a sign, 17 digits, the point and an
// exponent of four characters ("-2.2250738585072014e-308").
inline constexpr std::size_t number_text_room = 24;

// Writes the shortest round-trip text of value at `at`, which must have
// room for number_text_room characters, and returns its end.
char *write_number(char *at, double value);

// Appends the shortest round-trip text of value ("inf", "-inf" and "nan" for
// the values that are not finite).
void append_number(std::string &out, double value);

// The same as a string of its own.
std::string number_text(double value);

#endif
