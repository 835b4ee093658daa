// Whole files as strings, for the tests that compare outputs byte for byte,
// and scratch folders for the tests that write files.
#ifndef ZARN_TESTS_TEST_FILES_H
#define ZARN_TESTS_TEST_FILES_H

#include <unistd.h>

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

inline void write_file(const std::filesystem::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// An empty folder of the temporary directory, named after the process so
// that test programs running at the same time do not share it.
inline std::filesystem::path fresh_dir(const std::string &name) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("zarn-test-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

#endif
