#include "io/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/error.h"
#include "base/file_io.h"

namespace {
// Bytes gathered before they go to the system in one write.
constexpr std::size_t flush_size = 1 << 20;

// Which of the standard streams is the file st, if any.
const char *standard_stream(const struct stat &st) {
    const char *const names[] = {"console's standard input", "console's standard output", "console's standard error"};
    for (int fd = 0; fd < 3; ++fd) {
        struct stat stream;
        if (::fstat(fd, &stream) == 0 && stream.st_dev == st.st_dev && stream.st_ino == st.st_ino) return names[fd];
    }
    return nullptr;
}
}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
    struct stat st;
    if (::stat(path_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) fail("Cannot create output file", EISDIR);
        if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
            if (open_through()) return;
        } else if (!S_ISREG(st.st_mode)) {
            refuse("is neither a regular file, a FIFO nor a character device");
        } else if (const char *stream = standard_stream(st)) {
            refuse(std::string("is the ") + stream);
        }
    }
    fd_.reset(temporary_.create(path_ + ".tmp.XXXXXX"));
    if (!fd_.valid()) fail("Cannot create output file", errno);
    // mkostemp gives the owner alone access; an output file gets the usual
    // permissions, as a file created by open() under the process's umask.
    ::fchmod(fd_.get(), static_cast<mode_t>(new_file_mode()));
}

// Opens a FIFO or a device for writing; false when what the name reaches
// turned out to be neither once opened (then it takes the temporary name).
bool OutputFile::open_through() {
    // A FIFO opens as for any writer (`cat > fifo`): the open waits until a
    // program opens it for reading; a termination signal still ends the
    // wait. The file opened is checked again, as the name may have changed
    // since it was looked at.
    for (;;) {
        fd_.reset(::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
        if (fd_.valid()) break;
        if (errno != EINTR) fail("Cannot create output file", errno);
    }
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        fd_.reset();
        return false;
    }
    return true;
}

OutputFile::~OutputFile() {
    fd_.reset();
    if (!committed_) {
        const std::string temporary = temporary_.name();
        if (!temporary.empty()) ::unlink(temporary.c_str());
    }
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

void OutputFile::write_all(const char *p, std::size_t size) {
    if (const int error = write_fully(fd_.get(), p, size)) fail("Cannot write output file", error);
}

void OutputFile::commit() {
    flush();
    if (::close(fd_.release()) != 0) fail("Cannot write output file", errno);
    const std::string temporary = temporary_.name();
    if (!temporary.empty()) {
        if (std::rename(temporary.c_str(), path_.c_str()) != 0) fail("Cannot create output file", errno);
        temporary_.release();
    }
    committed_ = true;
}

void OutputFile::fail(const char *what, int error) {
    throw FatalError(format_text("Error: %s '%s': %s.\n", what, path_.c_str(), std::strerror(error)));
}

void OutputFile::refuse(const std::string &why) {
    throw FatalError("Error: The output file '" + path_ + "' " + why + "; it is left as it is.\n");
}
