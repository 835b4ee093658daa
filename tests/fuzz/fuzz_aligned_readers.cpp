// The MAC and weight readers: a fixed score file of three genes, and the
// MAC file and the weight file from the input, separated by a line "%%".
#include "fuzz_common.h"

namespace {
const char score[] =
    "G1 1.5 2 0.5\n"
    "G1 -0.5 0.5 1\n"
    "G2 0.3 1\n"
    "G3 1 1 0 0\n"
    "G3 2 0 2 0\n"
    "G3 -1 0 0 3\n";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::enter_sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const auto parts = fuzz::split_parts(data, size, 2);
    fuzz::write_file("s.txt", score);
    fuzz::write_file("m.txt", parts[0]);
    fuzz::write_file("w.txt", parts[1]);
    fuzz::run({"-MAC", "m.txt", "-MAC_LB", "1", "-method", "wquadratic", "-weight", "w.txt", "-ifile", "s.txt",
               "-ofile", "o.txt"});
    return 0;
}
