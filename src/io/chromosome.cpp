/*
 * Maps a chromosome name to its key by dropping one chr prefix, then folding known aliases onto
 * constant strings.
 */
#include "io/chromosome.h"

#include <cctype>

namespace {

// Only text is upper-cased, so upper must be given in capitals.
bool same_letters(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != upper[i]) return false;
    return true;
}

}  // namespace

std::string_view chromosome_key(std::string_view name) {
    // chr23 becomes 23 and then X; chrchr1 gives chr1.
    if (name.size() > 3 && same_letters(name.substr(0, 3), "CHR")) name.remove_prefix(3);
    if (name == "23" || same_letters(name, "X")) return "X";
    if (name == "24" || same_letters(name, "Y")) return "Y";
    if (name == "25" || same_letters(name, "XY")) return "XY";
    if (name == "26" || same_letters(name, "M") || same_letters(name, "MT")) return "MT";
    return name;
}
