// Numbers as text that reads back to the same value: the shortest decimal
// form that converts back to the same double bit for bit.
#ifndef ZARN_IO_NUMBER_TEXT_H
#define ZARN_IO_NUMBER_TEXT_H

#include <string>

// Appends the shortest round-trip text of value ("inf", "-inf" and "nan" for
// the values that are not finite).
void append_number(std::string &out, double value);

// The same as a string of its own.
std::string number_text(double value);

#endif
