// The text of --version: a program's version line, then the build's
// provenance, whose facts change from build to build and are matched by
// their form.
#ifndef ZARN_TESTS_VERSION_TEXT_H
#define ZARN_TESTS_VERSION_TEXT_H

#include <regex>
#include <string>

// True when text is the version line (given as a regular expression), then
// the source revision, the build date, the compiler and the libraries.
inline bool is_version_text(const std::string &text, const std::string &version_line) {
    const std::regex lines(version_line +
                           "\n"
                           "Source revision: [0-9A-Za-z._-]+\n"
                           "Build date: [0-9]{4}-[0-9]{2}-[0-9]{2}\n"
                           "Compiler: [A-Za-z]+ [0-9.]+\n"
                           "Libraries: GSL [0-9.+]+, ISA-L [0-9]+\\.[0-9]+\\.[0-9]+\n");
    return std::regex_match(text, lines);
}

#endif
