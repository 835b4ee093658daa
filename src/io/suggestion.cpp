#include "io/suggestion.h"

#include <cctype>

#include "io/reader.h"

bool one_edit_apart(std::string_view a, std::string_view b) {
    if (a.size() > b.size()) std::swap(a, b);
    if (b.size() - a.size() > 1) return false;
    std::size_t i = 0;
    while (i < a.size() && a[i] == b[i]) ++i;
    if (a.size() < b.size()) return a.substr(i) == b.substr(i + 1);  // b has one character more
    if (i == a.size()) return false;                                 // equal
    if (a.substr(i + 1) == b.substr(i + 1)) return true;             // one replaced
    // Two adjacent characters swapped.
    return i + 1 < a.size() && a[i] == b[i + 1] && a[i + 1] == b[i] && a.substr(i + 2) == b.substr(i + 2);
}

namespace {

bool equal_but_for_case(const std::string &a, const std::string &b) {
    if (a.size() != b.size() || a == b) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string alternatives(const std::vector<std::string> &words) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) text += i + 1 == words.size() ? " or " : ", ";
        // A column name from a file is shown as the messages show input.
        text += quoted_excerpt(words[i]);
    }
    return text;
}

}  // namespace

std::string did_you_mean(const std::string &word, const std::vector<std::string> &known) {
    // Nothing was typed: any one-letter name would be one edit away.
    if (word.empty()) return "";
    std::vector<std::string> by_case, by_edit;
    for (const std::string &k : known) {
        if (equal_but_for_case(word, k))
            by_case.push_back(k);
        else if (one_edit_apart(word, k))
            by_edit.push_back(k);
    }
    if (!by_case.empty()) return "Did you mean " + alternatives(by_case) + "? Upper and lower case differ.";
    if (!by_edit.empty()) return "Did you mean " + alternatives(by_edit) + "?";
    return "";
}
