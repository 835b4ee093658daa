// A PNG file's pixels, for the tests that look at a rendered picture: 8-bit
// RGB or RGBA, not interlaced (what rsvg-convert writes), decoded with
// zlib and the five scanline filters (none, sub, up, average, Paeth).
#ifndef ZARN_TESTS_PNG_READER_H
#define ZARN_TESTS_PNG_READER_H

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// Decodes the bytes of a PNG into pixels that a test can probe by coordinate. Control runs once
// through the chunks to take the dimensions and gather the compressed data, then inflates that
// data in one call. Each scanline is then unfiltered against the finished row above it and widened
// to four bytes a pixel.
struct PngImage {
    int width = 0, height = 0;
    // RGBA, row by row.
    std::vector<unsigned char> rgba;
    struct Rgb {
        int r, g, b;
    };
    // The pixel starts at byte (y * width + x) * 4: with width 10, (3, 2) starts at byte 92. Both
    // coordinates must lie inside the picture. Alpha is left out.
    Rgb at(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
        return {rgba[i], rgba[i + 1], rgba[i + 2]};
    }
};

// Empty (width 0) when the bytes are not a PNG of that kind.
inline PngImage read_png(const std::string &bytes) {
    PngImage image;
    // PNG integers are big-endian. The step through unsigned char keeps a byte above 0x7f from
    // being sign-extended where char is signed.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(static_cast<unsigned char>(bytes[at])) << 24) |
               (std::uint32_t(static_cast<unsigned char>(bytes[at + 1])) << 16) |
               (std::uint32_t(static_cast<unsigned char>(bytes[at + 2])) << 8) |
               std::uint32_t(static_cast<unsigned char>(bytes[at + 3]));
    };
    if (bytes.size() < 8 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return image;
    std::string idat;
    int channels = 0;
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, hence the 12 bytes
    // beyond the data.
    for (std::size_t at = 8; at + 12 <= bytes.size();) {
        const std::uint32_t length = be32(at);
        const std::string type = bytes.substr(at + 4, 4);
        if (at + 12 + length > bytes.size()) return image;
        if (type == "IHDR") {
            image.width = static_cast<int>(be32(at + 8));
            image.height = static_cast<int>(be32(at + 12));
            const int depth = bytes[at + 16], colour = bytes[at + 17], interlace = bytes[at + 20];
            channels = colour == 6 ? 4 : colour == 2 ? 3 : 0;
            if (depth != 8 || channels == 0 || interlace != 0) return PngImage{};
        } else if (type == "IDAT") {
            // The data chunks are pieces of one zlib stream, so they must be joined before
            // inflating.
            idat += bytes.substr(at + 8, length);
        }
        at += 12 + length;
    }
    const std::size_t stride = static_cast<std::size_t>(image.width) * channels;
    // Every row is preceded by its filter byte: 10 RGB pixels take 31 bytes.
    std::vector<unsigned char> raw((stride + 1) * image.height);
    uLongf size = raw.size();
    // size goes in as the capacity and comes back as the bytes written; it must fill the rows
    // exactly.
    if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef *>(idat.data()), idat.size()) != Z_OK ||
        size != raw.size())
        return PngImage{};
    // The row above the first one counts as zeros.
    std::vector<unsigned char> previous(stride, 0), row(stride);
    image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
    for (int y = 0; y < image.height; y++) {
        const unsigned char *line = raw.data() + y * (stride + 1);
        const int filter = line[0];
        for (std::size_t i = 0; i < stride; i++) {
            // Neighbours are bytes of the same channel: left, above and above left, with zeros
            // beyond the left edge.
            const int a = i >= static_cast<std::size_t>(channels) ? row[i - channels] : 0, b = previous[i],
                      c = i >= static_cast<std::size_t>(channels) ? previous[i - channels] : 0;
            int predictor = 0;
            if (filter == 1) predictor = a;
            if (filter == 2) predictor = b;
            if (filter == 3) predictor = (a + b) / 2;
            if (filter == 4) {
                // Paeth takes the neighbour nearest to a + b - c, ties going to a, then b. With a
                // = 10, b = 20, c = 15 the distances are 5, 5 and 0, so c wins.
                const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            // The sum wraps modulo 256: 200 + 100 gives 44.
            row[i] = static_cast<unsigned char>(line[1 + i] + predictor);
        }
        for (int x = 0; x < image.width; x++)
            for (int k = 0; k < 4; k++)
                image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4 + k] =
                    k < channels ? row[static_cast<std::size_t>(x) * channels + k] : 255;
        // Filters refer to reconstructed bytes, not to the filtered ones in raw.
        previous = row;
    }
    return image;
}

#endif
