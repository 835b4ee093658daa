#include "io/decompress.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <isa-l.h>
#include <isa-l/igzip_lib.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "base/file_io.h"

Compression detect_compression(const unsigned char *head, std::size_t size) {
    // The two magic bytes alone claim gzip: a file that has them but is not
    // valid gzip (another method byte, say) is refused as damaged, never
    // read as text.
    if (size < 2 || head[0] != 0x1f || head[1] != 0x8b) return Compression::none;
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

// A BGZF worker's compressed input and inflate state, made before the
// workers start (storage that runs out stops the caller, not a worker).
struct GzipReader::WorkerSpace {
    std::vector<unsigned char> input;
    std::unique_ptr<inflate_state> state;
};

// The ring of a reader that decompresses ahead. The text is cut into jobs
// of at most a buffer each, in order; job j fills slot j modulo the ring's
// size. Workers claim the next job when its slot is free, fill the slot and
// hand it over; the consumer (read) copies out of the slot of the oldest job
// and frees it when emptied. A slot's contents belong to whichever side
// holds it (its state, under the lock, says which), so they need no lock.
struct GzipReader::Ahead {
    enum class State { free, filling, full };
    // How the text goes on after a slot's bytes.
    enum class Then { more, end, failed, sequential };
    struct Slot {
        std::unique_ptr<char[]> data;  // capacity bytes
        std::size_t size = 0;
        State state = State::free;
        Then then = Then::more;
        std::uint64_t resume_at = 0;  // Then::sequential: the compressed offset to go on from
    };
    std::vector<Slot> slots;
    std::size_t capacity = 0;
    std::mutex lock;
    std::condition_variable filled, emptied;
    // Under the lock.
    bool stop = false;         // the consumer needs no more jobs
    bool claimed_all = false;  // the job that ends the text is claimed
    std::uint64_t next_job = 0;
    std::uint64_t next_block = 0;  // BGZF: compressed offset of the next job
    // Fixed before the workers start.
    bool blocks = false;
    std::uint64_t start = 0;  // where the compressed data start in the file
    // The consumer's own.
    std::uint64_t consume_job = 0;
    std::size_t offset = 0;
    bool holding = false, sequential = false;
    std::vector<WorkerSpace> spaces;
    std::vector<std::thread> workers;

    // Waits until the next job's slot is free and claims it; null when no
    // job is left to claim.
    Slot *claim(std::unique_lock<std::mutex> &guard) {
        emptied.wait(guard, [&] { return stop || claimed_all || slots[next_job % slots.size()].state == State::free; });
        if (stop || claimed_all) return nullptr;
        Slot &slot = slots[next_job++ % slots.size()];
        slot.state = State::filling;
        return &slot;
    }
    void publish(Slot &slot) {
        {
            std::lock_guard<std::mutex> guard(lock);
            slot.state = State::full;
        }
        filled.notify_one();
    }
    void stop_workers() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stop = true;
        }
        emptied.notify_all();
    }
};

namespace {

// pread until count bytes or the end of the file; false on a read error.
bool read_at(int fd, unsigned char *to, std::size_t count, std::uint64_t at, std::size_t &got) {
    int error = 0;
    got = pread_fully(fd, to, count, at, error);
    return error == 0;
}

// The whole size (BSIZE + 1) of the BGZF block at p, from its "BC" extra
// subfield; 0 when the first `avail` bytes do not start a BGZF block
// header, and -1 when they start one but end too soon to say.
long bgzf_block_size(const unsigned char *p, std::size_t avail) {
    if (avail < 12) return -1;
    if (p[0] != 0x1f || p[1] != 0x8b || p[2] != 8 || !(p[3] & 4)) return 0;
    const std::size_t xlen = p[10] | std::size_t(p[11]) << 8;
    if (avail < 12 + xlen) return -1;
    for (std::size_t at = 12; at + 4 <= 12 + xlen;) {
        const std::size_t length = p[at + 2] | std::size_t(p[at + 3]) << 8;
        if (p[at] == 'B' && p[at + 1] == 'C' && length == 2 && at + 6 <= 12 + xlen) {
            const std::size_t size = (p[at + 4] | std::size_t(p[at + 5]) << 8) + 1;
            return size >= 12 + xlen + 8 ? static_cast<long>(size) : 0;
        }
        at += 4 + length;
    }
    return 0;
}

}  // namespace

GzipReader::~GzipReader() {
    if (ahead_) {
        ahead_->stop_workers();
        for (auto &worker : ahead_->workers) worker.join();
    }
}

void GzipReader::read_ahead(int workers, std::size_t buffer_size) {
    if (ahead_) return;
    ahead_ = std::make_unique<Ahead>();
    Ahead &a = *ahead_;
    // BGZF blocks in a regular file are decompressed by several workers;
    // anything else by one, in order.
    struct stat st;
    const off_t here = ::lseek(fd_, 0, SEEK_CUR);
    if (workers > 1 && in_end_ == 0 && here >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
        unsigned char head[16];
        std::size_t got;
        a.blocks = read_at(fd_, head, sizeof head, static_cast<std::uint64_t>(here), got) &&
                   detect_compression(head, got) == Compression::bgzf;
    }
    if (!a.blocks) workers = 1;
    // More workers than a few outrun the reader of the text.
    workers = std::min(workers, 4);
    a.start = a.next_block = here >= 0 ? static_cast<std::uint64_t>(here) : 0;
    a.slots.resize(4 * static_cast<std::size_t>(workers) + 2);
    a.capacity = std::max<std::size_t>(buffer_size, 1);
    for (auto &slot : a.slots) slot.data.reset(new char[a.capacity]);
    // A thread that cannot be started (the system's limits) leaves the work
    // to those that could, or, with none, to the reads themselves.
    try {
        if (!a.blocks) {
            a.workers.emplace_back(&GzipReader::produce, this);
            return;
        }
        a.spaces.resize(static_cast<std::size_t>(workers));
        for (auto &space : a.spaces) {
            space.input.resize(a.capacity + (std::size_t(1) << 16));
            space.state = std::make_unique<inflate_state>();
        }
        for (auto &space : a.spaces) a.workers.emplace_back(&GzipReader::produce_blocks, this, std::ref(space));
    } catch (const std::system_error &) {
        if (a.workers.empty()) ahead_.reset();
    }
}

// The one worker of a stream: the slots filled in turn from the streaming
// decompression.
void GzipReader::produce() {
    Ahead &a = *ahead_;
    for (;;) {
        Ahead::Slot *slot;
        {
            std::unique_lock<std::mutex> guard(a.lock);
            slot = a.claim(guard);
        }
        if (!slot) return;
        bool failed;
        slot->size = decompress(slot->data.get(), a.capacity, failed);
        const Ahead::Then then = failed ? Ahead::Then::failed
                                 : slot->size < a.capacity ? Ahead::Then::end
                                                           : Ahead::Then::more;
        slot->then = then;
        a.publish(*slot);
        if (then != Ahead::Then::more) return;
    }
}

// A worker of a BGZF file: claims the next job and cuts it (under the lock)
// as the whole blocks that follow the last job's, as many as a slot holds,
// then decompresses them into its slot, each block on its own with its
// CRC-32 and length checked. Whatever is not a sound BGZF block (a damaged
// or truncated block, another kind of member, data after the last block,
// a read error) ends the job there: the consumer reads the rest of the file
// in order with the streaming decompression, which reports the fault just
// as a reading in order from the start would.
void GzipReader::produce_blocks(WorkerSpace &space) {
    Ahead &a = *ahead_;
    std::vector<unsigned char> &input = space.input;
    inflate_state &st = *space.state;
    // The blocks of a job: where in input, their size and their text's.
    struct Block {
        std::size_t at, size, length;
    };
    std::vector<Block> blocks;
    blocks.reserve(a.capacity / 1024 + 64);
    for (;;) {
        Ahead::Slot *slot;
        std::uint64_t first;
        Ahead::Then then = Ahead::Then::more;
        std::size_t at = 0;
        bool last;
        {
            std::unique_lock<std::mutex> guard(a.lock);
            slot = a.claim(guard);
            if (!slot) return;
            first = a.next_block;
            std::size_t got;
            const bool read_ok = read_at(fd_, input.data(), input.size(), first, got);
            const bool whole = read_ok && got == input.size();
            const std::size_t room = a.capacity;
            std::size_t length = 0;
            blocks.clear();
            for (;;) {
                if (at == got) {
                    // The end of the file (the sequential reading says what
                    // a file without any block is), or of what was read.
                    if (!whole) then = read_ok && first + at > a.start ? Ahead::Then::end : Ahead::Then::sequential;
                    break;
                }
                const long size = bgzf_block_size(input.data() + at, got - at);
                if (size < 0 || (size > 0 && static_cast<std::size_t>(size) > got - at)) {
                    if (!whole) then = Ahead::Then::sequential;
                    break;
                }
                if (size == 0) {
                    then = Ahead::Then::sequential;
                    break;
                }
                const unsigned char *footer = input.data() + at + size - 4;
                const std::size_t isize = footer[0] | std::size_t(footer[1]) << 8 | std::size_t(footer[2]) << 16 |
                                          std::size_t(footer[3]) << 24;
                if (isize > room) {
                    then = Ahead::Then::sequential;
                    break;
                }
                if (length + isize > room) break;
                blocks.push_back({at, static_cast<std::size_t>(size), isize});
                at += static_cast<std::size_t>(size);
                length += isize;
            }
            // (A job of no block cannot happen with a buffer larger than any
            // block; it would never end.)
            if (blocks.empty() && then == Ahead::Then::more) then = Ahead::Then::sequential;
            a.next_block = first + at;
            last = then != Ahead::Then::more;
            if (last) a.claimed_all = true;
        }
        if (last) a.emptied.notify_all();
        std::size_t produced = 0;
        for (const Block &b : blocks) {
            std::memset(&st, 0, sizeof st);
            isal_inflate_init(&st);
            st.crc_flag = ISAL_GZIP;
            st.next_in = input.data() + b.at;
            st.avail_in = static_cast<std::uint32_t>(b.size);
            st.next_out = reinterpret_cast<std::uint8_t *>(slot->data.get() + produced);
            st.avail_out = static_cast<std::uint32_t>(b.length);
            const int status = isal_inflate(&st);
            if (status != ISAL_DECOMP_OK || st.block_state != ISAL_BLOCK_FINISH || st.avail_out != 0 ||
                st.avail_in != 0) {
                then = Ahead::Then::sequential;
                at = b.at;
                break;
            }
            produced += b.length;
        }
        slot->size = produced;
        slot->then = then;
        slot->resume_at = first + at;
        a.publish(*slot);
    }
}

long GzipReader::read_from_ring(char *out, std::size_t capacity) {
    Ahead &a = *ahead_;
    std::size_t produced = 0;
    while (produced < capacity) {
        if (a.sequential) {
            bool failed;
            produced += decompress(out + produced, capacity - produced, failed);
            if (failed) return -1;
            break;
        }
        Ahead::Slot &slot = a.slots[a.consume_job % a.slots.size()];
        if (!a.holding) {
            std::unique_lock<std::mutex> guard(a.lock);
            a.filled.wait(guard, [&] { return slot.state == Ahead::State::full; });
            a.holding = true;
            a.offset = 0;
        }
        if (a.offset < slot.size) {
            const std::size_t take = std::min(capacity - produced, slot.size - a.offset);
            std::memcpy(out + produced, slot.data.get() + a.offset, take);
            a.offset += take;
            produced += take;
            continue;
        }
        // The slot is emptied: what comes next? The workers have stopped
        // after a failed or final slot (the one of a stream wrote error_
        // before handing the slot over).
        switch (slot.then) {
        case Ahead::Then::failed:
            return -1;
        case Ahead::Then::end:
            return static_cast<long>(produced);
        case Ahead::Then::sequential:
            // The rest of the file in order, from the block the workers
            // could not take.
            a.stop_workers();
            if (::lseek(fd_, static_cast<off_t>(slot.resume_at), SEEK_SET) < 0) {
                error_ = std::strerror(errno);
                return -1;
            }
            in_begin_ = in_end_ = 0;
            input_eof_ = member_open_ = finished_ = false;
            members_ = slot.resume_at > a.start ? 1 : 0;
            a.sequential = true;
            continue;
        case Ahead::Then::more:
            break;
        }
        {
            std::lock_guard<std::mutex> guard(a.lock);
            slot.state = Ahead::State::free;
            a.holding = false;
        }
        a.emptied.notify_all();
        a.consume_job++;
    }
    return static_cast<long>(produced);
}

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
    if (ahead_) return read_from_ring(out, capacity);
    bool failed;
    const std::size_t produced = decompress(out, capacity, failed);
    return failed ? -1 : static_cast<long>(produced);
}

std::size_t GzipReader::decompress(char *out, std::size_t capacity, bool &failed) {
    failed = !error_.empty();
    if (finished_ || failed) return 0;
    // Every fault below sets error_ and leaves through here.
    auto fault = [&](std::size_t produced) {
        failed = true;
        return produced;
    };
    inflate_state &st = state_->inflate;
    std::size_t produced = 0;
    while (produced < capacity) {
        if (!member_open_) {
            // Between members: another one follows, or the data end here.
            if (in_begin_ == in_end_ && !refill()) {
                if (!error_.empty()) return fault(produced);
                if (members_ == 0) {
                    error_ = "the file holds no gzip member";
                    return fault(produced);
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
                    if (!error_.empty()) return fault(produced);
                    break;
                }
                if (in_end_ - in_begin_ == before) break;
            }
            if (in_[in_begin_] != 0x1f) {
                error_ = "data follow the last gzip member";
                return fault(produced);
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
            // A fault found with the output full (a member's check after its
            // last byte) is reported by the next read, which asks for more:
            // where a read fails does not depend on the sizes of the reads.
            if (produced == capacity) return produced;
            return fault(produced);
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
            return fault(produced);
        }
    }
    return produced;
}

std::string compression_library_version() {
    return std::to_string(ISAL_MAJOR_VERSION) + "." + std::to_string(ISAL_MINOR_VERSION) + "." +
           std::to_string(ISAL_PATCH_VERSION);
}
