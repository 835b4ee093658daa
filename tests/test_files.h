// Whole files as strings, for the tests that compare outputs byte for byte.
#ifndef ZARN_TESTS_TEST_FILES_H
#define ZARN_TESTS_TEST_FILES_H

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// The bytes of a file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

#endif
