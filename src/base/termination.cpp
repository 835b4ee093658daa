#include "base/termination.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>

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
// Set once a signal is about to end the process: no temporary file is
// created after that.
std::atomic<bool> ending{false};

// The signals whose handler is installed here.
sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : HELD_SIGNALS) sigaddset(&set, sig);
    sigaddset(&set, SIGPIPE);
    return set;
}

}  // namespace

// The registered names: a list that only grows, its slots reused, so that
// a handler never reads storage that another thread frees. A slot's name is
// changed only by the thread that claimed it (state claimed); a handler
// reads it only after taking it from active to removing, which a release
// on another thread cannot undo.
struct SignalRemovedFile::Slot {
    enum : int { free, claimed, creating, active, removing, removed };
    std::atomic<int> state{claimed};
    std::string path;
    Slot *next = nullptr;
};

namespace {

std::atomic<SignalRemovedFile::Slot *> slots{nullptr};

// Removes every registered file. Async-signal-safe: atomics, unlink and
// sched_yield only. A creation under way on another thread (its signals
// are blocked) is waited for, and so is a removal begun by a handler on
// another thread.
void remove_registered() {
    using Slot = SignalRemovedFile::Slot;
    for (Slot *s = slots.load(); s; s = s->next) {
        for (;;) {
            int state = s->state.load();
            if (state == Slot::active) {
                if (!s->state.compare_exchange_strong(state, Slot::removing)) continue;
                ::unlink(s->path.c_str());
                s->state.store(Slot::removed);
                break;
            }
            if (state != Slot::creating && state != Slot::removing) break;
            ::sched_yield();
        }
    }
}

[[noreturn]] void act_on(int sig) {
    // No other of these signals interrupts the removals on this thread: its
    // handler would wait for a removal that this thread has begun.
    const sigset_t handled = handled_signals();
    ::pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    ending.store(true);
    remove_registered();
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
    // A broken pipe comes from a write of this thread: nothing to wait for.
    if (sig == SIGPIPE) act_on(sig);
    pending.store(sig);
    if (writes.load() == 0) act_on(sig);
}

// Blocks the handled signals in this thread for its lifetime.
class BlockedSignals {
public:
    BlockedSignals() {
        const sigset_t handled = handled_signals();
        ::pthread_sigmask(SIG_BLOCK, &handled, &before_);
    }
    ~BlockedSignals() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    BlockedSignals(const BlockedSignals &) = delete;
    BlockedSignals &operator=(const BlockedSignals &) = delete;

private:
    sigset_t before_;
};

}  // namespace

void hold_termination_during_writes() {
    if (installed.exchange(true)) return;
    for (int sig : HELD_SIGNALS) {
        struct sigaction action {};
        // A signal ignored when the run starts (nohup) stays ignored.
        if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
        action = {};
        action.sa_handler = on_signal;
        // One handler at a time per thread: see act_on.
        action.sa_mask = handled_signals();
        action.sa_flags = SA_RESTART;
        ::sigaction(sig, &action, nullptr);
    }
    struct sigaction action {};
    if (::sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
        action = {};
        action.sa_handler = on_signal;
        action.sa_mask = handled_signals();
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGPIPE, &action, nullptr);
    }
}

WriteGuard::WriteGuard() { writes.fetch_add(1); }

WriteGuard::~WriteGuard() {
    if (writes.fetch_sub(1) == 1) {
        const int sig = pending.load();
        if (sig != 0) act_on(sig);
    }
}

SignalRemovedFile::~SignalRemovedFile() { release(); }

SignalRemovedFile::SignalRemovedFile(SignalRemovedFile &&other) noexcept : slot_(other.slot_) {
    other.slot_ = nullptr;
}

SignalRemovedFile &SignalRemovedFile::operator=(SignalRemovedFile &&other) noexcept {
    if (this != &other) {
        release();
        slot_ = other.slot_;
        other.slot_ = nullptr;
    }
    return *this;
}

int SignalRemovedFile::create(const std::string &name_template) {
    release();
    // A handler on this thread would wait for this creation forever.
    const BlockedSignals blocked;
    Slot *slot = nullptr;
    for (Slot *s = slots.load(); s && !slot; s = s->next) {
        int state = Slot::free;
        if (s->state.compare_exchange_strong(state, Slot::claimed)) slot = s;
    }
    if (!slot) {
        slot = new Slot;
        slot->next = slots.load();
        while (!slots.compare_exchange_weak(slot->next, slot)) {
        }
    }
    try {
        slot->path = name_template;
    } catch (...) {
        slot->state.store(Slot::free);
        throw;
    }
    // Seen by a handler from here on; one that began before it sees the
    // ending mark.
    slot->state.store(Slot::creating);
    if (ending.load()) {
        slot->state.store(Slot::free);
        // The process is ending: no new file, and no return into a run
        // that is over.
        for (;;) ::pause();
    }
    const int fd = ::mkostemp(slot->path.data(), O_CLOEXEC);
    const int error = errno;
    if (fd < 0) {
        slot->state.store(Slot::free);
        errno = error;
        return -1;
    }
    slot->state.store(Slot::active);
    slot_ = slot;
    return fd;
}

std::string SignalRemovedFile::name() const { return slot_ ? slot_->path : std::string(); }

void SignalRemovedFile::release() {
    if (!slot_) return;
    int state = Slot::active;
    // A failure means that a handler is removing the file: the process is
    // ending, and the slot stays the handler's.
    slot_->state.compare_exchange_strong(state, Slot::free);
    slot_ = nullptr;
}
