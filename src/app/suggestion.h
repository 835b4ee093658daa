// Suggestions for a mistyped word on the command line: the known words it
// was probably meant to be.
#ifndef ZARN_APP_SUGGESTION_H
#define ZARN_APP_SUGGESTION_H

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
// edit apart ("Did you mean '-MAC' or '-MAC_LB'?"), in the order of known.
std::string did_you_mean(const std::string &word, const std::vector<std::string> &known);

#endif
