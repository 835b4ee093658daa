// BGZF output: files written here are taken for BGZF by the reading layer,
// read back whole through it and through the gzip program, and are made of
// blocks whose header sizes are true, closed by the empty block.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "io/bgzf_writer.h"
#include "io/decompress.h"
#include "io/output_file.h"
#include "io/reader.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t block_text = BgzfWriter::block_text;

// Lines of `width` bytes (the line feed included) up to `size` bytes.
// Printable text compresses; `noisy` bytes (any but NUL, white space and
// line feed) hardly do, so that a block's deflate data are at their
// largest.
std::string lines(std::size_t size, std::size_t width, bool noisy = false) {
    std::mt19937 random(12345);
    std::string text;
    while (text.size() < size) {
        const std::size_t end = std::min(size, text.size() + width);
        text += 'g';
        while (text.size() + 1 < end) {
            const unsigned value = noisy ? 33 + random() % 223 : '0' + random() % 10;
            text += static_cast<char>(value);
        }
        if (text.size() < end) text += '\n';
    }
    return text;
}

// One member of the file: where it starts and what its header and footer
// say.
struct Block {
    std::size_t offset, size, text_size;
};

// The members of a BGZF file by their BC sizes; fails the test on a member
// whose header is not a BGZF one.
std::vector<Block> blocks_of(const std::string &file) {
    std::vector<Block> blocks;
    std::size_t at = 0;
    while (at < file.size()) {
        EXPECT_GE(file.size() - at, 28u) << "a member cut short at " << at;
        if (file.size() - at < 28) break;
        const auto byte = [&](std::size_t k) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + k]));
        };
        EXPECT_TRUE(byte(0) == 0x1f && byte(1) == 0x8b && byte(2) == 8 && byte(3) == 4) << "at " << at;
        EXPECT_TRUE(byte(10) == 6 && byte(11) == 0 && byte(12) == 'B' && byte(13) == 'C' && byte(14) == 2 &&
                    byte(15) == 0)
            << "at " << at;
        const std::size_t size = (byte(16) | byte(17) << 8) + 1;
        EXPECT_LE(at + size, file.size()) << "the block at " << at << " runs past the end";
        if (at + size > file.size()) break;
        const auto footer = [&](std::size_t k) { return byte(size - 4 + k); };
        blocks.push_back({at, size, footer(0) | footer(1) << 8 | footer(2) << 16 | footer(3) << 24});
        at += size;
    }
    return blocks;
}

// The text as the rows of RowReader give it back, and the decompressed copy
// it keeps.
void read_back(const fs::path &path, std::string &rows, std::string &copy) {
    RowReader in(path.string());
    in.keep_copy();
    ASSERT_TRUE(in.open());
    for (std::string_view row; in.next_row(row);) (rows += row) += '\n';
    const int fd = in.take_copy();
    ASSERT_GE(fd, 0);
    char buffer[1 << 16];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        copy.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
}

struct Case {
    const char *name;
    std::string text;
    std::size_t blocks;  // with text, the end block left out
    std::vector<std::size_t> writes;  // sizes of the writes; the rest in one
};

class BgzfWriterCase : public ::testing::TestWithParam<Case> {};

TEST_P(BgzfWriterCase, ReadsBackWhole) {
    const Case &c = GetParam();
    const fs::path dir = fresh_dir(std::string("bgzf-") + c.name);
    const fs::path path = dir / "out.gz";
    {
        OutputFile out(path.string());
        BgzfWriter writer(out);
        std::size_t at = 0;
        for (std::size_t size : c.writes) {
            writer.write(std::string_view(c.text).substr(at, size));
            at += size;
        }
        writer.write(std::string_view(c.text).substr(at));
        writer.finish();
        out.commit();
    }
    const std::string file = read_file(path);
    ASSERT_GE(file.size(), BgzfWriter::end_block.size());
    EXPECT_EQ(detect_compression(reinterpret_cast<const unsigned char *>(file.data()), file.size()),
              Compression::bgzf);

    const std::vector<Block> blocks = blocks_of(file);
    ASSERT_EQ(blocks.size(), c.blocks + 1);
    EXPECT_EQ(file.substr(blocks.back().offset), BgzfWriter::end_block);
    std::size_t total = 0;
    for (std::size_t k = 0; k < c.blocks; ++k) {
        EXPECT_LE(blocks[k].size, 65536u);
        EXPECT_GT(blocks[k].text_size, 0u);
        // Every block but the last is full.
        if (k + 1 < c.blocks) {
            EXPECT_EQ(blocks[k].text_size, block_text) << "block " << k;
        }
        total += blocks[k].text_size;
    }
    EXPECT_EQ(total, c.text.size());

    std::string rows, copy;
    read_back(path, rows, copy);
    EXPECT_TRUE(rows == c.text) << "the rows differ";
    EXPECT_TRUE(copy == c.text) << "the decompressed copy differs";

    const fs::path plain = dir / "plain.txt";
    const std::string command = "gzip -dc '" + path.string() + "' > '" + plain.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_TRUE(read_file(plain) == c.text) << "gzip -dc gives other bytes";
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, BgzfWriterCase,
    ::testing::Values(Case{"empty", "", 0, {}},
                      Case{"one_line", "G1\t1\t100\tA\tC\t3\t10\t0.5\t1\n", 1, {}},
                      Case{"exactly_one_block", lines(block_text, 80), 1, {}},
                      Case{"one_block_in_small_writes", lines(block_text, 80), 1, {1, 79, 4000, 30000}},
                      // 65,280 = 816 * 80: lines of 81 bytes put one across
                      // the boundary of every block.
                      Case{"line_across_blocks", lines(block_text + 500, 81), 2, {}},
                      Case{"several_blocks", lines(5 * block_text + 17, 97), 6, {block_text - 3, 3, 1}},
                      Case{"incompressible_blocks", lines(3 * block_text, 1000, true), 3, {}}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// The file's bytes are a function of its text: a block compresses the same
// whatever blocks came before it (and whatever the compressor's work memory
// held), so that a run gives the same file every time.
TEST(BgzfWriter, BlockBytesDependOnTheirTextAlone) {
    const fs::path dir = fresh_dir("bgzf-blocks-alone");
    const auto write = [&](const std::string &name, const std::string &text) {
        OutputFile out((dir / name).string());
        BgzfWriter writer(out);
        writer.write(text);
        writer.finish();
        out.commit();
        return read_file(dir / name);
    };
    // Text like a per-study file's: rows of numbers that share prefixes.
    std::mt19937 random(99);
    std::string before, text;
    for (std::string *t : {&before, &text})
        while (t->size() < 4 * block_text) {
            *t += "GENE" + std::to_string(random() % 50) + "\t1\t" + std::to_string(random() % 100000);
            for (unsigned k = random() % 30; k-- > 0;) *t += "\t0." + std::to_string(random() % 100000000);
            *t += '\n';
        }
    before.resize(4 * block_text);
    text.resize(4 * block_text);
    const std::string alone = write("alone.gz", text), after = write("after.gz", before + text);
    const std::vector<Block> a = blocks_of(alone), b = blocks_of(after);
    ASSERT_EQ(a.size(), 5u);
    ASSERT_EQ(b.size(), 9u);
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_TRUE(alone.substr(a[k].offset, a[k].size) == after.substr(b[k + 4].offset, b[k + 4].size))
            << "block " << k << " differs";
    fs::remove_all(dir);
}

TEST(BgzfWriter, EndBlockIsTheEmptyMember) {
    const std::string file(BgzfWriter::end_block);
    ASSERT_EQ(file.size(), 28u);
    const std::vector<Block> blocks = blocks_of(file);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].size, 28u);
    EXPECT_EQ(blocks[0].text_size, 0u);
}

}  // namespace
