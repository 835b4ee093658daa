// An output file appears whole or not at all, and replaces what was at its
// name as a rename does.
#include "io/output_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/termination.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

// What an OutputFile at path refuses, or empty.
std::string refusal_of(const std::string &path) {
    try {
        OutputFile out(path);
        out.write("x");
        out.commit();
    } catch (const FatalError &error) {
        return error.report;
    }
    return "";
}

// Bytes waiting in the descriptor fd (a FIFO's or a pipe's reading end).
std::string drain(int fd) {
    std::string got;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    return got;
}

// The names in a folder, sorted, as one string.
std::string names(const fs::path &dir) {
    std::vector<std::string> sorted;
    for (const auto &entry : fs::directory_iterator(dir)) sorted.push_back(entry.path().filename().string());
    std::sort(sorted.begin(), sorted.end());
    std::string all;
    for (const std::string &name : sorted) all += name + " ";
    return all;
}

}  // namespace

TEST(OutputFile, AppearsOnlyWhenCommitted) {
    const auto dir = fresh_dir("output-new");
    {
        OutputFile out((dir / "a.txt").string());
        out.write("first");
        EXPECT_FALSE(fs::exists(dir / "a.txt"));
    }
    EXPECT_TRUE(fs::is_empty(dir)) << names(dir);  // dropped: no file, no temporary
    {
        OutputFile out((dir / "a.txt").string());
        out.write(std::string(3 << 20, 'x'));  // longer than the buffer
        out.write("end");
        out.commit();
    }
    EXPECT_EQ(read_file(dir / "a.txt"), std::string(3 << 20, 'x') + "end");
    EXPECT_EQ(names(dir), "a.txt ");
    fs::remove_all(dir);
}

// Replacing an existing file: the name gets the new bytes, other names of
// the old file (a hard link) keep the old bytes, a symbolic link at the name
// (to a regular file, or to nothing) is replaced itself, nothing else is
// left in the folder; a folder at the name is refused.
TEST(OutputFile, ReplacesWhatIsAtItsName) {
    const auto dir = fresh_dir("output-replace");
    write_file(dir / "a.txt", "old");
    fs::create_hard_link(dir / "a.txt", dir / "link.txt");
    write_file(dir / "target.txt", "target");
    fs::create_symlink("target.txt", dir / "sym.txt");
    fs::create_symlink("nowhere.txt", dir / "dangling.txt");
    for (const char *name : {"a.txt", "sym.txt", "dangling.txt"}) {
        OutputFile out((dir / name).string());
        out.write("new");
        out.commit();
    }
    EXPECT_EQ(read_file(dir / "a.txt"), "new");
    EXPECT_EQ(read_file(dir / "link.txt"), "old");
    EXPECT_FALSE(fs::is_symlink(dir / "sym.txt"));
    EXPECT_EQ(read_file(dir / "sym.txt"), "new");
    EXPECT_EQ(read_file(dir / "target.txt"), "target");
    EXPECT_EQ(fs::status(dir / "a.txt").permissions(), fs::status(dir / "sym.txt").permissions());
    EXPECT_FALSE(fs::is_symlink(dir / "dangling.txt"));
    EXPECT_EQ(read_file(dir / "dangling.txt"), "new");
    EXPECT_FALSE(fs::exists(dir / "nowhere.txt"));

    fs::create_directory(dir / "folder");
    std::string refusal;
    try {
        OutputFile out((dir / "folder").string());
        out.commit();
    } catch (const FatalError &error) {
        refusal = error.report;
    }
    EXPECT_EQ(refusal, "Error: Cannot create output file '" + (dir / "folder").string() + "': Is a directory.\n");
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_EQ(names(dir).size(), std::string("a.txt link.txt target.txt sym.txt dangling.txt folder ").size())
        << names(dir);
    fs::remove_all(dir);
}

// What a rename would replace by a regular file is written through: a FIFO
// with a reader, a character device, each also behind a symbolic link (to
// /dev/null, to a pipe of this process as /proc/self/fd/N is); the links
// and the FIFO stay what they were, and nothing is left beside them.
TEST(OutputFile, WritesThroughFifosAndDevices) {
    const auto dir = fresh_dir("output-through");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("fifo", dir / "to-fifo");
    fs::create_symlink("/dev/null", dir / "to-null");
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    fs::create_symlink("/proc/self/fd/" + std::to_string(pipe_fds[1]), dir / "to-pipe");
    // The FIFO's reader, there before the output is opened.
    const int fifo_reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo_reader, 0);
    struct Case {
        const char *name;
        int reader;
    } cases[] = {{"fifo", fifo_reader}, {"to-fifo", fifo_reader}, {"to-null", -1}, {"to-pipe", pipe_fds[0]}};
    for (const Case &c : cases) {
        {
            OutputFile out((dir / c.name).string());
            out.write(std::string("through ") + c.name);
            out.commit();
        }
        if (c.reader >= 0) {
            ::fcntl(c.reader, F_SETFL, O_NONBLOCK);
            EXPECT_EQ(drain(c.reader), std::string("through ") + c.name);
        }
    }
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    for (const char *link : {"to-fifo", "to-null", "to-pipe"}) EXPECT_TRUE(fs::is_symlink(dir / link)) << link;
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_EQ(names(dir), "fifo to-fifo to-null to-pipe ") << names(dir);

    // A device that refuses the bytes says so when they are written.
    fs::create_symlink("/dev/full", dir / "to-full");
    EXPECT_EQ(refusal_of((dir / "to-full").string()),
              "Error: Cannot write output file '" + (dir / "to-full").string() + "': No space left on device.\n");
    EXPECT_TRUE(fs::is_symlink(dir / "to-full"));
    ::close(fifo_reader);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    fs::remove_all(dir);
}

// A FIFO that nobody reads yet is opened as any writer opens one: the
// output waits for its reader, which then gets every byte. The two opens
// wait for each other, so the order in which the threads come is free.
TEST(OutputFile, FifoWaitsForItsReader) {
    const auto dir = fresh_dir("output-fifo-later");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::string refusal;
    std::thread writer([&] {
        try {
            OutputFile out((dir / "fifo").string());
            out.write("for a reader that came later");
            out.commit();
        } catch (const FatalError &error) {
            refusal = error.report;
        }
    });
    const int reader = ::open((dir / "fifo").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    const std::string got = drain(reader);
    writer.join();
    ::close(reader);
    EXPECT_EQ(refusal, "");
    EXPECT_EQ(got, "for a reader that came later");
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_EQ(names(dir), "fifo ");
    fs::remove_all(dir);
}

// Refused before anything is written, the file left as it was: a socket,
// and a regular file that is the process's standard output (the report
// written there would be lost).
TEST(OutputFile, RefusesWhatItCannotWriteInto) {
    const auto dir = fresh_dir("output-refused");
    const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socket_fd, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir / "socket").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(socket_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(refusal_of(socket_path), "Error: The output file '" + socket_path +
                                           "' is neither a regular file, a FIFO nor a character device; it is left "
                                           "as it is.\n");
    ::close(socket_fd);


    write_file(dir / "log", "report so far\n");
    EXPECT_EXIT(
        {
            const int fd = ::open((dir / "log").c_str(), O_WRONLY | O_APPEND);
            if (fd < 0 || ::dup2(fd, 1) != 1) std::_Exit(3);
            std::fputs(refusal_of((dir / "log").string()).c_str(), stderr);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "^Error: The output file '.*/log' is the console's standard output; it is left as it is.\n$");
    EXPECT_EQ(read_file(dir / "log"), "report so far\n");
    EXPECT_EQ(names(dir), "log socket ");
    fs::remove_all(dir);
}

// A termination signal while the file is written leaves the existing file
// as it was and no temporary file beside it.
TEST(OutputFileDeathTest, ASignalLeavesNoTemporaryFile) {
    const auto dir = fresh_dir("output-signal");
    write_file(dir / "a.txt", "old");
    EXPECT_EXIT(
        {
            hold_termination_during_writes();
            OutputFile out((dir / "a.txt").string());
            out.write(std::string(3 << 20, 'x'));
            ::raise(SIGTERM);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
    EXPECT_EQ(names(dir), "a.txt ");
    EXPECT_EQ(read_file(dir / "a.txt"), "old");
    fs::remove_all(dir);
}
