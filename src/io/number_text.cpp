#include "io/number_text.h"

#include <charconv>

char *write_number(char *at, double value) { return std::to_chars(at, at + number_text_room, value).ptr; }

void append_number(std::string &out, double value) {
    char text[number_text_room];
    out.append(text, write_number(text, value));
}

std::string number_text(double value) {
    std::string out;
    append_number(out, value);
    return out;
}
