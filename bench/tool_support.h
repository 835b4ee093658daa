// What the benchmark tools share: CPU time (on a shared machine wall time
// also counts other processes) and their generated files.
#ifndef ZARN_BENCH_TOOL_SUPPORT_H
#define ZARN_BENCH_TOOL_SUPPORT_H

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace bench {

// CPU seconds of the calling thread.
inline double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// A generated file opened for writing with a large buffer; the tool stops
// with status 1 when it cannot be created.
inline std::FILE *create(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::setvbuf(f, nullptr, _IOFBF, 1 << 22);
    return f;
}

}  // namespace bench

#endif
