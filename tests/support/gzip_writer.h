// Test inputs: gzip members and BGZF blocks written with ISA-L's deflate,
// so that the tests can build files of any size and damage them at known
// places without the gzip and bgzip programs.
#ifndef ZARN_TESTS_GZIP_WRITER_H
#define ZARN_TESTS_GZIP_WRITER_H

#include <isa-l/igzip_lib.h>

#include <cstring>
#include <string>
#include <vector>

namespace gzip_writer {

// Deflate data of text followed by the gzip trailer (CRC-32, length).
inline std::string deflate_with_trailer(const std::string &text) {
    isal_zstream stream;
    isal_deflate_stateless_init(&stream);
    std::vector<unsigned char> in(text.begin(), text.end());
    std::vector<unsigned char> out(text.size() + text.size() / 8 + 1024);
    stream.next_in = in.data();
    stream.avail_in = static_cast<std::uint32_t>(in.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<std::uint32_t>(out.size());
    stream.end_of_stream = 1;
    stream.gzip_flag = IGZIP_GZIP_NO_HDR;
    if (isal_deflate_stateless(&stream) != COMP_OK) return {};
    return std::string(reinterpret_cast<const char *>(out.data()), stream.total_out);
}

// One gzip member per `member` bytes of text (a plain gzip file when
// member covers the text).
inline std::string gzip(const std::string &text, std::size_t member = std::string::npos) {
    static const char header[] = {0x1f, static_cast<char>(0x8b), 8, 0, 0, 0, 0, 0, 0, 3};
    std::string out;
    std::size_t at = 0;
    do {
        out.append(header, sizeof header);
        out += deflate_with_trailer(text.substr(at, member));
        at = member == std::string::npos ? text.size() : at + member;
    } while (at < text.size());
    return out;
}

// BGZF: one block per `block` bytes of text, then the empty end-of-file
// block, as bgzip writes them. Each block's offset in the result goes to
// offsets when given.
inline std::string bgzf(const std::string &text, std::size_t block = 0xff00,
                        std::vector<std::size_t> *offsets = nullptr) {
    std::string out;
    auto append = [&](const std::string &part) {
        const std::string body = deflate_with_trailer(part);
        const std::size_t size = 18 + body.size() - 1;  // BSIZE: the block's size less one
        const char header[] = {0x1f, static_cast<char>(0x8b), 8, 4, 0, 0, 0, 0, 0, static_cast<char>(0xff), 6, 0,
                               'B', 'C', 2, 0, static_cast<char>(size & 0xff), static_cast<char>(size >> 8)};
        if (offsets) offsets->push_back(out.size());
        out.append(header, sizeof header);
        out += body;
    };
    for (std::size_t at = 0; at < text.size(); at += block) append(text.substr(at, block));
    append("");
    return out;
}

}  // namespace gzip_writer

#endif
