// A whole small run: an option line, then the score, MAC and weight files,
// separated by lines "%%". The option line may name m.txt and w.txt; the
// score file and the results file are always s.txt and o.txt.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::enter_sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const auto parts = fuzz::split_parts(data, size, 4);
    fuzz::write_file("s.txt", parts[1]);
    fuzz::write_file("m.txt", parts[2]);
    fuzz::write_file("w.txt", parts[3]);
    auto words = fuzz::option_words(parts[0]);
    for (const char *w : {"-ifile", "s.txt", "-ofile", "o.txt"}) words.push_back(w);
    fuzz::run(words);
    return 0;
}
