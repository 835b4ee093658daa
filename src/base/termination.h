// Termination signals held back while a results file is written, so that a
// run stopped by SIGINT, SIGTERM, SIGHUP or SIGQUIT leaves every results
// file ending in a whole line. The signal still ends the process, with its
// default action, as soon as the write is done. Before it does, and before
// SIGPIPE ends the process, the files under temporary names that are still
// registered (SignalRemovedFile) are removed, so that a stopped run leaves
// none behind.
#ifndef ZARN_BASE_TERMINATION_H
#define ZARN_BASE_TERMINATION_H

#include <string>

// Installs the handlers (once per process; every program's entry calls
// it). Without them a WriteGuard does nothing and a signal removes no
// temporary file.
void hold_termination_during_writes();

// While one exists, a termination signal is recorded instead of acted on;
// the last guard to end acts on it.
class WriteGuard {
public:
    WriteGuard();
    ~WriteGuard();
    WriteGuard(const WriteGuard &) = delete;
    WriteGuard &operator=(const WriteGuard &) = delete;
};

// A file created under a temporary name that a termination signal removes
// until release(). The name is known to the handlers before the file
// exists, and a handler on another thread waits for a creation under way,
// so that no signal can leave the file behind.
class SignalRemovedFile {
public:
    SignalRemovedFile() = default;
    // Releases the name.
    ~SignalRemovedFile();
    SignalRemovedFile(SignalRemovedFile &&other) noexcept;
    SignalRemovedFile &operator=(SignalRemovedFile &&other) noexcept;
    SignalRemovedFile(const SignalRemovedFile &) = delete;
    SignalRemovedFile &operator=(const SignalRemovedFile &) = delete;

    // Creates a new file as mkostemp(name_template, O_CLOEXEC) does (the
    // template ends in six X's; the file is the owner's alone): its
    // descriptor, or -1 with errno set. Releases a name held before.
    int create(const std::string &name_template);
    // The name of the file created; empty when none is held.
    std::string name() const;
    // A signal no longer removes the file (it was renamed or removed).
    void release();

    // An entry of the registry the handlers read (termination.cpp).
    struct Slot;

private:
    Slot *slot_ = nullptr;
};

#endif
