// Decompression of gzip and BGZF files, against files written by the gzip
// and bgzip programs (tests/data/compressed) and larger ones written here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "io/decompress.h"
#include "gzip_writer.h"
#include "test_files.h"

namespace {

const std::string dir = std::string(ZARN_DATA) + "/compressed/";

// How a reader runs: in the caller's thread (workers 0), or decompressing
// ahead with that many workers into buffers of the given size.
struct Mode {
    int workers;
    std::size_t buffer;
};

// Everything a reader gives, in reads of `chunk` bytes; false on an error.
bool read_all(const std::string &path, std::size_t chunk, std::string &out, std::string &error,
              std::size_t head_bytes = 16, Mode mode = {0, 0}) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    std::vector<unsigned char> head(head_bytes);
    head.resize(static_cast<std::size_t>(::read(fd, head.data(), head.size())));
    long got;
    {
        GzipReader reader(fd, head);
        if (mode.workers > 0) reader.read_ahead(mode.workers, mode.buffer);
        std::vector<char> buffer(chunk);
        out.clear();
        while ((got = reader.read(buffer.data(), buffer.size())) > 0)
            out.append(buffer.data(), static_cast<std::size_t>(got));
        error = reader.error();
    }
    ::close(fd);
    return got == 0;
}

// A text of rows like a score file's, some 300 KB, that compresses about
// as well as one.
std::string score_text() {
    std::mt19937 random(7);
    std::normal_distribution<double> normal;
    std::string text;
    char row[128];
    for (int gene = 0; text.size() < 300000; gene++)
        for (int i = 0; i < 1 + gene % 5; i++) {
            std::snprintf(row, sizeof row, "GENE%d %.6g %.6g %.6g\n", gene, normal(random), normal(random),
                          normal(random));
            text += row;
        }
    return text;
}

// A file of the temporary directory, named after the process so that test
// programs running at the same time do not share it.
std::string temporary(const std::string &name, const std::string &data) {
    const std::string path = testing::TempDir() + "decompress-" + std::to_string(::getpid()) + "-" + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

// The ways of decompressing ahead: one worker (a stream) with large and
// small buffers; several workers on BGZF blocks, a few blocks or one per
// buffer; and buffers smaller than a block, which leave every block to the
// reading in order.
const Mode ahead_modes[] = {{1, std::size_t(4) << 20}, {1, 1000}, {2, 30000}, {4, 10000}, {2, 5000}};

}  // namespace

TEST(Decompress, RecognisesTheFormatByItsFirstBytes) {
    for (const auto &c : std::vector<std::pair<std::string, Compression>>{{"plain.txt", Compression::none},
                                                                          {"plain.txt.gz", Compression::gzip},
                                                                          {"members.txt.gz", Compression::gzip},
                                                                          {"plain.txt.bgz", Compression::bgzf}}) {
        const std::string data = read_file(dir + c.first);
        EXPECT_EQ(detect_compression(reinterpret_cast<const unsigned char *>(data.data()), data.size()), c.second)
            << c.first;
    }
    // The magic alone claims gzip, whatever follows: such a file is then
    // refused as damaged gzip, never read as text.
    const unsigned char short_head[] = {0x1f, 0x8b}, other_method[] = {0x1f, 0x8b, 'X', ' ', '1'};
    EXPECT_EQ(detect_compression(short_head, 2), Compression::gzip);
    EXPECT_EQ(detect_compression(other_method, 5), Compression::gzip);
    EXPECT_EQ(detect_compression(short_head, 1), Compression::none);
}

// One member, several members (concatenated files) and BGZF blocks with
// its empty end-of-file block give the original bytes, whatever the size of
// the reads and however much was read ahead to recognise the format.
TEST(Decompress, GivesTheOriginalBytes) {
    const std::string plain = read_file(dir + "plain.txt");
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

// Decompressing ahead gives the bytes of the reading in order, whatever the
// file (one member, many, BGZF blocks, BGZF followed by a plain member), the
// workers, the buffers and the reads.
TEST(Decompress, ReadingAheadGivesTheSameBytes) {
    const std::string text = score_text();
    std::vector<std::size_t> at;
    const std::string blocks = gzip_writer::bgzf(text, 10000, &at);
    // A block size field that is wrong (it is no part of gzip; the blocks
    // are read in order from there on).
    std::string wrong_size = blocks;
    wrong_size[at[12] + 17] = static_cast<char>(wrong_size[at[12] + 17] ^ 0x10);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"one.gz", gzip_writer::gzip(text)},
        {"members.gz", gzip_writer::gzip(text, 50000)},
        {"blocks.bgz", blocks},
        {"no-end-block.bgz", blocks.substr(0, at.back())},
        {"wrong-size.bgz", wrong_size},
        {"mixed.bgz", blocks + gzip_writer::gzip("tail\n")}};
    for (const auto &file : files) {
        const std::string path = temporary(file.first, file.second);
        const std::string expected = file.first == "mixed.bgz" ? text + "tail\n" : text;
        for (const Mode &mode : ahead_modes)
            for (std::size_t chunk : {std::size_t(7), std::size_t(10000), std::size_t(1) << 16}) {
                std::string out, error;
                EXPECT_TRUE(read_all(path, chunk, out, error, 0, mode)) << file.first << ": " << error;
                EXPECT_TRUE(out == expected) << file.first << " workers " << mode.workers << " buffer " << mode.buffer
                                             << " chunk " << chunk;
            }
        std::remove(path.c_str());
    }
    // The small files of the gzip and bgzip programs, the format recognised
    // from bytes read before.
    const std::string plain = read_file(dir + "plain.txt");
    for (const char *name : {"plain.txt.gz", "members.txt.gz", "plain.txt.bgz"})
        for (const Mode &mode : ahead_modes) {
            std::string out, error;
            EXPECT_TRUE(read_all(dir + name, 100, out, error, 16, mode)) << name << ": " << error;
            EXPECT_EQ(out, plain) << name << " workers " << mode.workers;
        }
}

// A damaged file read ahead fails at the same read, with the same reason,
// as read in order: the read that asks for bytes past the last good one.
// (Reads of a few hundred bytes or less are left out: ISA-L then decodes
// ahead into a buffer of its own and can find a fault in data not yet
// asked for.)
TEST(Decompress, ReadingAheadFailsWhereReadingInOrderFails) {
    const std::string text = score_text();
    std::vector<std::size_t> at;
    const std::string blocks = gzip_writer::bgzf(text, 10000, &at);
    ASSERT_GT(at.size(), 25u);
    const std::string one = gzip_writer::gzip(text);
    auto damaged = [](std::string data, std::size_t where, char mask) {
        data[where] = static_cast<char>(data[where] ^ mask);
        return data;
    };
    const struct {
        const char *name;
        std::string data;
    } cases[] = {
        {"deflate.bgz", damaged(blocks, at[12] + 300, 0x55)},
        {"crc.bgz", damaged(blocks, at[13] - 8, 1)},
        {"header.bgz", damaged(blocks, at[12] + 2, 1)},
        {"truncated.bgz", blocks.substr(0, at[20] + 500)},
        {"trailing.bgz", blocks + "junk"},
        {"deflate.gz", damaged(one, one.size() / 2, 0x55)},
        {"truncated.gz", one.substr(0, one.size() / 2)},
    };
    for (const auto &c : cases) {
        const std::string path = temporary(c.name, c.data);
        for (std::size_t chunk : {std::size_t(4096), std::size_t(10000), std::size_t(1) << 16}) {
            std::string in_order, error;
            EXPECT_FALSE(read_all(path, chunk, in_order, error, 0)) << c.name;
            EXPECT_FALSE(error.empty()) << c.name;
            for (const Mode &mode : ahead_modes) {
                std::string out, ahead_error;
                EXPECT_FALSE(read_all(path, chunk, out, ahead_error, 0, mode)) << c.name;
                EXPECT_EQ(ahead_error, error) << c.name << " workers " << mode.workers << " buffer " << mode.buffer;
                EXPECT_TRUE(out == in_order) << c.name << " workers " << mode.workers << " buffer " << mode.buffer
                                             << " chunk " << chunk << ": " << out.size() << " bytes, not "
                                             << in_order.size();
            }
        }
        std::remove(path.c_str());
    }
    // A failed check comes after the member's last byte: reads that end
    // there succeed, and the next one fails.
    const std::string path = temporary("crc.bgz", damaged(blocks, at[13] - 8, 1));
    for (const Mode &mode : {Mode{0, 0}, Mode{2, 30000}}) {
        std::string out, error;
        EXPECT_FALSE(read_all(path, 10000, out, error, 0, mode));
        EXPECT_EQ(out.size(), 130000u) << "workers " << mode.workers;
        EXPECT_EQ(error, "a gzip member fails its CRC-32 check");
    }
    std::remove(path.c_str());
}
