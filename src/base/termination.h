// Termination signals held back while a results file is written, so that a
// run stopped by SIGINT, SIGTERM, SIGHUP or SIGQUIT leaves every results
// file ending in a whole line. The signal still ends the process, with its
// default action, as soon as the write is done.
#ifndef ZARN_BASE_TERMINATION_H
#define ZARN_BASE_TERMINATION_H

// Installs the handlers (once per process; the entry calls it). Without
// them a WriteGuard does nothing.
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

#endif
