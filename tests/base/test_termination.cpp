// Termination signals held back during a write: the signal still ends the
// process, with its own default action, but only when the write is done.
// Files under temporary names go with the signal, whichever thread it
// reaches and whatever the other threads are doing with their names.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/termination.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// The names in a folder, sorted, as one string.
std::string names(const fs::path &dir) {
    std::vector<std::string> all;
    for (const auto &entry : fs::directory_iterator(dir)) all.push_back(entry.path().filename().string());
    std::sort(all.begin(), all.end());
    std::string text;
    for (const std::string &name : all) text += name + " ";
    return text;
}

// Creates a registered file from the template dir/stem.XXXXXX.
void create(SignalRemovedFile &file, const fs::path &dir, const std::string &stem) {
    const int fd = file.create((dir / (stem + ".XXXXXX")).string());
    if (fd < 0) std::_Exit(3);
    ::close(fd);
}

// No core file of SIGQUIT in the test's folder.
void no_core_files() {
    const struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace

TEST(WriteGuardDeathTest, ASignalDuringAWriteActsWhenTheWriteEnds) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        EXPECT_EXIT(
            {
                hold_termination_during_writes();
                {
                    const WriteGuard outer;
                    const WriteGuard inner;
                    ::raise(sig);
                    std::fputs("still writing\n", stderr);
                }
                std::fputs("after the write\n", stderr);
                std::_Exit(0);
            },
            testing::KilledBySignal(sig), "^still writing\n$");
    }
}

TEST(WriteGuardDeathTest, OutsideAWriteASignalActsAtOnce) {
    EXPECT_EXIT(
        {
            hold_termination_during_writes();
            ::raise(SIGTERM);
            std::fputs("went on\n", stderr);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM), "^$");
}

// Every termination signal removes the names still registered, and only
// those: a name released after its file was renamed stays.
TEST(SignalRemovedFileDeathTest, EachSignalRemovesTheRegisteredNames) {
    const fs::path dir = fresh_dir("signal-removed");
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        EXPECT_EXIT(
            {
                no_core_files();
                hold_termination_during_writes();
                SignalRemovedFile a;
                SignalRemovedFile b;
                SignalRemovedFile c;
                create(a, dir, "a");
                create(b, dir, "b");
                create(c, dir, "c");
                ::rename(b.name().c_str(), (dir / "renamed").c_str());
                b.release();
                // A name taken over by a move is still registered.
                SignalRemovedFile moved = std::move(c);
                ::raise(sig);
                std::_Exit(0);
            },
            testing::KilledBySignal(sig), "");
        EXPECT_EQ(names(dir), "renamed ") << sig;
        fs::remove(dir / "renamed");
    }
    fs::remove_all(dir);
}

// Within a write the file stays until the write ends; then the held signal
// removes it. A broken pipe removes it too, at once.
TEST(SignalRemovedFileDeathTest, HeldSignalsAndBrokenPipesRemoveTheNames) {
    const fs::path dir = fresh_dir("signal-removed-held");
    EXPECT_EXIT(
        {
            hold_termination_during_writes();
            SignalRemovedFile a;
            create(a, dir, "a");
            {
                const WriteGuard guard;
                ::raise(SIGTERM);
                if (fs::exists(a.name())) std::fputs("kept during the write\n", stderr);
            }
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM), "^kept during the write\n$");
    EXPECT_EQ(names(dir), "");
    EXPECT_EXIT(
        {
            hold_termination_during_writes();
            SignalRemovedFile a;
            create(a, dir, "a");
            int fds[2];
            if (::pipe(fds) != 0) std::_Exit(3);
            ::close(fds[0]);
            const ssize_t written = ::write(fds[1], "x", 1);
            (void)written;
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGPIPE), "");
    EXPECT_EQ(names(dir), "");
    fs::remove_all(dir);
}

// Threads that create, unlink and release names without pause, while a
// signal sent to the process reaches any of them: no file is left,
// whatever each thread was doing at the time.
namespace {

// Threads that create, unlink and release names without pause; a signal
// sent to the process once they have gone round a while.
[[noreturn]] void busy_threads_then_a_signal(const fs::path &dir) {
    hold_termination_during_writes();
    std::atomic<long> rounds{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&dir, &rounds, t] {
            for (;;) {
                SignalRemovedFile file;
                create(file, dir, "t" + std::to_string(t));
                ::unlink(file.name().c_str());
                file.release();
                rounds++;
            }
        });
    while (rounds.load() < 2000) std::this_thread::yield();
    ::kill(::getpid(), SIGTERM);
    for (;;) ::pause();
}

}  // namespace

// Whatever each thread was doing when the signal reached one of them, no
// file is left.
TEST(SignalRemovedFileDeathTest, NoFileOutlivesASignalAmongBusyThreads) {
    const fs::path dir = fresh_dir("signal-removed-threads");
    EXPECT_EXIT(busy_threads_then_a_signal(dir), testing::KilledBySignal(SIGTERM), "");
    EXPECT_EQ(names(dir), "");
    fs::remove_all(dir);
}
