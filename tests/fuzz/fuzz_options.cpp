// The option scan and checks: the input is the command line, one word per
// line. The run then goes on over a small fixed score file.
#include "fuzz_common.h"

namespace {
const char score[] =
    "G1 1.5 2 0.5\n"
    "G1 -0.5 0.5 1\n"
    "G2 0.3 1\n";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::enter_sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::write_file("score.txt", score);
    fuzz::write_file("mac.txt", "G1 3\nG1 5\nG2 8\n");
    std::vector<std::string> words;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    while (!text.empty()) {
        const std::size_t at = text.find('\n');
        std::string word(text.substr(0, at));
        // No paths outside the sandbox, no NUL (argv cannot hold one).
        if (word.find('/') == std::string::npos && word.find('\0') == std::string::npos) words.push_back(word);
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    fuzz::run(words);
    return 0;
}
