// Decompression of gzip and BGZF files, against files written by the gzip
// and bgzip programs (tests/data/compressed).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "decompress.h"

namespace {

const std::string dir = std::string(ZARN_DATA) + "/compressed/";

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Everything a reader gives, in reads of `chunk` bytes; false on an error.
bool read_all(const std::string &path, std::size_t chunk, std::string &out, std::string &error,
              std::size_t head_bytes = 16) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    std::vector<unsigned char> head(head_bytes);
    head.resize(static_cast<std::size_t>(::read(fd, head.data(), head.size())));
    GzipReader reader(fd, head);
    std::vector<char> buffer(chunk);
    out.clear();
    long got;
    while ((got = reader.read(buffer.data(), buffer.size())) > 0) out.append(buffer.data(), static_cast<std::size_t>(got));
    ::close(fd);
    error = reader.error();
    return got == 0;
}

}  // namespace

TEST(Decompress, RecognisesTheFormatByItsFirstBytes) {
    for (const auto &c : std::vector<std::pair<std::string, Compression>>{{"plain.txt", Compression::none},
                                                                          {"plain.txt.gz", Compression::gzip},
                                                                          {"members.txt.gz", Compression::gzip},
                                                                          {"plain.txt.bgz", Compression::bgzf}}) {
        const std::string data = slurp(dir + c.first);
        EXPECT_EQ(detect_compression(reinterpret_cast<const unsigned char *>(data.data()), data.size()), c.second)
            << c.first;
    }
    const unsigned char short_head[] = {0x1f, 0x8b};
    EXPECT_EQ(detect_compression(short_head, 2), Compression::none);
}

// One member, several members (concatenated files) and BGZF blocks with
// its empty end-of-file block give the original bytes, whatever the size of
// the reads and however much was read ahead to recognise the format.
TEST(Decompress, GivesTheOriginalBytes) {
    const std::string plain = slurp(dir + "plain.txt");
    for (const char *name : {"plain.txt.gz", "members.txt.gz", "plain.txt.bgz"})
        for (std::size_t chunk : {std::size_t(1), std::size_t(7), std::size_t(1) << 16})
            for (std::size_t head : {std::size_t(0), std::size_t(16), std::size_t(700)}) {
                std::string out, error;
                EXPECT_TRUE(read_all(dir + name, chunk, out, error, head)) << name << ": " << error;
                EXPECT_EQ(out, plain) << name << " chunk " << chunk << " head " << head;
            }
}

TEST(Decompress, RefusesDamagedData) {
    const struct {
        const char *name, *error;
    } cases[] = {{"truncated.txt.gz", "the gzip data end in the middle of a member (truncated file)"},
                 {"bad_crc.txt.gz", "a gzip member fails its CRC-32 check"},
                 {"trailing.txt.gz", "data follow the last gzip member"},
                 {"plain.txt", "data follow the last gzip member"}};
    for (const auto &c : cases) {
        std::string out, error;
        EXPECT_FALSE(read_all(dir + c.name, 1 << 16, out, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}
