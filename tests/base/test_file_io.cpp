// Whole transfers go on after short and interrupted calls; temporary files
// leave no name behind.
#include "base/file_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "test_files.h"

namespace fs = std::filesystem;

namespace {

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void close_write() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

// Bytes waiting in a pipe.
int waiting(int fd) {
    int n = 0;
    ::ioctl(fd, FIONREAD, &n);
    return n;
}

// Whether a thread of this process sleeps in the kernel (blocked in a
// call), from its state in /proc.
bool sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

void wait_until(const std::function<bool()> &done) {
    // A hang of a broken reader or writer ends the test, after five
    // minutes.
    for (int k = 0; k < 300000 && !done(); ++k) ::usleep(1000);
    ASSERT_TRUE(done());
}

std::atomic<int> interruptions{0};
void count_interruption(int) { interruptions++; }

// A handler without SA_RESTART, so that a blocked call returns EINTR.
void interrupt_calls_with(int sig) {
    struct sigaction action {};
    action.sa_handler = count_interruption;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
}

}  // namespace

// A read that gets part of what it asks (the writer waits until the first
// part is taken), and one interrupted by a signal while it waits, go on
// until the whole; the end of the file stops them with what was read.
TEST(ReadFully, ShortAndInterruptedReadsGoOn) {
    interrupt_calls_with(SIGUSR1);
    Pipe pipe;
    std::atomic<pid_t> reader_tid{0};
    std::string got(10, '\0');
    std::size_t count = 0;
    int error = -1;
    std::thread reader([&] {
        reader_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        count = read_fully(pipe.read, got.data(), got.size(), error);
    });
    ASSERT_EQ(::write(pipe.write, "abc", 3), 3);
    wait_until([&] { return waiting(pipe.read) == 0 && reader_tid != 0 && sleeping(reader_tid); });
    const int before = interruptions;
    ::syscall(SYS_tgkill, ::getpid(), reader_tid.load(), SIGUSR1);
    wait_until([&] { return interruptions > before && sleeping(reader_tid); });
    ASSERT_EQ(::write(pipe.write, "defg", 4), 4);
    pipe.close_write();
    reader.join();
    EXPECT_EQ(error, 0);
    ASSERT_EQ(count, 7u);
    EXPECT_EQ(got.substr(0, count), "abcdefg");
}

// A write larger than the pipe holds, interrupted while it waits for the
// reader, arrives whole; a write that the file cannot take reports why.
TEST(WriteFully, LongAndInterruptedWritesArriveWhole) {
    interrupt_calls_with(SIGUSR2);
    Pipe pipe;
    const int capacity = ::fcntl(pipe.write, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    std::string text(4 * static_cast<std::size_t>(capacity), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
    std::atomic<pid_t> writer_tid{0};
    int error = -1;
    std::thread writer([&] {
        writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        error = write_fully(pipe.write, text.data(), text.size());
    });
    wait_until([&] { return waiting(pipe.read) > 0 && writer_tid != 0 && sleeping(writer_tid); });
    const int before = interruptions;
    ::syscall(SYS_tgkill, ::getpid(), writer_tid.load(), SIGUSR2);
    wait_until([&] { return interruptions > before; });
    std::string got;
    char buffer[4096];
    while (got.size() < text.size()) {
        const ssize_t n = ::read(pipe.read, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<std::size_t>(n));
    }
    writer.join();
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(got == text);

    pipe.close_read();
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write_fully(pipe.write, "x", 1), EPIPE);
    ::signal(SIGPIPE, SIG_DFL);
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    EXPECT_EQ(write_fully(full, "x", 1), ENOSPC);
    ::close(full);
}

TEST(PreadFully, ReadsAtAnOffsetToTheEndOfTheFile) {
    const fs::path dir = fresh_dir("pread-fully");
    write_file(dir / "f", "0123456789");
    const int fd = ::open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char got[8] = {};
    int error = -1;
    EXPECT_EQ(pread_fully(fd, got, 4, 3, error), 4u);
    EXPECT_EQ(std::string(got, 4), "3456");
    EXPECT_EQ(error, 0);
    EXPECT_EQ(pread_fully(fd, got, 8, 7, error), 3u);
    EXPECT_EQ(std::string(got, 3), "789");
    EXPECT_EQ(error, 0);
    ::close(fd);
    EXPECT_EQ(pread_fully(fd, got, 8, 0, error), 0u);
    EXPECT_EQ(error, EBADF);
    fs::remove_all(dir);
}

// The file has no name once made, is closed on exec and keeps what is
// written; its folder is $TMPDIR, else /tmp.
TEST(UnlinkedTemporaryFile, LeavesNoNameAndIsClosedOnExec) {
    const fs::path dir = fresh_dir("unlinked-temporary");
    std::string name = (dir / "t-XXXXXX").string();
    FileDescriptor fd = unlinked_temporary_file(name);
    ASSERT_TRUE(fd.valid());
    EXPECT_NE(name, (dir / "t-XXXXXX").string());
    EXPECT_EQ(name.rfind((dir / "t-").string(), 0), 0u) << name;
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(write_fully(fd.get(), "kept", 4), 0);
    char got[4];
    int error = 0;
    EXPECT_EQ(pread_fully(fd.get(), got, 4, 0, error), 4u);
    EXPECT_EQ(std::string(got, 4), "kept");

    std::string missing = (dir / "none" / "t-XXXXXX").string();
    EXPECT_FALSE(unlinked_temporary_file(missing).valid());
    EXPECT_EQ(errno, ENOENT);

    const char *saved = std::getenv("TMPDIR");
    const std::string before = saved ? saved : "";
    ::setenv("TMPDIR", dir.c_str(), 1);
    EXPECT_EQ(temporary_directory(), dir.string());
    ::setenv("TMPDIR", "", 1);
    EXPECT_EQ(temporary_directory(), "/tmp");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(temporary_directory(), "/tmp");
    if (saved) ::setenv("TMPDIR", before.c_str(), 1);
    fs::remove_all(dir);
}
