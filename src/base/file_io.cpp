#include "base/file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/termination.h"

int write_fully(int fd, const void *data, std::size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : ENOSPC;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

namespace {

// Reads by read_at(to, count, done) until size bytes, the end of the file
// or an error.
template <class Read>
std::size_t read_whole(void *to, std::size_t size, int &error, Read read_at) {
    char *p = static_cast<char *>(to);
    std::size_t got = 0;
    error = 0;
    while (got < size) {
        const ssize_t n = read_at(p + got, size - got, got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace

std::size_t pread_fully(int fd, void *to, std::size_t size, std::uint64_t offset, int &error) {
    return read_whole(to, size, error, [&](char *p, std::size_t count, std::size_t done) {
        return ::pread(fd, p, count, static_cast<off_t>(offset + done));
    });
}

std::size_t read_fully(int fd, void *to, std::size_t size, int &error) {
    return read_whole(to, size, error, [&](char *p, std::size_t count, std::size_t) { return ::read(fd, p, count); });
}

std::string temporary_directory() {
    const char *dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

FileDescriptor unlinked_temporary_file(std::string &name) {
    SignalRemovedFile file;
    FileDescriptor fd(file.create(name));
    if (fd.valid()) {
        name = file.name();
        ::unlink(name.c_str());
    }
    return fd;
}

unsigned new_file_mode() {
    // Read once, at the first output file, which every program makes
    // before it starts threads: umask can only be read by setting it, and
    // meanwhile a file that another thread creates would get no mask.
    static const mode_t mask = [] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return 0666u & ~static_cast<unsigned>(mask);
}
