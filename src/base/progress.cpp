#include "base/progress.h"

#include <chrono>
#include <unistd.h>

namespace {

// A run shorter than this shows no line at all; the line is redrawn at most
// this often (seconds): enough to see it move, too rarely to cost anything.
constexpr double FIRST_SHOWN_AFTER = 1.0;
constexpr double REDRAW_EVERY = 0.25;

}  // namespace

Progress::Progress(long long total, std::FILE *out, int enabled, Clock clock)
    : total_(total), out_(out), enabled_(enabled < 0 ? ::isatty(STDERR_FILENO) == 1 : enabled != 0),
      clock_(std::move(clock)) {
    if (!clock_)
        clock_ = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
    start_ = enabled_ ? clock_() : 0.0;
}

Progress::~Progress() { clear(); }

void Progress::update(long long done) {
    if (!enabled_) return;
    const double now = clock_();
    if (now - start_ < FIRST_SHOWN_AFTER || (last_ >= 0.0 && now - last_ < REDRAW_EVERY)) return;
    last_ = now;
    draw(done, now);
}

void Progress::draw(long long done, double now) {
    const double elapsed = now - start_;
    const double rate = elapsed > 0.0 ? done / elapsed : 0.0;
    // Carriage return, then erase to the end of the line.
    std::fprintf(out_, "\r\033[KZARN: %lld of %lld genes, %.0f genes/s", done, total_, rate);
    if (rate > 0.0 && done < total_) {
        const long long left = static_cast<long long>((total_ - done) / rate + 0.5);
        if (left >= 3600)
            std::fprintf(out_, ", %lld h %02lld min left", left / 3600, left / 60 % 60);
        else if (left >= 60)
            std::fprintf(out_, ", %lld min %02lld s left", left / 60, left % 60);
        else
            std::fprintf(out_, ", %lld s left", left);
    }
    std::fflush(out_);
    shown_ = true;
}

void Progress::clear() {
    if (!shown_) return;
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
    shown_ = false;
}
