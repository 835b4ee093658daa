// Decompression speed of one gzip or BGZF file by three libraries, one
// thread each, output discarded: zlib's gzread (the classic way), ISA-L's
// streaming inflate (what ZARN uses) and libdeflate (whole gzip members in
// memory: BGZF blocks one by one, a plain gzip file at once).
//   decompress_rate FILE [REPEATS]
// prints, per library, the median seconds and MB/s of decompressed output.
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "io/decompress.h"

namespace {

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<unsigned char> slurp(const char *path) {
    const int fd = ::open(path, O_RDONLY);
    struct stat st;
    ::fstat(fd, &st);
    std::vector<unsigned char> data(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return data;
}

long long with_zlib(const char *path) {
    gzFile f = gzopen(path, "rb");
    gzbuffer(f, 1 << 18);
    std::vector<char> buffer(1 << 20);
    long long total = 0;
    int got;
    while ((got = gzread(f, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) total += got;
    gzclose(f);
    return total;
}

long long with_isal(const char *path) {
    const int fd = ::open(path, O_RDONLY);
    GzipReader reader(fd);
    std::vector<char> buffer(1 << 20);
    long long total = 0;
    long got;
    while ((got = reader.read(buffer.data(), buffer.size())) > 0) total += got;
    ::close(fd);
    if (got < 0) std::fprintf(stderr, "isal: %s\n", reader.error().c_str());
    return total;
}

long long with_libdeflate(const char *path) {
    const std::vector<unsigned char> in = slurp(path);
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    // A plain gzip file states its length (mod 2^32) in its last four bytes.
    std::size_t stated = 0;
    if (in.size() >= 4) std::memcpy(&stated, in.data() + in.size() - 4, 4);
    std::vector<unsigned char> out(std::max<std::size_t>(stated, 1 << 16));
    long long total = 0;
    std::size_t pos = 0;
    while (pos < in.size()) {
        std::size_t used = 0, produced = 0;
        // The member's size from its trailer is unknown until it is read:
        // grow the output until the member fits.
        for (;;) {
            const auto r = libdeflate_gzip_decompress_ex(d, in.data() + pos, in.size() - pos, out.data(), out.size(),
                                                         &used, &produced);
            if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
                out.resize(out.size() * 2);
                continue;
            }
            if (r != LIBDEFLATE_SUCCESS) {
                std::fprintf(stderr, "libdeflate: error %d\n", static_cast<int>(r));
                libdeflate_free_decompressor(d);
                return total;
            }
            break;
        }
        total += static_cast<long long>(produced);
        pos += used;
    }
    libdeflate_free_decompressor(d);
    return total;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: decompress_rate FILE [REPEATS]\n");
        return 2;
    }
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    const struct {
        const char *name;
        std::function<long long(const char *)> run;
    } libraries[] = {{"zlib gzread", with_zlib}, {"ISA-L inflate", with_isal}, {"libdeflate", with_libdeflate}};
    std::printf("| library | seconds (median of %d) | MB/s of output |\n|---|---|---|\n", repeats);
    for (const auto &lib : libraries) {
        std::vector<double> times;
        long long bytes = 0;
        for (int i = 0; i < repeats; i++) {
            const double start = seconds();
            bytes = lib.run(argv[1]);
            times.push_back(seconds() - start);
        }
        std::sort(times.begin(), times.end());
        const double median = times[times.size() / 2];
        std::printf("| %s | %.3f | %.0f |\n", lib.name, median, bytes / median / 1e6);
    }
    return 0;
}
