// Decompression of gzip and BGZF input files, recognised by their first
// bytes rather than their names.
#ifndef ZARN_DECOMPRESS_H
#define ZARN_DECOMPRESS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class Compression { none, gzip, bgzf };

// What the first bytes of a file say: the gzip magic 1f 8b is gzip (a
// file with the magic that is not valid gzip fails to decompress, and is
// refused as damaged); with method 8 (deflate) and the extra subfield "BC"
// in the first member's header it is BGZF (the blocked gzip of htslib's
// bgzip), which is also valid gzip.
Compression detect_compression(const unsigned char *head, std::size_t size);

// Streaming decompression of a gzip file from a file descriptor, member
// after member (concatenated gzip files and BGZF blocks alike), with every
// member's CRC-32 and length checked. Uses Intel's ISA-L inflate.
//
// A reader may decompress ahead in threads of its own (read_ahead), so
// that decompression and the caller's work on the text overlap. What read()
// returns is the same either way, faults included: a read fails when it
// asks for bytes past the last good one, and its partial output is lost.
// (A read of a few hundred bytes or less may fail a little sooner before
// invalid deflate data, in the caller's thread only: ISA-L then decodes
// ahead into a buffer of its own.)
class GzipReader {
public:
    // fd is read from its current position; `already` holds bytes that were
    // read from it before (for instance to recognise the format) and come
    // first. The descriptor stays owned by the caller.
    GzipReader(int fd, std::vector<unsigned char> already = {});
    ~GzipReader();
    GzipReader(const GzipReader &) = delete;
    GzipReader &operator=(const GzipReader &) = delete;

    // Decompresses ahead from now on, in threads of its own, into a ring of
    // buffers of buffer_size bytes (a few per worker: the memory it holds).
    // BGZF data in a regular file are decompressed by up to `workers`
    // threads, block by block; anything else by one, in order. Call before
    // the first read. (Small buffers measured best: the text is read while
    // still in the processor's cache.)
    void read_ahead(int workers = 1, std::size_t buffer_size = std::size_t(1) << 18);

    // Exactly capacity decompressed bytes into out, fewer only at the end of
    // the data; 0 at the end. -1 when the data are not valid gzip (error()
    // says why) or the file cannot be read (error() holds the system's
    // reason).
    long read(char *out, std::size_t capacity);
    const std::string &error() const { return error_; }

private:
    struct Ahead;
    struct WorkerSpace;
    // What read() does in the calling thread: the bytes produced, with
    // failed set when a fault came before capacity bytes.
    std::size_t decompress(char *out, std::size_t capacity, bool &failed);
    long read_from_ring(char *out, std::size_t capacity);
    void produce();
    void produce_blocks(WorkerSpace &space);
    bool refill();

    int fd_;
    struct State;
    std::unique_ptr<State> state_;
    std::vector<unsigned char> in_;
    std::size_t in_begin_ = 0, in_end_ = 0;
    bool input_eof_ = false, member_open_ = false, finished_ = false;
    std::uint64_t members_ = 0;
    std::string error_;
    std::unique_ptr<Ahead> ahead_;
};

// The version of ISA-L, the compression library, the program was built with.
std::string compression_library_version();

#endif
