// The progress line: nothing when disabled, rate-limited drawing, cleared at
// the end.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/progress.h"

namespace {

std::string contents(std::FILE *f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
    return s;
}

}  // namespace

TEST(Progress, DrawsRateAndTimeLeftAndClearsAtTheEnd) {
    std::FILE *f = std::tmpfile();
    double now = 100.0;
    {
        Progress p(1000, f, 1, [&] { return now; });
        p.update(10);  // within the first second: nothing
        now = 102.0;
        p.update(200);  // 100 genes/s, 8 s left
        now = 102.1;
        p.update(210);  // too soon after the last drawing
        now = 190.0;
        p.update(300);  // 3.3 genes/s, 210 s left
    }
    EXPECT_EQ(contents(f), "\r\033[KZARN: 200 of 1000 genes, 100 genes/s, 8 s left"
                           "\r\033[KZARN: 300 of 1000 genes, 3 genes/s, 3 min 30 s left"
                           "\r\033[K");
    std::fclose(f);
}

TEST(Progress, WritesNothingWhenDisabled) {
    std::FILE *f = std::tmpfile();
    double now = 0.0;
    {
        Progress p(10, f, 0, [&] { return now; });
        for (int i = 0; i < 10; i++) {
            now += 1.0;
            p.update(i);
        }
        p.clear();
    }
    EXPECT_EQ(contents(f), "");
    std::fclose(f);
}
