// Shared set-up of the fuzz targets: each process works in a directory of
// its own, the console report goes to /dev/null, and a run is one call of
// the driver whose fatal stops unwind as FatalStop (fuzzing builds only).
#ifndef ZARN_FUZZ_COMMON_H
#define ZARN_FUZZ_COMMON_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/ZARN.h"
#include "base/error.h"

namespace fuzz {

// Moves the process into a fresh temporary directory and silences the
// console report (standard error stays for the sanitizers).
inline void enter_sandbox() {
    char dir[] = "/tmp/zarn-fuzz-XXXXXX";
    if (!::mkdtemp(dir) || ::chdir(dir) != 0) std::abort();
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, 1) < 0) std::abort();
    ::close(null);
}

inline void write_file(const char *path, std::string_view text) {
    FILE *f = std::fopen(path, "wb");
    if (!f) std::abort();
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Splits data at each line "%%" (with its line feed) into at most `parts`
// pieces; missing pieces are empty.
inline std::vector<std::string_view> split_parts(const std::uint8_t *data, std::size_t size, std::size_t parts) {
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    std::vector<std::string_view> out;
    while (out.size() + 1 < parts) {
        std::size_t at = rest.find("%%\n");
        if (at == std::string_view::npos) break;
        out.push_back(rest.substr(0, at));
        rest.remove_prefix(at + 3);
    }
    out.push_back(rest);
    out.resize(parts);
    return out;
}

// The words of an option text; words naming another directory (absolute
// paths, devices, ..) are dropped so that a run stays in the sandbox.
inline std::vector<std::string> option_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
        std::size_t start = i;
        while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
        if (i > start) {
            std::string word(text.substr(start, i - start));
            if (word.find('/') == std::string::npos && word.find('\0') == std::string::npos &&
                word.rfind("--", 0) != 0 && word != "-h" && word != "-help")
                words.push_back(word);
        }
    }
    return words;
}

// Runs a program's entry (argv[0] name) on the words; returns its exit
// status.
inline int run_entry(int (*entry)(int, char **), const char *name, const std::vector<std::string> &words) {
    std::vector<std::string> storage{name};
    storage.insert(storage.end(), words.begin(), words.end());
    std::vector<char *> argv;
    for (auto &w : storage) argv.push_back(w.data());
    argv.push_back(nullptr);
    int status;
    try {
        status = entry(static_cast<int>(storage.size()), argv.data());
    } catch (const FatalStop &stop) {
        status = stop.status;
    }
    std::fflush(stdout);
    return status;
}

// Runs the driver on the words; returns its exit status.
inline int run(const std::vector<std::string> &words) { return run_entry(ZARN_main, "ZARN", words); }

// A reader's refusal of bad input is expected; its text must stay short
// and whole whatever the input holds: the excerpts bound what it quotes,
// and no byte of the input breaks its lines or ends it early.
inline void check_refusal(const FatalError &error) {
    std::size_t lines = 0;
    for (char c : error.report) lines += c == '\n';
    if (error.report.empty() || error.report.size() > 1024 || lines > 4 || error.fact.size() > 1024 ||
        error.report.find('\0') != std::string::npos || error.report.find('\r') != std::string::npos ||
        error.fact.find('\0') != std::string::npos) {
        std::fprintf(stderr, "unbounded or broken refusal (%zu bytes): %s\n", error.report.size(),
                     error.report.substr(0, 400).c_str());
        std::abort();
    }
}

}  // namespace fuzz

#endif
