// The null file's reader: a fixed score file of two studies and two genes,
// and the null file from the input, with every method and -info.
#include "fuzz_common.h"

namespace {
const char score[] =
    "G1 1.5 2 0.5 0.5 1 0.2\n"
    "G1 -0.5 0.5 1 0.3 0.2 1\n"
    "G2 0.3 1 NA NA\n";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::enter_sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::write_file("s.txt", score);
    fuzz::write_file("n.txt", std::string_view(reinterpret_cast<const char *>(data), size));
    fuzz::run({"-nstudy", "2", "-null", "n.txt", "-method", "quadratic,maximum,wquadratic,burden,skato,acat", "-info",
               "yes", "-ifile", "s.txt", "-ofile", "o.txt"});
    return 0;
}
