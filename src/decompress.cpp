#include "decompress.h"

#include <cerrno>
#include <cstring>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

Compression detect_compression(const unsigned char *head, std::size_t size) {
    if (size < 3 || head[0] != 0x1f || head[1] != 0x8b || head[2] != 8) return Compression::none;
    // BGZF: FEXTRA set, XLEN = 6, subfield "BC" of length 2 (the block size).
    if (size >= 16 && (head[3] & 4) && head[10] == 6 && head[11] == 0 && head[12] == 'B' && head[13] == 'C' &&
        head[14] == 2 && head[15] == 0)
        return Compression::bgzf;
    return Compression::gzip;
}

struct GzipReader::State {
    inflate_state inflate;
};

GzipReader::GzipReader(int fd, std::vector<unsigned char> already) : fd_(fd), state_(new State()), in_(1 << 18) {
    if (already.size() > in_.size()) in_.resize(already.size());
    if (!already.empty()) std::memcpy(in_.data(), already.data(), already.size());
    in_end_ = already.size();
}

GzipReader::~GzipReader() = default;

// Keeps the unread input and reads more after it; false at the end of the
// file.
bool GzipReader::refill() {
    if (input_eof_) return false;
    if (in_begin_ > 0) {
        std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
        in_end_ -= in_begin_;
        in_begin_ = 0;
    }
    if (in_end_ == in_.size()) return true;
    ssize_t got;
    do {
        got = ::read(fd_, in_.data() + in_end_, in_.size() - in_end_);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        error_ = std::strerror(errno);
        return false;
    }
    if (got == 0) {
        input_eof_ = true;
        return false;
    }
    in_end_ += static_cast<std::size_t>(got);
    return true;
}

long GzipReader::read(char *out, std::size_t capacity) {
    if (finished_ || !error_.empty()) return error_.empty() ? 0 : -1;
    inflate_state &st = state_->inflate;
    std::size_t produced = 0;
    while (produced < capacity) {
        if (!member_open_) {
            // Between members: another one follows, or the data end here.
            if (in_begin_ == in_end_ && !refill()) {
                if (!error_.empty()) return -1;
                if (members_ == 0) {
                    error_ = "the file holds no gzip member";
                    return -1;
                }
                finished_ = true;
                break;
            }
            // ISA-L's header parser misreads a gzip header that arrives in
            // pieces: a member starts only with its whole header at hand
            // (headers are short; 64 KiB holds any BGZF block whole).
            while (in_end_ - in_begin_ < (std::size_t(1) << 16) && !input_eof_) {
                const std::size_t before = in_end_ - in_begin_;
                if (!refill()) {
                    if (!error_.empty()) return -1;
                    break;
                }
                if (in_end_ - in_begin_ == before) break;
            }
            if (in_[in_begin_] != 0x1f) {
                error_ = "data follow the last gzip member";
                return -1;
            }
            // Fields the initialisation leaves alone (the history size among
            // them) must not carry garbage from an earlier member.
            std::memset(&st, 0, sizeof st);
            isal_inflate_init(&st);
            st.crc_flag = ISAL_GZIP;
            member_open_ = true;
        }
        st.next_in = in_.data() + in_begin_;
        st.avail_in = static_cast<std::uint32_t>(in_end_ - in_begin_);
        st.next_out = reinterpret_cast<std::uint8_t *>(out + produced);
        const std::size_t room = capacity - produced;
        st.avail_out = room > 0x40000000u ? 0x40000000u : static_cast<std::uint32_t>(room);
        const std::uint32_t before = st.avail_out;
        const std::size_t consumed_from = in_begin_;
        const int status = isal_inflate(&st);
        in_begin_ = static_cast<std::size_t>(st.next_in - in_.data());
        produced += before - st.avail_out;
        if (status < 0) {
            error_ = status == ISAL_INCORRECT_CHECKSUM ? "a gzip member fails its CRC-32 check"
                                                       : "the data are not valid gzip";
            return -1;
        }
        if (st.block_state == ISAL_BLOCK_FINISH) {
            member_open_ = false;
            members_++;
            continue;
        }
        // The member needs more input (all of it taken, or no progress).
        const bool stalled = st.avail_out == before && in_begin_ == consumed_from;
        if (st.avail_out > 0 && (in_begin_ == in_end_ || stalled) && !refill()) {
            if (error_.empty()) error_ = "the gzip data end in the middle of a member (truncated file)";
            return -1;
        }
    }
    return static_cast<long>(produced);
}
