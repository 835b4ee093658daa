#include "base/termination.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr int HELD_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Writes in progress, and a signal that came during one. Both are lock-free
// atomics, safe in a signal handler. Whichever of the handler and the last
// guard looks second sees the other's mark: the handler records the signal
// before it looks at the writes, a guard ends its write before it looks at
// the signal.
std::atomic<int> writes{0};
std::atomic<int> pending{0};
std::atomic<bool> installed{false};

[[noreturn]] void act_on(int sig) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    // raise returns only if the signal is blocked in this thread: let it go.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::_exit(128 + sig);
}

void on_signal(int sig) {
    pending.store(sig);
    if (writes.load() == 0) act_on(sig);
}

}  // namespace

void hold_termination_during_writes() {
    if (installed.exchange(true)) return;
    for (int sig : HELD_SIGNALS) {
        struct sigaction action {};
        // A signal ignored when the run starts (nohup) stays ignored.
        if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
        action = {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(sig, &action, nullptr);
    }
}

WriteGuard::WriteGuard() { writes.fetch_add(1); }

WriteGuard::~WriteGuard() {
    if (writes.fetch_sub(1) == 1) {
        const int sig = pending.load();
        if (sig != 0) act_on(sig);
    }
}
