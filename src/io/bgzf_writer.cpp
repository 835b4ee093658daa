#include "io/bgzf_writer.h"

#include <algorithm>

#include <libdeflate.h>

#include "base/error.h"

namespace {

// Member header: gzip magic, deflate, FEXTRA set, no time, unknown system,
// then 6 bytes of extra field holding the one subfield "BC" of 2 bytes.
constexpr std::uint8_t header[] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff, 6, 0, 'B', 'C', 2, 0};
constexpr std::size_t header_size = sizeof header + 2;  // with the size itself
constexpr std::size_t footer_size = 8;                  // CRC-32, text length
constexpr std::size_t max_block = 65536;

void put_le(std::uint8_t *p, std::uint32_t value, int bytes) {
    for (int k = 0; k < bytes; ++k) p[k] = static_cast<std::uint8_t>(value >> (8 * k));
}

}  // namespace

// The empty block: the header above with size 27, the two bytes of an empty
// final deflate block, CRC 0 and length 0.
const std::string_view BgzfWriter::end_block(
    "\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff\x06\x00\x42\x43\x02\x00\x1b\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00",
    28);

BgzfWriter::BgzfWriter(OutputFile &out)
    : out_(out), compressor_(libdeflate_alloc_compressor(1)), block_(max_block) {
    if (!compressor_) throw FatalError("Error: Out of memory for the compressor of '" + out_.path() + "'.\n");
    pending_.reserve(block_text);
}

BgzfWriter::~BgzfWriter() { libdeflate_free_compressor(compressor_); }

void BgzfWriter::write(std::string_view text) {
    while (!text.empty()) {
        const std::size_t take = std::min(text.size(), block_text - pending_.size());
        pending_.append(text.substr(0, take));
        text.remove_prefix(take);
        if (pending_.size() == block_text) {
            write_block(pending_);
            pending_.clear();
        }
    }
}

void BgzfWriter::finish() {
    if (!pending_.empty()) write_block(pending_);
    pending_.clear();
    out_.write(end_block);
}

// Level 1: the fastest. (ISA-L's fast levels, used for reading, were
// tried here and found to give other bytes from run to run for the same
// text, as the memory's addresses changed.)
void BgzfWriter::write_block(std::string_view text) {
    // Deflate never grows text by more than a stored block's few bytes, so
    // a block of block_text bytes always fits; 0 would say it did not.
    const std::size_t size =
        header_size + libdeflate_deflate_compress(compressor_, text.data(), text.size(), block_.data() + header_size,
                                                  max_block - header_size - footer_size);
    if (size == header_size)
        throw FatalError(format_text("Error: Cannot compress output file '%s'.\n", out_.path().c_str()));
    std::copy(std::begin(header), std::end(header), block_.begin());
    put_le(block_.data() + sizeof header, static_cast<std::uint32_t>(size + footer_size - 1), 2);
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    put_le(block_.data() + size, libdeflate_crc32(0, bytes, text.size()), 4);
    put_le(block_.data() + size + 4, static_cast<std::uint32_t>(text.size()), 4);
    out_.write(std::string_view(reinterpret_cast<const char *>(block_.data()), size + footer_size));
}
