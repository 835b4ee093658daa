// The progress line of a long run: genes done of the total, the rate and
// the time left, on standard error and only when it is a terminal.
#ifndef ZARN_PROGRESS_H
#define ZARN_PROGRESS_H

#include <cstdio>
#include <functional>

class Progress {
public:
    // Seconds on a steady clock; replaceable for tests.
    using Clock = std::function<double()>;

    // Shows nothing unless enabled; by default enabled exactly when standard
    // error is a terminal. The line appears once the run has taken a second
    // and is refreshed at most four times per second.
    Progress(long long total, std::FILE *out = stderr, int enabled = -1, Clock clock = nullptr);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // Records that `done` genes are finished.
    void update(long long done);
    // Removes the line, so that other output can be printed; the next
    // update draws it again.
    void clear();

private:
    void draw(long long done, double now);

    long long total_;
    std::FILE *out_;
    bool enabled_;
    Clock clock_;
    double start_, last_ = -1.0;
    bool shown_ = false;
};

#endif
