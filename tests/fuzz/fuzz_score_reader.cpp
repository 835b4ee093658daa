// The score-file reader with its row checks and the gene phase's reads: the
// input is the score file; its first byte chooses the number of studies
// (0 to 3), the quadratic test keeps each gene cheap.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::enter_sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const std::string nstudy = std::to_string(data[0] % 4);
    fuzz::write_file("s.txt", std::string_view(reinterpret_cast<const char *>(data + 1), size - 1));
    fuzz::run({"-nstudy", nstudy, "-ifile", "s.txt", "-ofile", "o.txt"});
    return 0;
}
