// BGZF output: text cut into blocks, each a gzip member of its own whose
// header carries the "BC" extra subfield with the member's size, closed by
// the customary empty block. Any gzip reader reads the file whole; a BGZF
// reader may decompress its blocks apart. Deflate is libdeflate's, whose
// output is a function of the text alone: the same text gives the same
// file on every run.
#ifndef ZARN_IO_BGZF_WRITER_H
#define ZARN_IO_BGZF_WRITER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "io/output_file.h"

struct libdeflate_compressor;

class BgzfWriter {
public:
    // Text held per block: what a block's deflated data, with its 26 bytes
    // of header and footer, fit in 64 KiB even when it does not compress.
    static constexpr std::size_t block_text = 65280;
    // The block that closes a file, by which a reader tells a whole file
    // from one cut between blocks.
    static const std::string_view end_block;

    // Writes into out, which stays owned by the caller.
    explicit BgzfWriter(OutputFile &out);
    BgzfWriter(const BgzfWriter &) = delete;
    BgzfWriter &operator=(const BgzfWriter &) = delete;
    ~BgzfWriter();

    void write(std::string_view text);
    // Writes the last partial block and the end block; the caller then
    // commits the file.
    void finish();

private:
    void write_block(std::string_view text);

    OutputFile &out_;
    std::string pending_;
    libdeflate_compressor *compressor_;
    std::vector<std::uint8_t> block_;
};

#endif
