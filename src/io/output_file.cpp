#include "io/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/error.h"

namespace {
// Bytes gathered before they go to the system in one write.
constexpr std::size_t flush_size = 1 << 20;
}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
    // mkstemp needs a writable template ending in six X's.
    std::vector<char> name(path_.begin(), path_.end());
    const std::string suffix = ".tmp.XXXXXX";
    name.insert(name.end(), suffix.begin(), suffix.end());
    name.push_back('\0');
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0) fail("Cannot create output file", errno);
    temporary_ = name.data();
    // mkstemp gives the owner alone access; an output file gets the usual
    // permissions, as a file created by open() under the process's umask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

void OutputFile::write(std::string_view text) {
    if (buffer_.size() + text.size() < flush_size) {
        buffer_.append(text);
        return;
    }
    flush();
    // A long text goes to the system as it is, without a copy.
    if (text.size() >= flush_size)
        write_all(text.data(), text.size());
    else
        buffer_.append(text);
}

void OutputFile::flush() {
    write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
}

void OutputFile::write_all(const char *p, std::size_t left) {
    while (left > 0) {
        const ssize_t done = ::write(fd_, p, left);
        if (done < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write output file", errno);
        }
        p += done;
        left -= static_cast<std::size_t>(done);
    }
}

void OutputFile::commit() {
    flush();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail("Cannot write output file", errno);
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0) fail("Cannot create output file", errno);
    committed_ = true;
}

void OutputFile::fail(const char *what, int error) {
    throw FatalError(format_text("Error: %s '%s': %s.\n", what, path_.c_str(), std::strerror(error)));
}
