// Suggestions for a mistyped name: the known words it was probably meant
// to be, for the option words and method names of a command line and the
// column names of a table's header alike.
#ifndef ZARN_IO_SUGGESTION_H
#define ZARN_IO_SUGGESTION_H

#include <string>
#include <string_view>
#include <vector>

// Whether a and b are one edit apart in the Damerau sense: one character
// inserted, deleted or replaced, or two adjacent characters swapped. Equal
// words are not.
bool one_edit_apart(std::string_view a, std::string_view b);

// The line that suggests what `word` was meant to be among `known`, empty
// when nothing is close: the known words equal to it but for upper and lower
// case ("Did you mean '-MAC'? Upper and lower case differ."), else those one
// edit apart ("Did you mean '-MAC' or '-MAC_LB'?"), in the order of known;
// each quoted as quoted_excerpt quotes input. An empty word has none.
std::string did_you_mean(const std::string &word, const std::vector<std::string> &known);

#endif
