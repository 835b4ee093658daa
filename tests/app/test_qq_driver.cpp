// ZARN-qq end to end: runs of the binary on the fixture folders under
// tests/e2e_qq (the layout of tests/e2e, see its README), and the picture
// rendered by a real SVG renderer and looked at pixel by pixel.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "fixture_folders.h"
#include "png_reader.h"
#include "test_files.h"
#include "version_text.h"

namespace fs = std::filesystem;

namespace {

RunResult run_in(const fs::path &dir, const std::string &command) { return run_command(dir, command); }

}  // namespace

class QqFixture : public testing::TestWithParam<std::string> {};

TEST_P(QqFixture, RunMatchesExpectations) {
    const fs::path source = fs::path(ZARN_E2E_QQ) / GetParam();
    const fs::path dir = fresh_dir("qq-" + GetParam());
    copy_fixture_inputs(source, dir);
    expect_fixture_outcome(source, dir, run_in(dir, std::string("'") + ZARN_QQ_BIN + "' " + fixture_args(source)));
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Qq, QqFixture, testing::ValuesIn(fixture_names(ZARN_E2E_QQ)), fixture_test_name);

// The picture as a renderer draws it. Three files whose points lie where
// the geometry of the plot puts them: the plot area is 540 pixels square
// at (70, 40); with x up to 1.2 and y up to 2.5 (the axis limits of these
// files: the largest expected -log10 p is 1, the largest observed 2, each
// with its margin of 3%, rounded up to a step of 0.2 and 0.5; the
// significance line at 5.6 lies beyond the axis and is left out), a point
// (x, y) is at pixel (70 + 450 x, 580 - 216 y).
//   A (blue #0072B2): p = 0.1, ..., 0.9: on the diagonal, p = i / 10.
//   B (vermillion #D55E00): p = (i / 10)^2: at twice the height.
//   C (green #009E73): one gene, p = 1e-2: x = log10(2), y = 2.
// With --label-below 0.05 the same axes hold the line, at y = 1.301.
// (The legend covers the top left corner.)
TEST(QqPicture, RenderedPointsWhereTheyBelong) {
    if (std::system("command -v rsvg-convert >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "rsvg-convert (Debian's librsvg2-bin) is not installed: the picture is not rendered";
    const fs::path dir = fresh_dir("qq-render");
    std::string a = "Gene_ID\tStatistic\tP-value\n", b = "Gene_ID\tStatistic\tP-value\tFlag\n";
    for (int i = 1; i <= 9; i++) {
        a += "A" + std::to_string(i) + "\t1\t" + std::to_string(i / 10.0) + "\n";
        b += "B" + std::to_string(i) + "\t1\t" + std::to_string(i * i / 100.0) + "\t0\n";
    }
    write_file(dir / "a.out", a);
    write_file(dir / "b.out", b);
    write_file(dir / "c.out", "Gene_ID\tStatistic\tP-value\nHIT\t30\t1.0000E-02\n");
    const auto render = [&](const std::string &options) {
        const RunResult r = run_in(dir, std::string("'") + ZARN_QQ_BIN + "' a.out b.out c.out --out qq.svg" + options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(run_in(dir, "rsvg-convert qq.svg -o qq.png").status, 0);
        return read_png(read_file(dir / "qq.png"));
    };
    auto pixel = [](double x, double y) {
        return std::pair<int, int>(static_cast<int>(std::lround(70 + 450 * x)),
                                   static_cast<int>(std::lround(580 - 216 * y)));
    };
    auto expect_colour = [&](const PngImage &png, std::pair<int, int> at, PngImage::Rgb want, const char *what) {
        const PngImage::Rgb got = png.at(at.first, at.second);
        EXPECT_LE(std::abs(got.r - want.r) + std::abs(got.g - want.g) + std::abs(got.b - want.b), 12)
            << what << " at (" << at.first << ", " << at.second << "): " << got.r << " " << got.g << " " << got.b;
    };
    // A line at height y, one pixel wide and shared by two rows of pixels:
    // red over the white in both rows, in a dash of one of the ten columns
    // (a period of its dashes) from x = 0.15, away from the points.
    auto red_line_at = [&](const PngImage &png, double y) {
        const auto line = pixel(0.15, y);
        for (int column = line.first; column < line.first + 10; column++) {
            bool red = true;
            for (int row : {line.second - 1, line.second}) {
                const PngImage::Rgb got = png.at(column, row);
                red = red && got.r - got.g > 40;
            }
            if (red) return true;
        }
        return false;
    };

    const PngImage png = render("");
    ASSERT_EQ(png.width, 640);
    ASSERT_EQ(png.height, 640);
    for (int i = 2; i <= 8; i += 3) {
        const double x = -std::log10(i / 10.0);
        expect_colour(png, pixel(x, x), {0x00, 0x72, 0xB2}, "A");
        expect_colour(png, pixel(x, 2 * x), {0xD5, 0x5E, 0x00}, "B");
    }
    expect_colour(png, pixel(std::log10(2.0), 2), {0x00, 0x9E, 0x73}, "C");
    // Inside the band of the largest file (n = 9) at rank 5, x = log10 2:
    // between -log10 of Beta(5, 5)'s 97.5% and 2.5% quantiles, 0.103 and
    // 0.673, away from the points.
    expect_colour(png, pixel(std::log10(2.0), 0.15), {0xd9, 0xd9, 0xd9}, "band");
    // Empty plot area, up to the top where the axis ends (at 2.5, not at
    // the line's 5.6); no line.
    expect_colour(png, pixel(0.7, 2.0), {0xff, 0xff, 0xff}, "nothing");
    expect_colour(png, pixel(0.7, 2.45), {0xff, 0xff, 0xff}, "top of the plot");
    EXPECT_FALSE(red_line_at(png, -std::log10(0.05)));

    // The line at p = 0.05, within the axis: drawn, one pixel wide, over
    // the same axes.
    const PngImage with_line = render(" --label-below 0.05");
    expect_colour(with_line, pixel(std::log10(2.0), 2), {0x00, 0x9E, 0x73}, "C");
    EXPECT_TRUE(red_line_at(with_line, -std::log10(0.05))) << "significance line";
    fs::remove_all(dir);
}

// --version: the version line, then the build's provenance as ZARN gives it.
TEST(QqVersion, TheVersionLineThenTheBuild) {
    const fs::path dir = fresh_dir("qq-version");
    const RunResult r = run_in(dir, std::string("'") + ZARN_QQ_BIN + "' --version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(is_version_text(r.out, "ZARN-qq 3\\.0")) << r.out;
    fs::remove_all(dir);
}

// The picture goes where --out leads when that is not a regular file: a
// symbolic link to /proc/self/fd/1 writes it into the pipe of standard
// output (before the summary), one to /dev/null into the device, and the
// links stay. A regular file that receives standard output is refused.
TEST(QqOutput, WrittenThroughLinksToStreamsAndDevices) {
    const fs::path dir = fresh_dir("qq-through");
    write_file(dir / "r.out", "Gene_ID\tStatistic\tP-value\nA\t1\t0.5\nB\t1\t0.01\n");
    const std::string qq = std::string("'") + ZARN_QQ_BIN + "' r.out";
    ASSERT_EQ(run_in(dir, qq + " --out plain.svg").status, 0);
    const std::string svg = read_file(dir / "plain.svg");
    ASSERT_FALSE(svg.empty());

    fs::create_symlink("/proc/self/fd/1", dir / "out.svg");
    RunResult r = run_in(dir, "{ " + qq + " --out out.svg | cat > piped; }");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "piped").substr(0, svg.size()), svg);
    EXPECT_NE(read_file(dir / "piped").find("Wrote out.svg:", svg.size()), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(dir / "out.svg"));

    fs::create_symlink("/dev/null", dir / "null.svg");
    r = run_in(dir, qq + " --out null.svg");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "null.svg"));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));

    r = run_in(dir, "{ " + qq + " --out report.svg > report.svg; }");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: The output file 'report.svg' is the console's standard output; it is left as it is.\n");
    for (const auto &entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
    fs::remove_all(dir);
}
